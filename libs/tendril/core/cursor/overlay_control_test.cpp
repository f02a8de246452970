#include "tendril/core/cursor/overlay_control.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tendril {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

CursorOverlayPresent present_at(double x, double y) {
  CursorOverlayPresent p;
  p.session_id = "run_1";
  p.instruction.destination = {x, y};
  return p;
}

// The message of the control's first failure, or "" when it validates.
std::string failure(const CursorOverlayControl& control) {
  auto r = validate_cursor_overlay_control(control);
  if (r) return "";
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
  EXPECT_FALSE(r.error().suggestion);
  return r.error().message;
}

TEST(OverlayControl, ValidationTable) {
  const std::string kSession = "Invalid cursor overlay session id";
  const std::string kAgent = "Invalid cursor overlay agent id";
  const std::string kPoint = "Point coordinates must be finite and within platform geometry bounds";
  const auto hide = [](std::string session, std::optional<std::string> agent = std::nullopt) {
    return CursorOverlayControl(CursorOverlayHide{std::move(session), std::move(agent)});
  };
  const auto present = [](auto change) {
    CursorOverlayPresent p = present_at(10, 20);
    change(p);
    return CursorOverlayControl(p);
  };
  const auto enable = [](auto change) {
    CursorOverlayEnable e{"run_1", "Agent", std::nullopt, {}, {}};
    change(e);
    return CursorOverlayControl(e);
  };
  const struct {
    const char* what;
    CursorOverlayControl control;
    std::string failure;
  } cases[] = {
      {"64 letters", hide(std::string(64, 'a')), ""},
      {"65 letters", hide(std::string(65, 'a')), kSession},
      {"digits, dash and underscore", hide("Run-1_x"), ""},
      {"an empty session", hide(""), kSession},
      {"a space", hide("run 1"), kSession},
      {"a dot", hide("run.1"), kSession},
      {"a slash", hide("run/1"), kSession},
      {"a non-ASCII letter", hide("r\xC3\xA9sum\xC3\xA9"), kSession},
      {"a show", CursorOverlayShow{"run 1", "a"}, kSession},
      {"a disable", CursorOverlayDisable{""}, kSession},
      {"an agent of one hyphen", hide("run_1", "-"), ""},
      {"an empty agent", hide("run_1", ""), kAgent},
      {"an agent of 65", hide("run_1", std::string(65, 'b')), kAgent},
      {"the session before the agent", hide("", ""), kSession},
      {"a show's agent", CursorOverlayShow{"run_1", "a b"}, kAgent},
      {"a plain present", present([](auto&) {}), ""},
      {"x 10,000,000", CursorOverlayControl(present_at(10'000'000, -10'000'000)), ""},
      {"x 10,000,001", CursorOverlayControl(present_at(10'000'001, 0)), kPoint},
      {"an infinite drag start after a valid destination",
       present([](auto& p) { p.instruction.drag_from = Point{0, kInf}; }), kPoint},
      {"a drag start", present([](auto& p) { p.instruction.drag_from = Point{1, 2}; }), ""},
      {"the agent before the point", CursorOverlayControl([] {
         auto p = present_at(kInf, 0);
         p.agent_id = "";
         return p;
       }()),
       kAgent},
      {"the point before the style", CursorOverlayControl([] {
         auto p = present_at(kInf, 0);
         p.style.size = 5;
         return p;
       }()),
       kPoint},
      {"style size 5", present([](auto& p) { p.style.size = 5; }),
       "Cursor overlay size must be between 0.5 and 4"},
      {"the style before the motion", present([](auto& p) {
         p.style.rim = "red";
         p.motion.bow = 9;
       }),
       "Cursor overlay color 'red' must be a hex value like #FFFFFF"},
      {"a present's motion", present([](auto& p) { p.motion.tremor = 5; }),
       "Cursor --tremor must be between 0 and 4"},
      {"an enable", enable([](auto&) {}), ""},
      {"an empty enable label", enable([](auto& e) { e.label.clear(); }), ""},
      {"dwell_ms 400 in an enable", enable([](auto& e) { e.motion.dwell_ms = 400; }),
       "Cursor --dwell-ms must be between 0 and 300"},
      {"an enable's image",
       enable([](auto& e) { e.style.images.arrow = CursorImage{"a.png", {}}; }),
       "Cursor image path must be absolute"},
      {"an enable's agent", enable([](auto& e) { e.agent_id = "a.b"; }), kAgent},
      {"an unchecked target", present([](auto& p) { p.instruction.target = Rect{kInf, 0, -1, 0}; }),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.control), c.failure) << c.what;
}

