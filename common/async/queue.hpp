// A first-in-first-out queue with one consumer and a bound its owner chooses.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

// At most `items` items and `bytes` bytes (as the queue's weight counts them) wait at once. An
// item alone in the queue is always taken, so one larger than the byte bound still passes.
struct QueueBound {
  std::size_t items = 0;
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

enum class Pushed { Queued, Full, Closed };

template <class T>
class AsyncQueue {
 public:
  // `weight` is what an item counts against the byte bound (nothing when not given).
  explicit AsyncQueue(QueueBound bound, std::function<std::size_t(const T&)> weight = {})
      : bound_(bound), weight_(std::move(weight)) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Queued, or refused: Closed once either end is closed, Full when the item would take the
  // queue past its bound (the queue is left as it was). `how` is how a waiting consumer is woken.
  Pushed push(T value, Resume how = Resume::Later) {
    const std::size_t weight = weight_ ? weight_(value) : 0;
    {
      std::lock_guard lock(mu_);
      if (senders_closed_ || receiver_closed_) return Pushed::Closed;
      if (!items_.empty() &&
          (items_.size() >= bound_.items || weight > bound_.bytes - std::min(bytes_, bound_.bytes)))
        return Pushed::Full;
      items_.push_back({std::move(value), weight});
      bytes_ += weight;
    }
    wake_.notify_one(how);
    return Pushed::Queued;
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
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      dropped.swap(items_);
      bytes_ = 0;
    }
    wake_.notify_one();
  }
  bool receiver_closed() const {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }
  // What waits now.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  const QueueBound& bound() const { return bound_; }
  // The next item, or nullopt at the end; cancellable without losing an item.
  Task<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          Item item = std::move(items_.front());
          items_.pop_front();
          bytes_ -= item.weight;
          co_return std::optional<T>(std::move(item.value));
        }
        if (senders_closed_ || receiver_closed_) co_return std::nullopt;
      }
      co_await wake_.notified();
    }
  }

 private:
  struct Item {
    T value;
    std::size_t weight;
  };
  const QueueBound bound_;
  const std::function<std::size_t(const T&)> weight_;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  Notify wake_;
};

}  // namespace pelto::async
