#include <gtest/gtest.h>

#include <sstream>

#include "app/documents/documents.hpp"
#include "app/net/browser_hub_state.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "common/async/mutex.hpp"
#include "common/log/log.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pipe.hpp"

namespace pelto::app {
namespace {

using testing::EnvGuard;
using Clock = std::chrono::steady_clock;

class EventsTest : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    EnvGuard::set("PELTO_DATA_DIR", temp_path().string());
    EnvGuard::set("TENDRIL_HOME", (temp_path() / "tendril").string());
  }

  // A started shell whose event loop has not run yet.
  std::unique_ptr<Shell> started(ShellHooks hooks = {}) {
    ShellOptions options;
    options.args = {"pelto"};
    options.hooks = std::move(hooks);
    auto shell = std::make_unique<Shell>(std::move(options));
    EXPECT_EQ(shell->start(), std::nullopt);
    shell->app().add_event_sink([this](const framework::EmittedEvent& e) {
      events_.push_back(e.name + "@" + e.target.value_or("*"));
    });
    return shell;
  }

  EnvGuard env_{{"PELTO_DATA_DIR", "TENDRIL_HOME", "NO_PROXY"}};
  std::vector<std::string> events_;
};

TEST_F(EventsTest, DropsWithinThirtySecondsStayAndOlderOnesGo) {
  Clock::time_point now = Clock::now();
  ShellHooks hooks;
  hooks.uptime_now = [&] { return now; };
  auto shell = started(std::move(hooks));
  auto& app = shell->app();
  ASSERT_TRUE(app.create_window(framework::WindowConfig{.label = "canvas"}));
  framework::PageDriver driver(app);
  auto drop = [&](const std::string& window, std::vector<std::string> paths) {
    ASSERT_TRUE(driver.drop_files(window, std::move(paths)));
  };
  auto drops = app.try_state<DroppedFilesState>();
  const auto t0 = now;
  drop("main", {"/d/thirty.xlsx", "/d/thirtyone.xlsx"});
  drop("canvas", {"/d/on-b.pdf"});
  now = t0 + std::chrono::seconds(1);
  drop("main", {"/d/thirtyone.xlsx"});  // a second drop of the same path takes the later time
  EXPECT_EQ(drops->entries("main").size(), 2u);
  EXPECT_EQ(drops->entries("main").at("/d/thirtyone.xlsx"), t0 + std::chrono::seconds(1));

  now = t0 + std::chrono::seconds(31);
  drop("canvas", {"/d/other.pdf"});  // a drop on another window removes nothing here
  EXPECT_EQ(drops->entries("main").size(), 2u);
  EXPECT_EQ(drops->entries("canvas").size(), 1u);  // the 31 s old entry of b went

  now = t0 + std::chrono::seconds(31);
  drop("main", {"/d/new.docx"});
  auto main_entries = drops->entries("main");
  EXPECT_FALSE(main_entries.contains("/d/thirty.xlsx"));    // 31 s old
  EXPECT_TRUE(main_entries.contains("/d/thirtyone.xlsx"));  // exactly 30 s old
  EXPECT_TRUE(main_entries.contains("/d/new.docx"));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(shell->run(), 0);
}

TEST_F(EventsTest, HandedInDocumentsQueueInOrderAndShowTheMainWindow) {
  auto shell = started();
  auto& app = shell->app();
  auto main = app.window("main");
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->hide());

  framework::RunEvent only_unsupported;
  only_unsupported.kind = framework::RunEvent::Kind::Opened;
  only_unsupported.urls = {"file:///tmp/notes.txt", "https://example.com/a.xlsx"};
  shell->handle_run_event(app, only_unsupported);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(app.try_state<PendingDocumentState>()->peek());
  EXPECT_TRUE(main->visible() && main->focused() && !main->minimized());

  framework::RunEvent two;
  two.kind = framework::RunEvent::Kind::Opened;
  two.urls = {"file:///tmp/first.docx", "file:///tmp/second%20copy.XLSX"};
  shell->handle_run_event(app, two);
  EXPECT_EQ(events_, (std::vector<std::string>{"document://open@*", "document://open@*"}));
  auto pending = app.try_state<PendingDocumentState>();
  EXPECT_EQ(pending->take(), "/tmp/second copy.XLSX");
  EXPECT_FALSE(pending->take());
  EXPECT_EQ(shell->run(), 0);
}

TEST_F(EventsTest, SecondLaunchResolvesAgainstItsOwnWorkingDirectory) {
  auto shell = started();
  auto& app = shell->app();
  auto main = app.window("main");
  ASSERT_TRUE(main->hide());
  shell->handle_second_instance(app, {"pelto"}, "/elsewhere");
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(events_.empty());

  shell->handle_second_instance(app, {"pelto", "--new-window", "sub/report.xlsx", "/b.pdf"},
                                "/home/u/work");
  EXPECT_EQ(app.try_state<PendingDocumentState>()->take(), "/home/u/work/sub/report.xlsx");
  shell->handle_second_instance(app, {"pelto", "../gone/x.docx", "/b.pdf"}, "/home/u/work");
  EXPECT_FALSE(app.try_state<PendingDocumentState>()->peek());
  EXPECT_EQ(events_, (std::vector<std::string>{"document://open@*"}));
  EXPECT_EQ(shell->run(), 0);
}

