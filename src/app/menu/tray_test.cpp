#include "app/menu/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/menu/menu_bar.hpp"
#include "app/net/browser_hub_state.hpp"
#include "app/router/front_end_router.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
namespace nr = pelto::node_runtime;
using pelto::test::eventually;
using Json = fw::Json;

std::string read_error(const Json& value) {
  auto r = read_menu_translations(pelto::json::from_ordered(value));
  return r ? "<ok>" : r.error().message;
}

Json full_table() {
  Json t = Json::object();
  auto defaults = default_menu_labels();
  for (const char* key : {"tooltip",
                          "nodeOffline",
                          "camera",
                          "canvas",
                          "voiceWake",
                          "execApprovals",
                          "execAsk",
                          "execAutoSafe",
                          "execAutoAll",
                          "switchAvatar",
                          "disconnect",
                          "openWorkbench",
                          "openMessages",
                          "openChat",
                          "nodeManagement",
                          "settings",
                          "quit",
                          "statusConnected",
                          "statusConnecting",
                          "statusReconnecting",
                          "statusDisconnected",
                          "statusError",
                          "statusPaired",
                          "statusUnpaired",
                          "devicesCount",
                          "menuAbout",
                          "menuHide",
                          "menuQuit",
                          "winNodePanel",
                          "winCanvas"}) {
    t[key] = std::string("T:") + key;
  }
  return t;
}

TEST(MenuLabels, ReadingRules) {
  auto table = full_table();
  for (const char* optional : {"voiceWake", "openWorkbench", "openMessages"}) table.erase(optional);
  table["extra"] = 5;
  auto read = read_menu_translations(pelto::json::from_ordered(table));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->voice_wake, "Voice Wake");
  EXPECT_EQ(read->open_workbench, "Open Main Window");
  EXPECT_EQ(read->open_messages, "Messages");
  EXPECT_EQ(read->win_canvas, "T:winCanvas");

  auto no_canvas = full_table();
  no_canvas.erase("winCanvas");
  auto number = full_table();
  number["camera"] = 5;
  Json array = Json::array();
  for (int i = 0; i < 30; ++i) array.push_back("t" + std::to_string(i));
  Json short_array = array;
  short_array.erase(short_array.end() - 1);
  Json long_array = array;
  long_array.push_back("x");
  struct Row {
    Json value;
    std::string error;
  } rows[] = {
      {no_canvas, "missing field `winCanvas`"},
      {short_array, "invalid length 29, expected struct MenuTranslations with 30 elements"},
      {long_array, "invalid length 31, expected fewer elements in array"},
      {number, "invalid type: integer `5`, expected a string"},
      {"x", "invalid type: string \"x\", expected struct MenuTranslations"},
      {array, "<ok>"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_error(r.value), r.error) << r.value.dump();
  auto by_position = read_menu_translations(pelto::json::from_ordered(array));
  EXPECT_EQ(by_position->tooltip, "t0");
  EXPECT_EQ(by_position->win_canvas, "t29");
}

TEST(TrayTexts, DeviceEntriesAndMessageCounts) {
  auto l = default_menu_labels();
  struct Row {
    nr::NodeInfo device;
    std::string text;
  } rows[] = {
      {{"gateway", std::nullopt, "darwin 23.4.0", false, false},
       "Gateway (macOS 23.4) \u2014 Disconnected"},
      {{"n1", "D", "macos", true, false}, "D (macOS) \u2014 Paired"},
      {{"n2", std::nullopt, "FreeBSD 14", false, false}, "n2 (FreeBSD 14) \u2014 Unpaired"},
      {{"gateway", "", std::nullopt, true, true}, "Gateway \u2014 Connected"},
      {{"n3", std::nullopt, "  Windows 10  ", false, false}, "n3 (Windows 10) \u2014 Unpaired"},
      {{"n4", std::nullopt, "ios 17.2.1 extra", true, false}, "n4 (iOS 17.2) \u2014 Paired"},
      {{"n5", std::nullopt, "   ", true, true}, "n5 \u2014 Connected"},
  };
  for (const auto& r : rows) EXPECT_EQ(device_entry_text(r.device, l), r.text);
  EXPECT_EQ(format_messages_label("Messages", 0), "Messages");
  EXPECT_EQ(format_messages_label("Messages", 7), "Messages (7)");
  EXPECT_EQ(format_messages_label("Messages", 99), "Messages (99)");
  EXPECT_EQ(format_messages_label("Messages", 100), "Messages (99+)");
}

