#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/proxy/proxy_state.hpp"
#include "app/router/command_table.hpp"
#include "app/router/front_end_router.hpp"
#include "common/async/blocking_check.hpp"
#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/node_runtime.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "platform/desktop/system/clipboard.hpp"
#include "platform/framework/framework_test_support.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/fixture_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;

std::vector<std::string> fixture_names() {
  std::ifstream in(pelto::test::fixture_path("app/front_end_commands.txt"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = ProxyState::create("https://api.example.com").value();
    RouterServices services{tasks_, proxy_, dir_.path()};
    // Every call of the command table must answer at once: this desktop has no displays.
    services.screenshot.capture = [] {
      return framework::Result<screenshot::MonitorList>(std::unexpected("No monitors detected"));
    };
    router_ = std::make_shared<FrontEndRouter>(std::move(services));
    app_.set_command_router([r = router_](fw::App& a, fw::Invoke& c) { return r->route(a, c); });
    for (auto [label, url] : std::vector<std::pair<std::string, std::string>>{
             {"main", "index.html"},
             {"mini-chat", "/mini-chat"},
             {"approval", "approval.html"},
             {"node-panel", "/node-panel?tab=settings"},
             {"screenshot-selection-0", "/screenshot-selection?req=r&mon=0"},
             {"canvas", "https://canvas.example/"},
             {"other", "index.html"}}) {
      app_.create_window(fw::WindowConfig{.label = label, .url = url}).value();
    }
  }

  fw::Result<fw::Json> call(const std::string& command, fw::Json args = fw::Json::object(),
                            const std::string& window = "main") {
    return driver_.call(command, std::move(args), window);
  }
  static std::string error_of(const fw::Result<fw::Json>& r) {
    return r ? "<ok: " + r->dump() + ">" : r.error().message;
  }

  pelto::test::TempDir dir_;
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{}};
  fw::PageDriver driver_{app_};
  fw::testing::AppLoop loop_{app_};  // the main thread, where window work goes
  std::shared_ptr<ProxyState> proxy_;
  std::shared_ptr<FrontEndRouter> router_;
};

TEST_F(Router, NameSetIsExactlyTheCommandTable) {
  auto expected = fixture_names();
  ASSERT_EQ(expected.size(), 91u);
  auto names = router_->command_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            std::set<std::string>(expected.begin(), expected.end()));
  for (const auto& name : expected) {
    EXPECT_GE(name.size(), kShortestCommandName);
    EXPECT_LE(name.size(), kLongestCommandName);
    // Every name is taken over and answered; none falls through to the framework.
    auto r = call(name);
    EXPECT_NE(error_of(r), "Command " + name + " not found");
  }
}

// Every row carries its handler; a table with a name listed twice, or a row without its
// handler, is refused before the router takes a call, so start-up fails naming the command.
TEST_F(Router, TheTableIsCheckedAtStart) {
  ASSERT_TRUE(check_command_table(command_table()));
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(spec.run || spec.run_async) << spec.name;
  }
  auto answer = [](CommandCall&) -> fw::Result<fw::Json> { return fw::Json(nullptr); };
  std::vector<CommandSpec> twice = {row("get_device_id", Runs::Sync, {}, answer),
                                    row("is_same_file", Runs::Sync, {}, answer),
                                    row("get_device_id", Runs::Task, {}, answer)};
  EXPECT_EQ(check_command_table(twice).error().message,
            "the command get_device_id is listed twice");
  std::vector<CommandSpec> bare = {row("get_device_id", Runs::Sync, {}, nullptr)};
  EXPECT_EQ(check_command_table(bare).error().message, "the command get_device_id has no handler");
  auto waits = [](std::shared_ptr<CommandCall>) -> pelto::async::Task<fw::Result<fw::Json>> {
    co_return fw::Json(nullptr);
  };
  std::vector<CommandSpec> inside = {async_row("get_device_id", {}, waits)};
  inside[0].runs = Runs::Sync;
  EXPECT_FALSE(check_command_table(inside));
  EXPECT_TRUE(make_command_router(RouterServices{tasks_, proxy_, dir_.path()}));
}

