#include "tendril/macos/system/window/cg_windows.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(WindowIds, ParseOnlyPositiveDecimalNumbersAfterTheLowerCasePrefix) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"w-42", 42},
      {"w-+42", 42},
      {"w-9223372036854775807", 9223372036854775807},
      {"w-0", std::nullopt},
      {"w--3", std::nullopt},
      {"w-", std::nullopt},
      {"w-+", std::nullopt},
      {"W-42", std::nullopt},
      {"w-42 ", std::nullopt},
      {" w-42", std::nullopt},
      {"w-4x", std::nullopt},
      {"w-9223372036854775808", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& [id, number] : cases) EXPECT_EQ(parse_window_id(id), number) << id;
  EXPECT_EQ(format_window_id(1234), "w-1234");
  EXPECT_EQ(parse_window_id(format_window_id(1234)), 1234);
}

// The entry checks over the stand-in window server's list, with one window's record changed.
TEST(WindowEntries, RequiredKeysAreCheckedOfEveryWindowAndTheRestOnlyInsideTheScope) {
  struct Case {
    const char* what;
    json step;
    const char* error;            // nullptr: the capture reads
    std::size_t entries = 0;      // Notes' windows kept
    const char* title = nullptr;  // the record title of the kept window
  } cases[] = {
      {"steady", json::object(), nullptr, 1, "Untitled"},
      {"layer missing outside the scope",
       {{"windows", {{"9", {{"kCGWindowLayer", nullptr}}}}}},
       "CoreGraphics window inventory omitted required field kCGWindowLayer"},
      {"layer not a whole number",
       {{"windows", {{"9", {{"kCGWindowLayer", 0.5}}}}}},
       "CoreGraphics window inventory omitted required field kCGWindowLayer"},
      {"bounds missing outside the scope",
       {{"windows", {{"9", {{"kCGWindowBounds", nullptr}}}}}},
       nullptr,
       1,
       "Untitled"},
      {"bounds without a height",
       {{"windows", {{"7", {{"kCGWindowBounds", {{"X", 1}, {"Y", 2}, {"Width", 3}}}}}}}},
       "CoreGraphics window inventory omitted required field kCGWindowBounds"},
      {"owner pid 0", {{"windows", {{"7", {{"kCGWindowOwnerPID", 0}}}}}}, nullptr, 0},
      {"owner pid past 32 bits",
       {{"windows", {{"9", {{"kCGWindowOwnerPID", 1LL << 40}}}}}},
       "CoreGraphics window inventory returned invalid field kCGWindowOwnerPID"},
      {"empty owner name", {{"windows", {{"7", {{"kCGWindowOwnerName", ""}}}}}}, nullptr, 0},
      {"owner name not a string",
       {{"windows", {{"7", {{"kCGWindowOwnerName", 3}}}}}},
       "CoreGraphics window inventory omitted required field kCGWindowOwnerName"},
      {"no owner name", {{"windows", {{"7", {{"kCGWindowOwnerName", nullptr}}}}}}, nullptr, 0},
      {"name not a string", {{"windows", {{"7", {{"kCGWindowName", 5}}}}}}, nullptr, 1, "Notes"},
      {"on-screen flag not a boolean",
       {{"windows", {{"7", {{"kCGWindowIsOnscreen", 1}}}}}},
       "CoreGraphics window inventory returned invalid field kCGWindowIsOnscreen"},
      {"a value that is no dictionary",
       {{"append", {"window"}}},
       "CoreGraphics returned a non-dictionary window"},
  };
  for (const auto& c : cases) {
    Fixture f(scene("two_apps.json"));
    f.desktop->script_window_server({{"copy", json::array({c.step})}});
    const auto list = f.desktop->copy_window_info(dt::kCGWindowListExcludeDesktopElements, 0);
    ASSERT_TRUE(list) << c.what;
    auto entries = read_cg_window_entries(*list, CgWindowScope::of_pid(f.desktop->pid_of("Notes")));
    if (c.error) {
      ASSERT_FALSE(entries) << c.what;
      EXPECT_EQ(entries.error().message, c.error) << c.what;
      EXPECT_EQ(entries.error().code, ErrorCode::AppUnresponsive);
      EXPECT_EQ(entries.error().retry, RetryDisposition::Safe) << c.what;
      EXPECT_EQ(entries.error().details->at("kind"), "inventory_source");
      continue;
    }
    ASSERT_TRUE(entries) << c.what << ": " << entries.error().message;
    ASSERT_EQ(entries->size(), c.entries) << c.what;
    if (c.entries == 0) continue;
    auto record = window_record_from_cg_entry(entries->front(), false, std::nullopt, false);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, c.title) << c.what;
    EXPECT_EQ(record->id, "w-7");
    EXPECT_EQ(record->visible, TriFlag::True);
  }
}