// The application as start-up leaves it: menu state, menu bar and tray, with its loop on a
// thread of its own and the router answering the pages.
class Tray : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    auto router = std::make_shared<router::FrontEndRouter>(
        router::RouterServices{tasks_, nullptr, temp_path()});
    app_.set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    app_.create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    app_.add_event_sink([this](const fw::EmittedEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e.name + (e.payload.is_null() ? "" : " " + e.payload.dump()));
    });
    app_.set_menu_event_handler([this](fw::App& a, const std::string& id) {
      handle_tray_menu_event(a, id, [this] { ++quits_; });
    });
    app_.set_tray_event_handler(
        [](fw::App& a, const fw::TrayEvent& e) { handle_tray_icon_event(a, e); });
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  void TearDown() override {
    app_.exit(0);
    loop_.join();
  }
  // Start-up's menus; false when the tray could not be created.
  bool start(bool voice_available = false) {
    menu_ = std::make_shared<MenuState>([this] { schedule_tray_rebuild(app_); });
    auto labels = labels_for_app_name("PeLto");
    menu_->set_translations(labels);
    pelto::voice_wake::VoiceWakeServices services;
    services.schedule_tray_rebuild = [this] { schedule_tray_rebuild(app_); };
    if (voice_available) {
      services.proxy = [] {
        return std::optional<pelto::voice_wake::ProxyEndpoint>({"http://127.0.0.1:1", "tok"});
      };
    }
    voice_ = std::make_shared<VoiceWakeState>(app_, temp_path() / "voice-wake.json", false,
                                              std::move(services));
    app_.manage(voice_);
    EXPECT_TRUE(app_.set_menu(menu_build(app_, labels).value()));
    auto created = create_tray_icon(app_, *menu_, false);
    app_.manage(menu_);
    return created.has_value();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {  // work queued by queued work runs too
      auto done = std::make_shared<std::atomic<bool>>(false);
      app_.run_on_main([done] { *done = true; });
      ASSERT_TRUE(eventually([&] { return done->load(); }));
    }
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // The tray's items as "id:text" ("-" for a separator, "[x]" for a marked check item).
  std::vector<std::string> tray_lines(const std::vector<fw::MenuItem>* items = nullptr) {
    auto icon = app_.tray(kTrayId);
    std::vector<std::string> out;
    if (!icon) return out;
    const auto& list = items ? *items : icon->menu.items;
    for (const auto& i : list) {
      if (i.kind == fw::MenuItem::Kind::Separator) {
        out.push_back("-");
        continue;
      }
      std::string mark = i.kind == fw::MenuItem::Kind::Check ? (i.checked ? "[x]" : "[ ]") : "";
      out.push_back(i.id + ":" + mark + i.text + (i.enabled ? "" : " (off)"));
      for (const auto& child : tray_lines(&i.children)) out.push_back("  " + child);
    }
    return out;
  }
  fw::Result<Json> call(const std::string& cmd, Json args = Json::object()) {
    return driver_.call(cmd, std::move(args));
  }

  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{.product_name = "PeLto", .version = "5.34.0"}};
  fw::PageDriver driver_{app_};
  std::shared_ptr<MenuState> menu_;
  std::shared_ptr<VoiceWakeState> voice_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<int> quits_ = 0;
  std::thread loop_;
};

const std::vector<std::string> kStartTree = {
    "node-status:Node: Offline (off)",
    "-",
    "toggle-camera:[ ]Camera",
    "toggle-canvas:[ ]Canvas",
    "exec-approval:Exec Approvals",
    "  exec-ask:[ ]Ask Every Time",
    "  exec-auto-safe:[x]Auto-approve Safe",
    "  exec-auto-all:[ ]Auto-approve All",
    "-",
    "nav-workbench:Open Main Window",
    "nav-messages:Messages",
    "nav-chat:Voice Call",
    "nav-nodes:Node Management",
    "nav-settings:Settings...",
    "-",
    "quit:Quit PeLto",
};

