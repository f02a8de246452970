#include "tests/support/websocket/ws_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "common/encoding/ascii.hpp"
#include "tests/support/websocket/ws_session.hpp"

namespace pelto::test {

namespace asio = detail::asio;
namespace beast = detail::beast;
namespace http = boost::beast::http;
namespace websocket = detail::websocket;
using detail::error_code;
using detail::kUseTuple;
using detail::tcp;

WsPeer::WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsPeer::~WsPeer() = default;

std::optional<std::string> WsPeer::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (impl_->inbox.empty()) return std::nullopt;
  std::string message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

std::optional<nlohmann::json> WsPeer::recv_json(std::chrono::milliseconds timeout) {
  auto text = recv(timeout);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "message is not JSON: " << *text;
    return std::nullopt;
  }
  return value;
}

void WsPeer::send(std::string_view text) {
  impl_->dispatch(
      [text = std::string(text)](detail::SessionBase& s) mutable { s.send_text(std::move(text)); });
}

void WsPeer::send_json(const nlohmann::json& value) { send(value.dump()); }

void WsPeer::ping() {
  impl_->dispatch([](detail::SessionBase& s) { s.send_ping(); });
}

void WsPeer::close(std::uint16_t code, std::string_view reason) {
  impl_->dispatch([code, reason = std::string(reason)](detail::SessionBase& s) mutable {
    s.send_close(code, std::move(reason));
  });
}

void WsPeer::abort() {
  impl_->dispatch([](detail::SessionBase& s) { s.abort(); });
}

bool WsPeer::closed() const {
  std::lock_guard lock(impl_->m);
  return impl_->closed;
}

bool WsPeer::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

std::optional<std::uint16_t> WsPeer::close_code() const {
  std::lock_guard lock(impl_->m);
  return impl_->close_code;
}

std::string WsPeer::close_reason() const {
  std::lock_guard lock(impl_->m);
  return impl_->close_reason;
}

void WsPeer::pause_reading(bool paused) {
  impl_->gate->paused = paused;
  if (!paused) impl_->dispatch([](detail::SessionBase& s) { s.flush_gate(); });
}

std::size_t WsPeer::pings_received() const {
  std::lock_guard lock(impl_->m);
  return impl_->pings;
}

std::size_t WsPeer::pongs_received() const {
  std::lock_guard lock(impl_->m);
  return impl_->pongs;
}

bool WsPeer::wait_pings(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pings >= count; });
}

bool WsPeer::wait_pongs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pongs >= count; });
}

std::string WsPeer::request_path() const {
  std::lock_guard lock(impl_->m);
  return impl_->path;
}

std::string WsPeer::request_target() const {
  std::lock_guard lock(impl_->m);
  return impl_->target;
}

std::map<std::string, std::string> WsPeer::request_headers() const {
  std::lock_guard lock(impl_->m);
  return impl_->headers;
}

struct WsServer::Impl {
  WsServerOptions options;
  std::optional<TestCa> ca;
  std::optional<asio::ssl::context> ssl;
  detail::IoThread io;
  tcp::acceptor acceptor{io.ioc()};
  std::uint16_t port = 0;

  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<WsPeer>> accepted;
  std::size_t count = 0;
  std::vector<std::shared_ptr<WsPeer::Impl>> states;
  std::vector<std::weak_ptr<detail::SessionBase>> sessions;  // I/O thread only

  asio::awaitable<void> accept_loop();
  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<detail::Session<Ws>> session,
                              std::shared_ptr<WsPeer::Impl> state);
  void shutdown();
};

namespace {

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.prepare_payload();
  auto writing = http::async_write(stream, res, kUseTuple);
  co_await std::move(writing);
}

}  // namespace

