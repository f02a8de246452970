// The mini chat, its shortcut and the node panel against the framework's window model.
#include <gtest/gtest.h>

#include <thread>

#include "app/router/front_end_router.hpp"
#include "app/windows/mini_chat.hpp"
#include "app/windows/node_panel.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
using pelto::test::eventually;

// An application with its main page, the router, and its event loop on a thread of its own.
class ShellWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<router::FrontEndRouter>(
        router::RouterServices{tasks_, nullptr, dir_.path()});
    app_.set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    app_.create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    app_.add_event_sink([this](const fw::EmittedEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  void TearDown() override {
    app_.exit(0);
    loop_.join();
  }
  std::vector<fw::EmittedEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the work queued on the main thread so far has run.
  void settle() {
    std::atomic<bool> done = false;
    app_.run_on_main([&] { done = true; });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }

  pelto::test::TempDir dir_;
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{.product_name = "PeLto"}};
  fw::PageDriver driver_{app_};
  std::mutex mu_;
  std::vector<fw::EmittedEvent> events_;
  std::thread loop_;
};

TEST(Shortcuts, AcceleratorsParseToModifierSetAndKey) {
  using S = fw::Shortcut;
  struct Row {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  } rows[] = {
      {"Cmd+Shift+T", S::kSuper | S::kShift, "T"},
      {"shift+command+t", S::kSuper | S::kShift, "T"},
      {"Cmd+Shift+Option+T", S::kSuper | S::kShift | S::kAlt, "T"},
      {"Ctrl+Alt+F5", S::kControl | S::kAlt, "F5"},
      {"Cmd++", S::kSuper, "+"},
      {"T", 0, "T"},
  };
  for (const auto& r : rows) {
    auto parsed = fw::parse_shortcut(r.text);
    ASSERT_TRUE(parsed) << r.text;
    EXPECT_EQ(parsed->modifiers, r.modifiers) << r.text;
    EXPECT_EQ(parsed->key, r.key) << r.text;
  }
  for (const char* bad : {"", "Cmd+", "Hyper+T", "Cmd+Cmd+T"}) {
    EXPECT_FALSE(fw::parse_shortcut(bad)) << bad;
  }
}

TEST_F(ShellWindows, OnlyAPressOfExactlyCommandShiftTToggles) {
  app_.set_shortcut_handler(handle_global_shortcut);
  for (const char* a : {"Cmd+Shift+T", "Cmd+Shift+Option+T", "Cmd+T", "Ctrl+Shift+T"}) {
    ASSERT_TRUE(app_.register_shortcut(a)) << a;
  }
  pelto::log::Capture capture;
  EXPECT_TRUE(app_.deliver_shortcut("Cmd+Shift+T", fw::ShortcutState::Released));
  for (const char* other : {"Cmd+Shift+Option+T", "Cmd+T", "Ctrl+Shift+T"}) {
    EXPECT_TRUE(app_.press_shortcut(other));
  }
  EXPECT_FALSE(app_.window("mini-chat"));

  EXPECT_TRUE(app_.press_shortcut("Cmd+Shift+T"));
  auto chat = app_.window("mini-chat");
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->visible() && chat->focused());
  EXPECT_EQ(chat->title(), "PeLto Voice");
  EXPECT_EQ(chat->url(), "/mini-chat");
  EXPECT_EQ(chat->size(), (fw::Size{390, 640}));
  EXPECT_EQ(chat->min_size(), (fw::Size{340, 520}));
  EXPECT_EQ(capture.count("[mini_chat] Created and shown"), 1u);

  // The other combinations leave the shown window as it is too.
  for (const char* other : {"Cmd+Shift+Option+T", "Cmd+T"}) app_.press_shortcut(other);
  EXPECT_TRUE(app_.deliver_shortcut("Cmd+Shift+T", fw::ShortcutState::Released));
  EXPECT_TRUE(chat->visible() && chat->focused());
  EXPECT_TRUE(events().empty());

  EXPECT_TRUE(app_.press_shortcut("Cmd+Shift+T"));
  EXPECT_FALSE(chat->visible());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "mini-chat://hidden");
  EXPECT_EQ(events()[0].target, "mini-chat");
  EXPECT_TRUE(events()[0].payload.is_null());
}