TEST_F(Tray, ConnectionStatesAndDevicesShowInTheTree) {
  ASSERT_TRUE(start());
  EXPECT_EQ(tray_lines(), kStartTree);
  EXPECT_EQ(app_.tray(kTrayId)->tooltip, "PeLto");

  menu_->set_menu_devices({{"gateway", std::nullopt, "darwin 23.4.0", false, false},
                           {"n1", "D", "macos", true, false},
                           {"n2", std::nullopt, "FreeBSD 14", false, false}});
  settle();
  EXPECT_EQ(tray_lines(), kStartTree);  // no devices submenu while not connected
  menu_->set_menu_node_connected("Ava");
  menu_->set_menu_node_status_text("reconnecting");
  settle();
  EXPECT_EQ(tray_lines(), (std::vector<std::string>{
                              "avatar-name:\u25CF Ava (off)",
                              "avatar-detail:Ava \u00B7 Reconnecting (off)",
                              "-",
                              "devices-submenu:Devices (3)",
                              "  node-entry-0:Gateway (macOS 23.4) \u2014 Disconnected (off)",
                              "  node-entry-1:D (macOS) \u2014 Paired (off)",
                              "  node-entry-2:n2 (FreeBSD 14) \u2014 Unpaired (off)",
                              "-",
                              "toggle-camera:[ ]Camera",
                              "toggle-canvas:[ ]Canvas",
                              "exec-approval:Exec Approvals",
                              "  exec-ask:[ ]Ask Every Time",
                              "  exec-auto-safe:[x]Auto-approve Safe",
                              "  exec-auto-all:[ ]Auto-approve All",
                              "-",
                              "switch-avatar:Switch Avatar...",
                              "disconnect:Disconnect",
                              "-",
                              "nav-workbench:Open Main Window",
                              "nav-messages:Messages",
                              "nav-chat:Voice Call",
                              "nav-settings:Settings...",
                              "-",
                              "quit:Quit PeLto",
                          }));
  menu_->clear_menu_node_status();
  settle();
  EXPECT_EQ(tray_lines(), kStartTree);
}

TEST_F(Tray, RebuildsOnlyWhenATextChanged) {
  ASSERT_TRUE(start());
  auto table = full_table();
  pelto::log::Capture capture;
  EXPECT_EQ(call("update_menu_translations", {{"translations", table}}), Json(nullptr));
  settle();
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 1u);
  EXPECT_EQ(capture.count("[menu] app menu built"), 1u);
  EXPECT_EQ(app_.tray(kTrayId)->tooltip, "T:tooltip");
  EXPECT_EQ(app_.menu()->find("menu-quit")->text, "T:menuQuit");
  EXPECT_EQ(app_.menu()->items[0].text, "PeLto");
  EXPECT_EQ(app_.menu()->items[1].text, "Edit");

  // The same table again: the tooltip is set again, nothing is rebuilt.
  ASSERT_TRUE(app_.update_tray(kTrayId, [](fw::TrayIcon& t) { t.tooltip = "stale"; }));
  EXPECT_EQ(call("update_menu_translations", {{"translations", table}}), Json(nullptr));
  settle();
  EXPECT_EQ(app_.tray(kTrayId)->tooltip, "T:tooltip");
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 1u);
  EXPECT_EQ(capture.count("[menu] app menu built"), 1u);

  table["tooltip"] = "Other";
  EXPECT_EQ(call("update_menu_translations", {{"translations", table}}), Json(nullptr));
  settle();
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 2u);
  EXPECT_EQ(capture.count("[menu] app menu built"), 2u);
  EXPECT_EQ(app_.menu()->items[0].text, "PeLto");

  // A table that cannot be read changes nothing, the tooltip included.
  table.erase("winCanvas");
  EXPECT_EQ(call("update_menu_translations", {{"translations", table}}).error().message,
            "invalid args `translations` for command `update_menu_translations`: missing field "
            "`winCanvas`");
  EXPECT_EQ(app_.tray(kTrayId)->tooltip, "Other");
  EXPECT_EQ(menu_label_lookup(menu_.get()).tooltip, "Other");

  // The same avatar twice rebuilds once.
  menu_->set_menu_node_connected("Ava");
  menu_->set_menu_node_connected("Ava");
  settle();
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 3u);
}

