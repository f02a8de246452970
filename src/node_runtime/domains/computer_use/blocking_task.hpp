#pragma once
// The computer-use tasks' one way onto the blocking pool: a task that throws or cannot be queued
// is the join error, and the awaiting invocation's cancellation goes on up.

#include <exception>
#include <string_view>
#include <type_traits>

#include "common/async/blocking.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

// A failed blocking task: Internal "Computer use task join error: {}".
NodeError task_join_error(std::string_view failure);

// Runs `f` on the blocking pool; a task that throws or cannot be queued becomes the join
// error. Cancellation of the awaiting invocation goes on up.
template <class F>
pelto::async::Task<std::invoke_result_t<F>> run_cu_task(F f) {
  std::exception_ptr failure;
  try {
    auto op = pelto::async::run_blocking(std::move(f));
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (pelto::async::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(task_join_error(pelto::async::describe_exception(failure)));
}

}  // namespace pelto::node_runtime::computer_use
