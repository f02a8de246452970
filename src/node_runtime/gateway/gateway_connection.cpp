// The gateway session and the one translation unit that holds the WebSocket stream.

#include "node_runtime/gateway/gateway_connection.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/device_identity.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/gateway/gateway_supervisor.hpp"
#include "node_runtime/invoke/invoke.hpp"

namespace pelto::node_runtime {

namespace {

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
constexpr std::size_t kMaxMessageBytes = 64u << 20;
// Messages read ahead of the session loop; the reader waits beyond this.
constexpr std::size_t kInboxDepth = 16;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime::gateway"); }

void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logger()->error("gateway socket task failed: {}", ex.what());
  }
}

}  // namespace

// Instants of the last received message and the last WebSocket pong.
struct ConnectionHealth {
  std::mutex mutex;
  Clock::time_point last_rx = Clock::now();
  Clock::time_point last_pong = last_rx;

  void reset() {
    std::lock_guard lock(mutex);
    last_rx = last_pong = Clock::now();
  }

  void received(bool pong) {
    std::lock_guard lock(mutex);
    last_rx = Clock::now();
    if (pong) last_pong = last_rx;
  }
};

namespace {

struct Inbound {
  enum class Kind : std::uint8_t { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;
};

// Messages from the reader to the session: one producer, one consumer, bounded.
class Inbox {
 public:
  void push(Inbound m) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(m));
    }
    items_.notify_one();
  }

  async::Task<Inbound> next() {
    for (;;) {
      if (auto m = poll()) co_return std::move(*m);
      co_await items_.notified();
    }
  }

  // The next message, or nullopt once wake() has been called.
  async::Task<std::optional<Inbound>> next_unless_woken() {
    for (;;) {
      bool woken = false;
      if (auto m = poll(&woken)) co_return m;
      if (woken) co_return std::nullopt;
      auto wait = items_.notified();
      co_await std::move(wait);
    }
  }

  // Ends the current and every later next_unless_woken() wait.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    items_.notify_one();
  }

  async::Task<void> wait_space() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.size() < kInboxDepth) co_return;
      }
      co_await space_.notified();
    }
  }

  // Drops whatever comes later and releases a waiting reader.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    items_.notify_one();
    space_.notify_one();
  }

 private:
  // A queued message, the end once closed, or nothing yet (also when woken, for a
  // caller that passes `woken`).
  std::optional<Inbound> poll(bool* woken = nullptr) {
    std::unique_lock lock(mutex_);
    if (woken != nullptr && woken_) {
      *woken = true;
      return std::nullopt;
    }
    if (!queue_.empty()) {
      Inbound m = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      space_.notify_one();
      return m;
    }
    if (closed_) return Inbound{};
    return std::nullopt;
  }

  std::mutex mutex_;
  std::deque<Inbound> queue_;
  bool closed_ = false;
  bool woken_ = false;
  async::Notify items_;
  async::Notify space_;
};

struct GatewayUrl {
  bool tls = false;
  std::string host;         // for resolving and verification, without brackets
  std::string host_header;  // host[:port] as written
  std::string port;
  std::string target;
};

NodeResult<GatewayUrl> parse_gateway_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return std::unexpected(
        NodeError::web_socket(fmt::format("Invalid gateway URL: {}", parsed.error().message())));
  }
  const auto& u = *parsed;
  if (!u.has_authority() || u.host_address().empty()) {
    return std::unexpected(NodeError::web_socket("Invalid gateway URL: empty host"));
  }
  GatewayUrl out;
  const std::string scheme(u.scheme());
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(NodeError::web_socket("Connection failed: URL scheme not supported"));
  }
  out.host = std::string(u.host_address());
  out.port = u.has_port() ? std::string(u.port()) : (out.tls ? "443" : "80");
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

Strand make_socket_strand(const asio::any_io_executor& ex) {
  // Under the session's own strand sits the runtime's pool; the socket gets a strand
  // of its own there rather than one nested in the session's.
  asio::any_io_executor inner = ex;
  while (const auto* s = inner.target<Strand>()) inner = s->get_inner_executor();
  return asio::make_strand(inner);
}

}  // namespace

// One open WebSocket. Every stream operation runs on `strand_`; writers are
// serialised by the writer slot's lock, whose guard each write holds until the
// message is out, even when the sender stopped waiting.
class GatewaySocket : public std::enable_shared_from_this<GatewaySocket> {
 public:
  explicit GatewaySocket(Strand strand) : strand_(std::move(strand)) {}
  virtual ~GatewaySocket() = default;

  Inbox inbox;
  const std::shared_ptr<ConnectionHealth> health = std::make_shared<ConnectionHealth>();

