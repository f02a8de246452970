#pragma once
// The outgoing frames of one browser link: a bounded queue its writer drains. An extension that
// stops reading leaves the writer waiting on the socket while frames pile up here; the push that
// finds the outbox full closes the link rather than growing it: what is queued is dropped, later
// pushes fail and the link's session is told why, to close its socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async/queue.hpp"

namespace pelto::node_runtime::browser_runtime {

// One outgoing WebSocket message: a text, or a Close frame with a code and reason.
struct OutFrame {
  std::string text;
  std::optional<std::uint16_t> close_code{};
};

// A link's outbox holds this much by default: requests come from gateway frames of at most
// 64 MiB, and one frame alone always fits.
inline constexpr pelto::async::QueueBound kLinkOutboxBound{4096, std::size_t{64} << 20};

class LinkOutbox {
 public:
  explicit LinkOutbox(pelto::async::QueueBound bound = kLinkOutboxBound)
      : queue_(bound, [](const OutFrame& f) { return f.text.size(); }) {}

  // Told once, on the pushing thread, when a push finds the outbox full, with what overflowed;
  // it must not block.
  void on_overflow(std::function<void(const std::string& why)> handler) {
    std::lock_guard lock(mu_);
    on_overflow_ = std::move(handler);
  }

  // False once the outbox is closed, or when it is full, which closes it.
  bool push(OutFrame frame, pelto::async::Resume how = pelto::async::Resume::Later) {
    const std::size_t size = frame.text.size();
    switch (queue_.push(std::move(frame), how)) {
      case pelto::async::Pushed::Queued:
        return true;
      case pelto::async::Pushed::Closed:
        return false;
      case pelto::async::Pushed::Full:
        break;
    }
    const std::string why = "its outbox is full (" + std::to_string(queue_.size()) + " frames, " +
                            std::to_string(queue_.bytes()) + " bytes waiting; a frame of " +
                            std::to_string(size) + " bytes refused)";
    queue_.close_receiver();
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      handler = std::exchange(on_overflow_, nullptr);
    }
    if (handler) handler(why);
    return false;
  }
  pelto::async::Task<std::optional<OutFrame>> pop() { return queue_.pop(); }
  void close_senders() { queue_.close_senders(); }
  void close_receiver() { queue_.close_receiver(); }
  bool receiver_closed() const { return queue_.receiver_closed(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return queue_.bytes(); }
  const pelto::async::QueueBound& bound() const { return queue_.bound(); }

 private:
  pelto::async::AsyncQueue<OutFrame> queue_;
  std::mutex mu_;
  std::function<void(const std::string&)> on_overflow_;
};

}  // namespace pelto::node_runtime::browser_runtime
