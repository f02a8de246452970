#pragma once
// The Beast stream behind a GatewaySocket: SocketStream holds what every connection shares,
// SocketImpl the parts that depend on the kind of stream. The plain and the TLS stream are
// each built in a file of their own (gateway_socket_plain.cpp, gateway_socket_tls.cpp), so
// the build compiles them side by side. Include only from the gateway socket's files.

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>

#include "common/async/deadline.hpp"
#include "common/async/mutex.hpp"
#include "common/async/reply_slot.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/gateway_log.hpp"
#include "node_runtime/gateway/gateway_socket.hpp"

namespace pelto::node_runtime::gateway_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace async = pelto::async;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Large enough for file-transfer chunks; a peer sending more is cut off by the reader.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// Completion of the socket's detached tasks: an exception is logged, never thrown on.
void report_exception(std::exception_ptr e);

// The stream behind a GatewaySocket; every stream operation runs on `strand_`.
class SocketStream : public std::enable_shared_from_this<SocketStream> {
 public:
  SocketStream(Strand strand, std::shared_ptr<pelto::clock::AsyncClock> clock)
      : health(std::make_shared<ConnectionHealth>(std::move(clock))), strand_(std::move(strand)) {}
  virtual ~SocketStream() = default;

  Inbox inbox;
  const std::shared_ptr<ConnectionHealth> health;

  async::Task<std::optional<std::string>> open(GatewayUrl url,
                                               std::optional<std::filesystem::path> ca) {
    async::ReplySlot<std::optional<std::string>> reply;
    asio::co_spawn(strand_,
                   open_on_strand(shared_from_this(), std::move(url), std::move(ca), reply),
                   report_exception);
    auto r = co_await reply.wait();
    co_return r ? *r : std::optional<std::string>("connection abandoned");
  }

  async::Task<SendResult> send(async::AsyncMutex::Guard guard, WsMessage message,
                               std::chrono::milliseconds bound) {
    async::ReplySlot<SendResult> reply;
    auto op = std::make_shared<WriteOp>(std::move(guard), std::move(message), bound, reply);
    // Starts the write on this thread when the socket's strand is free, else queues it there.
    asio::dispatch(strand_, [self = shared_from_this(), op = std::move(op)]() mutable {
      self->start_write(std::move(op));
    });
    auto wait = reply.wait();
    auto r = co_await std::move(wait);
    co_return r ? *r : SendResult(std::unexpected(std::string("WebSocket send abandoned")));
  }

  void start_reader() { asio::co_spawn(strand_, read_loop(shared_from_this()), report_exception); }

