#pragma once
// One WebSocket to the gateway, plain or TLS: opening it, one bounded write at a time,
// the reader that fills the inbox, and the closing handshake, over common/net's message
// socket, in gateway_socket.cpp behind the socket's pimpl.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/clock/async_clock.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

struct WsMessage {
  enum class Kind : std::uint8_t { Text, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the ping/pong payload

  static WsMessage text(std::string t) { return {Kind::Text, std::move(t)}; }
  static WsMessage ping() { return {Kind::Ping, {}}; }
  static WsMessage close() { return {Kind::Close, {}}; }
};

using SendResult = std::expected<void, std::string>;

inline constexpr std::string_view kSendTimedOut = "WebSocket send timed out after 10s";

// Instants of the last received message and the last WebSocket pong, on `clock`.
struct ConnectionHealth {
  explicit ConnectionHealth(std::shared_ptr<pelto::clock::AsyncClock> c)
      : clock(std::move(c)), last_rx(clock->now()), last_pong(last_rx) {}

  const std::shared_ptr<pelto::clock::AsyncClock> clock;
  std::mutex mutex;
  pelto::clock::AsyncClock::TimePoint last_rx;
  pelto::clock::AsyncClock::TimePoint last_pong;

  void reset();
  void received(bool pong);
};

// What the inbox may hold of messages read ahead of the session loop, each counted with
// its bookkeeping so that a flood of empty messages is bounded too.
inline constexpr std::size_t kInboxBytes = 64u << 20;

struct Inbound {
  enum class Kind : std::uint8_t { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;
};

// Messages from the reader to the session: one producer, one consumer, bounded in bytes.
// The reader waits for room before it queues a message (back-pressure on the peer), so
// nothing is ever dropped; a message always fits an empty inbox.
class Inbox {
 public:
  // Queues at once, whatever the room: the reader waits for room first, and the close
  // and end notices must get through. `how` is how a waiting session resumes.
  void push(Inbound m, pelto::async::Resume how = pelto::async::Resume::Later);
  pelto::async::Task<Inbound> next();
  // The next message, or nullopt once wake() has been called.
  pelto::async::Task<std::optional<Inbound>> next_unless_woken();
  // Ends the current and every later next_unless_woken() wait.
  void wake();
  // Until a message of `bytes` fits, or the inbox is closed.
  pelto::async::Task<void> wait_space(std::size_t bytes);
  // Drops whatever comes later and releases a waiting reader.
  void close();
  // The bytes queued now as the bound counts them, and whether the reader waits for room
  // (diagnostics and tests).
  std::size_t queued_bytes() const;
  bool reader_waiting() const;

 private:
  // A queued message, the end once closed, or nothing yet (also when woken, for a
  // caller that passes `woken`).
  std::optional<Inbound> poll(bool* woken = nullptr);

  mutable std::mutex mutex_;
  std::deque<Inbound> queue_;
  std::size_t bytes_ = 0;
  bool reader_waiting_ = false;
  bool closed_ = false;
  bool woken_ = false;
  pelto::async::Notify items_;
  pelto::async::Notify space_;
};

struct GatewayUrl {
  bool tls = false;
  std::string host;         // for resolving and verification, without brackets
  std::string host_header;  // host[:port] as written
  std::string port;
  std::string target;
};

NodeResult<GatewayUrl> parse_gateway_url(std::string_view text);

namespace gateway_stream {
class SocketStream;  // the message socket and its strand, in gateway_socket.cpp
}

// One open WebSocket. Every stream operation runs on the socket's own strand; writers
// are serialised by the writer slot's lock, whose guard each write holds until the
// message is out, even when the sender stopped waiting.
class GatewaySocket {
 public:
  // A socket of the URL's kind with a strand of its own on the pool under `executor`; its
  // health is measured on `clock`.
  static std::shared_ptr<GatewaySocket> create(pelto::async::Executor executor, bool tls,
                                               std::shared_ptr<pelto::clock::AsyncClock> clock);
  explicit GatewaySocket(std::shared_ptr<gateway_stream::SocketStream> stream);
  ~GatewaySocket();

  Inbox& inbox();
  const std::shared_ptr<ConnectionHealth>& health() const;

  // Opens the connection; the error text on failure.
  pelto::async::Task<std::optional<std::string>> open(GatewayUrl url,
                                                      std::optional<std::filesystem::path> ca);
  pelto::async::Task<SendResult> send(pelto::async::AsyncMutex::Guard guard, WsMessage message,
                                      std::chrono::milliseconds bound);
  void start_reader();
  // Closing handshake, then the TCP connection, waiting at most `bound` for the peer.
  pelto::async::Task<void> close(std::chrono::milliseconds bound);
  // Drops the connection without a closing handshake.
  void abort();

 private:
  std::shared_ptr<gateway_stream::SocketStream> stream_;
};

}  // namespace pelto::node_runtime