TEST(OverlayControl, Accessors) {
  const CursorOverlayControl controls[] = {
      CursorOverlayEnable{"s1", "L", "a1", {}, {}},
      CursorOverlayPresent{"s2", {}, "a2", {}, {}},
      CursorOverlayHide{"s3", std::nullopt},
      CursorOverlayShow{"s4", "a4"},
      CursorOverlayDisable{"s5"},
  };
  const char* sessions[] = {"s1", "s2", "s3", "s4", "s5"};
  const std::optional<std::string_view> agents[] = {"a1", "a2", std::nullopt, "a4", std::nullopt};
  const char* actions[] = {"enable", "present", "hide", "show", "disable"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(control_session_id(controls[i]), sessions[i]);
    EXPECT_EQ(control_agent_id(controls[i]), agents[i]);
    EXPECT_EQ(cursor_overlay_action_name(controls[i]), actions[i]);
  }
}

TEST(OverlayControl, WireFormRoundTrips) {
  const std::string hide = R"({"action":"hide","session_id":"run_1"})";
  auto read = deserialize_cursor_overlay_control(hide);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, CursorOverlayControl(CursorOverlayHide{"run_1", std::nullopt}));
  EXPECT_EQ(encode_cursor_overlay_control(*read), hide);
  EXPECT_EQ(encode_cursor_overlay_control(CursorOverlayDisable{"run_1"}),
            R"({"action":"disable","session_id":"run_1"})");

  // Defaults leave out the motion and the pointer; the style is always written whole.
  const CursorOverlayControl plain = present_at(60, 32.5);
  const std::string plain_text = encode_cursor_overlay_control(plain);
  EXPECT_EQ(plain_text,
            R"({"action":"present","session_id":"run_1","instruction":{"destination":)"
            R"({"x":60.0,"y":32.5},"click":false,"phase":"travel"},"style":{"rim":"#111318",)"
            R"("accent":"#4299FF","size":1.0,"ripple":true,"highlight":true}})");
  EXPECT_EQ(deserialize_cursor_overlay_control(plain_text).value(), plain);

  // Every optional member set, in the writing order.
  CursorOverlayPresent full = present_at(1, 2);
  full.agent_id = "helper";
  full.instruction = {
      {1, 2}, Point{3, 4}, "Save", true, Rect{5, 6, 7, 8}, CursorOverlayPhase::CaretFollow, true};
  full.style.fill = "#fff";
  full.motion.seed = 7;
  const std::string full_text = encode_cursor_overlay_control(full);
  EXPECT_EQ(full_text,
            R"({"action":"present","session_id":"run_1","instruction":{"destination":{"x":1.0,)"
            R"("y":2.0},"drag_from":{"x":3.0,"y":4.0},"label":"Save","click":true,"target":)"
            R"({"x":5.0,"y":6.0,"width":7.0,"height":8.0},"phase":"caret_follow","pointer":true},)"
            R"("agent_id":"helper","style":{"fill":"#fff","rim":"#111318","accent":"#4299FF",)"
            R"("size":1.0,"ripple":true,"highlight":true},"motion":{"seed":7}})");
  EXPECT_EQ(deserialize_cursor_overlay_control(full_text).value(), CursorOverlayControl(full));

  CursorOverlayEnable enable{"run_1", "Agent", "a", {}, {}};
  enable.motion.dwell_ms = 50;
  const std::string enable_text = encode_cursor_overlay_control(enable);
  EXPECT_EQ(enable_text,
            R"({"action":"enable","session_id":"run_1","label":"Agent","agent_id":"a","style":)"
            R"({"rim":"#111318","accent":"#4299FF","size":1.0,"ripple":true,"highlight":true},)"
            R"("motion":{"dwell_ms":50}})");
  EXPECT_EQ(deserialize_cursor_overlay_control(enable_text).value(), CursorOverlayControl(enable));
  EXPECT_EQ(encode_cursor_overlay_control(CursorOverlayShow{"s", "b"}),
            R"({"action":"show","session_id":"s","agent_id":"b"})");
}