TEST_F(Router, CaseAndLengthVariantsAreNotRouted) {
  for (std::string name :
       std::vector<std::string>{"Is_same_file", "IS_SAME_FILE", "is_same_fil", "get_device_i",
                                "is_same_file ", "get_device_idx", std::string(11, 'a'),
                                std::string(42, 'a'), "request_macos_screen_recording_permissionx",
                                "request_macos_screen_recording_permissio", ""}) {
    EXPECT_EQ(error_of(call(name)), "Command " + name + " not found") << name;
  }
  EXPECT_EQ(find_command(std::string(41, 'a')), nullptr);
  EXPECT_NE(find_command("request_macos_screen_recording_permission"), nullptr);
}

TEST_F(Router, SyncCommandsAnswerInsideTheCallAndTasksLater) {
  for (const auto& spec : command_table()) {
    std::atomic<bool> answered{false};
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    app_.invoke(fw::Invoke{std::string(spec.name),
                           pelto::json::parse("{}").value(),
                           {},
                           "main",
                           fw::InvokeResponder([&answered, done](fw::Result<fw::Json>) {
                             answered = true;
                             done->set_value();
                           })});
    if (spec.runs == Runs::Sync) {
      EXPECT_TRUE(answered) << spec.name;
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << spec.name;
  }
}

TEST_F(Router, ArgumentErrorsNameKeyAndCommand) {
  struct Row {
    std::string command;
    std::variant<fw::Json, std::string> body;
    std::string error;
  };
  std::vector<Row> rows = {
      {"is_same_file", fw::Json{{"a", "/x"}},
       "invalid args `b` for command `is_same_file`: command is_same_file missing required key b"},
      {"is_same_file", fw::Json::array({"/x", "/y"}),
       "invalid args `a` for command `is_same_file`: command is_same_file missing required key a"},
      {"select_node_runtime_avatar", std::string("raw"),
       "invalid args `avatarId` for command `select_node_runtime_avatar`: command "
       "select_node_runtime_avatar "
       "expected a value for key avatarId but the IPC call used a bytes payload"},
      {"set_proxy_target", fw::Json::object(),
       "invalid args `url` for command `set_proxy_target`: command set_proxy_target missing "
       "required key url"},
      {"set_proxy_target", fw::Json{{"url", nullptr}},
       "invalid args `url` for command `set_proxy_target`: invalid type: null, expected a string"},
      {"set_unread_badge", fw::Json{{"count", "3"}},
       "invalid args `count` for command `set_unread_badge`: invalid type: string \"3\", expected "
       "u64"},
      {"update_menu_toggle", fw::Json{{"key", "camera"}, {"value", "yes"}},
       "invalid args `value` for command `update_menu_toggle`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"authorize_dropped_files", fw::Json{{"paths", {"/a", 1}}},
       "invalid args `paths` for command `authorize_dropped_files`: invalid type: integer `1`, "
       "expected a string"},
      {"update_menu_translations", fw::Json{{"translations", "x"}},
       "invalid args `translations` for command `update_menu_translations`: invalid type: string "
       "\"x\", expected "
       "struct MenuTranslations"},
      {"browser_extension_request", fw::Json{{"browserId", "b"}, {"method", "m"}},
       "invalid args `params` for command `browser_extension_request`: command "
       "browser_extension_request missing "
       "required key params"},
  };
  for (const auto& row : rows) {
    auto r = std::holds_alternative<std::string>(row.body)
                 ? driver_.call_raw(row.command, std::get<std::string>(row.body), {})
                 : call(row.command, std::get<fw::Json>(row.body));
    EXPECT_EQ(error_of(r), row.error) << row.command;
  }
  // A record argument is read by its own reader, with its own message.
  auto config = error_of(call("configure_node_runtime", {{"config", fw::Json::object()}}));
  EXPECT_TRUE(config.starts_with(
      "invalid args `config` for command `configure_node_runtime`: missing field `"))
      << config;
  // Any JSON value, null included, is a value for an any-value argument.
  EXPECT_EQ(error_of(call("browser_extension_request",
                          {{"browserId", "b"}, {"method", "m"}, {"params", nullptr}})),
            "unsupported extension method");
}

TEST_F(Router, ProxyCommandsChangeTheSharedState) {
  EXPECT_EQ(call("set_proxy_target", {{"url", "example.org/"}}), fw::Json(nullptr));
  EXPECT_EQ(proxy_->snapshot().api_base_url, "https://example.org");
  EXPECT_EQ(call("set_proxy_auth_token", {{"token", " tok "}}), fw::Json(nullptr));
  EXPECT_EQ(proxy_->snapshot().auth_token, "tok");
  EXPECT_EQ(call("set_proxy_auth_token", fw::Json::object()), fw::Json(nullptr));
  EXPECT_FALSE(proxy_->snapshot().auth_token);
  EXPECT_EQ(call("set_proxy_auth_token", {{"token", "t"}}), fw::Json(nullptr));
  EXPECT_EQ(call("set_proxy_auth_token", {{"token", nullptr}}), fw::Json(nullptr));
  EXPECT_FALSE(proxy_->snapshot().auth_token);
  EXPECT_EQ(call("set_mcp_proxy_target", {{"url", "https://mcp.example"}}), fw::Json(nullptr));
  EXPECT_EQ(proxy_->snapshot().mcp_base_url, "https://mcp.example");
  EXPECT_EQ(call("set_mcp_proxy_target", {{"url", nullptr}}), fw::Json(nullptr));
  EXPECT_FALSE(proxy_->snapshot().mcp_base_url);
}

TEST_F(Router, OnlyTheAppsOwnWindowsOnTheAppsOwnOriginCall) {
  auto refused = [](const std::string& command, const std::string& label) {
    return "command " + command + " is not allowed from window " + label;
  };
  EXPECT_EQ(error_of(call("get_device_id", fw::Json::object(), "canvas")),
            refused("get_device_id", "canvas"));
  EXPECT_EQ(error_of(call("set_proxy_target", {{"url", "evil.example"}}, "other")),
            refused("set_proxy_target", "other"));
  EXPECT_EQ(proxy_->snapshot().api_base_url, "https://api.example.com");
  // An app window that has navigated to remote content loses its access.
  ASSERT_TRUE(app_.window("node-panel")->navigate("https://remote.example/"));
  EXPECT_EQ(error_of(call("get_device_id", fw::Json::object(), "node-panel")),
            refused("get_device_id", "node-panel"));
  // An unknown name stays unknown whoever asks.
  EXPECT_EQ(error_of(call("no_such_command_x", fw::Json::object(), "canvas")),
            "Command no_such_command_x not found");

  for (auto label : {"main", "mini-chat", "screenshot-selection-0"}) {
    auto id = call("get_device_id", fw::Json::object(), label);
    ASSERT_TRUE(id) << label << ": " << id.error();
    EXPECT_EQ(id->get<std::string>().size(), 64u);
  }
  // Approval answers come only from the approval and main windows.
  for (auto command : {"get_pending_approval", "approval_response"}) {
    fw::Json args = std::string(command) == "approval_response"
                        ? fw::Json{{"response", fw::Json::object()}}
                        : fw::Json::object();
    EXPECT_EQ(error_of(call(command, args, "mini-chat")), refused(command, "mini-chat"));
    EXPECT_EQ(error_of(call(command, args, "node-panel")), refused(command, "node-panel"));
    EXPECT_EQ(error_of(call(command, args, "approval")), not_available_text(command));
    EXPECT_EQ(error_of(call(command, args, "main")), not_available_text(command));
  }
}

TEST_F(Router, ScreenshotSaveAndClipboardCommandsReachTheDiskAndPasteboard) {
  const auto target = dir_.path() / "shot.png";
  auto saved = driver_.call_raw(
      "save_screenshot_to_path", "bytes",
      {{"X-Save-Path", pelto::encoding::base64_encode(target.string())}, {"X-Request-Id", "r"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");
  EXPECT_EQ(error_of(driver_.call_raw("copy_image_to_clipboard", "x", {})),
            "missing X-Request-Id header");

  ASSERT_TRUE(call("copy_text_to_clipboard", {{"text", "from the page"}}));
  EXPECT_EQ(desktop::open_clipboard(desktop::simulated_pasteboard())->get_text().value(),
            "from the page");
}

TEST_F(Router, FailingTasksAnswerOnceAndLaterCallsWork) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error_of(call("xlsx_engine_request", fw::Json::object())),
              "invalid args `request` for command `xlsx_engine_request`: command "
              "xlsx_engine_request missing "
              "required key request");
    EXPECT_EQ(error_of(call("capture_screenshot")), "No monitors detected");
    // No node runtime is registered with this application.
    EXPECT_EQ(error_of(call("disconnect_node_runtime")), "node runtime is not available");
  }
  // The engine itself answers a request it cannot read with a reply text.
  auto reply = call("xlsx_engine_request", {{"request", "not json"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_string());
  EXPECT_FALSE(reply->get<std::string>().empty());
  auto commands = call("node_registration_commands", {{"settings", fw::Json::object()}});
  ASSERT_TRUE(commands) << commands.error();
  EXPECT_TRUE(commands->is_array() && !commands->empty());
}

// An engine reply reaches a caller that takes text answers as its pieces, written out from the
// blocking pool rather than a runtime thread, and the same text reaches a caller of JSON only.
TEST_F(Router, AnEngineReplyReachesATextCallerAsItsPieces) {
  auto done = std::make_shared<std::promise<std::pair<std::string, bool>>>();
  auto future = done->get_future();
  app_.invoke(fw::Invoke{
      "xlsx_engine_request",
      pelto::json::parse(R"({"request":"[]"})").value(),
      {},
      "main",
      fw::InvokeResponder([done](fw::Result<fw::Json>) { done->set_value({"as JSON", false}); },
                          nullptr,
                          [done](std::vector<std::string> pieces) {
                            done->set_value({pelto::json::join_pieces(std::move(pieces)),
                                             pelto::async::on_runtime_thread()});
                          })});
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [text, on_runtime] = future.get();
  EXPECT_FALSE(on_runtime);
  EXPECT_EQ(fw::Json(text), call("xlsx_engine_request", {{"request", "[]"}}).value());
}

TEST_F(Router, NodeRuntimeCommandsReachTheRegisteredRuntime) {
  app_.manage(pelto::node_runtime::NodeRuntime::create());
  EXPECT_EQ(call("node_runtime_state"), fw::Json("disconnected"));
  EXPECT_EQ(call("connected_avatar_id"), fw::Json(nullptr));
  EXPECT_EQ(call("node_runtime_connections"), fw::Json::array());
  EXPECT_EQ(error_of(call("select_node_runtime_avatar", {{"avatarId", "nobody"}})),
            "Avatar gateway is not configured");
  EXPECT_EQ(call("disconnect_node_runtime"), fw::Json(nullptr));

  fw::Json chunk{{"transferId", "t1"}, {"chunkIndex", 4294967296ull}, {"chunkBase64", ""}};
  auto too_big = error_of(call("p2p_write_chunk", chunk));
  EXPECT_TRUE(too_big.starts_with("invalid args `chunkIndex` for command `p2p_write_chunk`: "))
      << too_big;
  EXPECT_NE(too_big.find("u32"), std::string::npos) << too_big;
  chunk["chunkIndex"] = 4294967295ull;
  EXPECT_EQ(error_of(call("p2p_write_chunk", chunk)), "NodeRuntime not configured");

  // The configuration is read by the runtime's own reader; its one error of its own comes back.
  fw::Json config{{"gatewayUrl", ""},
                  {"clientId", "c"},
                  {"nodeId", "n"},
                  {"instanceId", "i"},
                  {"deviceName", "d"},
                  {"platform", "macos"},
                  {"deviceFamily", "Mac"},
                  {"version", "1"},
                  {"locale", "en-US"},
                  {"avatarId", "a"},
                  {"serverUrl", "https://srv.example"},
                  {"role", "node"}};
  EXPECT_EQ(error_of(call("configure_node_runtime", {{"config", config}})),
            "gateway_url is required");
  EXPECT_EQ(call("node_runtime_state"), fw::Json("disconnected"));
}

}  // namespace
}  // namespace pelto::app::router

namespace pelto::app::router {
namespace {

TEST_F(Router, BrowserCommandsReachTheBrowserLink) {
  auto status = call("browser_extension_status");
  ASSERT_TRUE(status) << status.error();
  std::vector<std::string> keys;
  for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"listening", "registeredHosts", "everConnected",
                                            "browsers", "bundledExtensionDir"}));
  EXPECT_EQ(error_of(call("browser_runtime_request", {{"request", {{"op", "navigate"}}}})),
            "missing requestId");
  EXPECT_EQ(call("browser_runtime_cancel", {{"requestId", "r"}}), fw::Json(nullptr));
  EXPECT_EQ(
      error_of(call("browser_extension_request",
                    {{"browserId", "nobody"}, {"method", "runtime.capabilities"}, {"params", 1}})),
      "browser extension disconnected");
  EXPECT_EQ(error_of(call("browser_bridge_response", {{"response", fw::Json::object()}})),
            "invalid args `response` for command `browser_bridge_response`: missing field "
            "`request_id`");
  // No node runtime configured: the answer is dropped.
  EXPECT_EQ(call("browser_bridge_response", {{"response", {{"request_id", "x"}}}}),
            fw::Json(nullptr));
}

}  // namespace
}  // namespace pelto::app::router
