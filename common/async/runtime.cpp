#include "common/async/runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "common/async/blocking.hpp"
#include "common/async/blocking_check.hpp"

namespace pelto::async {

namespace {
thread_local const Runtime* tl_runtime = nullptr;
}  // namespace

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      const RuntimeThreadMark mark;
      tl_runtime = this;
      for (;;) {
        try {
          context_.run();
          break;
        } catch (const std::exception& e) {
          spdlog::error("runtime thread: unhandled exception: {}", e.what());
        } catch (...) {
          spdlog::error("runtime thread: unhandled exception");
        }
      }
      tl_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop();
  // Blocking calls still running must not complete into the context once it is gone; the
  // coroutines waiting for them are destroyed now, while the context is still whole.
  asio::use_service<detail::CompletionGate>(context_).close();
}

bool Runtime::running_in_this_thread() const { return tl_runtime == this; }

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  stopped_ = true;
  work_.reset();
  context_.stop();
  if (running_in_this_thread()) return;  // the destructor joins
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::check_block_on() const {
  if (running_in_this_thread()) throw std::logic_error("block_on called on a runtime thread");
  if (stopped_) throw std::logic_error("block_on called on a stopped runtime");
}

}  // namespace pelto::async
