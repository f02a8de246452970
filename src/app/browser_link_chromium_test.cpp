// The browser link end to end: the built executable's hub and native-messaging host, and the
// companion extension in headless Chromium, loaded from the copy the application unpacked.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "platform/webview/chromium.hpp"
#include "platform/webview/devtools_client.hpp"
#include "tests/support/app/channel_client.hpp"
#include "tests/support/app/node_connection.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChannelClient;
using testing::error_text;
using testing::ok_result;
using Json = nlohmann::ordered_json;
using pelto::test::eventually;

const std::string kExtensionId(pelto::node_runtime::browser_runtime::kCompanionExtensionId);

std::unique_ptr<ChannelClient> start_pelto(const fs::path& root, const std::string& name) {
  auto client = std::make_unique<ChannelClient>(
      std::map<std::string, std::string>{{"HOME", (root / "home").string()},
                                         {"PELTO_DATA_DIR", (root / "data").string()},
                                         {"TENDRIL_HOME", (root / "tendril").string()}},
      root / (name + ".log"));
  EXPECT_TRUE(client->started());
  return client;
}

Json status(ChannelClient& c) { return ok_result(c.call("browser_extension_status")); }

// The first browser the hub lists, once there is one.
Json linked_browser(ChannelClient& c) {
  Json browsers;
  EXPECT_TRUE(eventually(
      [&] {
        browsers = status(c)["browsers"];
        return !browsers.empty();
      },
      30s));
  return browsers.empty() ? Json() : browsers[0];
}

