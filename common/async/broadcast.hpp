// A channel that fans items out to every subscriber, each holding at most the number of items
// the channel's owner chose and losing the oldest beyond it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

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
  Task<Received> recv() {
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
  Notify wake_;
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

}  // namespace pelto::async
