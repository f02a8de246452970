#include "tests/support/websocket/ws_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "tests/support/websocket/ws_session.hpp"

namespace pelto::test {

namespace asio = detail::asio;
namespace net = detail::net;

namespace {

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  ParsedUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else {
    return std::unexpected("not a ws:// or wss:// URL");
  }
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.starts_with('[')) {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return std::unexpected("bad IPv6 host");
    out.host = std::string(authority.substr(1, end - 1));
    authority.remove_prefix(end + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return std::unexpected("no host");
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return out;
}

using Result = std::expected<void, WsConnectError>;

WsConnectError fail(std::string what, const net::ErrorCode& ec) {
  return {what + ": " + ec.message(), 0};
}

// Connects, then starts the session on the I/O thread before the test hears of it.
asio::awaitable<std::expected<void, net::ConnectError>> open(
    std::shared_ptr<detail::Session> session, net::ClientOptions options) {
  auto connecting = session->ws->connect(std::move(options));
  auto connected = co_await std::move(connecting);
  if (connected) session->start();
  co_return connected;
}

}  // namespace

struct WsTestClient::Impl {
  detail::IoThread io;
  std::shared_ptr<WsPeer::Impl> state;
  std::shared_ptr<WsPeer> peer;
  std::weak_ptr<detail::Session> session;  // I/O thread only
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}

WsTestClient::~WsTestClient() {
  if (impl_->state) impl_->state->detach();
  impl_->io.stop([this] {
    if (auto s = impl_->session.lock()) s->abort();
  });
}

Result WsTestClient::connect(std::string_view url_text, const std::filesystem::path& ca_file,
                             const std::map<std::string, std::string>& headers,
                             std::chrono::milliseconds timeout) {
  if (impl_->state) return std::unexpected(WsConnectError{"already connected", 0});
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(WsConnectError{url.error(), 0});

  net::ClientOptions options;
  options.host = url->host;
  options.port = url->port;
  options.host_header = url->host + ":" + url->port;
  options.target = url->target;
  if (!ca_file.empty()) options.ca_file = ca_file;
  options.system_store = ca_file.empty();
  options.headers = headers;

  auto state = std::make_shared<WsPeer::Impl>();
  auto socket = net::MessageSocket::client(impl_->io.ioc().get_executor(), url->tls);
  auto session = std::make_shared<detail::Session>(state, socket);
  std::weak_ptr<detail::Session> weak = session;
  asio::post(impl_->io.ioc(), [this, weak] { impl_->session = weak; });
  auto done = asio::co_spawn(impl_->io.ioc(), open(session, std::move(options)), asio::use_future);
  session.reset();

  if (done.wait_for(timeout) != std::future_status::ready) {
    asio::post(impl_->io.ioc(), [weak] {
      if (auto s = weak.lock()) s->abort();
    });
    done.wait();
    return std::unexpected(WsConnectError{"connect timed out", 0});
  }
  std::expected<void, net::ConnectError> connected;
  try {
    connected = done.get();
  } catch (const std::exception& e) {
    return std::unexpected(WsConnectError{e.what(), 0});
  }
  if (!connected) {
    const auto& error = connected.error();
    using Step = net::ConnectError::Step;
    switch (error.step) {
      case Step::Resolve:
        return std::unexpected(fail("resolve " + url->host, error.error));
      case Step::CaFile:
        return std::unexpected(fail("CA file " + ca_file.string(), error.error));
      case Step::TlsHandshake:
        return std::unexpected(fail("TLS handshake", error.error));
      case Step::Upgrade: {
        WsConnectError err = fail("WebSocket handshake", error.error);
        err.http_status = error.http_status;
        return std::unexpected(err);
      }
      case Step::Connect:
      case Step::Aborted:
        return std::unexpected(fail("connect", error.error));
    }
  }
  state->attach(weak, socket);
  impl_->state = state;
  impl_->peer = std::make_shared<WsPeer>(state);
  return Result{};
}

WsPeer& WsTestClient::connection() {
  if (!impl_->peer) {
    // Keeps a test that skipped checking connect() from crashing: it acts on a dead peer.
    ADD_FAILURE() << "WsTestClient used before a successful connect";
    impl_->peer = std::make_shared<WsPeer>(std::make_shared<WsPeer::Impl>());
  }
  return *impl_->peer;
}

}  // namespace pelto::test