  // Opens the connection; the error text on failure.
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

  // Closing handshake, then the TCP connection, waiting at most `bound` for the peer.
  async::Task<void> close(std::chrono::milliseconds bound) {
    inbox.close();
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->begin_close(); });
    co_await async::with_deadline(reader_done_.wait(), bound);
    asio::post(strand_, [self] { self->close_lowest(); });
    co_await async::with_deadline(reader_done_.wait(), std::chrono::seconds(1));
  }

  // Drops the connection without a closing handshake.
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
    std::weak_ptr<GatewaySocket> weak = weak_from_this();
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
  static async::Task<void> open_on_strand(std::shared_ptr<GatewaySocket> self, GatewayUrl url,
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

    void finish(SendResult result) {
      reply.set(std::move(result));
      guard.unlock();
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
      logger()->error("gateway socket task failed: {}", e.what());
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

  static async::Task<void> read_loop(std::shared_ptr<GatewaySocket> self) {
    for (;;) {
      co_await self->inbox.wait_space();
      beast::flat_buffer buffer;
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
      self->inbox.push(Inbound{text ? Inbound::Kind::Text : Inbound::Kind::Binary,
                               beast::buffers_to_string(buffer.data())});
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

namespace {

template <class Ws>
class SocketImpl final : public GatewaySocket {
 public:
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<tcp::socket>>;

  explicit SocketImpl(Strand strand) : GatewaySocket(strand), tls_(ssl::context::tls_client) {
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

// Waits for the next message until `deadline`; nullopt when it passes.
async::Task<std::optional<Inbound>> next_until(GatewaySocket& socket, Clock::time_point deadline) {
  auto r = co_await async::with_deadline_at(socket.inbox.next(), deadline);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::optional<nlohmann::json> parse_object(const std::string& text) {
  auto parsed = pelto::json::parse_nlohmann(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string_view role_debug_text(NodeRole role) {
  switch (role) {
    case NodeRole::Node:
      return "Node";
    case NodeRole::Client:
      return "Client";
    case NodeRole::Dual:
      return "Dual";
  }
  return "Node";
}

std::int64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The connect request's `device`: nothing when the key cannot sign.
std::optional<SignedDevice> sign_device(const DeviceIdentity& identity, const NodeConfig& config,
                                        const std::optional<std::string>& nonce) {
  const std::int64_t signed_at = wall_clock_ms();
  const auto payload = device_identity_payload(identity.device_id, config, signed_at, nonce);
  auto signature = device_identity_sign(identity, payload);
  auto public_key = pelto::encoding::base64_decode(identity.public_key);
  if (!signature || !public_key) return std::nullopt;
  return SignedDevice{identity.device_id, base64_to_url(*public_key), base64_to_url(*signature),
                      signed_at, nonce};
}

std::string rejection_reason(const nlohmann::json& response) {
  auto it = response.find("error");
  if (it != response.end()) {
    if (it->is_object()) {
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) return m->get<std::string>();
    } else if (it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "unknown reason";
}

void announce_urls(const ConnectionContext& ctx, const nlohmann::json& hello) {
  auto announce = [&](const char* event, const std::string& url) {
    nlohmann::ordered_json p;
    p["avatarId"] = ctx.config.avatar_id;
    p["url"] = url;
    ctx.emit(event, p);
  };
  auto payload = hello.find("payload");
  if (payload != hello.end() && payload->is_object()) {
    auto canvas = payload->find("canvasHostUrl");
    if (canvas != payload->end() && canvas->is_string()) {
      const auto url = canvas->get<std::string>();
      logger()->info("Gateway provided canvasHostUrl: {}", url);
      announce("node-runtime:canvas-host-url", url);
    }
  }
  const auto a2ui = a2ui_host_url(ctx.config);
  logger()->info("A2UI host URL (derived from gateway): {}", a2ui);
  announce("node-runtime:a2ui-host-url", a2ui);
  const auto content = canvas_content_url(ctx.config);
  logger()->info("Canvas content URL (derived from gateway): {}", content);
  announce("node-runtime:canvas-content-url", content);
}

async::Task<DeviceIdentity> load_identity(std::filesystem::path data_dir) {
  // A named callable: g++ 12 mishandles a capturing lambda temporary inside co_await.
  std::function<DeviceIdentity()> load = [dir = std::move(data_dir)] {
    return device_identity_load(dir);
  };
  co_return co_await async::run_blocking(std::move(load));
}

// Opening a session up to the accepted hello; the socket is still private.
struct Opened {
  std::shared_ptr<GatewaySocket> socket;
  nlohmann::json hello;
};

async::Task<NodeResult<Opened>> open_session(ContextPtr ctx) {
  using namespace asio::experimental::awaitable_operators;
  const auto& config = ctx->config;
  auto url = parse_gateway_url(config.gateway_url);
  if (!url) co_return std::unexpected(url.error());
  logger()->info("Connecting to Gateway: {}", config.gateway_url);

  auto strand = make_socket_strand(co_await asio::this_coro::executor);
  std::shared_ptr<GatewaySocket> socket;
  if (url->tls) {
    socket = std::make_shared<TlsSocket>(strand);
  } else {
    socket = std::make_shared<PlainSocket>(strand);
  }
  auto opened = co_await (socket->open(*url, ctx->extra_ca_file) ||
                          async::sleep_for(ctx->timings.open) || ctx->shutdown_signalled());
  if (opened.index() != 0) {
    socket->abort();
    if (opened.index() == 1) {
      co_return std::unexpected(NodeError::timeout(
          fmt::format("Gateway connection timed out after {}s", whole_seconds(ctx->timings.open))));
    }
    co_return std::unexpected(NodeError::web_socket("Shutdown requested during connect"));
  }
  if (auto& failure = std::get<0>(opened)) {
    socket->abort();
    co_return std::unexpected(
        NodeError::web_socket(fmt::format("Connection failed: {}", *failure)));
  }
  socket->start_reader();

  // The challenge: anything else is dropped while waiting for it.
  std::optional<std::string> nonce;
  const auto challenge_deadline = Clock::now() + ctx->timings.challenge;
  for (;;) {
    auto m = co_await next_until(*socket, challenge_deadline);
    if (!m) {
      logger()->warn("Connect challenge timed out, proceeding without nonce (v1)");
      break;
    }
    if (m->kind == Inbound::Kind::End || m->kind == Inbound::Kind::Error) break;
    if (m->kind != Inbound::Kind::Text) continue;
    auto obj = parse_object(m->data);
    if (!obj || obj->value("type", nlohmann::json()) != "event" ||
        obj->value("event", nlohmann::json()) != "connect.challenge") {
      continue;
    }
    auto payload = obj->find("payload");
    if (payload == obj->end() || !payload->is_object()) continue;
    auto n = payload->find("nonce");
    if (n == payload->end() || !n->is_string()) continue;
    nonce = n->get<std::string>();
    logger()->info("Received connect challenge nonce: {}...", utf8_prefix(*nonce, 8));
    break;
  }

  const std::string request_id = pelto::encoding::uuid_v4();
  DeviceIdentity identity = co_await load_identity(ctx->data_dir);
  auto device = sign_device(identity, config, nonce);
  if (device) {
    logger()->info("Device identity: id={} (signed payload)", identity.device_id);
  } else {
    logger()->warn("Failed to sign device identity payload, connecting without device");
  }
  nlohmann::json params = connect_params(config, device);
  auto text = frame_to_json(GatewayReq{request_id, "connect", params});
  if (!text) {
    socket->abort();
    co_return std::unexpected(text.error());
  }
  if (auto sent = co_await socket->send({}, WsMessage::text(std::move(*text)), ctx->timings.send);
      !sent) {
    socket->abort();
    co_return std::unexpected(
        NodeError::web_socket(fmt::format("Failed to send connect: {}", sent.error())));
  }
  const auto commands = params.find("commands");
  logger()->info("Sent connect: role={} mode={} caps={} commands_count={}",
                 connect_role_text(config.role), connect_role_text(config.role),
                 caps_debug_text(params), commands == params.end() ? 0 : commands->size());

  // The response: the "res" with our id, or any "hello-ok".
  const auto deadline = Clock::now() + ctx->timings.handshake;
  std::optional<nlohmann::json> response;
  bool accepted = false;
  while (!response) {
    auto r = co_await (next_until(*socket, deadline) || ctx->shutdown_signalled());
    if (r.index() == 1) {
      socket->abort();
      co_return std::unexpected(NodeError::web_socket("Shutdown requested during handshake"));
    }
    auto& m = std::get<0>(r);
    if (!m) {
      socket->abort();
      co_return std::unexpected(NodeError::timeout("Handshake timed out"));
    }
    if (m->kind == Inbound::Kind::End || (m->kind == Inbound::Kind::Close)) {
      socket->abort();
      co_return std::unexpected(NodeError::web_socket("Connection closed during handshake"));
    }
    if (m->kind != Inbound::Kind::Text) continue;
    auto obj = parse_object(m->data);
    if (!obj) continue;
    const auto type = obj->value("type", nlohmann::json());
    if (type == "hello-ok") {
      accepted = true;
      response = std::move(*obj);
    } else if (type == "res") {
      auto id = obj->find("id");
      if (id == obj->end() || !id->is_string() || id->get<std::string>() != request_id) continue;
      auto ok = obj->find("ok");
      accepted = ok != obj->end() && ok->is_boolean() && ok->get<bool>();
      response = std::move(*obj);
    }
  }
  if (!accepted) {
    socket->abort();
    co_return std::unexpected(
        NodeError::web_socket(fmt::format("Handshake rejected: {}", rejection_reason(*response))));
  }
  logger()->info("Handshake succeeded");
  co_return Opened{socket, std::move(*response)};
}

async::Task<void> heartbeat_watchdog(std::shared_ptr<WriterSlot> writer,
                                     std::shared_ptr<ConnectionHealth> health,
                                     async::CancellationToken unhealthy,
                                     std::uint64_t interval_ms) {
  // Far beyond any sensible interval, and far from overflowing the clock.
  constexpr std::uint64_t kLongest = 1ULL << 40;
  const std::uint64_t threshold = std::min(heartbeat_threshold_ms(interval_ms), kLongest);
  // A zero interval would spin; one second keeps the connection watched.
  const auto period =
      std::chrono::milliseconds(interval_ms == 0 ? 1000 : std::min(interval_ms, kLongest));
  auto next = Clock::now();
  for (;;) {
    if (auto wait = next - Clock::now(); wait > Clock::duration::zero()) {
      co_await async::sleep_for(wait);
    }
    const auto now = Clock::now();
    std::uint64_t rx_idle, pong_idle;
    {
      std::lock_guard lock(health->mutex);
      auto idle = [&](Clock::time_point t) -> std::uint64_t {
        if (now <= t) return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
      };
      rx_idle = idle(health->last_rx);
      pong_idle = idle(health->last_pong);
    }
    if (rx_idle >= threshold || pong_idle >= threshold) {
      logger()->warn("Gateway heartbeat timed out: rx_idle={}ms pong_idle={}ms threshold={}ms",
                     rx_idle, pong_idle, threshold);
      (void)co_await send_frame(writer, WsMessage::close());
      unhealthy.cancel();
      co_return;
    }
    if (auto sent = co_await send_frame(writer, WsMessage::ping()); !sent) {
      logger()->warn("Heartbeat send failed: {}", sent.error());
      unhealthy.cancel();
      co_return;
    }
    next += period;
    if (next < now) next = now;
  }
}

async::Task<void> deliver_response(ContextPtr ctx, GatewayRes res) {
  std::optional<async::ReplySlot<nlohmann::json>> waiter;
  {
    auto pending = co_await ctx->pending_requests.lock();
    auto it = pending->find(res.id);
    if (it == pending->end()) co_return;
    waiter = it->second;
    pending->erase(it);
  }
  if (res.ok) {
    waiter->set(res.payload.value_or(nullptr));
  } else {
    waiter->set(nlohmann::json{{"error", res.error.value_or(nullptr)}});
  }
}

async::Task<void> handle_frame(ContextPtr ctx, GatewayFrame frame) {
  if (auto* req = std::get_if<GatewayReq>(&frame)) {
    if (req->method == "node.invoke") {
      if (ctx->hooks.direct_invoke) ctx->hooks.direct_invoke(ctx, req->id, std::move(req->params));
    } else {
      logger()->warn("Unknown request method: {}", req->method);
    }
  } else if (auto* res = std::get_if<GatewayRes>(&frame)) {
    co_await deliver_response(ctx, std::move(*res));
  } else if (auto* event = std::get_if<GatewayEvent>(&frame)) {
    if (event->event == "node.invoke.request") {
      if (ctx->hooks.invoke_request) ctx->hooks.invoke_request(ctx, std::move(event->payload));
    } else if (event->event == "node.invoke.cancel") {
      if (event->payload.is_object()) {
        auto id = event->payload.find("id");
        if (id != event->payload.end() && id->is_string()) {
          cancel_invoke(*ctx->pending_invokes, id->get<std::string>());
        }
      }
    }
  } else if (std::holds_alternative<GatewayPing>(frame)) {
    auto text = frame_to_json(GatewayPong{});
    if (text) {
      if (auto sent = co_await send_frame(ctx->writer, WsMessage::text(std::move(*text))); !sent) {
        logger()->error("Failed to send message: {}", sent.error());
      }
    }
  }
}

// Ends the message loop's wait once shutdown is requested or the heartbeat gives up.
async::Task<void> wake_inbox_on_signals(ContextPtr ctx, async::CancellationToken unhealthy,
                                        std::shared_ptr<GatewaySocket> socket) {
  auto signalled = async::run_until_cancelled(unhealthy, ctx->shutdown_signalled());
  (void)co_await std::move(signalled);
  socket->inbox.wake();
}

async::Task<void> run_session(ContextPtr ctx, std::shared_ptr<GatewaySocket> socket) {
  logger()->info("Connected to Gateway as {}", role_debug_text(ctx->config.role));
  async::CancellationToken unhealthy;
  auto heartbeat = async::spawn(
      co_await asio::this_coro::executor,
      heartbeat_watchdog(ctx->writer, socket->health, unhealthy, ctx->config.heartbeat_interval_ms),
      "gateway heartbeat");
  // One wait for both signals for the whole session, rather than one per message.
  auto wake = async::spawn(co_await asio::this_coro::executor,
                           wake_inbox_on_signals(ctx, unhealthy, socket), "gateway wake");
  std::function<void()> stop_companions;
  if (ctx->hooks.session_started) stop_companions = ctx->hooks.session_started(ctx);

  for (;;) {
    // A signal that is already set ends the loop before another message is taken.
    if (ctx->shutdown_requested()) {
      logger()->info("Shutdown requested, closing connection");
      break;
    }
    if (unhealthy.is_cancelled()) {
      logger()->warn("Gateway connection deemed unhealthy, forcing reconnect");
      break;
    }
    auto next = socket->inbox.next_unless_woken();
    auto r = co_await std::move(next);
    if (!r) continue;  // woken by a signal, reported at the top of the loop
    Inbound m = std::move(*r);
    bool end = false;
    switch (m.kind) {
      case Inbound::Kind::Text: {
        auto frame = parse_gateway_frame(m.data);
        if (!frame) {
          logger()->warn("Failed to parse Gateway message: {}", frame.error().display());
        } else {
          co_await handle_frame(ctx, std::move(*frame));
        }
        break;
      }
      case Inbound::Kind::Binary:
        break;
      case Inbound::Kind::Close:
        logger()->info("Gateway sent close frame");
        end = true;
        break;
      case Inbound::Kind::Error:
        logger()->error("WebSocket read error: {}", m.data);
        end = true;
        break;
      case Inbound::Kind::End:
        end = true;
        break;
    }
    if (end) break;
  }

  heartbeat.cancel();
  wake.cancel();
  co_await heartbeat.join();
  co_await wake.join();
  if (stop_companions) stop_companions();
  (void)co_await send_frame(ctx->writer, WsMessage::close());
  {
    auto slot = co_await ctx->writer->mutex.lock();
    if (ctx->writer->socket) co_await ctx->writer->socket->close(ctx->timings.close);
  }
  {
    auto pending = co_await ctx->pending_requests.lock();
    for (auto& [id, waiter] : *pending) waiter.close();
    pending->clear();
  }
  for (auto& token : ctx->pending_invokes->take_all()) token.cancel();
  co_await state_change_event(ctx, ConnectionState::Disconnected, std::nullopt);
}

}  // namespace

async::Task<SendResult> send_frame(std::shared_ptr<WriterSlot> slot, WsMessage message) {
  // A free lock has nobody queued, so taking it at once keeps the order first come, first served.
  auto guard = slot->mutex.try_lock().value_or(async::AsyncMutex::Guard{});
  if (!guard) {
    auto lock = slot->mutex.lock();
    guard = co_await std::move(lock);
  }
  if (!slot->socket) co_return std::unexpected(std::string(kSinkNotAvailable));
  auto socket = slot->socket;
  const auto bound = slot->send_timeout;
  co_return co_await socket->send(std::move(guard), std::move(message), bound);
}

std::uint64_t heartbeat_threshold_ms(std::uint64_t interval_ms) {
  const std::uint64_t tripled = interval_ms > std::numeric_limits<std::uint64_t>::max() / 3
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : interval_ms * 3;
  return std::max<std::uint64_t>(tripled, 1000);
}

async::Task<NodeResult<>> gateway_connection_task(ContextPtr ctx) {
  auto opened = co_await open_session(ctx);
  if (!opened) co_return std::unexpected(opened.error());
  {
    // Published only now: before hello-ok no other task may write to this socket.
    auto slot = co_await ctx->writer->mutex.lock();
    ctx->writer->socket = opened->socket;
    ctx->writer->send_timeout = ctx->timings.send;
  }
  co_await state_change_event(ctx, ConnectionState::Connected, std::nullopt);
  announce_urls(*ctx, opened->hello);
  co_await run_session(ctx, opened->socket);
  co_return NodeResult<>{};
}

}  // namespace pelto::node_runtime
