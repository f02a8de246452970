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
  EXPECT_EQ(state->state.role, "textfield");
  EXPECT_EQ(state->state.states, std::vector<std::string>{"focused"});
  EXPECT_EQ(state->state.enabled, true);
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

TEST(MacosLiveReads, StateCarriesTheEvidenceOfTheChecks) {
  Fixture f(scene("notes_form.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const NativeHandle ok = *find_named(*tree, "OK")->properties.element;
  auto button = f.adapter.live_element_state(ok, d);
  ASSERT_TRUE(button) << button.error().message;
  EXPECT_EQ(button->node.bounds, TriState<Rect>::present({120, 300, 80, 24}));
  EXPECT_EQ(button->node.available_actions, TriState<std::vector<std::string>>::present({"Click"}));
  EXPECT_EQ(button->node.name, TriState<std::string>::present("OK"));
  EXPECT_EQ(button->node.identifiers.at(0).value, "ok-button");
  EXPECT_TRUE(button->node.retained_object);
  EXPECT_EQ(button->state.hidden, false);
  EXPECT_FALSE(button->state.offscreen);
  EXPECT_TRUE(button->canonical_states);

  // A checkbox's states say all only while its value reads as checked or not.
  const NativeHandle agree = *find_named(*tree, "Agree")->properties.element;
  auto plain = f.adapter.live_element_state(agree, d);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->canonical_states);
  f.desktop->set_attribute("agree", "AXValue", {std::int64_t{2}});
  auto mixed = f.adapter.live_element_state(agree, d);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->canonical_states);
}

}  // namespace
}  // namespace tendril::macos
