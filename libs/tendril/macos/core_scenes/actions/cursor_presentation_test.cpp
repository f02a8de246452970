#include "tendril/core/actions/cursor_presentation.hpp"

#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/overlay_listener.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

using macos::Fixture;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(CursorClickEffect, RolesAndClickKinds) {
  struct Case {
    const char* role;
    ActionKind action;
    bool effect;
  } cases[] = {
      {"button", ActionKind::Focus, true},          {"treeitem", ActionKind::Expand, true},
      {"switch", ActionKind::Toggle, true},         {"statictext", ActionKind::Click, true},
      {"cell", ActionKind::TripleClick, true},      {"textfield", ActionKind::Click, false},
      {"combobox", ActionKind::DoubleClick, false}, {"datefield", ActionKind::RightClick, false},
      {"textfield", ActionKind::Type, false},       {"slider", ActionKind::SetValue, false},
      {"group", ActionKind::Hover, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursor_click_effect(c.role, c.action), c.effect)
        << c.role << " " << action_name(c.action);
  }
}

CursorPresentation presentation(bool agent_scoped = false) {
  CursorPresentation p;
  p.enabled = true;
  p.label = "Agent";
  p.session_id = "run_1";
  p.agent_id = "helper";
  p.agent_scoped = agent_scoped;
  return p;
}

TEST(CursorInstructions, PointAndTarget) {
  auto at = cursor_point_instruction(presentation(), true, 10'000'000, -4);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->destination, (Point{10'000'000, -4}));
  EXPECT_EQ(at->label, "Agent");
  EXPECT_TRUE(at->click);
  EXPECT_EQ(at->phase, CursorOverlayPhase::Travel);
  EXPECT_FALSE(at->pointer || at->drag_from || at->target);

  auto far = cursor_point_instruction(presentation(), false, 10'000'000.5, 0);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message,
            "Point coordinates must be finite and within platform geometry bounds");
  CursorPresentation off = presentation();
  off.enabled = false;
  EXPECT_EQ(cursor_point_instruction(off, false, 1, 1).error().message,
            "Agent cursor instruction requires enabled presentation");

  EXPECT_EQ(cursor_target_instruction(*at, Rect{1, 2, 3, 4}).target, (Rect{1, 2, 3, 4}));
  for (const std::optional<Rect>& none :
       {std::optional<Rect>(), std::optional(Rect{1, 2, 0, 4}), std::optional(Rect{1, 2, -3, 4})}) {
    EXPECT_FALSE(
        cursor_target_instruction(cursor_target_instruction(*at, Rect{1, 2, 3, 4}), none).target);
  }
}

// The macOS adapter, with what the thread's ambient deadline left for each overlay request.
class Overlay : public macos::MacosAdapter {
 public:
  explicit Overlay(const Fixture& f)
      : MacosAdapter(f.desktop, pelto::desktop::system_process_table()) {}
  AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl& control) const override {
    const auto ambient = ambient_deadline();
    left.push_back(ambient ? deadline_remaining_ms(*ambient) : 0);
    capped.push_back(ambient && ambient->capped);
    if (refuse) return std::unexpected(adapter_error(ErrorCode::Internal, "overlay gone"));
    return MacosAdapter::control_cursor_overlay(control);
  }
  bool refuse = false;
  mutable std::vector<std::uint64_t> left;
  mutable std::vector<bool> capped;
};