  async::Task<void> close(std::chrono::milliseconds bound) {
    inbox.close();
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->begin_close(); });
    co_await async::with_deadline(reader_done_.wait(), bound);
    asio::post(strand_, [self] { self->close_lowest(); });
    co_await async::with_deadline(reader_done_.wait(), std::chrono::seconds(1));
  }

  void abort() {
    inbox.close();
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->aborted_ = true;
      self->resolver_.cancel();
      self->close_lowest();
    });
  }

 protected:
  virtual async::Task<ErrorCode> connect(tcp::resolver::results_type endpoints,
                                         const GatewayUrl& url,
                                         const std::optional<std::filesystem::path>& ca,
                                         std::string& detail) = 0;
  // Starts writing `message` (kept alive by the caller until `done`); `done` runs on the strand.
  virtual void write(const WsMessage& message, std::function<void(ErrorCode)> done) = 0;
  virtual async::Task<ErrorCode> read(beast::flat_buffer& buffer, bool& text) = 0;
  virtual void start_close_handshake() = 0;
  virtual void cancel_lowest() = 0;
  virtual void close_lowest() = 0;

  template <class Ws>
  void configure(Ws& ws) {
    ws.read_message_max(kMaxMessageBytes);
    // The opening request carries only what the WebSocket handshake needs.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    std::weak_ptr<SocketStream> weak = weak_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      self->health->received(kind == websocket::frame_type::pong);
      if (kind == websocket::frame_type::close) self->inbox.push(Inbound{Inbound::Kind::Close, {}});
    });
  }

  Strand strand_;
  tcp::resolver resolver_{strand_};
  bool aborted_ = false;

 private:
  static async::Task<void> open_on_strand(std::shared_ptr<SocketStream> self, GatewayUrl url,
                                          std::optional<std::filesystem::path> ca,
                                          async::ReplySlot<std::optional<std::string>> reply) {
    auto [ec, endpoints] = co_await self->resolver_.async_resolve(url.host, url.port, kTuple);
    if (ec || self->aborted_) {
      reply.set(ec ? ec.message() : std::string("aborted"));
      co_return;
    }
    std::string detail;
    ec = co_await self->connect(endpoints, url, ca, detail);
    if (ec) {
      reply.set(detail.empty() ? ec.message() : detail);
      co_return;
    }
    self->health->reset();
    reply.set(std::nullopt);
  }

  // One message on its way out; the guard keeps other writers off until it is out.
  struct WriteOp {
    WriteOp(async::AsyncMutex::Guard g, WsMessage m, std::chrono::milliseconds b,
            async::ReplySlot<SendResult> r)
        : guard(std::move(g)), message(std::move(m)), bound(b), reply(std::move(r)) {}
    // Dropped unfinished (its handler destroyed): the sender hears it was abandoned.
    ~WriteOp() { reply.close(); }
    async::AsyncMutex::Guard guard;
    WsMessage message;
    std::chrono::milliseconds bound;
    async::ReplySlot<SendResult> reply;

    // The next writer gets the lock first; the sender then resumes inside this call when
    // its strand is free, rather than through the scheduler.
    void finish(SendResult result) {
      guard.unlock();
      reply.set(std::move(result), async::Resume::Here);
    }
  };

  void start_write(std::shared_ptr<WriteOp> op) {
    if (closing_ || reader_finished_) {
      op->finish(std::unexpected(std::string("WebSocket connection closed")));
      return;
    }
    if (op->message.kind == WsMessage::Kind::Close) {
      begin_close();
      op->finish({});
      return;
    }
    writing_ = true;
    write_timed_out_ = false;
    write_deadline_ = Clock::now() + op->bound;
    arm_write_watch();
    try {
      auto& message = op->message;
      write(message, [self = shared_from_this(), op](ErrorCode ec) {
        self->writing_ = false;
        if (!ec) {
          op->finish({});
        } else if (self->write_timed_out_) {
          op->finish(std::unexpected(std::string(kSendTimedOut)));
        } else {
          op->finish(std::unexpected(ec.message()));
        }
      });
    } catch (const std::exception& e) {
      writing_ = false;
      gateway_logger()->error("gateway socket task failed: {}", e.what());
      op->finish(std::unexpected(std::string(e.what())));
    }
  }

  // One timer watches every write's bound; it is re-armed only when it fires during a
  // write that is not yet due, so a stream of quick writes costs no timer work each.
  void arm_write_watch() {
    if (watch_armed_ && write_timer_.expiry() <= write_deadline_) return;
    watch_armed_ = true;
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (ec) return;  // re-armed, or the socket is gone
      if (auto self = weak.lock()) self->on_write_watch();
    });
  }

  void on_write_watch() {
    const auto now = Clock::now();
    if (write_timer_.expiry() > now) return;  // a stale firing; a newer wait is pending
    watch_armed_ = false;
    if (!writing_) return;
    if (now >= write_deadline_) {
      write_timed_out_ = true;
      cancel_lowest();
      return;
    }
    arm_write_watch();
  }

  static async::Task<void> read_loop(std::shared_ptr<SocketStream> self) {
    // One buffer for every message; given back only after a large one.
    constexpr std::size_t kKeptBufferBytes = 1u << 20;
    beast::flat_buffer buffer;
    for (;;) {
      bool text = true;
      ErrorCode ec = co_await self->read(buffer, text);
      if (ec) {
        if (ec == websocket::error::closed) {
          self->inbox.push(Inbound{Inbound::Kind::End, {}});
        } else {
          self->inbox.push(Inbound{Inbound::Kind::Error, ec.message()});
          self->inbox.push(Inbound{Inbound::Kind::End, {}});
        }
        break;
      }
      self->health->received(false);
      Inbound m{text ? Inbound::Kind::Text : Inbound::Kind::Binary,
                beast::buffers_to_string(buffer.data())};
      buffer.clear();
      if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
      co_await self->inbox.wait_space(m.data.size());
      // The session takes the message on this thread when it is waiting for one: the
      // invocations it starts run their first step here too, with no hand-off to another.
      self->inbox.push(std::move(m), async::Resume::Here);
    }
    self->reader_finished_ = true;
    self->reader_done_.set(true);
  }

  void begin_close() {
    if (closing_) return;
    closing_ = true;
    if (!reader_finished_) start_close_handshake();
  }

  bool closing_ = false;
  bool reader_finished_ = false;
  async::ReplySlot<bool> reader_done_;
  // The write in progress and the watch over its bound; touched only on the strand.
  asio::steady_timer write_timer_{strand_};
  bool writing_ = false;
  bool write_timed_out_ = false;
  bool watch_armed_ = false;
  Clock::time_point write_deadline_{};
};

