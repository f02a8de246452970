#include <gtest/gtest.h>

#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosLiveReads, StateAndFocusAreReadFromTheLiveElement) {
  Fixture f(scene_with("surfaces.json", json::parse(R"({"scripts": [{"element": "name",
      "call": "copy", "name": "AXEnabled", "steps": [{"skip": 1}, {"error": -25204}]}]})")));
  const Deadline d = deadline_after_ms(5000).value();
  auto focused =
      f.adapter.focused_element(static_cast<std::uint32_t>(f.desktop->pid_of("Editor")), d);
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->bounds, (Rect{100, 100, 200, 22}));
  auto state = f.adapter.live_element_state((*focused)->element, d);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->role, "textfield");
  EXPECT_EQ(state->states, std::vector<std::string>{"focused"});
  EXPECT_EQ(state->enabled, true);
  // The second read of AXEnabled cannot complete: the state is not known whole.
  auto partial = f.adapter.live_element_state((*focused)->element, d);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, ErrorCode::AppUnresponsive);

  auto range = f.adapter.selected_text_range((*focused)->element, d);
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(*range, (TextRange{3, 0}));
  EXPECT_EQ(f.adapter.caret_bounds((*focused)->element, d), (Rect{130, 102, 1, 18}));
  auto outside = f.adapter.native_menu_ancestry((*focused)->element, d);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
  const NativeHandle copy{std::make_shared<const dt::AxRef>(f.desktop->element("copy")), nullptr};
  EXPECT_EQ(f.adapter.native_menu_ancestry(copy, d).error().code, ErrorCode::StaleRef);

  auto system = f.adapter.focused_element(std::nullopt, d);
  ASSERT_TRUE(system && *system);
  EXPECT_EQ(MacosAdapter::element_of((*system)->element)->id(), f.desktop->element("name").id());
}

}  // namespace
}  // namespace tendril::macos
