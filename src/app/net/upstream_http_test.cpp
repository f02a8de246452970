#include "app/net/upstream_http.hpp"

#include <gtest/gtest.h>

#include "app/startup/startup_env.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

TEST(PrivateNetworkHost, Table) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://LOCALHOST.:8080/x", true},
      {"http://localhost", true},
      {"https://api.localhost/", true},
      {"https://localhost.example.com/", false},
      {"http://printer.local/", true},
      {"http://.local/", true},
      {"http://local/", false},
      {"http://10.1.2.3/", true},
      {"http://127.0.0.1:3000/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},
      {"http://172.32.0.1/", false},
      {"http://192.168.1.1/", true},
      {"http://192.169.0.1/", false},
      {"http://169.254.1.1/", true},
      {"http://8.8.8.8/", false},
      {"http://[::1]:8080/", true},
      {"http://[fd12::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[fec0::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[2001:db8::1]/", false},
      {"https://app.pelto.ai/", false},
      {"not a url", false},
      {"localhost:3000", false},
      {"mailto:someone@localhost", false},
      {"file:///tmp/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_network_host(c.url), c.local) << c.url;
}

TEST(UpstreamClient, TimeoutsAndProxyChoice) {
  auto api = upstream_client_options("https://app.pelto.ai");
  EXPECT_EQ(api.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(api.request_timeout, std::chrono::seconds(120));
  EXPECT_FALSE(api.bypass_proxy);
  EXPECT_TRUE(upstream_client_options("http://localhost:8080").bypass_proxy);
  // A text that is not a URL keeps the system's proxy settings.
  EXPECT_FALSE(upstream_client_options("::not a url::").bypass_proxy);
  auto upload = native_upload_client_options("http://192.168.0.5/upload");
  EXPECT_EQ(upload.connect_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(upload.request_timeout);
  EXPECT_TRUE(upload.bypass_proxy);
  auto client = build_upstream_http_client("http://127.0.0.1:1");
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE((*client)->options().bypass_proxy);
}

// Real traffic through a loopback proxy: a server that reports the Via header tells whether
// a request came through tinyproxy or straight.
class ThroughProxy : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(testing::Tinyproxy::program(), "tinyproxy");
    proxy_ = std::make_unique<testing::Tinyproxy>(temp_path());
    PELTO_REQUIRE_PEER(proxy_->running(), "a running tinyproxy");
    testing::EnvGuard::set("http_proxy", proxy_->url());
    testing::EnvGuard::set("NO_PROXY", std::nullopt);
    testing::EnvGuard::set("no_proxy", std::nullopt);
  }

  std::string get(const UpstreamHttpClient& client, const std::string& url) {
    auto r = client.perform(HttpRequest{.url = url});
    if (!r) return "error: " + r.error().message;
    return r->body;
  }

  testing::EnvGuard env_{{"http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"}};
  testing::ViaEchoServer server_;
  std::unique_ptr<testing::Tinyproxy> proxy_;
};

TEST_F(ThroughProxy, NoProxyExtensionKeepsLoopbackTrafficOffTheProxy) {
  auto system_client = build_http_client(UpstreamClientOptions{});
  ASSERT_TRUE(system_client) << system_client.error();
  auto port = std::to_string(server_.port());
  EXPECT_NE(get(**system_client, "http://127.0.0.1:" + port + "/").find("tinyproxy"),
            std::string::npos);
  // The HTTP library reads the lower-case variable first, so these rows leave it unset.
  for (std::optional<std::string> before :
       {std::optional<std::string>(), std::optional<std::string>("corp.example"),
        std::optional<std::string>("   ")}) {
    testing::EnvGuard::set("NO_PROXY", before);
    ASSERT_TRUE(apply_no_proxy_extension());
    auto label = before.value_or("<unset>");
    EXPECT_EQ(get(**system_client, "http://127.0.0.1:" + port + "/"), "via=-") << label;
    EXPECT_EQ(get(**system_client, "http://localhost:" + port + "/"), "via=-") << label;
  }
}

TEST_F(ThroughProxy, PrivateBaseUrlBypassesEveryProxyAndPublicOneKeepsIt) {
  auto url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api";
  auto private_client = build_upstream_http_client(url);
  auto public_client = build_upstream_http_client("https://app.pelto.ai");
  ASSERT_TRUE(private_client && public_client);
  // NO_PROXY is empty here: only the client's own choice keeps the request off the proxy.
  EXPECT_EQ(get(**private_client, url), "via=-");
  EXPECT_NE(get(**public_client, url).find("tinyproxy"), std::string::npos);
  // A public host only the proxy can answer for: tinyproxy reports the failed lookup.
  auto r = (*public_client)->perform(HttpRequest{.url = "http://pelto-check.invalid/"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(r->status, 500);
}

}  // namespace
}  // namespace pelto::app
