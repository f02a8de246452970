// What every primitive's wait is built on: a coroutine parked in a queue, completed or
// withdrawn exactly once.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/async/task.hpp"

namespace pelto::async::detail {

// A coroutine parked on one of the primitives. `done` is guarded by the owning primitive's
// mutex; whoever sets it (completion or cancellation) is the only one to call finish().
template <class R>
struct Waiter {
  std::move_only_function<void(ErrorCode, R, Resume)> complete;  // on the waiter's executor
  std::atomic<bool> cancel_requested{false};
  bool done = false;
  // Set by a slot's single consumer: the value is moved to it, not copied.
  bool takes = false;

  void finish(ErrorCode ec, R result, Resume how = Resume::Later) {
    auto f = std::move(complete);
    complete = nullptr;
    if (f) f(ec, std::move(result), how);
  }
};
template <class R>
using WaiterPtr = std::shared_ptr<Waiter<R>>;

// Takes a cancelled waiter off its primitive's queue and tells it so, unless it already finished;
// `State` holds the primitive's `mutex` and `waiters`.
template <class State, class R>
void withdraw_waiter(const std::weak_ptr<State>& weak, const WaiterPtr<R>& w, R aborted_value) {
  auto state = weak.lock();
  if (!state) return;
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  w->done = true;
  std::erase(state->waiters, w);
  lock.unlock();
  w->finish(asio::error::operation_aborted, std::move(aborted_value));
}

// Takes every queued waiter of `state` and finishes each with `ec` and an empty result, outside
// the lock.
template <class State>
void finish_all_waiters(State& state, ErrorCode ec) {
  decltype(state.waiters) all;
  {
    std::lock_guard lock(state.mutex);
    all.swap(state.waiters);
    for (auto& w : all) w->done = true;
  }
  for (auto& w : all) w->finish(ec, {});
}

template <class R>
struct NoDiscard {
  void operator()(R&) const {}
};

// Removes a cancelled waiter from its primitive; lives in the awaiting coroutine's slot.
template <class R, class Remove>
struct WaitCanceller {
  Remove remove;
  std::weak_ptr<Waiter<R>> waiter;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) {
      w->cancel_requested.store(true);
      remove(w);
    }
  }
};

// Starts a wait on a primitive.
//   start(waiter):   under the primitive's lock, completes the waiter at once or queues it;
//                    must finish it as cancelled if waiter->cancel_requested is already set.
//   remove(waiter):  called on cancellation; dequeues and finishes the waiter if still queued.
//   discard(result): a successful result arrived after cancellation was requested; hand it on.
template <class R, class Start, class Remove, class Discard = NoDiscard<R>>
Task<R> async_wait(Start start, Remove remove, Discard discard = {}) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(ErrorCode, R)>(
      [start = std::move(start), remove = std::move(remove),
       discard = std::move(discard)](auto handler) mutable {
        auto waiter = std::make_shared<Waiter<R>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        // No work of its own is tracked: the waiting coroutine's spawn keeps its executor's work
        // for as long as it lives, and a tracked copy of a strand executor costs an allocation.
        auto ex = asio::get_associated_executor(handler);
        waiter->complete = [h = std::move(handler), ex, discard = std::move(discard),
                            weak = std::weak_ptr<Waiter<R>>(waiter)](ErrorCode ec, R result,
                                                                     Resume how) mutable {
          auto resume = [h = std::move(h), ec, result = std::move(result),
                         discard = std::move(discard), w = weak.lock()]() mutable {
            if (!ec && w && w->cancel_requested.load()) {
              discard(result);
              [[maybe_unused]] R dropped = std::move(result);  // a lock guard releases here
              std::move(h)(ErrorCode(asio::error::operation_aborted), R{});
              return;
            }
            std::move(h)(ec, std::move(result));
          };
          // Later is a continuation of whoever completes the wait: a runtime thread runs it
          // next rather than waking another thread for it.
          if (how == Resume::Here) {
            // As dispatch does, without the executor copy it makes for its preferences.
            ex.execute(std::move(resume));
          } else {
            asio::defer(ex, std::move(resume));
          }
        };
        // Installed before start(): once queued, the waiter may resume on another thread.
        if (slot.is_connected()) {
          slot.template emplace<WaitCanceller<R, Remove>>(WaitCanceller<R, Remove>{remove, waiter});
        }
        start(waiter);
      },
      asio::use_awaitable);
}

}  // namespace pelto::async::detail
