// The mini chat and the node panel played through `pelto --page-channel`, as the pages and
// the user would.
#include <gtest/gtest.h>

#include "tests/support/app/channel_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

using testing::ChannelClient;
using testing::error_text;
using testing::ok_result;
using Json = nlohmann::ordered_json;

class ChannelWindows : public pelto::test::TempDirTest {
 protected:
  std::unique_ptr<ChannelClient> launch(const std::string& name) {
    auto dir = temp_path() / name;
    std::filesystem::create_directories(dir);
    auto client = std::make_unique<ChannelClient>(
        std::map<std::string, std::string>{{"PELTO_DATA_DIR", dir.string()},
                                           {"TENDRIL_HOME", (dir / "tendril").string()}},
        dir / "stderr.log");
    EXPECT_TRUE(client->started());
    return client;
  }
  static Json window(ChannelClient& c, const std::string& label) {
    for (const auto& w : ok_result(c.driver("windows"))) {
      if (w["label"] == label) return w;
    }
    return nullptr;
  }
};

enum class Start { Absent, ShownFocused, ShownUnfocused, Hidden, Minimized };

// Plays the user into a starting state from wherever the mini chat is (absent only at launch).
void reach(ChannelClient& c, Start start) {
  if (start == Start::Absent) return;
  ok_result(c.call("show_mini_chat_window"));
  if (start == Start::ShownUnfocused)
    ok_result(c.driver("window", {{"label", "mini-chat"}, {"action", "blur"}}));
  if (start == Start::Hidden) ok_result(c.call("hide_mini_chat_window"));
  if (start == Start::Minimized)
    ok_result(c.driver("window", {{"label", "mini-chat"}, {"action", "minimize"}}));
  c.take_events();
}

TEST_F(ChannelWindows, MiniChatStateTable) {
  struct Outcome {
    bool exists, visible, focused, minimized, hidden_event;
  };
  constexpr Outcome kShown{true, true, true, false, false};
  constexpr Outcome kHidden{true, false, false, false, true};
  const std::vector<Start> starts = {Start::Absent, Start::ShownFocused, Start::ShownUnfocused,
                                     Start::Hidden, Start::Minimized};
  struct Action {
    std::string name;
    std::function<Json(ChannelClient&)> act;
    std::vector<Outcome> outcomes;  // by starting state
  };
  auto command = [](const char* cmd) { return [cmd](ChannelClient& c) { return c.call(cmd); }; };
  std::vector<Action> actions = {
      {"Command+Shift+T",
       [](ChannelClient& c) {
         return c.driver("press_shortcut", {{"accelerator", "Cmd+Shift+T"}});
       },
       {kShown, kHidden, kShown, kShown, kShown}},
      {"toggle", command("toggle_mini_chat_window"), {kShown, kHidden, kShown, kShown, kShown}},
      {"show", command("show_mini_chat_window"), {kShown, kShown, kShown, kShown, kShown}},
      {"hide",
       command("hide_mini_chat_window"),
       {{false, false, false, false, false},
        kHidden,
        kHidden,
        kHidden,
        {true, false, false, true, true}}},
      {"close request",
       [](ChannelClient& c) {
         return c.driver("window", {{"label", "mini-chat"}, {"action", "close"}});
       },
       {{false, false, false, false, false},
        kHidden,
        kHidden,
        kHidden,
        {true, false, false, true, true}}},
  };
  for (std::size_t a = 0; a < actions.size(); ++a) {
    auto client = launch("run" + std::to_string(a));
    auto& c = *client;
    for (std::size_t s = 0; s < starts.size(); ++s) {
      const auto& want = actions[a].outcomes[s];
      SCOPED_TRACE(actions[a].name + " from state " + std::to_string(s));
      reach(c, starts[s]);
      auto answer = actions[a].act(c);
      if (starts[s] == Start::Absent && actions[a].name == "close request") {
        EXPECT_EQ(error_text(answer), "no window with label mini-chat");
      } else {
        EXPECT_EQ(ok_result(answer), Json(nullptr));
      }
      auto w = window(c, "mini-chat");
      ASSERT_EQ(!w.is_null(), want.exists);
      if (want.exists) {
        EXPECT_EQ(w["visible"], want.visible);
        EXPECT_EQ(w["focused"], want.focused);
        EXPECT_EQ(w["minimized"], want.minimized);
      }
      int hidden = 0;
      for (const auto& e : c.take_events()) {
        if (e["event"] == "mini-chat://hidden") {
          EXPECT_EQ(e["target"], "mini-chat");
          ++hidden;
        }
      }
      EXPECT_EQ(hidden, want.hidden_event ? 1 : 0);
    }
    ASSERT_EQ(c.quit(), 0);
    auto log = c.log();
    // Only the absent start creates the window (a close request cannot).
    EXPECT_NE(log.find("[mini_chat] Created and shown"), std::string::npos) << log;
  }
}