TEST(CursorPresentationRequest, SendsThePresentControlOfTheSession) {
  Fixture f(macos::scene("actionability.json"));
  macos::CommandHome home;
  macos::OverlayListener session("run_1"), agent("run_1", "helper");
  const Overlay overlay(f);
  const auto instruction = cursor_point_instruction(presentation(), true, 60, 32);
  EXPECT_TRUE(cursor_presentation_request(overlay, presentation(), instruction));
  CursorPresentation styled = presentation(true);
  styled.style.fill = "#fff";
  styled.motion.dwell_ms = 40;
  EXPECT_TRUE(cursor_presentation_request(
      overlay, styled, cursor_target_instruction(*instruction, Rect{20, 20, 80, 24})));
  ASSERT_EQ(session.controls().size(), 1u);
  ASSERT_EQ(agent.controls().size(), 1u);
  const json first = json::parse(session.controls()[0]);
  EXPECT_EQ(first.at("action"), "present");
  EXPECT_EQ(first.at("session_id"), "run_1");
  EXPECT_FALSE(first.contains("agent_id"));
  EXPECT_EQ(first.at("instruction"), (json{{"destination", {{"x", 60.0}, {"y", 32.0}}},
                                           {"label", "Agent"},
                                           {"click", true},
                                           {"phase", "travel"}}));
  EXPECT_FALSE(first.contains("motion"));
  EXPECT_EQ(first.at("style"), (json{{"rim", "#111318"},
                                     {"accent", "#4299FF"},
                                     {"size", 1.0},
                                     {"ripple", true},
                                     {"highlight", true}}));
  const json second = json::parse(agent.controls()[0]);
  EXPECT_EQ(second.at("agent_id"), "helper");
  EXPECT_EQ(second.at("instruction").at("target"),
            (json{{"x", 20.0}, {"y", 20.0}, {"width", 80.0}, {"height", 24.0}}));
  EXPECT_EQ(second.at("style").at("fill"), "#fff");
  EXPECT_EQ(second.at("motion"), (json{{"dwell_ms", 40}}));

  // Nothing is sent without a session, an enabled presentation or an instruction; a refusing
  // overlay only answers false.
  CursorPresentation sessionless = presentation();
  sessionless.session_id.reset();
  CursorPresentation off = presentation();
  off.enabled = false;
  EXPECT_FALSE(cursor_presentation_request(overlay, sessionless, instruction));
  EXPECT_FALSE(cursor_presentation_request(overlay, off, instruction));
  EXPECT_FALSE(cursor_presentation_request(
      overlay, presentation(), cursor_point_instruction(presentation(), false, 1e300, 0)));
  EXPECT_EQ(session.connections() + agent.connections(), 2u);
  Overlay refusing(f);
  refusing.refuse = true;
  EXPECT_FALSE(cursor_presentation_request(refusing, presentation(), instruction));
}

TEST(PresentCursorAtPoint, WithinTheDeadlineAndTheAmbientOneRestored) {
  Fixture f(macos::scene("actionability.json"));
  macos::CommandHome home;
  macos::OverlayListener listener("run_1");
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  Overlay overlay(f);
  struct Case {
    const char* what;
    std::uint64_t left_ms;
    std::optional<std::uint64_t> ambient_ms;  // an enclosing step's ambient deadline
    bool refuse;
    bool images;
    bool enabled;
    bool presented;
    std::uint64_t overlay_left_ms;
    bool capped;
  } cases[] = {
      {"a second left", 1000, std::nullopt, false, false, true, false, 0, false},
      {"just over a second", 1001, std::nullopt, false, false, true, true, 900, true},
      {"plenty left", 60'000, std::nullopt, false, true, true, true, 900, true},
      {"an earlier ambient deadline", 5000, 300, false, false, true, true, 300, true},
      {"a refusing overlay", 5000, std::nullopt, true, false, true, false, 900, true},
      {"presentation off", 5000, 300, false, false, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    overlay.left.clear();
    overlay.capped.clear();
    overlay.refuse = c.refuse;
    CursorPresentation p = presentation();
    if (c.images) p.style.images.pointer = CursorImage{"/cursors/hand.png", {}};
    p.enabled = c.enabled;
    const std::size_t before = listener.controls().size();
    const Deadline action = deadline_after_ms(c.left_ms).value();
    auto run = [&] { return present_cursor_at_point(overlay, p, action, true, 60, 32); };
    bool presented = false;
    std::optional<Deadline> restored;
    if (c.ambient_ms) {
      const Deadline enclosing = deadline_after_ms(*c.ambient_ms).value();
      with_ambient_deadline(enclosing, [&] {
        presented = run();
        restored = ambient_deadline();
      });
      ASSERT_TRUE(restored);
      EXPECT_EQ(restored->expiry, enclosing.expiry);
      EXPECT_FALSE(restored->capped);
    } else {
      presented = run();
    }
    EXPECT_EQ(presented, c.presented);
    EXPECT_FALSE(ambient_deadline());
    if (c.left_ms <= 1000 || !c.enabled) {
      EXPECT_TRUE(overlay.left.empty());
      continue;
    }
    ASSERT_EQ(overlay.left.size(), 1u);
    EXPECT_EQ(overlay.left[0], c.overlay_left_ms);
    EXPECT_EQ(overlay.capped[0], c.capped);
    if (c.refuse) continue;
    const auto sent = listener.controls();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(json::parse(sent.back()).at("instruction").contains("pointer"), c.images);
  }
}

}  // namespace
}  // namespace tendril
