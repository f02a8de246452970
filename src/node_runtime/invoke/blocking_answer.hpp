#pragma once
// A domain's work on the blocking pool, answered as the command's result: a task that throws
// is reported with the domain's label followed by " task panicked: " and its message.

#include <exception>
#include <string>
#include <utility>

#include "common/async/blocking.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime {

template <class Work>
pelto::async::Task<CommandResult> answer_on_pool(std::string label, Work work) {
  auto job = pelto::async::run_blocking(std::move(work));
  try {
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(NodeError::internal(label + " task panicked: " + e.what()));
  }
}

}  // namespace pelto::node_runtime
