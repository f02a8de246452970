// The acting request's one record: what it reads, the values it refuses to read two ways, what
// it refuses before anyone is asked, and the sentence the user is shown for it.

#include "node_runtime/domains/computer_use/gate/action.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "node_runtime/domains/computer_use/computer_use_domain.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;

NodeResult<CuAction> read_action(const json& params, std::string_view command = "act") {
  return read_cu_action(command, MethodParams(params));
}

// The record when it reads and passes its checks, else the error's text.
std::string refusal_of(const json& params, std::string_view command = "act") {
  auto action = read_action(params, command);
  if (!action) return action.error().display();
  if (auto valid = validate_cu_action(*action); !valid) return valid.error().display();
  return "";
}

json screen_at(double x, double y) { return {{"screen", {{"x", x}, {"y", y}}}}; }

TEST(CuActionRecord, DescribesWhatItWillDo) {
  const std::string sixty(60, 'a');
  const struct {
    std::string_view command;
    json params;
    std::string expected;
  } cases[] = {
      {"act", {{"act", "click"}, {"x", 10.4}, {"y", 20.6}}, "click at (10, 21) [left]"},
      {"act", {{"act", "click"}, {"elementPath", "@s1:e1"}}, "click grounded element"},
      {"act",
       {{"act", "right_click"}, {"coordinates", screen_at(1, 2)}},
       "right_click at (1, 2) [right]"},
      {"act",
       {{"act", "click"},
        {"coordinates", {{"observation", {{"x", 1}, {"y", 2}}}, {"screen", {{"x", 1}, {"y", 2}}}}}},
       "click at (1, 2) [left]"},
      {"act", {{"act", "type"}, {"text", "hello"}}, "type \"hello\""},
      {"act",
       {{"act", "type"}, {"text", sixty}},
       "type \"" + std::string(50, 'a') + "\xe2\x80\xa6 (10 more characters)\""},
      {"act", {{"act", "set_value"}, {"elementPath", "@s1:e2"}, {"text", ""}}, "set_value \"\""},
      {"act", {{"act", "focus"}, {"elementPath", "@s1:e2"}}, "cu_focus"},
      {"act", {{"act", "key"}, {"text", "Enter"}}, "press key \"Enter\""},
      {"act", {{"act", "key"}, {"key", "tab"}}, "press key \"tab\""},
      {"act", {{"act", "hotkey"}, {"keys", {"cmd", "c"}}}, "hotkey [cmd+c]"},
      {"act",
       {{"act", "scroll"},
        {"coordinates", screen_at(5, 5)},
        {"scrollDirection", "up"},
        {"amount", -1}},
       "scroll up x3"},
      {"act",
       {{"act", "scroll"},
        {"coordinates", screen_at(5, 5)},
        {"direction", "left"},
        {"scrollAmount", 7}},
       "scroll left x7"},
      {"act",
       {{"act", "drag"},
        {"coordinates", {{"screen", {{"x", 1}, {"y", 2.5}, {"endX", 30}, {"endY", 4}}}}}},
       "drag screen (1,2) \xe2\x86\x92 (30,4)"},
      // A launch is shown by what open is given.
      {"launch_app",
       {{"app", "Notes"}, {"bundleId", "com.apple.Notes"}},
       "launch app \"com.apple.Notes\""},
      {"launch_app", {{"app", "Ledger"}, {"executablePath", "/x/y"}}, "launch app \"/x/y\""},
      {"act", {{"act", "launch_app"}, {"app", "Notes"}}, "launch app \"Notes\""},
  };
  for (const auto& c : cases) {
    auto action = read_action(c.params, c.command);
    ASSERT_TRUE(action) << c.params << ": " << action.error().display();
    EXPECT_EQ(refusal_of(c.params, c.command), "") << c.params;
    EXPECT_EQ(describe_cu_action(*action), c.expected) << c.params;
  }
  // A cut inside a three-byte character ends before it; the euro and "tail" are left out.
  const std::string typed = std::string(49, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(describe_cu_action(*read_action({{"act", "type"}, {"text", typed}})),
            "type \"" + std::string(49, 'a') + "\xe2\x80\xa6 (5 more characters)\"");
  // The applications whose windows lie under the points are named.
  EXPECT_EQ(
      describe_cu_action(*read_action({{"act", "click"}, {"coordinates", screen_at(270, 112)}}),
                         {"Memo", std::nullopt}),
      "click at (270, 112) [left] in \"Memo\"");
  EXPECT_EQ(
      describe_cu_action(
          *read_action({{"act", "type"}, {"text", "INJECTED"}, {"coordinates", screen_at(1, 1)}}),
          {"Memo", std::nullopt}),
      "type \"INJECTED\" in \"Memo\"");
  const json drag = {{"act", "drag"},
                     {"coordinates", {{"screen", {{"x", 1}, {"y", 2}, {"endX", 3}, {"endY", 4}}}}}};
  EXPECT_EQ(describe_cu_action(*read_action(drag), {"Memo", "Atlas"}),
            "drag screen (1,2) \xe2\x86\x92 (3,4) from \"Memo\" to \"Atlas\"");
  EXPECT_EQ(describe_cu_action(*read_action(drag), {"Memo", "Memo"}),
            "drag screen (1,2) \xe2\x86\x92 (3,4) in \"Memo\"");
  EXPECT_EQ(cu_methods(),
            (std::vector<std::string>{"cu_observe", "cu_find", "cu_act", "cu_verify", "cu_wait",
                                      "cu_wait_for_app", "cu_wait_for_window", "cu_launch_app",
                                      "cu_frontmost"}));
}

TEST(CuActionRecord, ReadsEachValueOnceFromWhereverItIsGiven) {
  auto target = read_action({{"act", "click"}, {"target", {{"pid", 7}, {"bundleId", "com.x"}}}});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->pid, 7);
  EXPECT_EQ(target->bundle_id, "com.x");
  // The same value twice is one value.
  EXPECT_EQ(read_action({{"act", "click"}, {"pid", 7}, {"target", {{"pid", 7}}}})->pid, 7);
  for (const json& no_pid : {json("7"), json(-3), json(0)}) {
    EXPECT_EQ(read_action({{"act", "click"}, {"pid", no_pid}})->pid, std::nullopt) << no_pid;
  }
  EXPECT_EQ(
      read_action({{"act", "click"}, {"elementId", "accessibility:tendril:@s1:e4"}})->element_path,
      "@s1:e4");
  // x/y are the same screen pixels as coordinates.screen, read the same way.
  EXPECT_EQ(read_action({{"act", "click"}, {"x", 3}, {"y", 4}})->point, (ScreenPoint{3, 4}));
  EXPECT_EQ(read_action({{"act", "click"}, {"x", -1}, {"y", 4}})->point, std::nullopt);
  EXPECT_EQ(
      read_action({{"act", "click"}, {"coordinates", {{"observation", {{"x", 1}, {"y", 2}}}}}})
          ->point,
      std::nullopt);
  auto drag =
      read_action({{"act", "drag"},
                   {"coordinates", {{"screen", {{"x", 1}, {"y", 2}, {"endX", 3}, {"endY", 4}}}}}});
  EXPECT_EQ(drag->end, (ScreenPoint{3, 4}));
  auto launch =
      read_action({{"act", "launch_app"}, {"app", "Ledger"}, {"bundleId", "com.x.ledger"}});
  ASSERT_TRUE(launch && launch->launch);
  EXPECT_EQ(launch->launch_identifier, "com.x.ledger");
}