TEST_F(ShellWindows, AFailedBuildIsTheCommandsAnswerAndTheShortcutsWarning) {
  app_.set_shortcut_handler(handle_global_shortcut);
  ASSERT_TRUE(app_.register_shortcut("Cmd+Shift+T"));
  app_.set_window_build_failure("mini-chat", "no display");
  const std::string text = "Failed to create mini-chat window: no display";
  EXPECT_EQ(driver_.call("toggle_mini_chat_window").error().message, text);
  EXPECT_EQ(driver_.call("show_mini_chat_window").error().message, text);
  EXPECT_EQ(driver_.call("hide_mini_chat_window"), fw::Json(nullptr));
  pelto::log::Capture capture;
  app_.press_shortcut("Cmd+Shift+T");
  EXPECT_TRUE(capture.contains("[mini_chat] toggle from shortcut failed: " + text));
  EXPECT_FALSE(app_.window("mini-chat"));

  app_.set_window_build_failure("mini-chat", std::nullopt);
  EXPECT_EQ(driver_.call("show_mini_chat_window"), fw::Json(nullptr));
  EXPECT_TRUE(app_.window("mini-chat")->focused());
}

TEST_F(ShellWindows, NodePanelIsBuiltOnceAndThenTold) {
  EXPECT_EQ(driver_.call("open_node_panel", {{"tab", "settings"}}), fw::Json(nullptr));
  ASSERT_TRUE(eventually([&] { return app_.window("node-panel") != nullptr; }));
  auto panel = app_.window("node-panel");
  auto config = panel->config();
  EXPECT_EQ(config.url, "/node-panel?tab=settings");
  EXPECT_EQ(config.title, "PeLto - Node Panel");
  EXPECT_EQ(config.size, (fw::Size{720, 600}));
  EXPECT_EQ(config.min_size, (fw::Size{560, 400}));
  EXPECT_TRUE(config.resizable && config.center && config.visible);
  settle();
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(panel->minimize());
  EXPECT_EQ(driver_.call("open_node_panel", {{"tab", "connection"}}), fw::Json(nullptr));
  settle();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "node-panel://switch-tab");
  EXPECT_FALSE(events()[0].target);
  EXPECT_EQ(events()[0].payload, "connection");
  EXPECT_EQ(panel->url(), "/node-panel?tab=settings");
  EXPECT_TRUE(panel->visible() && panel->focused() && !panel->minimized());

  // Closed, the next request builds a new window with its own tab, as written.
  ASSERT_TRUE(panel->close());
  EXPECT_EQ(driver_.call("open_node_panel", {{"tab", "a&b c"}}), fw::Json(nullptr));
  ASSERT_TRUE(eventually([&] { return app_.window("node-panel") != nullptr; }));
  EXPECT_EQ(app_.window("node-panel")->url(), "/node-panel?tab=a&b c");
  settle();
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ShellWindows, NodePanelRequestsBackToBackMakeOneWindow) {
  // Both calls are queued before the main thread runs either.
  std::atomic<bool> release = false;
  app_.run_on_main([&] { eventually([&] { return release.load(); }); });
  ASSERT_TRUE(open_node_panel(app_, "settings", "Node Panel"));
  ASSERT_TRUE(open_node_panel(app_, "connection", "Node Panel"));
  EXPECT_FALSE(app_.window("node-panel"));
  release = true;
  settle();
  EXPECT_EQ(app_.window("node-panel")->url(), "/node-panel?tab=settings");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, "connection");
}

TEST_F(ShellWindows, NodePanelBuildFailureIsLoggedAndTheCommandStillAnswersNull) {
  app_.set_window_build_failure("node-panel", "out of windows");
  pelto::log::Capture capture;
  EXPECT_EQ(driver_.call("open_node_panel", {{"tab", "settings"}}), fw::Json(nullptr));
  settle();
  EXPECT_FALSE(app_.window("node-panel"));
  EXPECT_TRUE(capture.contains("[node-panel] window build failed: out of windows"));
  EXPECT_TRUE(capture.contains(
      "[node-panel] open_node_panel scheduled on main thread (tab=settings); command returning"));
}

}  // namespace
}  // namespace pelto::app
