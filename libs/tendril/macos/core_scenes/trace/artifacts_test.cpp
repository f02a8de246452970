#include "tendril/core/trace/artifacts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/desktop/scene/scene.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scenes/window_scene.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using pelto::test::ScopedEnv;

// The session s1 under a state root of the test's own, with the stand-in screencapture seeing
// the scene through the file it publishes.
struct Shots {
  Shots() : f(macos::scene_of(macos::window_scene(json::array()))) {
    fs::create_directories(temp);
    fs::create_directories(session);
    f.desktop->publish_to(*dt::live_scene_file());
    context.session_id = "s1";
    context.trace = SessionTrace::to_session_directory(session / "trace");
    context.capture_artifacts = true;
    const WindowRecord w = f.window();
    entry.pid = static_cast<std::uint32_t>(w.pid);
    entry.process_instance = w.process_instance;
    entry.source_window_id = w.id;
    entry.source_window_title = w.title;
  }
  std::vector<json> artifact_events() const {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(session / "trace", ec)) {
      if (!file.is_regular_file() || file.path().filename().string().starts_with(".")) continue;
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "action.artifacts")
          out.push_back(event);
      }
    }
    return out;
  }
  Deadline deadline() const { return deadline_after_ms(20'000).value(); }

  pelto::test::TempDir dir;
  fs::path temp = dir.path() / "tmp";
  fs::path session = dir.path() / "state" / "sessions" / "s1";
  ScopedEnv home_{"TENDRIL_HOME", (dir.path() / "state").string()};
  ScopedEnv scene_{std::string(dt::kSceneVariable), (dir.path() / "scene.json").string()};
  ScopedEnv tools_{"PELTO_DESKTOP_TOOLS", PELTO_DESKTOP_TOOLS_DIR};
  ScopedEnv tmpdir_{"TMPDIR", temp.string()};
  macos::Fixture f;
  CommandContext context;
  RefEntry entry;
};

TEST(TraceArtifacts, ShotsAreStoredPrivatelyOrSkippedWithTheirReason) {
  Shots s;
  const ScreenshotOutcome pre = std::unexpected(std::string(kDispatchBudgetSkip));
  record_action_artifacts(s.context, s.f.adapter, s.entry, "@s1:e1", s.deadline(), pre);
  auto events = s.artifact_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("ref"), "@s1:e1");
  EXPECT_EQ(events[0].at("skipped_pre"), "dispatch_budget");
  const std::string post = events[0].at("screenshot_post");
  EXPECT_TRUE(post.starts_with("screens/" + std::to_string(s.entry.pid) + "-")) << post;
  EXPECT_TRUE(post.ends_with("-post.png")) << post;
  const fs::path file = s.session / "trace" / post;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string check = "/usr/bin/pngcheck -q '" + file.string() + "' >/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);

  // No source window: both shots are skipped for the one reason.
  RefEntry windowless = s.entry;
  windowless.source_window_id.reset();
  const ScreenshotOutcome pre_skipped =
      capture_trace_screenshot(s.context, s.f.adapter, windowless, "pre", s.deadline());
  record_action_artifacts(s.context, s.f.adapter, windowless, "@s1:e2", s.deadline(), pre_skipped);
  events = s.artifact_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("skipped"), "exact_target_unavailable");
  EXPECT_FALSE(events[1].contains("skipped_pre"));

  s.f.desktop->set_tool_faults({true, "", false});
  EXPECT_EQ(capture_trace_screenshot(s.context, s.f.adapter, s.entry, "pre", s.deadline()),
            ScreenshotOutcome(std::unexpected(std::string("adapter: PERM_DENIED"))));
  s.f.desktop->set_tool_faults({});

  // Capture off: nothing is taken and nothing recorded.
  s.context.capture_artifacts = false;
  const ScreenshotOutcome off =
      capture_trace_screenshot(s.context, s.f.adapter, s.entry, "pre", s.deadline());
  EXPECT_EQ(off, ScreenshotOutcome(std::unexpected(std::string("disabled"))));
  record_action_artifacts(s.context, s.f.adapter, s.entry, "@s1:e3", s.deadline(), off);
  EXPECT_EQ(s.artifact_events().size(), 2u);
}

TEST(TraceArtifacts, TheTwoHundredAndFirstShotOfASessionIsOverTheCountBudget) {
  Shots s;
  for (int i = 0; i < 200; ++i) {
    const auto shot =
        capture_trace_screenshot(s.context, s.f.adapter, s.entry, "pre", s.deadline());
    ASSERT_TRUE(shot) << i << " " << shot.error();
  }
  EXPECT_EQ(capture_trace_screenshot(s.context, s.f.adapter, s.entry, "post", s.deadline()),
            ScreenshotOutcome(std::unexpected(std::string("count_budget"))));
}

}  // namespace
}  // namespace tendril