TEST_F(Tray, UnreadBadgeReachesTrayAndExtensionsOnlyOnChange) {
  std::vector<std::string> sent;
  std::mutex sent_mu;
  app_.manage(std::make_shared<BrowserHubState>([&](const std::string& m) {
    std::lock_guard lock(sent_mu);
    sent.push_back(m);
  }));
  ASSERT_TRUE(start());
  pelto::log::Capture capture;
  struct Row {
    std::uint32_t count;
    std::string item, tooltip, title;
  } rows[] = {{7, "Messages (7)", "PeLto \u00B7 7", "7"},
              {99, "Messages (99)", "PeLto \u00B7 99", "99"},
              {100, "Messages (99+)", "PeLto \u00B7 100", "100"},
              {0, "Messages", "PeLto", ""}};
  for (const auto& r : rows) {
    EXPECT_EQ(call("set_unread_badge", {{"count", r.count}}), Json(nullptr));
    settle();
    auto icon = app_.tray(kTrayId);
    EXPECT_EQ(icon->menu.find("nav-messages")->text, r.item);
    EXPECT_EQ(icon->tooltip, r.tooltip);
    EXPECT_EQ(icon->title, r.title);
  }
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 4u);
  EXPECT_EQ(call("set_unread_badge", {{"count", 0}}), Json(nullptr));
  settle();
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 4u);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"type":"badge","unread":7})", R"({"type":"badge","unread":99})",
                      R"({"type":"badge","unread":100})", R"({"type":"badge","unread":0})"}));
  EXPECT_EQ(call("set_unread_badge", {{"count", -1}}).error().message.find("invalid args `count`"),
            0u);
}