TEST_F(ChannelWindows, ExampleSessionAndTheWindowsRecord) {
  auto client = launch("session");
  auto& c = *client;
  EXPECT_EQ(ok_result(c.driver("press_shortcut", {{"accelerator", "Cmd+Shift+T"}})), Json(nullptr));
  EXPECT_EQ(ok_result(c.driver("press_shortcut", {{"accelerator", "Cmd+Shift+T"}})), Json(nullptr));
  auto windows = ok_result(c.driver("windows"));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["label"], "main");
  auto chat = windows[1];
  EXPECT_EQ(chat.dump(),
            R"({"label":"mini-chat","url":"/mini-chat","title":"PeLto Voice","visible":false,)"
            R"("focused":false,"minimized":false,"size":{"width":390.0,"height":640.0},)"
            R"("minSize":{"width":340.0,"height":520.0},"position":null,)"
            R"("physicalPosition":null,"physicalSize":null,)"
            R"("flags":{"resizable":true,"minimizable":true,"maximizable":true,)"
            R"("decorations":true,"transparent":false,)"
            R"("alwaysOnTop":false,"center":false},"scripts":[]})");

  EXPECT_EQ(error_text(c.driver("press_shortcut", {{"accelerator", "Cmd+T"}})),
            "shortcut Cmd+T is not registered");
  EXPECT_EQ(error_text(c.driver("window", {{"label", "main"}, {"action", "wave"}})),
            "unknown window action wave");
  EXPECT_EQ(error_text(c.driver("no_such_verb")), "unknown driver verb no_such_verb");

  // The panel: one window, a tab switch for the second request, null answers.
  EXPECT_EQ(ok_result(c.call("open_node_panel", {{"tab", "settings"}})), Json(nullptr));
  EXPECT_EQ(ok_result(c.call("open_node_panel", {{"tab", "connection"}})), Json(nullptr));
  ASSERT_TRUE(c.wait_event([](const Json& e) { return e["event"] == "node-panel://switch-tab"; }));
  auto panel = window(c, "node-panel");
  EXPECT_EQ(panel["url"], "/node-panel?tab=settings");
  EXPECT_EQ(panel["title"], "PeLto - Node Panel");
  EXPECT_EQ(panel["flags"]["center"], true);
  int switches = 0;
  for (const auto& e : c.take_events()) {
    if (e["event"] == "node-panel://switch-tab") {
      EXPECT_EQ(e["payload"], "connection");
      EXPECT_TRUE(e["target"].is_null());
      ++switches;
    }
  }
  EXPECT_EQ(switches, 1);
  // The panel's own page calls the application too.
  EXPECT_EQ(ok_result(c.call("hide_mini_chat_window", Json::object(), "node-panel")),
            Json(nullptr));
  ASSERT_EQ(c.quit(), 0);
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

