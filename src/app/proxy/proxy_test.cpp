#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/proxy/app_origin.hpp"
#include "app/proxy/proxy_commands.hpp"
#include "app/proxy/proxy_router.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app::proxy {
namespace {

namespace fw = pelto::framework;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What one request looked like on arrival upstream.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, repeats kept
  std::string body;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// A loopback HTTP server that records each request and answers by path:
//   /api/big/<n>     n bytes with a Content-Length
//   /api/stream/<n>  n bytes ended by closing the connection (no length)
//   /api/chunked     "hello world" in two chunks
//   /api/status/<s>  status s, body "nope"
//   anything else    200 "ok from <name>" with two Set-Cookie headers and a keep-alive header
class Upstream {
 public:
  explicit Upstream(std::string name)
      : name_(std::move(name)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const { return seen().size(); }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      handle(socket);
    }
  }

  void handle(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers.emplace_back(std::move(name), std::string(f.value()));
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      if (!answer(socket, s.target)) return;
    }
  }

  // False when the answer ended the connection.
  bool answer(tcp::socket& socket, const std::string& target) {
    boost::system::error_code ec;
    auto number_after = [&](std::string_view prefix) {
      return std::stoull(target.substr(prefix.size()));
    };
    if (target.starts_with("/api/big/") || target.starts_with("/api/stream/")) {
      bool stream = target.starts_with("/api/stream/");
      std::size_t n = number_after(stream ? "/api/stream/" : "/api/big/");
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      head += stream ? "Connection: close\r\n\r\n"
                     : "Content-Length: " + std::to_string(n) + "\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      static const std::string kBlock(1u << 20, 'x');
      while (n > 0 && !ec) {
        std::size_t part = std::min(n, kBlock.size());
        asio::write(socket, asio::buffer(kBlock.data(), part), ec);
        n -= part;
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    if (target == "/api/chunked") {
      std::string raw =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
      asio::write(socket, asio::buffer(raw), ec);
      return !ec;
    }
    http::response<http::string_body> res;
    res.version(11);
    if (target.starts_with("/api/status/")) {
      res.result(static_cast<unsigned>(number_after("/api/status/")));
      res.set("x-reason", "upstream said so");
      res.body() = "nope";
    } else {
      res.result(http::status::ok);
      res.set("x-upstream", name_);
      res.insert(http::field::set_cookie, "a=1");
      res.insert(http::field::set_cookie, "b=2");
      res.set(http::field::keep_alive, "timeout=5");
      res.body() = "ok from " + name_;
    }
    res.prepare_payload();
    http::write(socket, res, ec);
    return !ec;
  }

  std::string name_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

std::string closed_port_url() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

class ProxyRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = ProxyState::create(upstream_.url());
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
    fw::WindowConfig main{.label = "main", .url = "index.html"};
    fw::WindowConfig canvas{.label = "canvas", .url = "https://canvas.example/page"};
    app_.create_window(main).value();
    app_.create_window(canvas).value();
    install({});
  }

  void install(BuiltinDocuments documents) {
    handler_ = make_proxy_router({state_, tasks_, std::move(documents)});
  }

  fw::SchemeResponse fetch(std::string uri, fw::Headers headers = {}, std::string method = "GET",
                           std::string body = {}, std::string window = "main") {
    auto done = std::make_shared<std::promise<fw::SchemeResponse>>();
    auto future = done->get_future();
    fw::SchemeRequest request{std::move(uri), std::move(method), std::move(headers),
                              std::move(body), std::move(window)};
    // Called directly: the framework hands only the pages' own scheme to it, while the pages
    // also reach it through the http and https spellings of their origin.
    handler_(app_, std::move(request),
             fw::SchemeResponder([done](fw::SchemeResponse r) { done->set_value(std::move(r)); }));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return future.get();
  }

  static std::string header(const fw::SchemeResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "<none>" : it->second;
  }

  Upstream upstream_{"api"};
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<BackgroundTasks> tasks_ = std::make_shared<BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{}};
  std::shared_ptr<ProxyState> state_;
  fw::SchemeHandler handler_;
};

