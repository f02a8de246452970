#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tendril/macos/ax/accessors.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// One application with a window of small cases and `windows` more plain windows, read under a
// test clock that moves only by the scripted delays and the readers' own pauses.
json reads_scene(int windows = 0) {
  json scene = json::parse(R"({"applications": [{"name": "Reads", "windows": [
    {"number": 41, "title": "Main", "bounds": [0, 0, 400, 300],
     "tree": {"key": "window", "children": [
       {"key": "label", "role": "AXStaticText", "value": "Name", "frame": [10, 10, 50, 20]},
       {"key": "field", "role": "AXTextField", "title": "Remember me", "frame": [70, 10, 200, 20],
        "links": {"AXTitleUIElement": "label"}, "settable": ["AXValue"],
        "attributes": {"AXNumberOfCharacters": 0, "AXFlag": 1}},
       {"key": "odd", "role": "AXButton", "attributes": {"AXTitleUIElement": "Name",
        "AXPosition": {"point": [5, 5]}, "AXSize": {"size": [-1, 10]}}},
       {"key": "loop_a", "role": "AXGroup", "links": {"AXParent": "loop_b"}},
       {"key": "loop_b", "role": "AXGroup", "links": {"AXParent": "loop_a"}}
     ]}}]}]})");
  auto& list = scene["applications"][0]["windows"];
  for (int i = 0; i < windows; ++i) {
    list.push_back({{"number", 100 + i},
                    {"title", fmt::format("W{}", i)},
                    {"bounds", {0, 0, 10, 10}},
                    {"tree", json::object()}});
  }
  return scene;
}

struct ReadsFixture {
  explicit ReadsFixture(const json& scripts = json::array(), int windows = 0) : clock_guard(clock) {
    json scene = reads_scene(windows);
    scene["scripts"] = scripts;
    desktop = scene_of(scene);
  }
  dt::AxRef element(std::string_view key) { return desktop->element(key); }
  dt::AxRef app() { return desktop->element("Reads"); }
  Instant until_ms(std::uint64_t ms) {
    return ax_deadline_from_budget(deadline_after_ms(ms).value()).value();
  }
  std::size_t calls_of(std::string_view call, std::string_view name) const {
    std::size_t n = 0;
    for (const auto& c : desktop->calls()) n += c.call == call && c.name == name;
    return n;
  }

  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock clock_guard;
  std::shared_ptr<dt::SimulatedDesktop> desktop;
};

json script(std::string_view element, std::string_view call, std::string_view name,
            const json& steps) {
  return json{{"element", element}, {"call", call}, {"name", name}, {"steps", steps}};
}

TEST(AxStrictReads, ThreeOutcomesAndNoAnswerAtOrPastTheDeadline) {
  ReadsFixture f(json::array({
      script("label", "copy", "AXParent", {{{"error", -25208}}, {{"error", -25212}}}),
      script("field", "copy", "AXTitleUIElement", {{{"delay_ms", 100}}}),
  }));
  const dt::AxRef label = f.element("label");

  auto not_implemented =
      read_element_attribute_strict(*f.desktop, label, "AXParent", f.until_ms(5000));
  ASSERT_FALSE(not_implemented);
  EXPECT_EQ(not_implemented.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(not_implemented.error().message,
            "Strict element resolution could not read AXParent: unclassified AXError");
  EXPECT_EQ(not_implemented.error().retry, RetryDisposition::Safe);
  EXPECT_EQ(not_implemented.error().details->at("ax_error"), -25208);
  auto no_value = read_element_attribute_strict(*f.desktop, label, "AXParent", f.until_ms(5000));
  ASSERT_TRUE(no_value);
  EXPECT_FALSE(*no_value);
  auto parent = read_element_attribute_strict(*f.desktop, label, "AXParent", f.until_ms(5000));
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ(**parent, f.element("window"));

  // The answer is good but comes exactly at the deadline: it is dropped.
  const std::int64_t held = f.desktop->retained();
  auto late = read_element_attribute_strict(*f.desktop, f.element("field"), "AXTitleUIElement",
                                            f.until_ms(100));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().message, "Strict element resolution deadline exhausted");
  EXPECT_EQ(late.error().details->at("kind"), "resolution_deadline_exhausted");
  EXPECT_EQ(f.desktop->retained(), held);
  auto linked = read_element_attribute_strict(*f.desktop, f.element("field"), "AXTitleUIElement",
                                              f.until_ms(5000));
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(**linked, label);

  auto string = read_element_attribute_strict(*f.desktop, f.element("odd"), "AXTitleUIElement",
                                              f.until_ms(5000));
  ASSERT_FALSE(string);
  EXPECT_EQ(string.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(string.error().details->at("reason"), "unexpected accessibility value type");
  EXPECT_EQ(string.error().details->at("ax_error"), 0);
}

TEST(AxStrictReads, FramesTitlesAndClippingRoles) {
  ReadsFixture f(json::array({script("*", "copy", "AXFocusedUIElement", {{{"error", -25211}}})}));
  auto thin = read_element_frame_strict(*f.desktop, f.element("odd"), f.until_ms(5000));
  ASSERT_TRUE(thin);
  EXPECT_FALSE(*thin);
  auto none = read_element_frame_strict(*f.desktop, f.element("loop_a"), f.until_ms(5000));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto frame = read_element_frame_strict(*f.desktop, f.element("field"), f.until_ms(5000));
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, (Rect{70, 10, 200, 20}));

  NodeReadBudget roomy;
  auto title = read_title_strict(*f.desktop, f.element("field"), f.until_ms(5000), roomy);
  ASSERT_TRUE(title && *title);
  EXPECT_EQ(**title, "Remember me");
  NodeReadBudget tight;
  tight.max_field_bytes = 8;
  auto cut = read_title_strict(*f.desktop, f.element("field"), f.until_ms(5000), tight);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "Strict element resolution could not read AXTitle: text budget exhausted");
  EXPECT_EQ(cut.error().details->at("ax_error"), -2147483648ll);

  auto disabled = read_focused_ui_element(*f.desktop, f.desktop->pid_of("Reads"), f.until_ms(5000));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().code, ErrorCode::PermDenied);
  EXPECT_EQ(disabled.error().message,
            "Accessibility API is disabled during strict element resolution");
  EXPECT_EQ(disabled.error().details->at("retryable"), false);

  for (const char* role : {"AXSheet", "AXWindow", "AXWebArea", "AXPopover", "AXScrollArea"})
    EXPECT_TRUE(is_clipping_role(role)) << role;
  for (const char* role : {"AXScrollBar", "AXButton", "AXApplication", "axwindow", ""})
    EXPECT_FALSE(is_clipping_role(role)) << role;
}

