#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/websocket/test_ca.hpp"

namespace pelto::test {

// One WebSocket connection as a test sees it, on either end. Everything runs on
// the owner's I/O thread; these calls are safe from the test thread and never
// block longer than their timeout. After the owning server/client is gone the
// calls that act on the connection do nothing.
class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Next message received (text or binary, in order); nullopt on timeout or once
  // the connection is closed and nothing is queued.
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // As recv, parsed; a message that is not JSON fails the running test.
  std::optional<nlohmann::json> recv_json(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Queued and written in order; returns at once.
  void send(std::string_view text);
  void send_json(const nlohmann::json& value);
  void ping();
  // Starts the closing handshake.
  void close(std::uint16_t code = 1000, std::string_view reason = {});
  // Drops the TCP connection without a closing handshake.
  void abort();

  // The peer closed, or the connection failed.
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Code of the close frame received, if any.
  std::optional<std::uint16_t> close_code() const;
  // Reason of that close frame.
  std::string close_reason() const;

  // Stops reading from the socket: pings go unanswered and, once the kernel
  // buffers fill, the other side's writes stall. Reading resumes with false.
  void pause_reading(bool paused);
  std::size_t pings_received() const;
  std::size_t pongs_received() const;
  bool wait_pings(std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_pongs(std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The upgrade request (server side): target without the query, and headers
  // with lower-case names (repeated headers joined with ", ").
  std::string request_path() const;
  std::string request_target() const;
  std::map<std::string, std::string> request_headers() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct WsServerOptions {
  bool tls = false;
  // Empty accepts any path; otherwise other paths get HTTP 404.
  std::string accept_path{};
  // TLS with a self-signed certificate no client should trust.
  bool self_signed_untrusted = false;
};

// A WebSocket server on 127.0.0.1 and an ephemeral port, run on its own thread.
// Setup failures (no port, no certificate) throw std::runtime_error, which
// GoogleTest reports as a failure of the test that built the server.
class WsServer {
 public:
  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:P/path or wss://127.0.0.1:P/path
  std::string url(std::string_view path = "/") const;
  // Next connection that completed the upgrade, or nullptr on timeout.
  std::shared_ptr<WsPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Connections upgraded so far, including closed ones.
  std::size_t connection_count() const;
  // Certificates in use (TLS only, else nullptr).
  const TestCa* ca() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto::test
