#include <gtest/gtest.h>

#include <limits>

#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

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
  EXPECT_EQ(button->state.enabled, true);
  EXPECT_EQ(button->state.hidden, false);
  EXPECT_EQ(button->state.offscreen, false);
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

TEST(MacosLiveReads, TheStateIsJudgedAgainstTheClipOfTheAncestry) {
  Fixture f(scene("clipping.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto state = [&](std::string_view key) {
    auto live = f.adapter.live_element_state(to_handle(f.desktop->element(key)), d);
    EXPECT_TRUE(live) << key << ": " << live.error().message;
    return live ? live->state : ElementState{};
  };
  EXPECT_EQ(state("shown").offscreen, false);
  for (const char* key : {"below", "above", "gone"}) {
    SCOPED_TRACE(key);
    const ElementState s = state(key);
    EXPECT_EQ(s.offscreen, true);
    EXPECT_EQ(s.states, std::vector<std::string>{"offscreen"});
  }
  // Without a frame on a clipping ancestor, whether it is off screen is not known.
  EXPECT_EQ(state("inner").offscreen, std::nullopt);
  // A secure field's value never leaves it, whatever the application answers.
  const ElementState secure = state("password");
  EXPECT_EQ(secure.role, "textfield");
  EXPECT_EQ(secure.value, std::nullopt);
  EXPECT_EQ(secure.states, (std::vector<std::string>{"secure", "readonly"}));
  EXPECT_EQ(f.desktop->retained(), 0);
}

TEST(MacosLiveReads, ReadsThatCannotCompleteAreTriedThreeTimes) {
  auto failing = [](int times) {
    return json{{"scripts",
                 json::array({{{"element", "shown"},
                               {"call", "copy"},
                               {"name", "AXEnabled"},
                               {"steps", json::array({{{"error", -25204}, {"times", times}}})}}})}};
  };
  const Deadline d = deadline_after_ms(5000).value();
  {
    Fixture f(scene_with("clipping.json", failing(2)));
    EXPECT_TRUE(f.adapter.live_element_state(to_handle(f.desktop->element("shown")), d));
  }
  Fixture f(scene_with("clipping.json", failing(3)));
  const NativeHandle shown = to_handle(f.desktop->element("shown"));
  auto state = f.adapter.live_element_state(shown, d);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(state.error().message, "Live element evidence was incomplete");
  EXPECT_EQ(state.error().retry, RetryDisposition::Safe);
  const json& details = *state.error().details;
  EXPECT_EQ(details.at("kind"), "live_element_evidence");
  EXPECT_EQ(details.at("complete"), false);
  EXPECT_EQ(details.at("query_stats").at("reads").at("cannot_complete"), 1);
  // The three failures were all the script had.
  EXPECT_TRUE(f.adapter.live_element_state(shown, d));

  // An element that vanishes is not read again.
  f.desktop->kill_element("shown");
  const std::size_t before = f.desktop->calls().size();
  auto gone = f.adapter.live_element_state(shown, d);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(gone.error().message, "Element became invalid while reading live state");
  EXPECT_EQ(gone.error().delivery, DispatchDisposition::NotDelivered);
  const auto calls = f.desktop->calls();
  EXPECT_EQ(std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                          [](const dt::AxCallRecord& c) { return c.call == "multiple"; }),
            1);
}

TEST(MacosLiveReads, AHandleOfAnotherKindIsRefusedBeforeAnyCall) {
  Fixture f(scene("clipping.json"));
  const Deadline d = deadline_after_ms(5000).value();
  const NativeHandle foreign{std::make_shared<const dt::AxRef>(f.desktop->element("shown")),
                             nullptr};
  for (const auto& [handle, empty] : {std::pair{foreign, false}, std::pair{NativeHandle{}, true}}) {
    SCOPED_TRACE(empty);
    const std::size_t before = f.desktop->calls().size();
    const AdapterError errors[] = {
        f.adapter.live_element_state(handle, d).error(),
        f.adapter.selected_text_range(handle, d).error(),
        f.adapter.caret_bounds(handle, d).error(),
        f.adapter.element_frame(handle, d).error(),
        f.adapter.hit_test(handle, 20, 120, d).error(),
        f.adapter.native_menu_ancestry(handle, d).error(),
    };
    for (const AdapterError& e : errors) {
      EXPECT_EQ(e.code, ErrorCode::InvalidArgs);
      EXPECT_EQ(e.message, "Native handle does not contain a macOS accessibility element");
      EXPECT_EQ(e.details,
                (json{{"empty", empty}, {"kind", "invalid_native_handle"}, {"platform", "macos"}}));
    }
    EXPECT_EQ(f.desktop->calls().size(), before);
  }
}

