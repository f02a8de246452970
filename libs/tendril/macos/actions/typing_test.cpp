#include "tendril/macos/actions/typing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json typing_scene(const json& scripts = json::array()) {
  json doc = json::parse(R"({
    "applications": [{"name": "Editor", "frontmost": true,
      "windows": [{"number": 5, "title": "Doc", "bounds": [0, 30, 800, 570],
        "tree": {"key": "window", "children": [
          {"key": "name", "role": "AXTextField", "title": "Name", "value": "",
           "frame": [10, 40, 200, 22], "settable": ["AXValue", "AXFocused", "AXSelectedText"]},
          {"key": "label", "role": "AXStaticText", "value": "Ready", "frame": [10, 80, 200, 20],
           "settable": ["AXValue", "AXFocused", "AXSelectedText"]}
        ]}}]}]})");
  doc["scripts"] = scripts;
  return doc;
}

struct TypingFixture : Fixture {
  explicit TypingFixture(const json& doc = typing_scene()) : Fixture(scene_of(doc)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  Platform platform{*desktop, *dt::system_process_table()};

  AdapterResult<OperationStep> type(std::string_view key, std::string_view text, bool headed,
                                    std::uint64_t ms = 5000) {
    return type_text_into_element(platform, desktop->element(key), text, headed, headed,
                                  deadline_after_ms(ms).value());
  }
  bool focus_written() const {
    const auto calls = desktop->calls();
    return std::ranges::any_of(
        calls, [](const dt::AxCallRecord& c) { return c.call == "set" && c.name == "AXFocused"; });
  }
  std::u16string value(std::string_view key, std::string_view attribute = "AXValue") const {
    auto v = desktop->attribute(key, attribute);
    const auto* s = v ? std::get_if<std::u16string>(&v->v) : nullptr;
    return s ? *s : u"<none>";
  }
};

TEST(MacosTyping, ChunksAreFullAndNeverSplitAPair) {
  const std::u16string emoji = u"\U0001F600";
  struct Case {
    std::u16string text;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {std::u16string(33, u'a'), {32, 1}},
      {std::u16string(31, u'a') + emoji, {31, 2}},
      {std::u16string(31, u'a') + emoji + u"b", {31, 3}},
      {std::u16string(32, u'a'), {32}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::vector<std::size_t> sizes;
    for (const auto& chunk : text_chunks(c.text)) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(check_text_length(c.text), c.sizes.size());
  }
  EXPECT_EQ(check_text_length(std::u16string(1'000'000, u'a')), 31'250u);
  auto over = check_text_length(std::u16string(1'000'001, u'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(over.error().message, "Text input must not exceed 1000000 UTF-16 code units");
}

TEST(MacosTyping, HeadedTextIsMeasuredAndBudgetedBeforeTheFieldIsFocused) {
  TypingFixture f;
  auto oversized = f.type("name", std::string(1'000'001, 'a'), true);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(oversized.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_FALSE(f.focus_written());

  auto slow = f.type("name", std::string(70, 'a'), true, 1000);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, ErrorCode::Timeout);
  EXPECT_EQ(slow.error().message, "Text cannot be delivered safely within the remaining deadline");
  EXPECT_EQ(slow.error().details, (json{{"delivered_chunks", 0},
                                        {"total_chunks", 3},
                                        {"required_ms", 1200},
                                        {"remaining_ms", 1000}}));
  EXPECT_FALSE(f.focus_written());
  EXPECT_TRUE(f.desktop->events().empty());

  auto label = f.type("label", "x", false);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(label.error().message, "Type requires a text field, secure text field, or combo box");
}

TEST(MacosTyping, HeadedTextGoesToTheProcessInChunksAndHeadlessReplacesTheSelection) {
  TypingFixture f;
  auto empty = f.type("name", "", true);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->label, "PIDTargetedUnicodeText");
  EXPECT_TRUE(f.focus_written());
  EXPECT_TRUE(f.desktop->events().empty());

  const std::string text = std::string(40, 'b') + "\xF0\x9F\x98\x80";
  auto typed = f.type("name", text, true);
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(typed->mechanism, StepMechanism::PhysicalSynthetic);
  EXPECT_EQ(f.value("name"), dt::to_utf16(text));
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text.size(), 32u);
  EXPECT_EQ(events[0].key_code, 0);
  EXPECT_EQ(events[0].target_pid, f.desktop->pid_of("Editor"));

  TypingFixture headless;
  auto cleared = headless.type("name", "", false);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(cleared->label, "AXSelectedText");
  EXPECT_EQ(cleared->verified, false);
  EXPECT_EQ(headless.value("name", "AXSelectedText"), u"");
  EXPECT_FALSE(headless.focus_written());
  EXPECT_TRUE(headless.desktop->events().empty());
}

TEST(MacosTyping, FocusLostPartWayTellsHowManyChunksArrived) {
  // The focused element reads as gone from the check before the third chunk on: two reads
  // while the field is focused, then one before each chunk.
  TypingFixture f(typing_scene(json::parse(R"([{"call": "copy", "name": "AXFocusedUIElement",
      "steps": [{"skip": 4}, {"error": -25212, "times": 10}]}])")));
  auto lost = f.type("name", std::string(100, 'c'), true);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message,
            "Target element lost focus before PID-targeted keyboard delivery");
  EXPECT_EQ(lost.error().details, (json{{"delivered_chunks", 2}, {"total_chunks", 4}}));
  EXPECT_EQ(lost.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(f.desktop->events().size(), 4u);
}

}  // namespace
}  // namespace tendril::macos