TEST_F(ChannelWindows, TrayAndMenuThroughTheChannel) {
  auto client = launch("tray");
  auto& c = *client;
  auto tray = ok_result(c.driver("tray"));
  EXPECT_EQ(tray["id"], "main-tray");
  EXPECT_EQ(tray["tooltip"], "PeLto");
  std::vector<std::string> ids;
  for (const auto& item : tray["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"node-status", "", "toggle-camera", "toggle-canvas",
                                           "exec-approval", "", "nav-workbench", "nav-messages",
                                           "nav-chat", "nav-nodes", "nav-settings", "", "quit"}));
  EXPECT_EQ(tray["items"].back().dump(),
            R"({"id":"quit","kind":"item","text":"Quit PeLto","enabled":true})");
  auto menu = ok_result(c.driver("menu"));
  EXPECT_EQ(menu[0]["text"], "PeLto");
  EXPECT_EQ(menu[0]["items"][0]["about"].dump(),
            R"({"name":"PeLto","version":"5.34.0","iconBytes":156})");

  ok_result(c.call("set_unread_badge", {{"count", 7}}));
  ok_result(c.driver("click_menu_item", {{"itemId", "toggle-camera"}}));
  ASSERT_TRUE(c.wait_event([](const Json& e) { return e["event"] == "menu://toggle"; }));
  tray = ok_result(c.driver("tray"));
  EXPECT_EQ(tray["title"], "7");
  EXPECT_EQ(tray["items"][2]["checked"], true);
  EXPECT_EQ(tray["items"][7]["text"], "Messages (7)");

  ok_result(c.driver("window", {{"label", "main"}, {"action", "minimize"}}));
  ok_result(c.driver("click_tray", {{"kind", "double_click"}, {"button", "Left"}}));
  EXPECT_EQ(window(c, "main")["minimized"], false);
  EXPECT_EQ(error_text(c.driver("click_tray", {{"kind", "hover"}})),
            "unknown tray event kind hover");

  // Quit from the tray ends the process within the disconnect bound.
  ok_result(c.driver("click_menu_item", {{"itemId", "quit"}}));
  EXPECT_EQ(c.quit(), 0);
  auto log = c.log();
  EXPECT_NE(log.find("[tray] menu item clicked: quit"), std::string::npos) << log;
  EXPECT_NE(log.find("[tray] left double click -> open main window"), std::string::npos);
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

Json node_config(const std::string& role, bool screen) {
  Json config = testing::node_config("ws://127.0.0.1:9");
  config["role"] = role;
  config["settings"] = {{"screenEnabled", screen}};
  return config;
}

TEST_F(ChannelWindows, NotificationsPermissionsAndTheRuntimesPermissionHooks) {
  auto client = launch("system");
  auto& c = *client;
  EXPECT_EQ(ok_result(c.call("send_system_notification_command",
                             {{"title", "Build"}, {"body", "finished"}})),
            (Json{{"backend", "macos-ns-user-notification"}}));
  EXPECT_EQ(ok_result(c.driver("notifications")).dump(),
            R"([{"title":"Build","body":"finished"}])");
  ok_result(c.driver("permissions", {{"screenProbe", true}}));
  EXPECT_EQ(ok_result(c.call("request_macos_screen_recording_permission")), Json(true));

  // A client configuration asks for neither permission; a node with the screen on asks both.
  ok_result(c.call("configure_node_runtime", {{"config", node_config("client", true)}}));
  auto asked = ok_result(c.driver("permissions"));
  EXPECT_EQ(asked["accessibilityPrompts"], 0);
  EXPECT_EQ(asked["screenPreflights"], 1);
  ok_result(c.call("configure_node_runtime", {{"config", node_config("node", true)}}));
  asked = ok_result(c.driver("permissions"));
  EXPECT_EQ(asked["accessibilityPrompts"], 1);
  EXPECT_EQ(asked["screenPreflights"], 2);
  EXPECT_EQ(asked["screenProbes"], 2);
  ASSERT_EQ(c.quit(), 0);
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

TEST_F(ChannelWindows, RemoteImageRefusalsThroughTheChannel) {
  auto client = launch("images");
  auto& c = *client;
  struct Row {
    const char* url;
    const char* error;
  } rows[] = {{"nope", "not a URL"},
              {"ftp://h/x", "unsupported scheme ftp"},
              {"http://u@h/", "credentials in URL"},
              {"http://192.168.1.1/", "that address is not reachable"},
              {"http://localhost/", "that address is not reachable"}};
  for (const auto& r : rows)
    EXPECT_EQ(error_text(c.call("fetch_remote_image", {{"rawUrl", r.url}})), r.error) << r.url;
  ASSERT_EQ(c.quit(), 0);
}

}  // namespace
}  // namespace pelto::app
