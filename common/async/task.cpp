#include "common/async/task.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/detail/token_state.hpp"
#include "common/async/strand.hpp"

namespace pelto::async {

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

struct TaskState {
  explicit TaskState(Executor ex) : strand(std::move(ex)) {}
  Executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  bool finished_on_strand = false;   // touched only on the strand
  std::shared_ptr<TokenState> done = std::make_shared<TokenState>();
};

namespace {

Task<void> guarded(Task<void> task, std::string label) {
  try {
    co_await std::move(task);
  } catch (...) {
    auto e = std::current_exception();
    if (is_cancellation(e)) {
      spdlog::debug("{} task cancelled", label);
    } else {
      spdlog::error("{} task panicked: {}", label, describe_exception(e));
    }
  }
}

Task<void> ready() { co_return; }

}  // namespace

}  // namespace detail

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->done->mutex);
  return state_->done->cancelled;
}

void TaskHandle::cancel() {
  if (!state_) return;
  auto state = state_;
  asio::post(state->strand, [state] {
    if (!state->finished_on_strand) state->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> TaskHandle::join() const {
  if (!state_) return detail::ready();
  return detail::token_wait(state_->done);
}

bool TaskHandle::wait_for(Clock::duration d) const {
  if (!state_) return true;
  auto& done = *state_->done;
  std::unique_lock lock(done.mutex);
  return done.cv.wait_for(lock, d, [&] { return done.cancelled; });
}

Executor new_strand(const Executor& ex) {
  if (const auto* pool = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*pool);
  }
  return asio::make_strand(ex);
}

TaskHandle spawn(Executor ex, Task<void> task, std::string label) {
  auto state = std::make_shared<detail::TaskState>(new_strand(ex));
  asio::co_spawn(state->strand, detail::guarded(std::move(task), std::move(label)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   state->finished_on_strand = true;
                   state->signal.slot().clear();
                   detail::token_cancel(state->done);
                 }));
  return TaskHandle(state);
}

}  // namespace pelto::async
