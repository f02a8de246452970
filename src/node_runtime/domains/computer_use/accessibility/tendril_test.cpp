// The bridge's descriptions of library errors, its deadlines and the window list as the window
// server gives it over the live desktop.

#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "tests/support/live_scene.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;

TEST(TendrilBridge, DescribesLibraryErrorsWithTheirCodes) {
  EXPECT_EQ(describe_automation_error(tendril::with_suggestion(
                tendril::adapter_error(tendril::ErrorCode::AppNotFound, "no app"), "launch it")),
            "APP_NOT_FOUND: no app (launch it)");
  auto io = tendril::io_error(tendril::IoKind::Other, "disk gone");
  io.suggestion = "ignored";  // only a structured error's suggestion is told
  EXPECT_EQ(describe_automation_error(io), "INTERNAL: IO error: disk gone");
  EXPECT_TRUE(bridge_deadline(1000));
  auto refused = bridge_deadline(tendril::kMaxTimeoutMs + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_TRUE(refused.error().message().starts_with("INVALID_ARGS: ")) << refused.error().message();
}

TEST(TendrilBridge, ListsTheWindowServersWindowsFrontToBack) {
  pelto::test::LiveScene live;
  ASSERT_TRUE(live.start(
      {{"applications",
        {{{"name", "Mail"},
          {"windows",
           {{{"number", 0}, {"title", "Unnumbered"}, {"bounds", {10, 20, -5, 30}}, {"layer", 3}},
            {{"number", 9}, {"title", "Hidden"}, {"bounds", {0, 0, 1, 1}}, {"on_screen", false}}}}},
         {{"name", "Notes"},
          {"frontmost", true},
          {"windows", {{{"number", 7}, {"title", "Notes"}, {"bounds", {1, 2, 3, 4}}}}}}}}}));
  auto engine = accessibility_engine();
  ASSERT_TRUE(engine) << engine.error().message();
  const auto windows = list_cg_windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].id, "w-7");
  EXPECT_EQ(windows[0].owner_name, "Notes");
  EXPECT_EQ((std::array{windows[0].left, windows[0].top, windows[0].right, windows[0].bottom}),
            (std::array{1.0, 2.0, 4.0, 6.0}));
  EXPECT_EQ(windows[1].id, std::nullopt);
  EXPECT_EQ(windows[1].right, 10.0);  // a negative width counts as none
  EXPECT_EQ(windows[1].bottom, 50.0);
  EXPECT_EQ(windows[1].layer, 3);
  EXPECT_FALSE(windows[2].is_on_screen);
  const auto shown = on_screen_cg_windows(windows);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Unnumbered");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
