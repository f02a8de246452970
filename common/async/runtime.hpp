// The asynchronous runtime: one io_context run by a pool of threads.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/async/task.hpp"

namespace pelto::async {

class Runtime {
 public:
  // threads == 0 picks the hardware concurrency, at least 2.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stops and joins; must not run on one of its own threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }
  bool running_in_this_thread() const;
  // Stops the threads; pending work is abandoned and destroyed with the runtime.
  void stop();

  // Runs a task to completion from a thread that is not one of the runtime's (tests, main).
  // An exception escaping the task is rethrown here; if the runtime stops first,
  // std::future_error (broken_promise) is thrown. Throws std::logic_error on a runtime thread.
  template <class T>
  T block_on(Task<T> task);

 private:
  void check_block_on() const;

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::mutex stop_mutex_;
};

template <class T>
T Runtime::block_on(Task<T> task) {
  check_block_on();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto strand = asio::make_strand(executor());
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task), [promise](std::exception_ptr e) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value();
    });
  } else {
    asio::co_spawn(strand, detail::boxed(std::move(task)),
                   [promise](std::exception_ptr e, std::optional<T> v) {
                     if (e)
                       promise->set_exception(e);
                     else
                       promise->set_value(std::move(*v));
                   });
  }
  return future.get();
}

}  // namespace pelto::async