TEST(AxAccessors, ChunksCountsAndTheFallbacksTheyLeave) {
  ReadsFixture f(json::array({
      script("window", "range", "AXChildren", {{{"entry", "text"}}}),
      script("window", "count", "AXChildren", {{{"extra_count", 2}}}),
  }));
  const dt::AxRef window = f.element("window");
  ArrayReadHealth health;
  std::vector<dt::AxRef> out;
  auto stringy =
      read_element_chunks(*f.desktop, window, "AXChildren", 5, f.until_ms(5000), health, out);
  ASSERT_FALSE(stringy);
  EXPECT_EQ(stringy.error(), AX_READ_WRONG_TYPE);
  EXPECT_TRUE(out.empty());

  // A count that overstates the list: the chunk after the last element comes back empty.
  auto count = read_attribute_count(*f.desktop, window, "AXChildren", f.until_ms(5000));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 7);
  ArrayReadHealth short_health;
  ASSERT_TRUE(read_element_chunks(*f.desktop, window, "AXChildren", *count, f.until_ms(5000),
                                  short_health, out));
  EXPECT_EQ(out.size(), 5u);
  EXPECT_TRUE(short_health.short_read);
  EXPECT_EQ(short_health.reads, 2u);

  UncountedElements some =
      read_elements_uncounted(*f.desktop, window, "AXChildren", 5, f.until_ms(5000), health);
  EXPECT_EQ(some.total, 6u);
  EXPECT_FALSE(some.complete);
  UncountedElements all =
      read_elements_uncounted(*f.desktop, window, "AXChildren", 9, f.until_ms(5000), health);
  EXPECT_EQ(all.total, 5u);
  EXPECT_TRUE(all.complete);

  // Nothing left of the deadline: no call is made.
  const std::size_t calls = f.desktop->calls().size();
  ArrayReadHealth late;
  auto spent =
      read_attribute_count_budgeted(*f.desktop, window, "AXChildren", monotonic_now(), late);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(), dt::kAXErrorCannotComplete);
  EXPECT_EQ(late.deadline_exhausted, 1u);
  EXPECT_EQ(f.desktop->calls().size(), calls);

  EXPECT_EQ(empty_text_from_character_count(0, dt::AxValue{std::int64_t{0}}).value(),
            std::optional<std::string>(""));
  EXPECT_EQ(empty_text_from_character_count(0, dt::AxValue{std::int64_t{5}}).value(), std::nullopt);
  EXPECT_EQ(empty_text_from_character_count(dt::kAXErrorNoValue, {}).value(), std::nullopt);
  EXPECT_EQ(empty_text_from_character_count(dt::kAXErrorCannotComplete, {}).error(),
            dt::kAXErrorCannotComplete);
}