TEST_F(ProxyRouter, ApiRequestReachesUpstreamWithQueryTokenAndFilteredHeaders) {
  ASSERT_TRUE(set_proxy_auth_token(*state_, std::string("  tok-1 ")));
  auto r = fetch("app://localhost/api/v1/items?x=1&y=a%20b", {{"Origin", "app://localhost"},
                                                              {"Host", "evil.example"},
                                                              {"Accept-Encoding", "gzip"},
                                                              {"X-Custom", "kept"},
                                                              {"X-Bad", "line\x01break"},
                                                              {"X-Latin", "caf\xc3\xa9"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok from api");
  EXPECT_EQ(header(r, "x-upstream"), "api");
  EXPECT_EQ(header(r, "set-cookie"), "a=1, b=2");
  EXPECT_EQ(header(r, "keep-alive"), "<none>");
  EXPECT_EQ(header(r, "connection"), "<none>");

  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/items?x=1&y=a%20b");
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(seen[0].values("x-custom"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(seen[0].values("origin").empty());
  EXPECT_TRUE(seen[0].values("accept-encoding").empty());
  EXPECT_TRUE(seen[0].values("x-bad").empty());
  EXPECT_TRUE(seen[0].values("x-latin").empty());
  auto host = seen[0].values("host");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_NE(host[0], "evil.example");
}

TEST_F(ProxyRouter, OwnAuthorizationIsForwardedAloneAndMethodsAndBodiesPass) {
  ASSERT_TRUE(set_proxy_auth_token(*state_, std::string("tok-1")));
  EXPECT_EQ(fetch("app://localhost/openapi/x", {{"authorization", "Basic abc"}}).status, 200);
  EXPECT_EQ(
      fetch("app://localhost/engine/run", {{"Content-Length", "999"}}, "POST", R"({"a":1})").status,
      200);
  EXPECT_EQ(fetch("app://localhost/cdn/x", {}, "PURGE").status, 200);
  auto bad = fetch("app://localhost/cdn/x", {}, "BAD METHOD");
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(bad.body.starts_with("Proxy error: ")) << bad.body;

  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Basic abc"});
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].values("content-length"), std::vector<std::string>{"7"});
  EXPECT_EQ(seen[2].method, "PURGE");
  EXPECT_TRUE(seen[2].body.empty());
  EXPECT_TRUE(seen[2].values("content-length").empty());
}

TEST_F(ProxyRouter, OnlyTheAppsOwnOriginReachesTheApiAndGetsTheToken) {
  ASSERT_TRUE(set_proxy_auth_token(*state_, std::string("tok-1")));
  for (auto origin : {"null", "https://evil.example", "app://localhost.evil"}) {
    auto r = fetch("app://localhost/api/v1/me", {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
  }
  // A remote page in the canvas window sends no Origin to its own fetches of our scheme.
  EXPECT_EQ(fetch("app://localhost/api/v1/me", {}, "GET", {}, "canvas").status, 403);
  EXPECT_EQ(upstream_.count(), 0u);

  // The other spellings of the pages' origin are the same origin.
  EXPECT_EQ(fetch("http://app.localhost/api/v1/me", {{"Origin", "http://app.localhost"}}).status,
            200);
  // Without a front end, anything else is forwarded, but never with the token for a foreign page.
  EXPECT_EQ(fetch("app://localhost/some/page", {{"Origin", "null"}}).status, 200);
  EXPECT_EQ(fetch("app://localhost/some/page").status, 200);
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_TRUE(seen[1].values("authorization").empty());
  EXPECT_EQ(seen[2].values("authorization"), std::vector<std::string>{"Bearer tok-1"});
}

TEST_F(ProxyRouter, ApiWithoutSlashIsAnAssetAndAssetsCarryTheirPolicy) {
  app_.assets().set_content_security_policy("default-src 'self'");
  app_.assets().insert("index.html", "<html>front</html>");
  app_.assets().insert("app.js", "js();");
  auto r = fetch("app://localhost/api");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>front</html>");
  EXPECT_EQ(header(r, "content-security-policy"), "default-src 'self'");
  auto js = fetch("app://localhost/app.js?v=2");
  EXPECT_EQ(js.body, "js();");
  EXPECT_EQ(header(js, "content-type"), "text/javascript");
  EXPECT_EQ(header(js, "content-security-policy"), "<none>");
  EXPECT_EQ(fetch("app://localhost/").body, "<html>front</html>");
  EXPECT_EQ(upstream_.count(), 0u);
  EXPECT_EQ(fetch("app://localhost/api/").status, 200);
  EXPECT_EQ(upstream_.count(), 1u);
}

TEST_F(ProxyRouter, McpBaseIsUsedWhileSetAndApiBaseAfterClearing) {
  Upstream mcp("mcp");
  ASSERT_TRUE(set_mcp_proxy_target(*state_, "  " + mcp.url() + "/ "));
  EXPECT_EQ(state_->snapshot().mcp_base_url, mcp.url());
  EXPECT_EQ(fetch("app://localhost/api/v1/mcp/x?y=1").body, "ok from mcp");
  EXPECT_EQ(fetch("app://localhost/api/v1/other").body, "ok from api");
  ASSERT_TRUE(set_mcp_proxy_target(*state_, std::nullopt));
  EXPECT_FALSE(state_->snapshot().mcp_client);
  EXPECT_EQ(fetch("app://localhost/api/v1/mcp/x?y=1").body, "ok from api");
  ASSERT_EQ(mcp.count(), 1u);
  EXPECT_EQ(mcp.seen()[0].target, "/api/v1/mcp/x?y=1");
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/api/v1/mcp/x?y=1");
}

TEST_F(ProxyRouter, ChunkedAndErrorResponsesPassThrough) {
  auto chunked = fetch("app://localhost/api/chunked");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_EQ(header(chunked, "transfer-encoding"), "<none>");
  EXPECT_EQ(header(chunked, "x-kind"), "chunked");
  auto missing = fetch("app://localhost/api/status/404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");
  EXPECT_EQ(header(missing, "x-reason"), "upstream said so");
}

TEST_F(ProxyRouter, BodiesUpToTheLimitPassAndOneByteMoreIs413) {
  auto exact = fetch("app://localhost/api/big/" + std::to_string(kMaxProxyResponseBytes));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), kMaxProxyResponseBytes);
  exact = {};
  for (auto path : {"/api/big/", "/api/stream/"}) {
    auto over =
        fetch("app://localhost" + std::string(path) + std::to_string(kMaxProxyResponseBytes + 1));
    EXPECT_EQ(over.status, 413) << path;
    EXPECT_EQ(over.body, "Response too large") << path;
    EXPECT_EQ(header(over, "content-type"), "text/plain");
  }
}

TEST_F(ProxyRouter, UnreachableUpstreamIs502WithOneLogLine) {
  ASSERT_TRUE(set_proxy_target(*state_, closed_port_url()));
  pelto::log::Capture capture;
  auto r = fetch("app://localhost/api/v1/x?q=1");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("Proxy error: ")) << r.body;
  EXPECT_EQ(capture.count("[proxy] /api/v1/x?q=1 — "), 1u);
  auto fallback = fetch("app://localhost/page");
  EXPECT_EQ(fallback.status, 502);
  EXPECT_EQ(capture.count("[proxy:fallback] /page — "), 1u);
}

TEST_F(ProxyRouter, BuiltinDocumentsIgnoreTheQueryAndReportAFailedBuild) {
  auto failed = fetch("app://localhost/__pelto_app_runtime__");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Failed to build app runtime");
  EXPECT_EQ(fetch("app://localhost/__pelto_html_preview__").body, "Failed to build HTML preview");

  install({[] { return std::optional<std::string>("<runtime/>"); },
           [] { return std::optional<std::string>("<preview/>"); }});
  app_.assets().set_content_security_policy("default-src 'self'");
  auto preview = fetch("app://localhost/__pelto_html_preview__?x=1");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, "<preview/>");
  EXPECT_EQ(preview.headers, (fw::Headers{{"cache-control", "no-store"},
                                          {"content-type", "text/html; charset=utf-8"},
                                          {"x-content-type-options", "nosniff"}}));
  EXPECT_EQ(fetch("https://app.localhost/__pelto_app_runtime__").body, "<runtime/>");
  // With a trailing slash it is an ordinary path: forwarded, as there is no front end here.
  EXPECT_EQ(fetch("app://localhost/__pelto_html_preview__/").body, "ok from api");
}

TEST(ProxyPaths, PathTextRoutingPathAndUpstreamUrl) {
  const std::pair<const char*, const char*> texts[] = {
      {"app://localhost/api/x?y=1", "/api/x?y=1"},
      {"https://app.localhost/a/b", "/a/b"},
      {"http://app.localhost?q", "?q"},
      {"app://localhost", ""},
      {"app://localhostevil/x?z", "/x?z"},
  };
  for (const auto& [url, path] : texts) EXPECT_EQ(request_path_text(url), path) << url;
  EXPECT_EQ(routing_path("?q"), "/");
  EXPECT_EQ(routing_path("/api/x?y#z"), "/api/x");

  struct Row {
    std::string base, path;
    std::optional<std::string> url;
  };
  std::vector<Row> rows = {
      {"https://api.example.com", "/api/v1/x?a=1&b=%20",
       "https://api.example.com/api/v1/x?a=1&b=%20"},
      {"https://api.example.com/prefix", "/api/x", "https://api.example.com/prefix/api/x"},
      // The URL library writes a path that begins with "//" as "/.//", which means the same.
      {"http://127.0.0.1:8080", "//evil.example/x", "http://127.0.0.1:8080/.//evil.example/x"},
      {"https://api.example.com", "/a b?c d", "https://api.example.com/a%20b?c%20d"},
      {"https://api.example.com", "/x#frag", "https://api.example.com/x"},
      {"https://api.example.com", "@evil.example/x", std::nullopt},
      {"https://api.example.com", "", std::nullopt},
      {"api.example.com", "/x", std::nullopt},
      {"file://localhost/etc", "/passwd", std::nullopt},
      {"https://", "/x", std::nullopt},
  };
  for (const auto& row : rows) {
    auto url = upstream_url(row.base, row.path);
    if (row.url) {
      EXPECT_EQ(url ? *url : "<error: " + url.error().message + ">", *row.url)
          << row.base << " " << row.path;
    } else {
      EXPECT_FALSE(url) << row.base << " " << row.path << " gave " << url.value_or("");
    }
  }
}

TEST(ProxyCommands, TargetsAreNormalisedAndBlankTokensClear) {
  struct Row {
    std::string in, out;
  };
  std::vector<Row> rows = {
      {"", std::string(kDefaultApiBaseUrl)},
      {"   ", std::string(kDefaultApiBaseUrl)},
      {"///", std::string(kDefaultApiBaseUrl)},
      {"example.com/", "https://example.com"},
      {"192.168.1.10:3000", "http://192.168.1.10:3000"},
      {"localhost:8080/", "http://localhost:8080"},
      {"HTTPS://Api.Example.com//", "HTTPS://Api.Example.com"},
      {"  http://x.example  ", "http://x.example"},
  };
  for (const auto& row : rows) EXPECT_EQ(normalise_proxy_target(row.in), row.out) << row.in;

  auto state = ProxyState::create("https://a.example").value();
  auto first_client = state->snapshot().api_client;
  ASSERT_TRUE(set_proxy_target(*state, "b.example"));
  EXPECT_EQ(state->snapshot().api_base_url, "https://b.example");
  EXPECT_NE(state->snapshot().api_client, first_client);
  ASSERT_TRUE(set_proxy_auth_token(*state, std::string(" t ")));
  EXPECT_EQ(state->snapshot().auth_token, "t");
  ASSERT_TRUE(set_proxy_auth_token(*state, std::string(" \t ")));
  EXPECT_FALSE(state->snapshot().auth_token);
  ASSERT_TRUE(set_mcp_proxy_target(*state, std::string("mcp.example")));
  EXPECT_EQ(state->snapshot().mcp_base_url, "mcp.example");  // no scheme is added here
  ASSERT_TRUE(set_mcp_proxy_target(*state, std::string("  ")));
  EXPECT_FALSE(state->snapshot().mcp_base_url);
}

TEST(AppOrigin, PagesOnTheAppsOwnOrigin) {
  EXPECT_TRUE(is_app_page_url("index.html"));
  EXPECT_TRUE(is_app_page_url("/node-panel?tab=connection"));
  EXPECT_TRUE(is_app_page_url("app://localhost/mini-chat"));
  EXPECT_TRUE(is_app_page_url("https://app.localhost/"));
  EXPECT_FALSE(is_app_page_url("https://canvas.example/"));
  EXPECT_FALSE(is_app_page_url("//evil.example/x"));
  EXPECT_FALSE(is_app_page_url("app://localhost.evil/"));
  EXPECT_TRUE(is_app_origin("app://localhost"));
  EXPECT_FALSE(is_app_origin("null"));
  EXPECT_FALSE(is_app_origin("app://localhost/"));
}

}  // namespace
}  // namespace pelto::app::proxy
