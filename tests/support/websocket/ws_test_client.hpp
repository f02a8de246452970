#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/websocket/ws_server.hpp"

namespace pelto::test {

struct WsConnectError {
  std::string message;
  unsigned http_status = 0;  // set when the server answered the upgrade with another status
};

// A blocking WebSocket client for tests of servers. wss:// always verifies the
// certificate and the host (IP or name) against `ca_file`, or the system store
// when no file is given.
class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  std::expected<void, WsConnectError> connect(
      std::string_view url, const std::filesystem::path& ca_file = {},
      const std::map<std::string, std::string>& headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The connection after a successful connect.
  WsPeer& connection();

  void send(std::string_view text) { connection().send(text); }
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return connection().recv(timeout);
  }
  void close(std::uint16_t code = 1000) { connection().close(code); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto::test