TEST(AxAccessors, ParentChainsSettableProbesAndBooleans) {
  ReadsFixture f(json::array({
      script("field", "settable", "AXValue",
             {{{"error", -25204}},
              {{"error", -25204}},
              {{"error", -25204}},
              {{"error", -25204}},
              {{"error", -25204}}}),
  }));
  const Instant until = f.until_ms(5000);
  EXPECT_EQ(is_descendant_of(*f.desktop, f.element("field"), f.element("window"), until), true);
  EXPECT_EQ(is_descendant_of(*f.desktop, f.element("window"), f.element("field"), until), false);
  EXPECT_EQ(is_descendant_of(*f.desktop, f.element("loop_a"), f.element("window"), until),
            std::nullopt);

  // Three asks while the application cannot complete, a millisecond apart; then an answer.
  const auto before = f.clock.now();
  EXPECT_EQ(is_attribute_settable_until(*f.desktop, f.element("field"), "AXValue", until).error(),
            dt::kAXErrorCannotComplete);
  EXPECT_EQ(f.calls_of("settable", "AXValue"), 3u);
  EXPECT_EQ(f.clock.now() - before, std::chrono::milliseconds(2));
  EXPECT_EQ(is_attribute_settable_until(*f.desktop, f.element("field"), "AXValue", until), true);
  EXPECT_EQ(is_attribute_settable_until(*f.desktop, f.element("label"), "AXValue", until), false);

  EXPECT_EQ(read_bool_until(*f.desktop, f.element("field"), "AXEnabled", until).value(), true);
  EXPECT_EQ(read_bool_until(*f.desktop, f.element("field"), "AXMissing", until).value(),
            std::nullopt);
  EXPECT_EQ(read_bool_until(*f.desktop, f.element("field"), "AXFlag", until).error(),
            AX_READ_WRONG_TYPE);
  auto number = read_surface_bool_attribute(*f.desktop, f.element("field"), "AXFlag", until);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(number.error().message, "Accessibility surface read failed for AXFlag");
  EXPECT_EQ(number.error().details->at("ax_error"), -2147483648ll);
}

TEST(AxSurfaceReads, WholeArraysInAtMostThreePages) {
  {
    ReadsFixture f(json::array({script("Reads", "count", "AXWindows", {{{"error", -25212}}})}));
    auto none = read_surface_array(*f.desktop, f.app(), "AXWindows", f.until_ms(5000));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto windows = read_surface_array(*f.desktop, f.app(), "AXWindows", f.until_ms(5000));
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->size(), 1u);
  }
  {
    // The count grows between the two reads of every page.
    json steps = json::array();
    for (int i = 0; i < 3; ++i)
      steps.push_back({{"skip", 1}}), steps.push_back({{"extra_count", 1}});
    ReadsFixture f(json::array({script("Reads", "count", "AXWindows", steps)}));
    auto changing = read_surface_array(*f.desktop, f.app(), "AXWindows", f.until_ms(5000));
    ASSERT_FALSE(changing);
    EXPECT_EQ(changing.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(changing.error().message, "Accessibility surface read was incomplete for AXWindows");
    EXPECT_EQ(changing.error().details->at("count_changed"), true);
    EXPECT_EQ(changing.error().details->at("kind"), "surface_array_incomplete");
    EXPECT_EQ(changing.error().retry, RetryDisposition::Safe);
    EXPECT_EQ(f.calls_of("count", "AXWindows"), 6u);
  }
  {
    ReadsFixture f(json::array(), 4999);
    auto many = read_surface_array(*f.desktop, f.app(), "AXWindows", f.until_ms(5000));
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().details->at("total_count"), 5000);
    EXPECT_EQ(many.error().details->at("loaded_count"), 4096);
    EXPECT_EQ(many.error().details->at("retryable"), false);
    EXPECT_EQ(f.calls_of("count", "AXWindows"), 2u);
  }
  {
    ReadsFixture f(json::array({script("Reads", "range", "AXWindows", {{{"error", -25202}}})}));
    auto vanished = read_surface_array(*f.desktop, f.app(), "AXWindows", f.until_ms(5000));
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(vanished.error().message, "Accessibility surface read failed for AXWindows");
    EXPECT_EQ(vanished.error().details->at("retryable"), false);
    EXPECT_EQ(f.calls_of("range", "AXWindows"), 1u);
  }
  {
    // A text read that finishes after the surface deadline gives the time-out, not the text.
    ReadsFixture f(json::array({script("field", "copy", "AXTitle", {{{"delay_ms", 100}}})}));
    auto late =
        read_surface_string_attribute(*f.desktop, f.element("field"), "AXTitle", f.until_ms(100));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ErrorCode::Timeout);
    EXPECT_EQ(late.error().message,
              "Accessibility surface resolution exceeded its absolute deadline");
  }
}

}  // namespace
}  // namespace tendril::macos
