#include "tests/support/websocket/ws_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "tests/support/websocket/ws_session.hpp"

namespace pelto::test {

namespace asio = detail::asio;
namespace websocket = detail::websocket;
using detail::error_code;
using detail::kUseTuple;
using detail::tcp;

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

WsConnectError fail(std::string what, const error_code& ec) {
  return {what + ": " + ec.message(), 0};
}

}  // namespace

struct WsTestClient::Impl {
  std::optional<asio::ssl::context> ssl;
  detail::IoThread io;
  std::shared_ptr<WsPeer::Impl> state;
  std::shared_ptr<WsPeer> peer;
  std::weak_ptr<detail::SessionBase> session;  // I/O thread only

  template <class Ws>
  asio::awaitable<Result> run(std::shared_ptr<detail::Session<Ws>> s, ParsedUrl url,
                              std::map<std::string, std::string> headers) {
    auto& ws = s->ws;
    tcp::resolver resolver(io.ioc());
    auto resolving = resolver.async_resolve(url.host, url.port, kUseTuple);
    auto [rec, endpoints] = co_await std::move(resolving);
    if (rec) co_return std::unexpected(fail("resolve " + url.host, rec));
    auto connecting = asio::async_connect(detail::lowest(ws), endpoints, kUseTuple);
    auto [cec, endpoint] = co_await std::move(connecting);
    if (cec) co_return std::unexpected(fail("connect", cec));

    if constexpr (std::is_same_v<Ws, detail::TlsWs>) {
      SSL* native = ws.next_layer().native_handle();
      error_code aec;
      asio::ip::make_address(url.host, aec);
      if (!aec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str());
      } else {
        SSL_set1_host(native, url.host.c_str());
        SSL_set_tlsext_host_name(native, url.host.c_str());
      }
      auto tls_handshake =
          ws.next_layer().async_handshake(asio::ssl::stream_base::client, kUseTuple);
      auto [hec] = co_await std::move(tls_handshake);
      if (hec) co_return std::unexpected(fail("TLS handshake", hec));
    }

    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    // The handshake starts when awaited, so the host it names must outlive this statement.
    const std::string host = url.host + ":" + url.port;
    auto handshake = ws.async_handshake(res, host, url.target, kUseTuple);
    auto [wec] = co_await std::move(handshake);
    if (wec) {
      WsConnectError err = fail("WebSocket handshake", wec);
      if (res.result_int() != 0 && res.result() != boost::beast::http::status::switching_protocols)
        err.http_status = res.result_int();
      co_return std::unexpected(err);
    }
    s->start();
    co_return Result{};
  }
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

  auto state = std::make_shared<WsPeer::Impl>();
  detail::GatedStream stream(tcp::socket(impl_->io.ioc()), state->gate);
  std::future<Result> done;
  std::shared_ptr<detail::SessionBase> base;
  if (url->tls) {
    auto& ctx = impl_->ssl.emplace(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (ca_file.empty())
      ctx.set_default_verify_paths(ec);
    else
      ctx.load_verify_file(ca_file.string(), ec);
    if (ec) return std::unexpected(fail("CA file " + ca_file.string(), ec));
    auto s = std::make_shared<detail::Session<detail::TlsWs>>(state, std::move(stream), ctx);
    base = s;
    done = asio::co_spawn(impl_->io.ioc(), impl_->run(s, *url, headers), asio::use_future);
  } else {
    auto s = std::make_shared<detail::Session<detail::PlainWs>>(state, std::move(stream));
    base = s;
    done = asio::co_spawn(impl_->io.ioc(), impl_->run(s, *url, headers), asio::use_future);
  }
  std::weak_ptr<detail::SessionBase> weak = base;
  asio::post(impl_->io.ioc(), [this, weak] { impl_->session = weak; });
  base.reset();

  if (done.wait_for(timeout) != std::future_status::ready) {
    asio::post(impl_->io.ioc(), [weak] {
      if (auto s = weak.lock()) s->abort();
    });
    done.wait();
    return std::unexpected(WsConnectError{"connect timed out", 0});
  }
  Result result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    return std::unexpected(WsConnectError{e.what(), 0});
  }
  if (!result) return result;
  state->attach(impl_->io.ioc().get_executor(), weak);
  impl_->state = state;
  impl_->peer = std::make_shared<WsPeer>(state);
  return result;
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
