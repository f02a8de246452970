#include "tendril/core/ref_action/target_identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::Fixture;
using nlohmann::json;

std::size_t raises(const dt::SimulatedDesktop& desktop) {
  std::size_t n = 0;
  for (const auto& call : desktop.calls()) n += call.name == "AXRaise";
  return n;
}

std::vector<json> trace_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(HeadedTargetWindow, ARelaunchUnderTheSamePidIsRefusedBeforeTheRaise) {
  pelto::test::TempDir home;
  auto processes = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  Fixture f(macos::scene("notes_form.json"), processes);
  const WindowRecord w = f.window();
  ASSERT_TRUE(w.process_instance);
  const HeadedTarget expected{w.id, w.pid, w.process_instance};
  CommandContext context;
  context.trace = SessionTrace::to_file(home.path() / "trace.jsonl").strict();
  context.session_id = "s1";

  auto raised =
      focus_headed_target_window(f.adapter, expected, context, deadline_after_ms(5000).value());
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->id, w.id);
  EXPECT_EQ(raises(*f.desktop), 1u);
  const auto lines = trace_lines(home.path() / "trace.jsonl");
  ASSERT_FALSE(lines.empty());
  const json& focus = lines.back();
  EXPECT_EQ(focus.at("event"), "input.focus_window");
  EXPECT_EQ(focus.at("session_id"), "s1");
  EXPECT_EQ(focus.at("pid"), w.pid);
  EXPECT_EQ(focus.at("window_id"), w.id);
  EXPECT_EQ(focus.at("ok"), true);

  // The window's live owner is another instance: the window server's record no longer
  // matches the expected window, and nothing is raised.
  processes->restart(w.pid);
  auto refused =
      focus_headed_target_window(f.adapter, expected, context, deadline_after_ms(5000).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::WindowNotFound);
  EXPECT_EQ(refused.error().message, "Window '" + w.id + "' identity mismatch");
  EXPECT_EQ(raises(*f.desktop), 1u);
  EXPECT_EQ(trace_lines(home.path() / "trace.jsonl").size(), lines.size());

  // An expected window without an instance token is not the same as one with it.
  auto untokened = focus_headed_target_window(f.adapter, HeadedTarget{w.id, w.pid, std::nullopt},
                                              context, deadline_after_ms(5000).value());
  ASSERT_FALSE(untokened);
  EXPECT_EQ(untokened.error().code, ErrorCode::WindowNotFound);
  EXPECT_EQ(raises(*f.desktop), 1u);
}

TEST(NotificationIdentity, ComparesWhatWasExpected) {
  using E = NotificationIdentity;
  using O = ObservedNotification;
  struct Case {
    const char* what;
    E expected;
    O observed;
    bool matches;
  } cases[] = {
      {"nothing expected", E{}, O{"Mail", "New message"}, true},
      {"both empty", E{"", ""}, O{"Mail", "New message"}, true},
      {"empty app, title", E{"", "Hello"}, O{"", "Hello"}, true},
      {"empty app, title, observed app", E{"", "Hello"}, O{"Mail", "Hello"}, false},
      {"empty app, other title", E{"", "Hello"}, O{"", "Bye"}, false},
      {"app only", E{"Mail", std::nullopt}, O{"Mail", "Anything"}, true},
      {"other app", E{"Mail", std::nullopt}, O{"Calendar", "Anything"}, false},
      {"title only", E{std::nullopt, "Hello"}, O{"Mail", "Hello"}, true},
      {"changed title", E{"Mail", "Hello"}, O{"Mail", "Hello!"}, false},
      {"byte-equal", E{"Mail", "Caf\xc3\xa9"}, O{"Mail", "Cafe\xcc\x81"}, false},
  };
  for (const auto& c : cases) {
    auto checked = check_notification_identity(3, c.expected, c.observed);
    EXPECT_EQ(checked.has_value(), c.matches) << c.what;
    if (checked) continue;
    EXPECT_EQ(checked.error().code, ErrorCode::NotificationNotFound);
    EXPECT_EQ(checked.error().message,
              "Notification at index 3 no longer matches its expected identity");
    EXPECT_EQ(checked.error().suggestion,
              "Run list-notifications again and retry with the freshly-observed index");
  }
}

}  // namespace
}  // namespace tendril