// A text field laid out in cells 7 wide from (10, 20), with the selection and attributes given.
std::shared_ptr<dt::SimulatedDesktop> text_scene(std::string_view text, json range,
                                                 double line_height = 16, json attributes = {}) {
  json field = {
      {"key", "text"},
      {"role", "AXTextArea"},
      {"title", "Notes"},
      {"focused", true},
      {"value", std::string(text)},
      {"frame", {0, 0, 300, 200}},
      {"text_layout", {{"origin", {10, 20}}, {"advance", 7}, {"line_height", line_height}}}};
  if (!attributes.is_object()) attributes = json::object();
  attributes["AXSelectedTextRange"] = {{"range", range}};
  field["attributes"] = attributes;
  return scene_of({{"applications",
                    {{{"name", "Pad"},
                      {"frontmost", true},
                      {"windows",
                       {{{"number", 5},
                         {"title", "Pad"},
                         {"bounds", {0, 0, 400, 300}},
                         {"tree", {{"children", {field}}}}}}}}}}});
}

TEST(MacosCaret, TheCaretFollowsTheCharactersAroundTheSelectionEnd) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const json lower_empty = {{"AXBoundsForRange(3,0)", {{"rect", {10, 40, 0, 20}}}}};
  const json same_line_empty = {{"AXBoundsForRange(3,0)", {{"rect", {24, 20, 0, 16}}}}};
  struct Case {
    const char* what;
    std::string text;
    json range;
    double line_height;
    json attributes;
    std::optional<Rect> caret;
  };
  const Case cases[] = {
      {"empty field", "", {0, 0}, 16, {}, Rect{10, 20, 2, 16}},
      {"at the start", "ab", {0, 0}, 16, {}, Rect{10, 20, 2, 16}},
      {"after a character", "ab", {2, 0}, 16, {}, Rect{24, 20, 2, 16}},
      {"selection end", "abc", {1, 1}, 16, {}, Rect{24, 20, 2, 16}},
      {"empty previous line", "a\n\nb", {3, 0}, 16, {}, Rect{10, 52, 2, 16}},
      {"empty previous line, nothing after", "a\n\n", {3, 0}, 16, {}, std::nullopt},
      {"empty next line", "ab\n", {3, 0}, 16, {}, Rect{10, 36, 2, 16}},
      {"empty next line, empty range above",
       "ab\n",
       {3, 0},
       16,
       same_line_empty,
       Rect{10, 36, 2, 16}},
      {"empty next line, empty range lower", "ab\n", {3, 0}, 16, lower_empty, Rect{10, 40, 2, 20}},
      {"next line's first character", "ab\ncd", {3, 0}, 16, {}, Rect{10, 36, 2, 16}},
      {"a 3-point character", "a", {1, 0}, 3, {}, Rect{17, 20, 2, 10}},
      {"negative location", "ab", {-1, 0}, 16, {}, std::nullopt},
      {"negative length", "ab", {1, -1}, 16, {}, std::nullopt},
      {"overflowing end", "ab", {kMax, 1}, 16, {}, std::nullopt},
      {"past the text", "ab", {5, 0}, 16, {}, std::nullopt},
  };
  const Deadline d = deadline_after_ms(5000).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(text_scene(c.text, c.range, c.line_height, c.attributes));
    const NativeHandle text = to_handle(f.desktop->element("text"));
    auto caret = f.adapter.caret_bounds(text, d);
    if (c.caret) {
      EXPECT_EQ(caret, *c.caret) << (caret ? "" : caret.error().message);
    } else {
      ASSERT_FALSE(caret);
      EXPECT_EQ(caret.error().code, ErrorCode::ActionNotSupported);
    }
    const bool valid = c.range[0] >= 0 && c.range[1] >= 0 &&
                       c.range[0].get<std::int64_t>() <= kMax - c.range[1].get<std::int64_t>();
    auto range = f.adapter.selected_text_range(text, d);
    EXPECT_EQ(range.has_value(), valid);
    // The focused element is answered with its caret, not its frame.
    auto focused =
        f.adapter.focused_element(static_cast<std::uint32_t>(f.desktop->pid_of("Pad")), d);
    ASSERT_TRUE(focused && *focused);
    EXPECT_EQ((*focused)->bounds, c.caret);
  }
}

TEST(MacosCaret, TheFocusedElementOfTheSystemIsTheFrontApplications) {
  Fixture f(text_scene("ab", {2, 0}));
  const Deadline d = deadline_after_ms(5000).value();
  auto system = f.adapter.focused_element(std::nullopt, d);
  ASSERT_TRUE(system && *system);
  EXPECT_EQ(MacosAdapter::element_of((*system)->element)->id(), f.desktop->element("text").id());
  EXPECT_EQ((*system)->bounds, (Rect{24, 20, 2, 16}));
  EXPECT_EQ(f.adapter.focused_element(2'147'483'648u, d).error().code, ErrorCode::InvalidArgs);
}

}  // namespace
}  // namespace tendril::macos
