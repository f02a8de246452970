// The waits for an application and for a window, over real processes of bundles, the stand-in
// lsappinfo and the live desktop's window list, on the process's clock.

#include "node_runtime/domains/computer_use/apps/waits.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/clock/clock.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "tests/support/node_runtime/domains/computer_use/app_test_desktop.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using pelto::test::unique_name;

constexpr std::string_view kNeverFrontmost =
    "process started but never became frontmost; the app may be blocked behind another window";

using WaitForAppTest = testing::AppDesktop;

TEST_F(WaitForAppTest, MatchesTheProcessAndComparesTheFrontByPid) {
  const std::string notes = unique_name("Notes"), other = unique_name("Other");
  start({{"applications", {app(notes, "com.example." + notes), app(other, "com.example.other")}},
         {"frontmost", other}});
  const pid_t notes_pid = desktop->pid_of(notes);

  // Behind another application: found, never in front.
  auto behind = wait_for_app({notes, {}, {}, 0, true});
  ASSERT_TRUE(behind);
  EXPECT_EQ(*behind, (json{{"success", false},
                           {"status", "timeout"},
                           {"pid", notes_pid},
                           {"frontmost", false},
                           {"elapsedMs", (*behind)["elapsedMs"]},
                           {"repairReason", kNeverFrontmost}}));
  // An empty bundle id is no front application's.
  auto empty_bundle = wait_for_app({notes, "", {}, 0, false});
  ASSERT_TRUE(empty_bundle);
  EXPECT_EQ((*empty_bundle)["status"], "matched");
  EXPECT_EQ((*empty_bundle)["frontmost"], false);

  // Found by its path and in front.
  desktop->set_frontmost(notes_pid);
  auto by_path = wait_for_app({{}, {}, live.bundle(notes), 0, true});
  ASSERT_TRUE(by_path);
  EXPECT_EQ((*by_path)["status"], "matched");
  EXPECT_EQ((*by_path)["pid"], notes_pid);
  EXPECT_EQ((*by_path)["frontmost"], true);

  auto ghost = wait_for_app({unique_name("Ghost"), {}, {}, 0, true});
  ASSERT_TRUE(ghost);
  EXPECT_TRUE((*ghost)["pid"].is_null());
  EXPECT_EQ((*ghost)["repairReason"],
            "no matching process appeared within timeoutMs; retry launch_app or check allowedApps");

  auto nothing = wait_for_app({});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), NodeError::Kind::ValidationFailed);
  EXPECT_EQ(nothing.error().message(), "wait_for_app requires app, bundleId, or executablePath");
}

TEST_F(WaitForAppTest, PollsOnceAtZeroAndAtMostThirtySeconds) {
  const std::string notes = unique_name("Notes"), other = unique_name("Other");
  start({{"applications", {app(notes, "com.example." + notes), app(other)}}, {"frontmost", other}});
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  auto once = wait_for_app({{}, "com.example." + notes, {}, 0, true});
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)["elapsedMs"], 0);
  EXPECT_EQ(live.runs("lsappinfo").size(), 3u);  // the lookup, the front and its info

  auto capped = wait_for_app({{}, "com.example." + notes, {}, 100000, true});
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["repairReason"], kNeverFrontmost);
  EXPECT_GE((*capped)["elapsedMs"].get<int>(), 30000);
  EXPECT_LE((*capped)["elapsedMs"].get<int>(), 30000 + 120);
}

TEST_F(WaitForAppTest, AHungLsappinfoHoldsNoWaitPastItsLimitAndOnePoll) {
  const std::string notes = unique_name("Notes");
  start({{"applications", {app(notes, "com.example." + notes)}},
         {"frontmost", notes},
         {"tool_scripts", {{"lsappinfo", {{"hang", true}}}}}});
  // Three runs a poll, each of which would hang for its whole bound of 5 s.
  auto hung = wait_for_app({{}, "com.example." + notes, {}, 1000, true});
  ASSERT_TRUE(hung);
  EXPECT_EQ((*hung)["status"], "timeout");
  EXPECT_EQ((*hung)["pid"], desktop->pid_of(notes));  // found in the process table
  EXPECT_LT((*hung)["elapsedMs"].get<int>(), 10000);
}