TEST_F(Tray, ClicksTurnIntoWindowsAndEvents) {
  ASSERT_TRUE(start());
  auto main = app_.window("main");
  auto click = [&](const char* id) {
    app_.click_menu_item(id);
    settle();
  };
  click("toggle-camera");
  EXPECT_TRUE(app_.tray(kTrayId)->menu.find("toggle-camera")->checked);
  click("exec-auto-all");
  // The mark stays with the policy in force until the mode is saved.
  EXPECT_TRUE(app_.tray(kTrayId)->menu.find("exec-auto-safe")->checked);
  EXPECT_FALSE(app_.tray(kTrayId)->menu.find("exec-auto-all")->checked);
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->hide());
  click("nav-messages");
  EXPECT_TRUE(main->visible() && main->focused() && !main->minimized());
  click("disconnect");
  click("node-status");
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{R"(menu://toggle {"key":"camera","value":true})",
                                      R"(menu://exec-approval-mode "auto-all")",
                                      "menu://open-messages", "menu://disconnect"}));
  click("nav-settings");
  EXPECT_EQ(app_.window("node-panel")->url(), "/node-panel?tab=settings");
  EXPECT_EQ(app_.window("node-panel")->title(), "PeLto - Node Panel");
  click("quit");
  EXPECT_EQ(quits_, 1);

  ASSERT_TRUE(main->hide());
  app_.click_tray({fw::TrayEvent::Kind::Click, "main-tray", "Left", "Up"});
  app_.click_tray({fw::TrayEvent::Kind::DoubleClick, "main-tray", "Right", "Up"});
  EXPECT_FALSE(main->visible());
  app_.click_tray({fw::TrayEvent::Kind::DoubleClick, "main-tray", "Left", "Up"});
  EXPECT_TRUE(main->visible());

  // The policy saved, the mark moves; a save that fails keeps it.
  EXPECT_EQ(call("set_exec_approval_mode", {{"mode", "auto-all"}}), Json(nullptr));
  settle();
  EXPECT_TRUE(app_.tray(kTrayId)->menu.find("exec-auto-all")->checked);
  std::ifstream saved(temp_path() / "security" / "exec_approvals.json");
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("\"full\""), std::string::npos) << text;
  std::filesystem::remove_all(temp_path() / "security");
  temp_.write("security", "not a folder");
  EXPECT_FALSE(call("set_exec_approval_mode", {{"mode", "ask"}}));
  settle();
  EXPECT_TRUE(app_.tray(kTrayId)->menu.find("exec-auto-all")->checked);

  pelto::log::Capture capture;
  EXPECT_EQ(call("update_menu_toggle", {{"key", "voiceWake"}, {"value", true}}), Json(nullptr));
  EXPECT_TRUE(capture.contains("Unknown menu toggle key: voiceWake"));
  EXPECT_EQ(call("update_menu_exec_mode", {{"mode", "deny"}}), Json(nullptr));
  settle();
  for (const char* id : {"exec-ask", "exec-auto-safe", "exec-auto-all"})
    EXPECT_FALSE(app_.tray(kTrayId)->menu.find(id)->checked) << id;
  EXPECT_EQ(call("update_menu_toggle", {{"key", "canvas"}, {"value", true}}), Json(nullptr));
  settle();
  EXPECT_TRUE(app_.tray(kTrayId)->menu.find("toggle-canvas")->checked);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Tray, FailuresAreRecovered) {
  pelto::log::Capture capture;
  // A full menu that fails at creation gives the fallback.
  app_.fail_next(fw::FailPoint::MenuItem, "no camera item", 1, "toggle-camera");
  ASSERT_TRUE(start());
  EXPECT_TRUE(capture.contains("Failed to build full tray menu, using fallback: no camera item"));
  auto fallback =
      std::vector<std::string>{"nav-workbench:Open Main Window", "nav-messages:Messages",
                               "nav-settings:Settings...", "-", "quit:Quit PeLto"};
  EXPECT_EQ(tray_lines(), fallback);
  menu_->request_tray_rebuild();
  settle();
  EXPECT_EQ(tray_lines(), kStartTree);

  // A rebuild that fails, and a menu that cannot be installed: recreated with the fallback,
  // the old icon released only after the new one exists.
  app_.fail_next(fw::FailPoint::MenuItem, "item refused", 1, "toggle-canvas");
  menu_->request_tray_rebuild();
  settle();
  EXPECT_TRUE(capture.contains("Failed to build tray menu: item refused"));
  EXPECT_TRUE(capture.contains(
      "[tray] recovering tray icon (minimal_only=true, reason=full menu build failed)"));
  EXPECT_EQ(tray_lines(), fallback);
  app_.fail_next(fw::FailPoint::TrayMenu, "menu refused");
  menu_->request_tray_rebuild();
  settle();
  EXPECT_TRUE(capture.contains("Failed to set tray menu: menu refused"));
  EXPECT_EQ(tray_lines(), fallback);
  EXPECT_EQ(app_.tray_history(),
            (std::vector<std::string>{"created main-tray#1", "created main-tray#2",
                                      "released main-tray#1", "created main-tray#3",
                                      "released main-tray#2"}));

  // A missing icon is recreated in full.
  ASSERT_TRUE(app_.remove_tray(kTrayId));
  menu_->request_tray_rebuild();
  settle();
  EXPECT_TRUE(capture.contains("[tray] tray icon missing during rebuild, recreating"));
  EXPECT_EQ(tray_lines(), kStartTree);

  // A recreation that fails leaves no icon until the next rebuild.
  app_.fail_next(fw::FailPoint::TrayMenu, "menu refused");
  app_.fail_next(fw::FailPoint::ImageDecode, "bad image");
  menu_->request_tray_rebuild();
  settle();
  EXPECT_TRUE(capture.contains("[tray] failed to recreate tray icon: bad image"));
  EXPECT_FALSE(app_.tray(kTrayId));
  menu_->request_tray_rebuild();
  settle();
  EXPECT_EQ(tray_lines(), kStartTree);

  // A menu bar that cannot be built or set during the command leaves the old one.
  auto table = full_table();
  app_.fail_next(fw::FailPoint::MenuItem, "no paste", 1, "paste");
  EXPECT_EQ(call("update_menu_translations", {{"translations", table}}), Json(nullptr));
  EXPECT_TRUE(capture.contains("Failed to build app menu: no paste"));
  table["tooltip"] = "again";
  app_.fail_next(fw::FailPoint::AppMenu, "bar refused");
  EXPECT_EQ(call("update_menu_translations", {{"translations", table}}), Json(nullptr));
  EXPECT_TRUE(capture.contains("Failed to set app menu: bar refused"));
  EXPECT_EQ(app_.menu()->find("menu-quit")->text, "Quit PeLto");
}

TEST_F(Tray, VoiceWakeSwitchShowsOnlyWhenAvailable) {
  ASSERT_TRUE(start(true));
  auto lines = tray_lines();
  ASSERT_EQ(lines[4], "toggle-voice-wake:[ ]Voice Wake");
  app_.click_menu_item("toggle-voice-wake");
  settle();
  EXPECT_TRUE(app_.tray(kTrayId)->menu.find("toggle-voice-wake")->checked);
  EXPECT_EQ(temp_.read("voice-wake.json"), R"({"enabled":true})");

  // The setting cannot be written: the switch still flips for this run, and the tray follows.
  std::filesystem::remove(temp_path() / "voice-wake.json");
  std::filesystem::create_directory(temp_path() / "voice-wake.json");
  pelto::log::Capture capture;
  app_.click_menu_item("toggle-voice-wake");
  settle();
  EXPECT_TRUE(
      capture.contains("[voice_wake] tray toggle failed: failed to save voice-wake setting: "));
  EXPECT_FALSE(app_.tray(kTrayId)->menu.find("toggle-voice-wake")->checked);
  EXPECT_EQ(capture.count("[tray] rebuilding tray menu"), 1u);
}

}  // namespace
}  // namespace pelto::app
