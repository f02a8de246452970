#pragma once
// The queues of the browser link: unbounded first-in-first-out queues with one consumer, and
// the event channel that fans extension events out to every subscriber, each holding at most
// a fixed number and losing the oldest beyond it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"

namespace pelto::node_runtime::browser_runtime {

template <class T>
class AsyncQueue {
 public:
  // False once either end is closed: nothing is queued then. `how` is how a waiting consumer
  // is woken.
  bool push(T value, pelto::async::Resume how = pelto::async::Resume::Later) {
    {
      std::lock_guard lock(mu_);
      if (senders_closed_ || receiver_closed_) return false;
      items_.push_back(std::move(value));
    }
    wake_.notify_one(how);
    return true;
  }
  // No more items; the consumer still takes what is queued, then sees the end.
  void close_senders() {
    {
      std::lock_guard lock(mu_);
      senders_closed_ = true;
    }
    wake_.notify_one();
  }
  // The consumer is gone: what is queued is discarded and later pushes fail.
  void close_receiver() {
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      items_.clear();
    }
    wake_.notify_one();
  }
  bool receiver_closed() const {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }
  // The next item, or nullopt at the end; cancellable without losing an item.
  pelto::async::Task<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(value));
        }
        if (senders_closed_ || receiver_closed_) co_return std::nullopt;
      }
      co_await wake_.notified();
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  pelto::async::Notify wake_;
};

// A subscriber's view of a broadcast channel.
template <class T>
class BroadcastReceiver {
 public:
  struct Lagged {
    std::size_t lost;
  };
  struct Closed {};
  using Received = std::variant<T, Lagged, Closed>;

  explicit BroadcastReceiver(std::size_t capacity) : capacity_(capacity) {}

  // The next item; Lagged once after items were lost, Closed when the channel is gone.
  pelto::async::Task<Received> recv() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (lost_ > 0) co_return Received(Lagged{std::exchange(lost_, 0)});
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          co_return Received(std::move(value));
        }
        if (closed_) co_return Received(Closed{});
      }
      co_await wake_.notified();
    }
  }

  void deliver(const T& value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) {
        items_.pop_front();
        ++lost_;
      }
      items_.push_back(value);
    }
    wake_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.notify_one();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<T> items_;
  std::size_t lost_ = 0;
  bool closed_ = false;
  pelto::async::Notify wake_;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sees every item published after this call.
  std::shared_ptr<BroadcastReceiver<T>> subscribe() {
    auto r = std::make_shared<BroadcastReceiver<T>>(capacity_);
    std::lock_guard lock(mu_);
    subscribers_.push_back(r);
    return r;
  }
  // False when nobody subscribes: the item is dropped.
  bool publish(const T& value) {
    std::vector<std::shared_ptr<BroadcastReceiver<T>>> live;
    {
      std::lock_guard lock(mu_);
      std::erase_if(subscribers_, [&](const auto& weak) {
        auto r = weak.lock();
        if (!r) return true;
        live.push_back(std::move(r));
        return false;
      });
    }
    for (auto& r : live) r->deliver(value);
    return !live.empty();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::vector<std::weak_ptr<BroadcastReceiver<T>>> subscribers_;
};

}  // namespace pelto::node_runtime::browser_runtime