template <class Ws>
asio::awaitable<void> WsServer::Impl::serve(std::shared_ptr<detail::Session<Ws>> session,
                                            std::shared_ptr<WsPeer::Impl> state) {
  auto& ws = session->ws;
  if constexpr (std::is_same_v<Ws, detail::TlsWs>) {
    auto tls_handshake = ws.next_layer().async_handshake(asio::ssl::stream_base::server, kUseTuple);
    auto [ec] = co_await std::move(tls_handshake);
    if (ec) co_return;
  }

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  {
    auto reading = http::async_read(ws.next_layer(), buffer, req, kUseTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;
  }
  std::string path = path_of(req.target());
  std::optional<http::status> refusal;
  if (!options.accept_path.empty() && path != options.accept_path)
    refusal = http::status::not_found;
  else if (!websocket::is_upgrade(req))
    refusal = http::status::upgrade_required;
  if (refusal) {
    auto refusing = refuse(ws.next_layer(), *refusal, req.version());
    co_await std::move(refusing);
    error_code ignored;
    detail::lowest(ws).shutdown(tcp::socket::shutdown_send, ignored);
    detail::lowest(ws).close(ignored);
    co_return;
  }

  {
    std::lock_guard lock(state->m);
    state->target = std::string(req.target());
    state->path = path;
    for (const auto& field : req) {
      std::string name = pelto::encoding::ascii_lower(field.name_string());
      auto [it, inserted] = state->headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
  }

  // Tests decide when pings happen; no keep-alive or idle timeout of our own.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  auto accepting = ws.async_accept(req, kUseTuple);
  auto [ec] = co_await std::move(accepting);
  if (ec) co_return;

  session->start();
  std::lock_guard lock(m);
  state->attach(ws.get_executor(), session);
  states.push_back(state);
  accepted.push_back(std::make_shared<WsPeer>(state));
  ++count;
  cv.notify_all();
}

asio::awaitable<void> WsServer::Impl::accept_loop() {
  for (;;) {
    auto accepting = acceptor.async_accept(kUseTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    auto state = std::make_shared<WsPeer::Impl>();
    detail::GatedStream stream(std::move(socket), state->gate);
    if (ssl) {
      auto session =
          std::make_shared<detail::Session<detail::TlsWs>>(state, std::move(stream), *ssl);
      sessions.push_back(session);
      asio::co_spawn(io.ioc(), serve(session, state), detail::report_exception);
    } else {
      auto session = std::make_shared<detail::Session<detail::PlainWs>>(state, std::move(stream));
      sessions.push_back(session);
      asio::co_spawn(io.ioc(), serve(session, state), detail::report_exception);
    }
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  }
}

void WsServer::Impl::shutdown() {
  {
    std::lock_guard lock(m);
    for (auto& state : states) state->detach();
  }
  io.stop([this] {
    error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : sessions)
      if (auto s = weak.lock()) s->abort();
  });
}

WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    auto ca =
        impl_->options.self_signed_untrusted ? TestCa::generate_untrusted() : TestCa::generate();
    if (!ca) throw std::runtime_error("test certificates: " + ca.error());
    impl_->ca = std::move(*ca);
    auto& ctx = impl_->ssl.emplace(asio::ssl::context::tls_server);
    error_code ec;
    ctx.use_certificate_chain(asio::buffer(impl_->ca->cert_pem), ec);
    if (!ec) ctx.use_private_key(asio::buffer(impl_->ca->key_pem), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("test server TLS context: " + ec.message());
  }
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("test server listen: " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io.ioc(), impl_->accept_loop(), detail::report_exception);
}

WsServer::~WsServer() { impl_->shutdown(); }

std::uint16_t WsServer::port() const { return impl_->port; }

std::string WsServer::url(std::string_view path) const {
  std::string out = impl_->options.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:";
  out += std::to_string(impl_->port);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

std::shared_ptr<WsPeer> WsServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
  auto peer = std::move(impl_->accepted.front());
  impl_->accepted.pop_front();
  return peer;
}

std::size_t WsServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->count;
}

const TestCa* WsServer::ca() const { return impl_->ca ? &*impl_->ca : nullptr; }

}  // namespace pelto::test
