#pragma once
// The application-wide node runtime: created idle at start-up and filled, one
// avatar connection at a time, when the pages configure it.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/async.hpp"

namespace pelto::node_runtime {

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
    Guard(pelto::async::AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    pelto::async::AsyncMutex::Guard lock_;
    T* value_;
  };

  AsyncCell() = default;
  explicit AsyncCell(T value) : value_(std::move(value)) {}

  pelto::async::Task<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  pelto::async::AsyncMutex mutex_;
  T value_{};
};

class NodeRuntime {
 public:
  // Logs the start-up line; nothing runs until the first configuration.
  static std::shared_ptr<NodeRuntime> create();

  // The avatar that last presented, navigated or evaluated in the canvas window.
  const std::shared_ptr<AsyncCell<std::optional<std::string>>>& canvas_avatar() const {
    return canvas_avatar_;
  }
  AsyncCell<std::optional<std::string>>& primary_avatar() { return primary_avatar_; }
  // Principal key of the configuration now in force.
  AsyncCell<std::optional<std::string>>& principal_key() { return principal_key_; }
  // Serialises configuring, disconnecting and selecting the primary avatar.
  pelto::async::AsyncMutex& lifecycle_lock() { return lifecycle_lock_; }

 private:
  NodeRuntime() = default;

  std::shared_ptr<AsyncCell<std::optional<std::string>>> canvas_avatar_ =
      std::make_shared<AsyncCell<std::optional<std::string>>>();
  AsyncCell<std::optional<std::string>> primary_avatar_;
  AsyncCell<std::optional<std::string>> principal_key_;
  pelto::async::AsyncMutex lifecycle_lock_;
};

}  // namespace pelto::node_runtime