TEST(OverlayControl, ReaderTakesMembersInAnyOrder) {
  auto read = deserialize_cursor_overlay_control(
      " \n{\"instruction\":{\"click\":true,\"destination\":{\"y\":2,\"x\":1,\"z\":0}},"
      "\"agent_id\":null,\"session_id\":\"s\",\"action\":\"present\"}\t");
  ASSERT_TRUE(read) << read.error().message;
  const auto& present = std::get<CursorOverlayPresent>(*read);
  EXPECT_EQ(present.instruction.destination, (Point{1, 2}));
  EXPECT_EQ(present.instruction.phase, CursorOverlayPhase::Travel);
  EXPECT_FALSE(present.instruction.pointer || present.instruction.label ||
               present.instruction.drag_from || present.instruction.target || present.agent_id);
  EXPECT_EQ(present.style, default_cursor_overlay_style());
  EXPECT_EQ(present.motion, CursorMotionProfile{});

  const char* phases[] = {"travel", "drag", "effect", "caret", "caret_follow"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = pelto::json::parse(std::string(R"({"destination":{"x":0,"y":0},"click":false,)") +
                                R"("phase":")" + phases[i] + "\"}");
    EXPECT_EQ(read_cursor_overlay_instruction(v.value()).value().phase,
              static_cast<CursorOverlayPhase>(i));
    EXPECT_EQ(cursor_overlay_phase_name(static_cast<CursorOverlayPhase>(i)), phases[i]);
  }
}

TEST(OverlayControl, ReaderErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"disable","session_id":"s","agent_id":"a"})",
       "unknown field `agent_id`, expected `session_id`"},
      {R"({"action":"present","session_id":"s","instruction":{"destination":{"x":0,"y":0}}})",
       "missing field `click`"},
      {R"({"action":"present","session_id":"s","instruction":{"click":true}})",
       "missing field `destination`"},
      {R"({"action":"present","session_id":"s"})", "missing field `instruction`"},
      {R"({"action":"present","session_id":"s","instruction":{"destination":{"x":0,"y":0},)"
       R"("click":true,"phase":"hover"}})",
       "unknown variant `hover`, expected one of `travel`, `drag`, `effect`, `caret`, "
       "`caret_follow`"},
      {R"({"action":"present","session_id":"s","instruction":{"destination":{"x":0,"y":0},)"
       R"("click":true,"phase":null}})",
       "invalid type: null, expected a string"},
      {R"({"action":"present","session_id":"s","instruction":{"destination":{"x":0,"y":0},)"
       R"("click":true,"size":1}})",
       "unknown field `size`, expected one of `destination`, `drag_from`, `label`, `click`, "
       "`target`, `phase`, `pointer`"},
      {R"({"action":"present","session_id":"s","instruction":{"destination":{"x":"0","y":0},)"
       R"("click":true}})",
       R"(invalid type: string "0", expected f64)"},
      {R"({"action":"hide","session_id":"s","session_id":"t"})", "duplicate field `session_id`"},
      {R"({"action":"hide","action":"hide","session_id":"s"})", "duplicate field `action`"},
      {R"({"action":"hide","session_id":"s"} {})", ""},
      {R"({"action":"hide","session_id":"s"}x)", ""},
      {R"({"session_id":"s"})", "missing field `action`"},
      {R"({"action":"move","session_id":"s"})",
       "unknown variant `move`, expected one of `enable`, `present`, `hide`, `show`, `disable`"},
      {R"({"action":7,"session_id":"s"})", "invalid type: integer `7`, expected a string"},
      {R"({"action":"hide"})", "missing field `session_id`"},
      {R"({"action":"enable","session_id":"s"})", "missing field `label`"},
      {R"({"action":"enable","session_id":"s","label":null})",
       "invalid type: null, expected a string"},
      {R"({"action":"enable","session_id":"s","label":"L","style":{"size":1,"x":2}})",
       "unknown field `x`, expected one of `fill`, `rim`, `accent`, `size`, `ripple`, "
       "`highlight`, `images`"},
      {R"({"action":"show","session_id":"s","agent_id":3})",
       "invalid type: integer `3`, expected a string"},
      {R"(["hide","s"])",
       "invalid type: sequence, expected internally tagged enum "
       "CursorOverlayControl"},
      {"", ""},
  };
  for (const auto& [text, message] : cases) {
    auto r = deserialize_cursor_overlay_control(text);
    ASSERT_FALSE(r) << text;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message) << text;
    }
  }
  auto hide = deserialize_cursor_overlay_control(R"({"session_id":"s","action":"hide"})");
  ASSERT_TRUE(hide);
  EXPECT_FALSE(std::get<CursorOverlayHide>(*hide).agent_id);
}

}  // namespace
}  // namespace tendril
