// The one WebSocket stack: Beast's stream over a TCP socket, plain or under TLS, built here
// once for both kinds and for the client and the server side.

#include "common/net/message_socket.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async/strand.hpp"
#include "common/encoding/ascii.hpp"

namespace pelto::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using pelto::async::Executor;
using pelto::async::Task;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_closed(const ErrorCode& error) { return error == websocket::error::closed; }

ErrorCode timed_out() { return beast::error::timeout; }

namespace {

// Holds reads back while paused: a read not yet started waits, and one that completed keeps
// its bytes from the WebSocket layer, so nothing above sees data (no control frames) until
// reading resumes. Touched on the socket's executor only, except `paused`.
struct ReadGate {
  std::atomic<bool> paused{false};
  std::vector<std::move_only_function<void()>> held;

  void flush() {
    while (!paused.load() && !held.empty()) {
      auto steps = std::move(held);
      held.clear();
      for (auto& step : steps) step();
    }
  }
};

// A read's completion through the gate; it keeps the associations (executor, allocator,
// cancellation, continuation) of the handler it wraps. The gate's owner outlives every read.
template <class Handler>
struct GateHandler {
  ReadGate* gate;
  Handler handler;

  void operator()(ErrorCode ec, std::size_t n) {
    if (!gate->paused.load()) {
      std::move(handler)(ec, n);
      return;
    }
    gate->held.push_back([h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  friend bool asio_handler_is_continuation(GateHandler* self) {
    return boost_asio_handler_cont_helpers::is_continuation(self->handler);
  }
};

// A socket handler that runs as the continuation of the one that started its operation: an
// operation that completes at once is queued on the running thread instead of waking an idle
// one, whose wake-up would otherwise hold the socket's strand while the next read waits. It
// wraps the socket's own callbacks, which carry no associations to keep.
template <class Handler>
struct Continuation {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};

}  // namespace
}  // namespace pelto::net

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, pelto::net::GateHandler<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(const pelto::net::GateHandler<Handler>& h,
                                                         const Default& d = Default()) noexcept {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

namespace pelto::net {
namespace {

// A TCP socket whose reads pass through a ReadGate.
class GatedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  GatedStream(tcp::socket socket, std::shared_ptr<ReadGate> gate)
      : socket_(std::move(socket)), gate_(std::move(gate)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  tcp::socket& lowest_layer() { return socket_; }
  const tcp::socket& lowest_layer() const { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, MutableBuffers bufs) {
          using H = decltype(handler);
          if (!gate_->paused.load()) {
            socket_.async_read_some(bufs, GateHandler<H>{gate_.get(), std::move(handler)});
            return;
          }
          gate_->held.push_back([this, bufs, h = std::move(handler)]() mutable {
            socket_.async_read_some(bufs, GateHandler<H>{gate_.get(), std::move(h)});
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<ReadGate> gate_;
};

[[maybe_unused]] void teardown(beast::role_type role, GatedStream& stream, ErrorCode& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, GatedStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<GatedStream>;
using TlsWs = websocket::stream<ssl::stream<GatedStream>>;

tcp::socket& lowest(PlainWs& ws) { return ws.next_layer().next_layer(); }
tcp::socket& lowest(TlsWs& ws) { return ws.next_layer().next_layer().next_layer(); }

websocket::close_reason close_reason_of(const std::optional<CloseReason>& reason) {
  if (!reason) return websocket::close_reason{};
  return websocket::close_reason(static_cast<websocket::close_code>(reason->code), reason->reason);
}

websocket::ping_data ping_of(std::string_view data) {
  const auto payload = data.substr(0, 125);
  return websocket::ping_data(payload.data(), payload.size());
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// What both kinds of stream do; the virtuals are where the kinds differ.
struct MessageSocket::Core : std::enable_shared_from_this<MessageSocket::Core> {
  explicit Core(Executor ex) : executor(std::move(ex)), resolver(executor) {}
  virtual ~Core() = default;

  virtual Task<std::expected<void, ConnectError>> connect(ClientOptions options) = 0;
  virtual void on_control(ControlHandler handler) = 0;
  virtual void async_read(std::string& buffer, ReadDone done) = 0;
  virtual void async_write(Frame kind, std::string_view data, Done done) = 0;
  virtual void async_close(std::optional<CloseReason> reason, Done done) = 0;
  virtual CloseReason peer_close() const = 0;
  virtual tcp::socket& socket() = 0;
  // The server side: TLS handshake, request, refusal, acceptance.
  virtual Task<ErrorCode> server_handshake() = 0;
  virtual Task<ErrorCode> read_request(beast::flat_buffer& buffer,
                                       http::request_parser<http::empty_body>& parser) = 0;
  virtual Task<ErrorCode> write_response(http::response<http::string_body>& response) = 0;
  virtual Task<ErrorCode> accept(const http::request<http::empty_body>& request, Limits limits,
                                 std::chrono::milliseconds handshake_bound) = 0;

  void pause_reading(bool paused) {
    gate->paused = paused;
    if (paused) return;
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->gate->flush();
    });
  }

  void shutdown() {
    aborted = true;
    resolver.cancel();
    ErrorCode ignored;
    socket().close(ignored);
    // Held reads run into the closed socket, so every pending operation ends.
    gate->paused = false;
    gate->flush();
  }

  Executor executor;
  tcp::resolver resolver;
  std::shared_ptr<ReadGate> gate = std::make_shared<ReadGate>();
  bool aborted = false;
};

namespace {

template <class Ws>
class StreamCore final : public MessageSocket::Core {
 public:
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

  // A client stream.
  explicit StreamCore(Executor ex) : Core(ex), tls_(make_context()) { emplace(tcp::socket(ex)); }
  // An accepted stream, `tls` the listener's context.
  StreamCore(tcp::socket socket, std::shared_ptr<ssl::context> tls)
      : Core(socket.get_executor()), tls_(std::move(tls)) {
    emplace(std::move(socket));
  }

  Task<std::expected<void, ConnectError>> connect(ClientOptions options) override {
    using Step = ConnectError::Step;
    auto self = shared_from_this();
    auto resolving = resolver.async_resolve(options.host, options.port, kTuple);
    auto [rec, endpoints] = co_await std::move(resolving);
    if (rec) co_return std::unexpected(ConnectError{Step::Resolve, rec});
    if (aborted) co_return std::unexpected(ConnectError{Step::Aborted, {}});
    auto& ws = *ws_;
    if constexpr (kTls) {
      ErrorCode ec;
      // Without the system's store only the given file is trusted; a store that cannot be
      // read trusts nothing, which the handshake then reports.
      if (options.system_store) tls_->set_default_verify_paths(ec);
      if (options.ca_file) {
        tls_->load_verify_file(options.ca_file->string(), ec);
        if (ec) co_return std::unexpected(ConnectError{Step::CaFile, ec});
      }
      auto& stream = ws.next_layer();
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(options.host));
      ErrorCode addr_ec;
      asio::ip::make_address(options.host, addr_ec);
      if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), options.host.c_str());
    }
    auto connecting = asio::async_connect(lowest(ws), endpoints, kTuple);
    auto [cec, endpoint] = co_await std::move(connecting);
    if (cec) co_return std::unexpected(ConnectError{Step::Connect, cec});
    if (options.limits.no_delay) {
      ErrorCode ignored;
      lowest(ws).set_option(tcp::no_delay(true), ignored);
    }
    if constexpr (kTls) {
      auto handshaking = ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      auto [hec] = co_await std::move(handshaking);
      if (hec) co_return std::unexpected(ConnectError{Step::TlsHandshake, hec});
    }
    if (aborted)
      co_return std::unexpected(ConnectError{Step::Aborted, asio::error::operation_aborted});
    ws.read_message_max(options.limits.max_message_bytes);
    ws.set_option(websocket::stream_base::decorator(
        [headers = std::move(options.headers),
         agent = options.user_agent](websocket::request_type& req) {
          if (!agent) req.erase(http::field::user_agent);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    websocket::response_type response;
    auto upgrading = ws.async_handshake(response, options.host_header, options.target, kTuple);
    auto [wec] = co_await std::move(upgrading);
    if (wec) {
      ConnectError error{Step::Upgrade, wec};
      if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
        error.http_status = response.result_int();
      }
      co_return std::unexpected(error);
    }
    co_return std::expected<void, ConnectError>{};
  }

  void on_control(MessageSocket::ControlHandler handler) override {
    ws_->control_callback(
        [handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
          const Control control = kind == websocket::frame_type::ping   ? Control::Ping
                                  : kind == websocket::frame_type::pong ? Control::Pong
                                                                        : Control::Close;
          handler(control, std::string_view(payload.data(), payload.size()));
        });
  }

  void async_read(std::string& buffer, MessageSocket::ReadDone done) override {
    buffer.clear();
    read_buffer_.emplace(buffer, std::numeric_limits<std::size_t>::max());
    auto complete = [self = shared_from_this(), done = std::move(done)](ErrorCode ec,
                                                                        std::size_t) mutable {
      auto* core = static_cast<StreamCore*>(self.get());
      core->read_buffer_.reset();
      done(ec, core->ws_->got_text());
    };
    ws_->async_read(*read_buffer_, Continuation<decltype(complete)>{std::move(complete)});
  }

  void async_write(Frame kind, std::string_view data, MessageSocket::Done done) override {
    auto complete = [self = shared_from_this(), done = std::move(done)](
                        ErrorCode ec, std::size_t = 0) mutable { done(ec); };
    using Handler = Continuation<decltype(complete)>;
    switch (kind) {
      case Frame::Text:
      case Frame::Binary:
        ws_->text(kind == Frame::Text);
        ws_->async_write(asio::buffer(data), Handler{std::move(complete)});
        return;
      case Frame::Ping:
        ws_->async_ping(ping_of(data), Handler{std::move(complete)});
        return;
      case Frame::Pong:
        ws_->async_pong(ping_of(data), Handler{std::move(complete)});
        return;
    }
  }

  void async_close(std::optional<CloseReason> reason, MessageSocket::Done done) override {
    ws_->async_close(close_reason_of(reason), [self = shared_from_this(), done = std::move(done)](
                                                  ErrorCode ec) mutable { done(ec); });
  }

  CloseReason peer_close() const override {
    const auto& reason = ws_->reason();
    return {static_cast<std::uint16_t>(reason.code),
            std::string(reason.reason.data(), reason.reason.size())};
  }

  tcp::socket& socket() override { return lowest(*ws_); }

  Task<ErrorCode> server_handshake() override {
    if constexpr (kTls) {
      auto handshaking = ws_->next_layer().async_handshake(ssl::stream_base::server, kTuple);
      auto [ec] = co_await std::move(handshaking);
      co_return ec;
    } else {
      co_return ErrorCode{};
    }
  }

  Task<ErrorCode> read_request(beast::flat_buffer& buffer,
                               http::request_parser<http::empty_body>& parser) override {
    auto reading = http::async_read(ws_->next_layer(), buffer, parser, kTuple);
    auto [ec, n] = co_await std::move(reading);
    co_return ec;
  }

  Task<ErrorCode> write_response(http::response<http::string_body>& response) override {
    auto writing = http::async_write(ws_->next_layer(), response, kTuple);
    auto [ec, n] = co_await std::move(writing);
    co_return ec;
  }

  Task<ErrorCode> accept(const http::request<http::empty_body>& request, Limits limits,
                         std::chrono::milliseconds handshake_bound) override {
    // The peer decides when pings happen: no keep-alive pings or idle limit of the stream's own.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshake_bound;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->read_message_max(limits.max_message_bytes);
    if (limits.no_delay) {
      ErrorCode ignored;
      lowest(*ws_).set_option(tcp::no_delay(true), ignored);
    }
    auto accepting = ws_->async_accept(request, kTuple);
    auto [ec] = co_await std::move(accepting);
    co_return ec;
  }

 private:
  static std::shared_ptr<ssl::context> make_context() {
    if constexpr (kTls) {
      return std::make_shared<ssl::context>(ssl::context::tls_client);
    } else {
      return nullptr;
    }
  }

  void emplace(tcp::socket socket) {
    GatedStream stream(std::move(socket), gate);
    if constexpr (kTls) {
      ws_.emplace(std::move(stream), *tls_);
    } else {
      ws_.emplace(std::move(stream));
    }
  }

  std::shared_ptr<ssl::context> tls_;
  std::optional<Ws> ws_;
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
      read_buffer_;
};

// Awaits a callback form: the callback's values resume the coroutine on its own executor.
template <class Signature, class Start>
auto awaited(Start start) {
  return asio::async_initiate<decltype(kTuple), Signature>(
      [start = std::move(start)](auto handler) mutable {
        start([handler = std::move(handler)](auto... values) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), values...]() mutable {
            std::move(handler)(values...);
          });
        });
      },
      kTuple);
}

}  // namespace

std::shared_ptr<MessageSocket> MessageSocket::client(Executor executor, bool tls) {
  if (tls) {
    return std::make_shared<MessageSocket>(std::make_shared<StreamCore<TlsWs>>(executor));
  }
  return std::make_shared<MessageSocket>(std::make_shared<StreamCore<PlainWs>>(executor));
}

MessageSocket::MessageSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
MessageSocket::~MessageSocket() = default;

Task<std::expected<void, ConnectError>> MessageSocket::connect(ClientOptions options) {
  return core_->connect(std::move(options));
}

void MessageSocket::on_control(ControlHandler handler) { core_->on_control(std::move(handler)); }

void MessageSocket::async_read(std::string& buffer, ReadDone done) {
  core_->async_read(buffer, std::move(done));
}

Task<ReadResult> MessageSocket::read(std::string& buffer) {
  auto reading = awaited<void(ErrorCode, bool)>(
      [core = core_, &buffer](auto done) { core->async_read(buffer, std::move(done)); });
  auto [ec, text] = co_await std::move(reading);
  co_return ReadResult{ec, text};
}

void MessageSocket::async_write(Frame kind, std::string_view data, Done done) {
  core_->async_write(kind, data, std::move(done));
}

Task<ErrorCode> MessageSocket::write(Frame kind, std::string_view data) {
  auto writing = awaited<void(ErrorCode)>(
      [core = core_, kind, data](auto done) { core->async_write(kind, data, std::move(done)); });
  auto [ec] = co_await std::move(writing);
  co_return ec;
}

void MessageSocket::async_close(std::optional<CloseReason> reason, Done done) {
  core_->async_close(std::move(reason), std::move(done));
}

Task<ErrorCode> MessageSocket::close(std::optional<CloseReason> reason) {
  auto closing =
      awaited<void(ErrorCode)>([core = core_, reason = std::move(reason)](auto done) mutable {
        core->async_close(std::move(reason), std::move(done));
      });
  auto [ec] = co_await std::move(closing);
  co_return ec;
}

CloseReason MessageSocket::peer_close() const { return core_->peer_close(); }

void MessageSocket::pause_reading(bool paused) { core_->pause_reading(paused); }

void MessageSocket::cancel() {
  ErrorCode ignored;
  core_->socket().cancel(ignored);
}

void MessageSocket::shutdown() { core_->shutdown(); }

void MessageSocket::shutdown_send_then_close() {
  ErrorCode ignored;
  core_->socket().shutdown(tcp::socket::shutdown_send, ignored);
  core_->shutdown();
}

Executor MessageSocket::executor() const { return core_->executor; }

std::optional<std::string_view> UpgradeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (pelto::encoding::ascii_lower(key) == pelto::encoding::ascii_lower(name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

struct IncomingConnection::Core {
  std::shared_ptr<MessageSocket::Core> stream;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  std::optional<http::request<http::empty_body>> request;
};

IncomingConnection::IncomingConnection(std::unique_ptr<Core> core) : core_(std::move(core)) {}
IncomingConnection::~IncomingConnection() = default;

Task<std::expected<UpgradeRequest, ErrorCode>> IncomingConnection::read_request(
    std::chrono::milliseconds bound) {
  auto& core = *core_;
  // The bound closes the connection when it passes, which ends the step in progress.
  std::optional<asio::steady_timer> timer;
  auto expired = std::make_shared<bool>(false);
  if (bound.count() > 0) {
    timer.emplace(core.stream->executor, bound);
    timer->async_wait([stream = std::weak_ptr(core.stream), expired](ErrorCode ec) {
      if (ec) return;
      *expired = true;
      if (auto s = stream.lock()) {
        ErrorCode ignored;
        s->socket().close(ignored);
      }
    });
  }
  auto handshaking = core.stream->server_handshake();
  auto ec = co_await std::move(handshaking);
  if (!ec) {
    auto reading = core.stream->read_request(core.buffer, core.parser);
    ec = co_await std::move(reading);
  }
  if (timer) timer->cancel();
  if (*expired) co_return std::unexpected(timed_out());
  if (ec) co_return std::unexpected(ec);
  core.request = core.parser.release();
  const auto& req = *core.request;
  UpgradeRequest out;
  out.target = std::string(req.target());
  out.path = std::string(path_of(out.target));
  out.version = req.version();
  out.upgrade = websocket::is_upgrade(req);
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  co_return out;
}

Task<void> IncomingConnection::refuse(unsigned status, std::string body) {
  const unsigned version = core_->request ? core_->request->version() : 11;
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  if (!body.empty()) {
    response.set(http::field::content_type, "text/plain");
    response.body() = std::move(body);
  }
  response.keep_alive(false);
  response.prepare_payload();
  auto writing = core_->stream->write_response(response);
  (void)co_await std::move(writing);
  ErrorCode ignored;
  core_->stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  core_->stream->socket().close(ignored);
}

Task<std::expected<std::shared_ptr<MessageSocket>, ErrorCode>> IncomingConnection::accept(
    Limits limits, std::chrono::milliseconds handshake_bound) {
  if (!core_->request) co_return std::unexpected(ErrorCode(asio::error::invalid_argument));
  auto accepting = core_->stream->accept(*core_->request, limits, handshake_bound);
  auto ec = co_await std::move(accepting);
  if (ec) co_return std::unexpected(ec);
  co_return std::make_shared<MessageSocket>(core_->stream);
}

void IncomingConnection::shutdown() { core_->stream->shutdown(); }

Executor IncomingConnection::executor() const { return core_->stream->executor; }

struct MessageListener::Core {
  explicit Core(Executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
};

std::expected<std::unique_ptr<MessageListener>, ErrorCode> MessageListener::bind_loopback(
    Executor executor, std::uint16_t port, std::optional<TlsIdentity> tls) {
  auto core = std::make_unique<Core>(executor);
  ErrorCode ec;
  if (tls) {
    core->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    core->tls->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
    if (!ec) core->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected(ec);
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return std::make_unique<MessageListener>(std::move(core));
}

MessageListener::MessageListener(std::unique_ptr<Core> core) : core_(std::move(core)) {}
MessageListener::~MessageListener() = default;

std::uint16_t MessageListener::port() const {
  ErrorCode ec;
  auto endpoint = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Task<std::expected<std::unique_ptr<IncomingConnection>, ErrorCode>> MessageListener::accept() {
  // Each connection gets a strand of its own, so its reads and writes never overlap.
  auto strand = pelto::async::new_strand(core_->acceptor.get_executor());
  auto accepting = core_->acceptor.async_accept(strand, kTuple);
  auto [ec, socket] = co_await std::move(accepting);
  if (ec) co_return std::unexpected(ec);
  auto incoming = std::make_unique<IncomingConnection::Core>();
  if (core_->tls) {
    incoming->stream = std::make_shared<StreamCore<TlsWs>>(std::move(socket), core_->tls);
  } else {
    incoming->stream = std::make_shared<StreamCore<PlainWs>>(std::move(socket), nullptr);
  }
  co_return std::make_unique<IncomingConnection>(std::move(incoming));
}

void MessageListener::close() {
  ErrorCode ignored;
  core_->acceptor.close(ignored);
}

bool MessageListener::is_open() const { return core_->acceptor.is_open(); }

}  // namespace pelto::net
