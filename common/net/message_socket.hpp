#pragma once
// One WebSocket as a socket of messages: connect (plain or TLS) or accept an upgrade, read and
// write a message, ping, close. The WebSocket stack behind it is compiled once, in
// message_socket.cpp; this header names none of it, so the gateway, the browser hub, the
// DevTools client and the test peers compile without it.
//
// A socket lives on the executor it was made with (a strand, for a socket used from more than
// one task) and every call is made there. The callback forms run their callback there too; the
// Task forms resume the awaiting coroutine on its own executor.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"

namespace pelto::net {

using ErrorCode = boost::system::error_code;

enum class Frame : std::uint8_t { Text, Binary, Ping, Pong };
enum class Control : std::uint8_t { Ping, Pong, Close };

// What one socket takes from its peer.
struct Limits {
  // An incoming message longer than this fails the read, which ends the connection.
  std::size_t max_message_bytes = std::size_t{16} << 20;
  // Small messages waited for are sent at once rather than coalesced.
  bool no_delay = false;
};

struct CloseReason {
  std::uint16_t code = 1000;
  std::string reason;
};

struct ReadResult {
  ErrorCode error;  // the peer's close frame reads as an error for which is_closed() holds
  bool text = true;
};

// True for the error a read ends with once the peer's close frame arrived.
bool is_closed(const ErrorCode& error);
// The error of a connection cut off at a deadline ("The socket was closed due to a timeout").
ErrorCode timed_out();

// Where a client connects.
struct ClientOptions {
  std::string host;  // resolved, and the name the server's certificate must carry
  std::string port;
  std::string host_header;  // the Host header, host[:port] as the URL wrote it
  std::string target = "/";
  // TLS: a file of certificate authorities trusted besides the system's store, or instead of
  // it when `system_store` is false.
  std::optional<std::filesystem::path> ca_file;
  bool system_store = true;
  // Headers the upgrade request adds; without `user_agent` it carries no User-Agent.
  std::map<std::string, std::string> headers;
  bool user_agent = true;
  Limits limits;
};

// Why a connection was not made, by step; `http_status` is the server's answer to an upgrade
// it refused.
struct ConnectError {
  enum class Step : std::uint8_t { Resolve, CaFile, Connect, TlsHandshake, Upgrade, Aborted };
  Step step = Step::Connect;
  ErrorCode error;
  unsigned http_status = 0;
};

class MessageSocket {
 public:
  struct Core;  // the stream of message_socket.cpp
  using Done = std::move_only_function<void(ErrorCode)>;
  using ReadDone = std::move_only_function<void(ErrorCode, bool text)>;
  using ControlHandler = std::function<void(Control, std::string_view payload)>;

  // A client socket on `executor`, not yet connected.
  static std::shared_ptr<MessageSocket> client(pelto::async::Executor executor, bool tls);
  explicit MessageSocket(std::shared_ptr<Core> core);
  ~MessageSocket();
  MessageSocket(const MessageSocket&) = delete;
  MessageSocket& operator=(const MessageSocket&) = delete;

  // Resolves, connects, verifies the server (TLS) and upgrades; shutdown() ends it early.
  pelto::async::Task<std::expected<void, ConnectError>> connect(ClientOptions options);

  // Every control frame received, as it arrives during a read; set before the upgrade.
  void on_control(ControlHandler handler);

  // The next message, into `buffer` (replaced). The Task forms are not cancelled through the
  // awaiting coroutine: cancel() or shutdown() end what is pending.
  void async_read(std::string& buffer, ReadDone done);
  pelto::async::Task<ReadResult> read(std::string& buffer);
  // One frame; `data` stays alive until `done`. A ping or pong carries at most 125 bytes.
  void async_write(Frame kind, std::string_view data, Done done);
  pelto::async::Task<ErrorCode> write(Frame kind, std::string_view data);
  // The closing handshake, with a code and reason or none; done once the peer answered.
  void async_close(std::optional<CloseReason> reason, Done done);
  pelto::async::Task<ErrorCode> close(std::optional<CloseReason> reason);
  // The peer's close frame, once a read ended with is_closed().
  CloseReason peer_close() const;

  // Holds back what arrives (no message, no control frame, and once the kernel's buffers fill,
  // no more of the peer's writes) until reading resumes with false. From any thread.
  void pause_reading(bool paused);
  // Cancels what is pending on the connection, which stays open.
  void cancel();
  // Closes the connection without a closing handshake; what is pending fails.
  void shutdown();
  // Closes the connection after shutting its sending side, so the peer reads an end.
  void shutdown_send_then_close();

  pelto::async::Executor executor() const;

 private:
  std::shared_ptr<Core> core_;
};

// A request to upgrade, as the server read it.
struct UpgradeRequest {
  std::string target;
  std::string path;  // the target without its query
  unsigned version = 11;
  bool upgrade = false;  // asks for a WebSocket
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header named `name` (any case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A server's certificate chain and key (PEM), for a listener that speaks TLS.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A connection accepted but not yet upgraded: read its request, then refuse or accept it. It
// has a strand of its own, which the socket it becomes keeps; run its steps there.
class IncomingConnection {
 public:
  struct Core;
  explicit IncomingConnection(std::unique_ptr<Core> core);
  ~IncomingConnection();

  pelto::async::Executor executor() const;

  // The TLS handshake (a TLS listener) and the upgrade request, within `bound` (none: zero).
  pelto::async::Task<std::expected<UpgradeRequest, ErrorCode>> read_request(
      std::chrono::milliseconds bound);
  // Answers `status` (with `body` as text/plain when it is not empty) and closes.
  pelto::async::Task<void> refuse(unsigned status, std::string body = {});
  // Accepts the request read; the handshake answer must be out within `handshake_bound`.
  pelto::async::Task<std::expected<std::shared_ptr<MessageSocket>, ErrorCode>> accept(
      Limits limits, std::chrono::milliseconds handshake_bound);
  // Closes the connection (a held socket's owner shutting down).
  void shutdown();

 private:
  std::unique_ptr<Core> core_;
};

// A listener on 127.0.0.1.
class MessageListener {
 public:
  struct Core;
  // Port 0 picks a free one; `tls` makes every accepted connection speak TLS first.
  static std::expected<std::unique_ptr<MessageListener>, ErrorCode> bind_loopback(
      pelto::async::Executor executor, std::uint16_t port,
      std::optional<TlsIdentity> tls = std::nullopt);
  explicit MessageListener(std::unique_ptr<Core> core);
  ~MessageListener();

  std::uint16_t port() const;
  // The next connection; operation_aborted once the listener is closed.
  pelto::async::Task<std::expected<std::unique_ptr<IncomingConnection>, ErrorCode>> accept();
  void close();
  bool is_open() const;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace pelto::net
