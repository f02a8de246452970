#include <gtest/gtest.h>

#include <chrono>

#include "common/clock/clock.hpp"
#include "tendril/macos/system/app/probe.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json menu_scene(bool open) {
  json notes = {
      {"name", "Notes"},
      {"frontmost", true},
      {"windows", {{{"number", 7}, {"title", "Untitled"}, {"bounds", {0, 0, 600, 400}}}}}};
  if (open) {
    notes["menus"] = {{{"key", "context"},
                       {"title", "Context"},
                       {"attributes", {{"AXVisible", true}}},
                       {"children", {{{"role", "AXMenuItem"}, {"title", "Copy"}}}}}};
  }
  return json{{"applications", {notes}}};
}

struct MenuFixture : Fixture {
  explicit MenuFixture(bool open) : Fixture(scene_of(menu_scene(open))) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};

  ProcessTarget notes() {
    const WindowRecord w = window();
    return ProcessTarget{static_cast<std::uint32_t>(w.pid), *w.process_instance};
  }
};

TEST(MacosContextMenuWait, AStateAlreadyReachedEndsTheWaitAtOnce) {
  for (bool open : {false, true}) {
    MenuFixture f(open);
    const ProcessTarget notes = f.notes();
    const auto start = f.clock.now();
    auto done = f.adapter.wait_context_menu_state(notes, open, deadline_after_ms(2000).value());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(f.clock.now(), start) << open;
  }
}

TEST(MacosContextMenuWait, AMenuThatNeverOpensTimesOutPolledAtMost50MsApart) {
  MenuFixture f(false);
  const ProcessTarget notes = f.notes();
  const std::size_t before = f.desktop->calls().size();
  auto never = f.adapter.wait_context_menu_state(notes, true, deadline_after_ms(1000).value());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, ErrorCode::Timeout);
  EXPECT_EQ(never.error().message, "Operation exceeded its deadline");
  EXPECT_EQ(never.error().cause, "No context menu opened before the deadline");
  EXPECT_EQ(never.error().details->at("kind"), "deadline");
  const auto calls = f.desktop->calls();
  ASSERT_GT(calls.size(), before + 1);
  std::int64_t widest = 0;
  for (std::size_t i = before + 1; i < calls.size(); ++i)
    widest = std::max(widest, calls[i].at_ns - calls[i - 1].at_ns);
  EXPECT_LE(widest, std::chrono::nanoseconds(std::chrono::milliseconds(50)).count());
  EXPECT_GE(calls.back().at_ns - calls[before].at_ns,
            std::chrono::nanoseconds(std::chrono::milliseconds(950)).count());

  // The menu that stays open does not close either.
  MenuFixture open(true);
  auto stays =
      open.adapter.wait_context_menu_state(open.notes(), false, deadline_after_ms(200).value());
  ASSERT_FALSE(stays);
  EXPECT_EQ(stays.error().cause, "Context menu did not close before the deadline");
}

TEST(MacosContextMenuWait, AMenuApplicationThatExitedIsAStaleReference) {
  MenuFixture f(true);
  const pid_t pid = f.desktop->pid_of("Notes");
  ASSERT_TRUE(f.desktop->terminate(pid));
  const Platform p{*f.desktop, *dt::system_process_table()};
  auto until = ax_deadline_from_budget(deadline_after_ms(1000).value());
  ASSERT_TRUE(until);
  auto gone = probe_menu_root(p, pid, *until);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(gone.error().message, "Menu application exited");
  EXPECT_EQ(gone.error().delivery, DispatchDisposition::NotDelivered);
}

}  // namespace
}  // namespace tendril::macos