// The stable capture on a test clock: every pause moves it, so the loop's deadline is met exactly.
class StableCapture : public ::testing::Test {
 protected:
  pelto::clock::TestClock clock_;
  pelto::clock::ScopedClock use_{clock_};
  Fixture f_{scene("two_apps.json")};
  Platform p_{*f_.desktop, *dt::system_process_table()};

  Instant in_ms(std::uint64_t ms) { return *checked_add(monotonic_now(), Duration::from_ms(ms)); }
  static json bounds_x(json x, int times = 1) {
    return {{"windows",
             {{"7", {{"kCGWindowBounds", {{"X", x}, {"Y", 0}, {"Width", 10}, {"Height", 10}}}}}}},
            {"times", times}};
  }
  AdapterResult<std::vector<CgWindowEntry>> capture(std::uint64_t ms = 1000) {
    return cg_window_inventory(p_, in_ms(ms), CgWindowScope::of_pid(f_.desktop->pid_of("Notes")));
  }
};

TEST_F(StableCapture, TwoAgreeingCapturesEndItAndAChangeIsCapturedUntilItHoldsStill) {
  auto steady = capture();
  ASSERT_TRUE(steady) << steady.error().message;
  EXPECT_EQ(f_.desktop->window_server_calls("copy"), 2);
  ASSERT_EQ(steady->size(), 1u);
  EXPECT_EQ(steady->front().process_instance,
            *process_instance_token(p_.processes, f_.desktop->pid_of("Notes")).value());

  // The bounds move after the first capture: the third, agreeing with the second, is returned.
  f_.desktop->script_window_server({{"copy", {{{"skip", 1}}, bounds_x(1, 2)}}});
  auto moved = capture();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(f_.desktop->window_server_calls("copy"), 5);
  EXPECT_EQ(moved->front().bounds.x, 1);

  // 0.0 and -0.0 are different bounds.
  f_.desktop->script_window_server({{"copy", {bounds_x(0.0), bounds_x(-0.0, 2)}}});
  auto signed_zero = capture();
  ASSERT_TRUE(signed_zero);
  EXPECT_EQ(f_.desktop->window_server_calls("copy"), 8);
  EXPECT_TRUE(std::signbit(signed_zero->front().bounds.x));

  // A failed attempt between two agreeing captures discards the first of them.
  f_.desktop->script_window_server({{"copy", {{{"skip", 1}}, {{"null", true}}}}});
  ASSERT_TRUE(capture());
  EXPECT_EQ(f_.desktop->window_server_calls("copy"), 12);
}

TEST_F(StableCapture, ADeadlineEndsItWithWhatWasSeen) {
  auto late = cg_window_inventory(p_, monotonic_now(), CgWindowScope::of_pids({}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().message,
            "CoreGraphics window inventory deadline elapsed before any capture attempt");
  EXPECT_EQ(f_.desktop->window_server_calls("copy"), 0);

  // Bounds that change at every capture: each capture after the first is a churn event.
  json flicker = json::array();
  for (int i = 0; i < 200; ++i) flicker.push_back(bounds_x(i));
  f_.desktop->script_window_server({{"copy", flicker}});
  auto churning = capture(100);
  ASSERT_FALSE(churning);
  EXPECT_EQ(churning.error().code, ErrorCode::Timeout);
  EXPECT_EQ(churning.error().message,
            "CoreGraphics window inventory did not stabilize before the deadline");
  const json& details = *churning.error().details;
  EXPECT_EQ(details.at("kind"), "core_graphics_window_inventory_unstable");
  EXPECT_GT(details.at("attempts").get<int>(), 2);
  EXPECT_EQ(details.at("churn_events").get<int>(), details.at("attempts").get<int>() - 1);
  EXPECT_FALSE(details.contains("last_failure"));
}

TEST_F(StableCapture, AfterFailedAttemptsItCarriesTheLastFailure) {
  f_.desktop->script_window_server({{"copy", {{{"null", true}, {"times", 1000}}}}});
  auto failing = capture(100);
  ASSERT_FALSE(failing);
  const json& last = *failing.error().details;
  EXPECT_EQ(last.at("last_failure"),
            "CGWindowListCopyWindowInfo returned null instead of a window inventory");
  EXPECT_EQ(last.at("last_failure_details").at("source"), "core_graphics_windows");
  EXPECT_EQ(last.at("churn_events"), 0);
  EXPECT_EQ(failing.error().retry, RetryDisposition::Safe);
}

}  // namespace
}  // namespace tendril::macos