template <class Ws>
class SocketImpl final : public SocketStream {
 public:
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<tcp::socket>>;

  SocketImpl(Strand strand, std::shared_ptr<pelto::clock::AsyncClock> clock)
      : SocketStream(strand, std::move(clock)), tls_(ssl::context::tls_client) {
    if constexpr (kTls) {
      ws_.emplace(strand_, tls_);
    } else {
      ws_.emplace(strand_);
    }
  }

 protected:
  async::Task<ErrorCode> connect(tcp::resolver::results_type endpoints, const GatewayUrl& url,
                                 const std::optional<std::filesystem::path>& ca,
                                 std::string& detail) override {
    auto& ws = *ws_;
    if constexpr (kTls) {
      ErrorCode ec;
      tls_.set_default_verify_paths(ec);
      if (ca) {
        tls_.load_verify_file(ca->string(), ec);
        if (ec) {
          detail = fmt::format("cannot read CA file {}: {}", ca->string(), ec.message());
          co_return ec;
        }
      }
      auto& stream = ws.next_layer();
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(url.host));
      ErrorCode addr_ec;
      asio::ip::make_address(url.host, addr_ec);
      if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
      auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kTuple);
      if (cec) co_return cec;
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
      if (hec) co_return hec;
    } else {
      auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kTuple);
      if (cec) co_return cec;
    }
    if (aborted_) co_return asio::error::operation_aborted;
    configure(ws);
    auto [wec] = co_await ws.async_handshake(url.host_header, url.target, kTuple);
    co_return wec;
  }

  void write(const WsMessage& message, std::function<void(ErrorCode)> done) override {
    auto& ws = *ws_;
    switch (message.kind) {
      case WsMessage::Kind::Text:
        ws.text(true);
        ws.async_write(asio::buffer(message.data),
                       [done = std::move(done)](ErrorCode ec, std::size_t) { done(ec); });
        return;
      case WsMessage::Kind::Ping:
        ws.async_ping(websocket::ping_data(message.data.substr(0, 125)), std::move(done));
        return;
      case WsMessage::Kind::Pong:
        ws.async_pong(websocket::ping_data(message.data.substr(0, 125)), std::move(done));
        return;
      case WsMessage::Kind::Close:
        break;
    }
    asio::post(strand_, [done = std::move(done)] { done(ErrorCode{}); });
  }

  async::Task<ErrorCode> read(beast::flat_buffer& buffer, bool& text) override {
    auto& ws = *ws_;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    text = ws.got_text();
    co_return ec;
  }

  void start_close_handshake() override {
    // Sent without a close code; completes once the peer answers or the socket dies.
    auto self = std::static_pointer_cast<SocketImpl>(shared_from_this());
    ws_->async_close(websocket::close_reason{}, [self](ErrorCode) {});
  }

  void cancel_lowest() override {
    ErrorCode ignored;
    beast::get_lowest_layer(*ws_).cancel(ignored);
  }

  void close_lowest() override {
    ErrorCode ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

 private:
  ssl::context tls_;
  std::optional<Ws> ws_;
};

using PlainSocket = SocketImpl<websocket::stream<tcp::socket>>;
using TlsSocket = SocketImpl<websocket::stream<ssl::stream<tcp::socket>>>;

std::shared_ptr<SocketStream> make_plain_stream(Strand strand,
                                                std::shared_ptr<pelto::clock::AsyncClock> clock);
std::shared_ptr<SocketStream> make_tls_stream(Strand strand,
                                              std::shared_ptr<pelto::clock::AsyncClock> clock);

}  // namespace pelto::node_runtime::gateway_stream
