#include "tests/support/websocket/ws_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <stdexcept>

#include "common/encoding/ascii.hpp"
#include "tests/support/websocket/ws_session.hpp"

namespace pelto::test {

namespace asio = detail::asio;
namespace net = detail::net;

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
      [text = std::string(text)](detail::Session& s) mutable { s.send_text(std::move(text)); });
}

void WsPeer::send_json(const nlohmann::json& value) { send(value.dump()); }

void WsPeer::ping() {
  impl_->dispatch([](detail::Session& s) { s.send_ping(); });
}

void WsPeer::close(std::uint16_t code, std::string_view reason) {
  impl_->dispatch([code, reason = std::string(reason)](detail::Session& s) mutable {
    s.send_close(code, std::move(reason));
  });
}

void WsPeer::abort() {
  impl_->dispatch([](detail::Session& s) { s.abort(); });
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
  std::shared_ptr<net::MessageSocket> socket;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->alive) socket = impl_->socket.lock();
  }
  if (socket) socket->pause_reading(paused);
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
  detail::IoThread io;
  std::unique_ptr<net::MessageListener> listener;
  std::uint16_t port = 0;

  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<WsPeer>> accepted;
  std::size_t count = 0;
  std::vector<std::shared_ptr<WsPeer::Impl>> states;
  std::vector<std::weak_ptr<detail::Session>> sessions;  // I/O thread only

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::unique_ptr<net::IncomingConnection> incoming);
  void shutdown();
};

asio::awaitable<void> WsServer::Impl::serve(std::unique_ptr<net::IncomingConnection> incoming) {
  auto reading = incoming->read_request(std::chrono::milliseconds(0));
  auto request = co_await std::move(reading);
  if (!request) co_return;
  std::optional<unsigned> refusal;
  std::string body;
  if (!options.accept_path.empty() && request->path != options.accept_path) {
    refusal = 404;
    body = "Not Found\n";
  } else if (!request->upgrade) {
    refusal = 426;
    body = "Upgrade Required\n";
  }
  if (refusal) {
    auto refusing = incoming->refuse(*refusal, std::move(body));
    co_await std::move(refusing);
    co_return;
  }

  auto state = std::make_shared<WsPeer::Impl>();
  {
    std::lock_guard lock(state->m);
    state->target = request->target;
    state->path = request->path;
    for (const auto& [field, value] : request->headers) {
      std::string name = pelto::encoding::ascii_lower(field);
      auto [it, inserted] = state->headers.emplace(name, value);
      if (!inserted) it->second += ", " + value;
    }
  }

  // Tests decide when pings happen: the socket sends none of its own and has no idle limit.
  auto accepting = incoming->accept(net::Limits{}, std::chrono::seconds(5));
  auto socket = co_await std::move(accepting);
  if (!socket) co_return;

  auto session = std::make_shared<detail::Session>(state, std::move(*socket));
  sessions.push_back(session);
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  session->start();
  std::lock_guard lock(m);
  state->attach(session, session->ws);
  states.push_back(state);
  accepted.push_back(std::make_shared<WsPeer>(state));
  ++count;
  cv.notify_all();
}

asio::awaitable<void> WsServer::Impl::accept_loop() {
  for (;;) {
    auto accepting = listener->accept();
    auto incoming = co_await std::move(accepting);
    if (!incoming) {
      if (!listener->is_open()) co_return;
      continue;
    }
    auto ex = (*incoming)->executor();
    asio::co_spawn(ex, serve(std::move(*incoming)), detail::report_exception);
  }
}

void WsServer::Impl::shutdown() {
  {
    std::lock_guard lock(m);
    for (auto& state : states) state->detach();
  }
  io.stop([this] {
    listener->close();
    for (auto& weak : sessions)
      if (auto s = weak.lock()) s->abort();
  });
}

WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::optional<net::TlsIdentity> identity;
  if (impl_->options.tls) {
    auto ca =
        impl_->options.self_signed_untrusted ? TestCa::generate_untrusted() : TestCa::generate();
    if (!ca) throw std::runtime_error("test certificates: " + ca.error());
    impl_->ca = std::move(*ca);
    identity = net::TlsIdentity{impl_->ca->cert_pem, impl_->ca->key_pem};
  }
  auto listener =
      net::MessageListener::bind_loopback(impl_->io.ioc().get_executor(), 0, std::move(identity));
  if (!listener) throw std::runtime_error("test server listen: " + listener.error().message());
  impl_->listener = std::move(*listener);
  impl_->port = impl_->listener->port();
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
