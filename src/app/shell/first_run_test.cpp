// A new user's first launches of the built executable: a home reached through a symbolic link,
// an empty data directory, a loopback gateway and the browser link.
#include <gtest/gtest.h>

#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "tests/support/app/channel_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"
#include "tests/support/websocket/ws_test_client.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChannelClient;
using testing::ok_result;
using Json = nlohmann::ordered_json;

// What `pelto --version` prints after "pelto ".
std::string version_of_binary() {
  testing::Child child({PELTO_BINARY, "--version"}, {});
  auto line = child.read_line(10s);
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_TRUE(line && line->starts_with("pelto ")) << line.value_or("no line");
  return line && line->size() > 6 ? line->substr(6) : "";
}

class FirstRun : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    real_home_ = fs::canonical(temp_path()) / "real-home";
    fs::create_directories(real_home_ / "Documents");
    home_ = temp_path() / "home";
    fs::create_directory_symlink(real_home_, home_);
    temp_.write("real-home/Documents/note.txt", "from the first run");
    // The children inherit the environment: nothing but HOME says where their files go.
    testing::EnvGuard::set("PELTO_DATA_DIR", std::nullopt);
    testing::EnvGuard::set("TENDRIL_HOME", std::nullopt);
  }
  testing::EnvGuard env_{{"PELTO_DATA_DIR", "TENDRIL_HOME"}};

  // The application as a user starts it.
  std::unique_ptr<ChannelClient> launch(const std::string& name) {
    auto client = std::make_unique<ChannelClient>(
        std::map<std::string, std::string>{{"HOME", home_.string()}},
        temp_path() / (name + ".log"));
    EXPECT_TRUE(client->started());
    return client;
  }

  fs::path data_dir() const { return home_ / "Library/Application Support/pelto-ai-studio"; }

  fs::path real_home_;
  fs::path home_;
};

TEST_F(FirstRun, AHomeThroughALinkKeepsOneDeviceReadsDocumentsAndAnnouncesOneVersion) {
  const std::string version = version_of_binary();
  ASSERT_FALSE(version.empty());
  std::string first_device, first_saved;
  for (const char* launch_name : {"first", "second"}) {
    SCOPED_TRACE(launch_name);
    auto pelto = launch(launch_name);
    pelto::test::WsServer gateway;
    // The pages pass the application's own version, as they read it from the application.
    const int configured =
        pelto->post({{"cmd", "configure_node_runtime"},
                     {"args", {{"config", testing::node_config(gateway.url("/gw"), version)}}}});
    auto node = gateway.accept(20s);
    ASSERT_TRUE(node);
    auto connect = pelto::node_runtime::testing::accept_handshake(*node);
    ASSERT_TRUE(connect);
    ok_result(pelto->answer(configured));
    const auto& params = (*connect)["params"];
    EXPECT_EQ(params["client"]["version"], version);
    EXPECT_TRUE(
        params["userAgent"].get<std::string>().starts_with("pelto-ai-studio/" + version + " "))
        << params["userAgent"];
    const std::string device = params["device"]["id"];
    ASSERT_TRUE(fs::is_regular_file(
        real_home_ / "Library/Application Support/pelto-ai-studio/identity/device-identity.json"));
    const std::string saved = temp_.read(
        "real-home/Library/Application Support/pelto-ai-studio/identity/device-identity.json");
    EXPECT_NE(saved.find(device), std::string::npos);
    if (first_device.empty()) {
      first_device = device;
      first_saved = saved;
    } else {
      // The identity saved by the first launch is the one the second connects with, untouched.
      EXPECT_EQ(device, first_device);
      EXPECT_EQ(saved, first_saved);
    }

    if (std::string_view(launch_name) == "first") {
      // No fs_policy.json yet: the home's default folders are allowed.
      auto read = pelto::node_runtime::testing::invoke_over(
          *node, "r-1", "fs.read", {{"path", (home_ / "Documents/note.txt").string()}});
      ASSERT_TRUE(read);
      EXPECT_EQ((*read)["ok"], true) << read->dump();
      EXPECT_NE(read->value("payloadJSON", "").find("from the first run"), std::string::npos)
          << read->dump();

      // A write there asks the user first; refused, nothing is written.
      node->send_json(
          {{"type", "event"},
           {"event", "node.invoke.request"},
           {"payload",
            {{"id", "w-1"},
             {"nodeId", "node-1"},
             {"command", "fs.write"},
             {"params", {{"path", (home_ / "Documents/new.txt").string()}, {"content", "x"}}}}}});
      std::string request_id;
      ASSERT_TRUE(pelto::test::eventually(
          [&] {
            auto pending = pelto->call("get_pending_approval");
            if (!pending["ok"].get<bool>() || pending["result"].is_null()) return false;
            request_id = pending["result"]["requestId"];
            return true;
          },
          20s));
      ok_result(pelto->call(
          "approval_response",
          {{"response", {{"request_id", request_id}, {"approved", false}, {"remember", false}}}},
          "approval"));
      std::optional<nlohmann::json> written;
      for (int i = 0; i < 50 && !written; ++i) {
        auto frame = node->recv_json();
        if (!frame) break;
        if (frame->value("method", "") == "node.invoke.result" && (*frame)["params"]["id"] == "w-1")
          written = (*frame)["params"];
      }
      ASSERT_TRUE(written);
      EXPECT_EQ((*written)["ok"], false) << written->dump();
      EXPECT_FALSE(fs::exists(real_home_ / "Documents/new.txt"));

      // The browser link started: its pairing file is there, and its hello is answered with
      // the same version.
      const fs::path pairing = data_dir() / "browser-link.json";
      ASSERT_TRUE(pelto::test::eventually([&] { return fs::exists(pairing); }, 20s));
      const auto link = nlohmann::json::parse(
          temp_.read("home/Library/Application Support/pelto-ai-studio/browser-link.json"));
      pelto::test::WsTestClient extension;
      ASSERT_TRUE(extension.connect(
          "ws://127.0.0.1:" + std::to_string(link["port"].get<int>()) + "/browser-link", {},
          {{"Origin",
            "chrome-extension://" +
                std::string(pelto::node_runtime::browser_runtime::kCompanionExtensionId)}}));
      extension.connection().send_json({{"type", "hello"},
                                        {"token", link["token"]},
                                        {"protocolVersion", 1},
                                        {"browserId", "browser-1"}});
      auto welcome = extension.connection().recv_json();
      ASSERT_TRUE(welcome);
      EXPECT_EQ((*welcome)["type"], "welcome");
      EXPECT_EQ((*welcome)["hostVersion"], version);
    }
    EXPECT_TRUE(fs::is_symlink(home_));
    ok_result(pelto->call("disconnect_node_runtime"));
    EXPECT_EQ(pelto->quit(), 0) << pelto->log();
  }
}

}  // namespace
}  // namespace pelto::app