TEST_F(WaitForAppTest, RunsOnTheBlockingPool) {
  const std::string notes = unique_name("Notes");
  start({{"applications", {app(notes, "com.example." + notes)}}, {"frontmost", notes}});
  pelto::async::Runtime rt(2);
  auto matched = rt.block_on(wait_for_app_task({notes, {}, {}, 4000, true}));
  ASSERT_TRUE(matched);
  EXPECT_EQ((*matched)["frontmost"], true);
  auto front = rt.block_on(spawn_frontmost_lookup());
  ASSERT_TRUE(front);
  EXPECT_EQ((*front)["pid"], desktop->pid_of(notes));
}

using WaitForWindowTest = testing::AppDesktop;

TEST_F(WaitForWindowTest, MatchesAnOnScreenWindowByTitleIdOrOwner) {
  const std::string mail = unique_name("Mail");
  start({{"applications",
          {{{"name", mail},
            {"bundle_id", "com.example.mail"},
            {"executable", live.bundle(mail)},
            {"windows",
             {{{"number", 4},
               {"title", "Inbox old"},
               {"bounds", {0, 0, 100, 100}},
               {"on_screen", false}},
              {{"number", 5}, {"title", "Inbox (3)"}, {"bounds", {0, 0, 300, 200}}}}}}}}});
  auto inbox = wait_for_window({"inbox", {}, {}, {}, {}, 0});
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, (json{{"success", true},
                          {"status", "matched"},
                          {"title", "Inbox (3)"},
                          {"owner", mail},
                          {"pid", desktop->pid_of(mail)},
                          {"elapsedMs", (*inbox)["elapsedMs"]}}));
  // An id that is in the owner's name when the title lacks it; the owner by bundle id.
  EXPECT_EQ((*wait_for_window({{}, mail.substr(0, 4), {}, {}, {}, 0}))["title"], "Inbox (3)");
  EXPECT_EQ((*wait_for_window({{}, {}, {}, "com.example.mail", {}, 0}))["status"], "matched");
  // The off-screen window is never matched, nor listed.
  auto old = wait_for_window({"old", {}, {}, {}, {}, 0});
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["status"], "timeout");
  EXPECT_EQ((*old)["visibleWindows"], (json::array({{{"owner", mail},
                                                     {"title", "Inbox (3)"},
                                                     {"pid", desktop->pid_of(mail)},
                                                     {"layer", 0}}})));

  auto nothing = wait_for_window({});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(),
            "wait_for_window requires at least one of: windowTitle, windowId, app, bundleId, "
            "executablePath");
}

TEST_F(WaitForWindowTest, TimesOutWithTheVisibleWindowsAndTheOwnerNeedles) {
  const std::string tool = unique_name("Tool");
  json windows = json::array();
  for (int i = 1; i <= 30; ++i) {
    windows.push_back(
        {{"number", i}, {"title", "Doc " + std::to_string(i)}, {"bounds", {0, 0, 50, 50}}});
  }
  windows.push_back(
      {{"number", 31}, {"title", "Hidden"}, {"bounds", {0, 0, 50, 50}}, {"on_screen", false}});
  start({{"applications",
          {{{"name", tool}, {"executable", live.bundle(tool)}, {"windows", windows}}}}});
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  auto out = wait_for_window({"nowhere", {}, {}, {}, "/Applications/Tool.exe", 100000});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "timeout");
  EXPECT_GE((*out)["elapsedMs"].get<int>(), 30000);
  EXPECT_LE((*out)["elapsedMs"].get<int>(), 30000 + 120);
  EXPECT_EQ((*out)["ownerNeedles"], json::array({"tool.exe", "tool"}));
  const auto& listed = (*out)["visibleWindows"];
  ASSERT_EQ(listed.size(), 25u);
  EXPECT_EQ(listed[0]["title"], "Doc 1");
  EXPECT_EQ(listed[24], (json{{"note", "(truncated; 6 more visible windows omitted)"}}));
  EXPECT_TRUE((*out)["repairReason"].get<std::string>().starts_with(
      "no window matched the provided filters within timeoutMs. Inspect `visibleWindows`"));

  const auto needles =
      owner_needles({{}, {}, "Mail", "com.example.Mail", " C:\\Apps\\Mail.exe ", 0});
  EXPECT_EQ(needles, (std::vector<std::string>{"mail", "mail.exe"}));
}

TEST(CgWindows, OwnerNamesCollectOnceLowerCased) {
  std::vector<std::string> list;
  for (const char* text : {"Mail", "MAIL", "", "Notes"}) push_unique_lowercase(list, text);
  EXPECT_EQ(list, (std::vector<std::string>{"mail", "notes"}));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