TEST(CuActionRecord, AValueGivenTwoWaysIsRefusedNamingBoth) {
  const std::pair<json, std::string> cases[] = {
      {{{"act", "key"}, {"key", "tab"}, {"text", "q"}},
       "'key' and 'text' both give the key; give it once"},
      {{{"act", "key"}, {"key", 5}, {"text", "x"}},
       "'key' and 'text' both give the key; give it once"},
      {{{"act", "click"}, {"x", 270}, {"y", 112}, {"coordinates", screen_at(1300, 224)}},
       "'x'/'y' and 'coordinates' both give the point; give it once"},
      {{{"act", "click"}, {"x", 270}, {"coordinates", screen_at(1300, 224)}},
       "'x'/'y' and 'coordinates' both give the point; give it once"},
      {{{"act", "click"},
        {"coordinates",
         {{"observation", {{"x", 270}, {"y", 112}}}, {"screen", {{"x", 1300}, {"y", 224}}}}}},
       "'coordinates.observation' and 'coordinates.screen' disagree; acting uses "
       "'coordinates.screen', so give the point once"},
      {{{"act", "click"}, {"coordinates", {{"observation", 5}, {"screen", {{"x", 1}, {"y", 2}}}}}},
       "'coordinates.observation' and 'coordinates.screen' disagree; acting uses "
       "'coordinates.screen', so give the point once"},
      {{{"act", "click"}, {"pid", 1}, {"appPid", 2}},
       "'pid' and 'appPid' disagree; give the value once"},
      {{{"act", "click"}, {"pid", 1}, {"target", {{"pid", 2}}}},
       "'pid' and 'target.pid' disagree; give the value once"},
      {{{"act", "click"}, {"bundleId", "a"}, {"target", {{"bundleId", "b"}}}},
       "'bundleId' and 'target.bundleId' disagree; give the value once"},
      {{{"act", "scroll"}, {"direction", "up"}, {"scrollDirection", "down"}},
       "'direction' and 'scrollDirection' disagree; give the value once"},
      {{{"act", "scroll"}, {"amount", 1}, {"scrollAmount", 2}},
       "'amount' and 'scrollAmount' disagree; give the value once"},
      {{{"act", "click"}, {"elementPath", "@s1:e1"}, {"element", {{"path", "@s1:e2"}}}},
       "'elementPath' and 'element.path' name different elements; give the element once"},
  };
  for (const auto& [params, text] : cases) {
    auto action = read_action(params);
    ASSERT_FALSE(action) << params;
    EXPECT_EQ(action.error(), NodeError::validation_failed(text)) << params;
  }
  // A member the gateway wrote twice: one could be shown and the other act.
  const auto written = pelto::json::parse(R"({"act":"type","text":"a","text":"b"})").value();
  const json params = pelto::json::to_nlohmann(written);
  EXPECT_EQ(read_cu_action("act", MethodParams(params, &written)).error(),
            NodeError::validation_failed("act params: duplicate field `text`"));
}

