// A value behind a fair asynchronous lock.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "common/async/mutex.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

// A value behind a fair asynchronous lock that may be held across waits.
template <class T>
class AsyncCell {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncCell;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  AsyncCell() = default;
  explicit AsyncCell(T value) : value_(std::move(value)) {}

  Task<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }
  // Tasks queued for the lock (diagnostics and tests).
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace pelto::async