TEST_F(EventsTest, CloseRequestsHideMainApprovalAndMiniChat) {
  auto shell = started();
  auto& app = shell->app();
  for (const char* label : {"approval", "mini-chat", "canvas"}) {
    ASSERT_TRUE(app.create_window(framework::WindowConfig{.label = label}));
  }
  for (const char* label : {"main", "approval", "mini-chat", "canvas"}) {
    ASSERT_TRUE(app.window(label)->close()) << label;
  }
  for (const char* label : {"main", "approval", "mini-chat"}) {
    ASSERT_TRUE(app.window(label)) << label;
    EXPECT_FALSE(app.window(label)->visible()) << label;
  }
  EXPECT_FALSE(app.window("canvas"));
  EXPECT_EQ(events_, (std::vector<std::string>{"mini-chat://hidden@mini-chat"}));
  EXPECT_EQ(shell->run(), 0);
}

TEST_F(EventsTest, DestroyedWindowReleasesItsMicrophoneAndRecentDocuments) {
  auto shell = started();
  auto& app = shell->app();
  auto chat = app.create_window(framework::WindowConfig{.label = "mini-chat"});
  ASSERT_TRUE(chat);
  auto voice = app.try_state<VoiceWakeState>();
  auto grants = app.try_state<RecentDocumentPaths>();
  voice_mic_hold(*voice, "mini-chat");
  voice_mic_hold(*voice, "main");
  grants->record("mini-chat", "/tmp/a.docx");
  ASSERT_TRUE((*chat)->destroy());
  {
    std::lock_guard lock(voice->mic_holders_mu);
    EXPECT_EQ(voice->mic_holders, (std::set<std::string>{"main"}));
  }
  EXPECT_TRUE(grants->paths("mini-chat").empty());
  EXPECT_EQ(shell->run(), 0);
}

// Quit with a supervisor that never lets go of the runtime: the lifecycle lock is held
// from the end of start-up on, so the disconnect can never finish.
class QuitTest : public EventsTest {
 protected:
  int quit_with_hung_runtime(std::chrono::milliseconds bound, Clock::duration& took) {
    std::optional<pelto::async::AsyncMutex::Guard> held;
    Shell* self = nullptr;
    pelto::test::TestPipe in("");  // the page channel ends at once: quit as the tray's Quit does
    std::ostringstream out;
    ShellOptions options;
    options.args = {"pelto"};
    options.page_channel = true;
    options.channel_in = in.read_end();
    options.channel_out = &out;
    options.hooks.quit_disconnect_bound = bound;
    if (quit_timer_) options.hooks.quit_timer = quit_timer_;
    options.hooks.on_step = [&](std::string_view step) {
      if (step == "build") {
        held =
            self->app().try_state<pelto::node_runtime::NodeRuntime>()->lifecycle_lock().try_lock();
      }
    };
    auto shell = std::make_unique<Shell>(std::move(options));
    self = shell.get();
    auto t0 = Clock::now();
    EXPECT_EQ(shell->start(), std::nullopt);
    EXPECT_TRUE(held && held->owns_lock());
    int code = shell->run();
    took = Clock::now() - t0;
    held.reset();  // the abandoned disconnect may now end before the shell goes
    return code;
  }

  std::function<pelto::async::Task<void>(std::chrono::milliseconds)> quit_timer_;
};

TEST_F(QuitTest, HungDisconnectIsAbandonedAfterTheBound) {
  pelto::log::Capture capture;
  Clock::duration took{};
  EXPECT_EQ(quit_with_hung_runtime(std::chrono::milliseconds(300), took), 0);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_TRUE(capture.contains("Quit: disconnecting NodeRuntime with timeout"));
  EXPECT_TRUE(capture.contains("Quit: NodeRuntime disconnect timed out, forcing process exit"));
  EXPECT_FALSE(capture.contains("Quit: NodeRuntime disconnected"));
}

TEST_F(QuitTest, DefaultBoundIsTwoSeconds) {
  pelto::log::Capture capture;
  Clock::duration took{};
  std::vector<std::chrono::milliseconds> waited;
  // The two seconds pass at once on the test's timer.
  quit_timer_ = [&](std::chrono::milliseconds bound) -> pelto::async::Task<void> {
    waited.push_back(bound);
    co_return;
  };
  EXPECT_EQ(quit_with_hung_runtime(ShellHooks{}.quit_disconnect_bound, took), 0);
  EXPECT_EQ(waited, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
  EXPECT_TRUE(capture.contains("Quit: NodeRuntime disconnect timed out, forcing process exit"));
}

TEST_F(QuitTest, EndOfPageInputQuitsAfterTheIdleRuntimeDisconnects) {
  pelto::log::Capture capture;
  ShellOptions options;
  options.args = {"pelto"};
  options.page_channel = true;
  pelto::test::TestPipe in("{\"id\":1,\"cmd\":\"nothing_here\"}\n");
  std::ostringstream out;
  options.channel_in = in.read_end();
  options.channel_out = &out;
  Shell shell(std::move(options));
  ASSERT_EQ(shell.start(), std::nullopt);
  EXPECT_EQ(shell.run(), 0);
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":false,\"error\":\"Command nothing_here not found\"}\n");
  EXPECT_TRUE(capture.contains("Quit: NodeRuntime disconnected"));
  EXPECT_TRUE(capture.contains("ExitRequested: requesting NodeRuntime shutdown"));
}

TEST_F(QuitTest, TrayQuitItemRunsTheQuitSequence) {
  pelto::log::Capture capture;
  std::atomic<int> direct_exits{0};
  {
    ShellHooks hooks;
    hooks.process_exit = [&](int code) {
      EXPECT_EQ(code, 0);
      ++direct_exits;
    };
    auto shell = started(std::move(hooks));
    shell->app().click_menu_item("quit");
    EXPECT_EQ(shell->run(), 0);
  }  // the shell waits for the quit task before it goes
  EXPECT_TRUE(capture.contains("[tray] menu item clicked: quit"));
  EXPECT_TRUE(capture.contains("Quit: NodeRuntime disconnected"));
  EXPECT_LE(direct_exits.load(), 1);
}

}  // namespace
}  // namespace pelto::app