TEST(CuActionRecord, WhatCouldNotRunIsRefusedBeforeAnyoneIsAsked) {
  const std::string too_long(kMaxTypedTextBytes + 1, 'x');
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Validation failed: Missing 'act' parameter"},
      {{{"act", 5}}, "Validation failed: Missing 'act' parameter"},
      {{{"act", "nope"}}, "Validation failed: unsupported act 'nope'"},
      {{{"act", "focus"}}, "Validation failed: unsupported act 'focus'"},
      {{{"act", "type"}, {"text", 7}}, "Validation failed: Missing 'text' parameter"},
      {{{"act", "type"}, {"text", ""}}, "Validation failed: 'text' parameter must not be empty"},
      {{{"act", "type"}, {"text", ""}, {"coordinates", screen_at(1, 1)}},
       "Validation failed: 'text' parameter must not be empty"},
      {{{"act", "type"}, {"text", too_long}},
       "Validation failed: 'text' is 1048577 bytes; at most 1048576 bytes can be typed"},
      {{{"act", "set_value"}, {"elementPath", "@s1:e1"}, {"text", too_long}},
       "Validation failed: 'text' is 1048577 bytes; at most 1048576 bytes can be typed"},
      {{{"act", "set_value"}, {"elementPath", "@s1:e1"}},
       "Validation failed: Missing 'text' parameter"},
      {{{"act", "click"}, {"coordinates", "x"}},
       "Validation failed: act click requires semantic element or observation-bound coordinates"},
      {{{"act", "double_click"}, {"elementPath", "@s1:e1"}},
       "Validation failed: act click requires semantic element or observation-bound coordinates"},
      {{{"act", "key"}}, "Validation failed: Missing 'text' parameter"},
      {{{"act", "key"}, {"key", "cmd+a"}},
       "Validation failed: key requires one nonempty key name; use hotkey for combinations or "
       "type for text"},
      {{{"act", "hotkey"}, {"keys", {"cmd", 1}}},
       "Validation failed: keys[1] must be a string, got 1"},
      {{{"act", "hotkey"}, {"keys", {"cmd"}}}, "Validation failed: hotkey requires 2-3 keys"},
      {{{"act", "hotkey"}}, "Validation failed: Missing 'keys' array parameter"},
      {{{"act", "scroll"}},
       "Validation failed: scroll requires an element or observation-bound coordinates"},
      {{{"act", "scroll"}, {"coordinates", screen_at(1, 1)}, {"direction", "Up"}},
       "Validation failed: Invalid scrollDirection 'Up', expected up|down|left|right"},
      {{{"act", "scroll"}, {"coordinates", screen_at(1, 1)}, {"modifier", "fn"}},
       "Validation failed: Unknown modifier 'fn', expected: shift, ctrl, alt, super/command"},
      {{{"act", "drag"}, {"coordinates", screen_at(1, 1)}},
       "Validation failed: drag requires end coordinates"},
      {{{"act", "launch_app"}, {"bundleId", "no spaces"}},
       "Validation failed: invalid bundleId 'no spaces'; expected reverse-DNS "
       "(letters/digits/dot/dash/underscore)"},
      {{{"act", "launch_app"}},
       "Validation failed: launch_app requires app, bundleId, or executablePath"},
  };
  for (const auto& [params, text] : cases) EXPECT_EQ(refusal_of(params), text) << params;
  EXPECT_EQ(refusal_of({{"app", 5}}, "launch_app"),
            "Validation failed: launch_app params: app must be a string");
  // The element is tried first: a click on it needs no point until that fails.
  EXPECT_EQ(refusal_of({{"act", "click"}, {"elementPath", "@s1:e1"}}), "");
  auto clicked = read_action({{"act", "click"}, {"elementPath", "@s1:e1"}});
  EXPECT_EQ(synthetic_refusal(*clicked, true).error(),
            NodeError::validation_failed(
                "act click requires semantic element or observation-bound coordinates"));
  auto typed = read_action({{"act", "type"}, {"elementPath", "@s1:e1"}, {"text", "x"}});
  EXPECT_EQ(
      synthetic_refusal(*typed, true).error(),
      NodeError::validation_failed(
          "semantic text action failed and no observation-bound fallback target was provided"));
}