// Evaluates `expression` in the extension's service worker.
Json in_service_worker(webview::DevToolsClient& devtools, const std::string& expression) {
  std::string session;
  EXPECT_TRUE(eventually(
      [&] {
        auto targets = devtools.call_sync("Target.getTargets");
        if (!targets) return false;
        for (const auto& t : (*targets)["targetInfos"]) {
          if (t["type"] == "service_worker" &&
              t["url"].get<std::string>().starts_with("chrome-extension://" + kExtensionId + "/")) {
            auto attached = devtools.call_sync("Target.attachToTarget",
                                               {{"targetId", t["targetId"]}, {"flatten", true}});
            if (attached) session = (*attached)["sessionId"];
            return attached.has_value();
          }
        }
        return false;
      },
      20s));
  auto r = devtools.call_sync(
      "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? (*r)["result"]["value"] : Json();
}

TEST(BrowserLinkChromium, TheCompanionExtensionPairsConnectsAndAnswers) {
  PELTO_REQUIRE_PEER(webview::find_chromium().has_value(), "chromium");
  pelto::test::TempDir dir;
  const fs::path profile = dir.path() / "home/Library/Application Support/Chromium";
  fs::create_directories(profile);

  auto pelto = start_pelto(dir.path(), "first");
  Json first = status(*pelto);
  ASSERT_TRUE(eventually([&] { return status(*pelto)["listening"] == true; }, 20s));
  ASSERT_TRUE(eventually(
      [&] { return status(*pelto)["registeredHosts"] == Json::array({"Chromium"}); }, 20s));
  const fs::path unpacked = dir.path() / "data/browser-extension";
  EXPECT_EQ(status(*pelto)["bundledExtensionDir"], unpacked.string());
  ASSERT_TRUE(fs::exists(profile / "NativeMessagingHosts/com.orvane.pelto.browser.json"));

  pelto::test::HttpTestServer pages;
  pages.route("/a", {200, "text/html", "<title>Page A</title><p>a</p>"});
  std::atomic<bool> release_slow{false};
  pages.handle([&](const pelto::test::HttpRequest& r) -> std::optional<pelto::test::HttpResponse> {
    if (r.path != "/slow") return std::nullopt;
    (void)eventually([&] { return release_slow.load(); }, 20s);
    return pelto::test::HttpResponse{200, "text/html", "<title>Slow</title>"};
  });

  webview::ChromiumOptions options;
  options.user_data_dir = profile;
  options.extra_args = {"--load-extension=" + unpacked.string(),
                        "--disable-extensions-except=" + unpacked.string(),
                        "--disable-features=DisableLoadExtensionCommandLineSwitch"};
  options.env = {"HOME=" + (dir.path() / "home").string(),
                 "PELTO_DATA_DIR=" + (dir.path() / "data").string()};
  auto chromium = webview::ChromiumProcess::launch(options);
  ASSERT_TRUE(chromium) << chromium.error();
  auto devtools = webview::DevToolsClient::connect(
      (*chromium)->browser_endpoint(), [](const std::string&, const Json&, const std::string&) {});
  ASSERT_TRUE(devtools) << devtools.error();

  // Paired through the host and connected with the companion's own id.
  Json browser = linked_browser(*pelto);
  EXPECT_EQ(browser["extensionVersion"], "0.1.0");
  EXPECT_FALSE(browser["label"].get<std::string>().empty());
  const std::string browser_id = browser["browserId"];
  EXPECT_EQ(in_service_worker(**devtools, "chrome.runtime.id"), kExtensionId);

  // The unread badge.
  ok_result(pelto->call("set_unread_badge", {{"count", 3}}));
  EXPECT_TRUE(eventually(
      [&] { return in_service_worker(**devtools, "chrome.action.getBadgeText({})") == "3"; }, 10s));

  // Browser-runtime calls from the pages, and the tab event of the load.
  pelto->take_events();
  auto navigated = ok_result(pelto->call(
      "browser_runtime_request",
      {{"request", {{"requestId", "nav-1"}, {"op", "navigate"}, {"url", pages.url("/a")}}}}));
  EXPECT_EQ(navigated["ok"], true) << navigated.dump();
  EXPECT_EQ(navigated["result"]["url"], pages.url("/a"));
  EXPECT_EQ(navigated["result"]["title"], "Page A");
  EXPECT_TRUE(navigated["timing"]["hostMs"].is_number());
  EXPECT_TRUE(pelto->wait_event([&](const Json& e) {
    return e["event"] == "browser-extension-event" && e["payload"]["browserId"] == browser_id &&
           e["payload"]["frame"]["event"] == "tab.updated" &&
           e["payload"]["frame"]["payload"]["url"] == pages.url("/a");
  }));
  auto tabs = ok_result(pelto->call("browser_runtime_request",
                                    {{"request", {{"requestId", "tabs-1"}, {"op", "tabs"}}}}));
  bool listed = false;
  for (const auto& t : tabs["result"]["tabs"]) listed = listed || t["url"] == pages.url("/a");
  EXPECT_TRUE(listed) << tabs.dump();
  auto state = ok_result(pelto->call("browser_runtime_request",
                                     {{"request", {{"requestId", "state-1"}, {"op", "state"}}}}));
  EXPECT_EQ(state["result"]["title"], "Page A");
  auto other = ok_result(pelto->call("browser_runtime_request",
                                     {{"request", {{"requestId", "act-1"}, {"op", "act"}}}}));
  EXPECT_EQ(other["error"]["code"], "UNSUPPORTED");

  // A slow navigate cancelled from the pages answers nothing more.
  const int slow = pelto->post(
      {{"cmd", "browser_runtime_request"},
       {"args",
        {{"request",
          {{"requestId", "slow-1"}, {"op", "navigate"}, {"url", pages.url("/slow")}}}}}});
  ASSERT_TRUE(eventually([&] { return pages.targets().back() == "/slow"; }, 10s));
  ok_result(pelto->call("browser_runtime_cancel", {{"requestId", "slow-1"}}));
  EXPECT_EQ(error_text(pelto->answer(slow)), "Cancelled: browser.runtime cancelled");
  release_slow = true;

  // A management call.
  auto capabilities = ok_result(pelto->call(
      "browser_extension_request",
      {{"browserId", browser_id}, {"method", "runtime.capabilities"}, {"params", Json::object()}}));
  EXPECT_EQ(capabilities["ops"], Json::array({"tabs", "navigate", "state", "session.end"}));

  // The gateway's "browser.runtime": the node answers from the browser.
  pelto::test::WsServer gateway;
  auto node = testing::connect_node_runtime(*pelto, gateway);
  ASSERT_TRUE(node);
  auto over_gateway = [&](const std::string& id, nlohmann::json params) {
    auto result = pelto::node_runtime::testing::invoke_over(*node, id, "browser.runtime", params);
    EXPECT_TRUE(result && (*result)["ok"] == true) << (result ? result->dump() : "no answer");
    return result ? nlohmann::json::parse(result->value("payloadJSON", "null")) : nlohmann::json();
  };
  auto gateway_nav = over_gateway(
      "g-1", {{"requestId", "g-nav"}, {"op", "navigate"}, {"url", pages.url("/a?gateway")}});
  EXPECT_EQ(gateway_nav["result"]["url"], pages.url("/a?gateway")) << gateway_nav.dump();
  auto gateway_tabs = over_gateway("g-2", {{"requestId", "g-tabs"}, {"op", "tabs"}});
  EXPECT_EQ(gateway_tabs["ok"], true) << gateway_tabs.dump();
  EXPECT_FALSE(gateway_tabs["result"]["tabs"].empty());
  ok_result(pelto->call("disconnect_node_runtime"));

  // A restart makes a new token; the extension pairs again and reconnects.
  const std::string token_before = [&] {
    std::ifstream in(dir.path() / "data/browser-link.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(pelto->quit(), 0);
  pelto = start_pelto(dir.path(), "second");
  Json again = linked_browser(*pelto);
  EXPECT_EQ(again["browserId"], browser_id);
  std::ifstream in(dir.path() / "data/browser-link.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), token_before);
  (*devtools)->close();
  (*chromium)->stop();
  EXPECT_EQ(pelto->quit(), 0);
}

}  // namespace
}  // namespace pelto::app