TEST(ActReaders, ObservationPointsAreFiniteAndNotNegative) {
  auto at = [](json screen) { return json{{"coordinates", {{"screen", std::move(screen)}}}}; };
  auto point = [](const json& params, std::string_view x, std::string_view y) {
    return observation_point(MethodParams(params), x, y);
  };
  EXPECT_EQ(point(at({{"x", 12.5}, {"y", 0}}), "x", "y"), (ScreenPoint{12.5, 0}));
  EXPECT_EQ(point(at({{"x", -0.0}, {"y", 3}}), "x", "y"), (ScreenPoint{0, 3}));
  EXPECT_EQ(point(at({{"endX", 4}, {"endY", 5}}), "endX", "endY"), (ScreenPoint{4, 5}));
  for (const json& bad : {at({{"x", -1}, {"y", 3}}), at({{"x", "1"}, {"y", 3}}), at({{"x", 1}}),
                          json{{"coordinates", {{"x", 1}, {"y", 2}}}}, json{{"x", 1}, {"y", 2}}}) {
    EXPECT_EQ(point(bad, "x", "y"), std::nullopt) << bad;
  }
  EXPECT_EQ(
      require_scroll_point(point(at({{"x", -1}, {"y", 3}}), "x", "y")).error(),
      NodeError::validation_failed("scroll requires an element or observation-bound coordinates"));
  EXPECT_EQ(require_drag_start(std::nullopt).error(),
            NodeError::validation_failed("drag requires start coordinates"));
  EXPECT_EQ(require_drag_end(std::nullopt).error(),
            NodeError::validation_failed("drag requires end coordinates"));
}

TEST(ActReaders, RequiredStrings) {
  const json params = {
      {"text", "hi"}, {"target", {{"bundleId", "com.x"}, {"text", "no"}}}, {"appPid", 7}};
  EXPECT_EQ(MethodParams(params).required_text("text"), NodeResult<std::string>("hi"));
  EXPECT_EQ(MethodParams(json{{"target", {{"act", "click"}}}}).required_text("act").error(),
            NodeError::validation_failed("Missing 'act' parameter"));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
