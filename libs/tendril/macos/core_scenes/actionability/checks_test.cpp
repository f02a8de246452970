#include "tendril/core/actionability/checks.hpp"

#include <gtest/gtest.h>

#include "tendril/core/locator/live_evidence.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

using macos::Fixture;
using nlohmann::json;

RefActionRequest request_of(ActionKind kind, bool focus = false, bool cursor = false) {
  RefActionRequest r;
  r.action.kind = kind;
  r.allow_focus_change = focus;
  r.allow_cursor_move = cursor;
  return r;
}

// An element of the scene's window as a snapshot saved it, and its live handle.
struct Saved {
  RefEntry entry;
  NativeHandle element;
};

// Observes the window of that title, the first one without.
AdapterResult<ObservedTree> observe(Fixture& f, std::string_view window_title) {
  auto windows = f.adapter.list_windows({}, deadline_after_ms(5000).value());
  if (!windows) return std::unexpected(windows.error());
  for (const WindowRecord& w : *windows) {
    if (!window_title.empty() && w.title != window_title) continue;
    auto raw = f.adapter.observe_target(ObservationRequest{kWindowScope, SurfaceKind::Window, w},
                                        macos::limits_for(5000));
    if (!raw) return std::unexpected(raw.error());
    return build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
  }
  return std::unexpected(adapter_error(ErrorCode::WindowNotFound, "no such window"));
}

Saved saved(Fixture& f, std::string_view name, std::string_view window_title = {}) {
  auto tree = observe(f, window_title);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().message);
  const ObservedNode* node = tree ? macos::find_named(*tree, name) : nullptr;
  EXPECT_NE(node, nullptr) << name;
  if (!node) return {};
  Saved s{materialize_live_element(*node, tree->source, std::nullopt), *node->properties.element};
  // Judged by its identity texts, as an entry saved without an element token is.
  s.entry.retained_object.reset();
  return s;
}

AdapterResult<ActionabilityVerdict> evaluate(Fixture& f, const Saved& s,
                                             const RefActionRequest& request) {
  const ActionabilityTarget target{deadline_after_ms(5000).value(), s.entry, s.element, f.adapter};
  auto live = confirm_live_element(target);
  if (!live) return std::unexpected(live.error());
  return evaluate_actionability(*live, request, target, first_pass_sample(s.entry));
}

std::vector<std::string> names_of(const ActionabilityVerdict& v) {
  std::vector<std::string> out;
  for (const auto& c : v.checks) out.push_back(c.check);
  return out;
}

const CheckResult* find_check(const ActionabilityVerdict& v, std::string_view name) {
  for (const auto& c : v.checks) {
    if (c.check == name) return &c;
  }
  return nullptr;
}

TEST(ActionabilityChecks, SceneElementsReadLive) {
  Fixture f(macos::scene("actionability.json"));
  using V = std::vector<std::string>;
  struct Case {
    const char* element;
    RefActionRequest request;
    V checks;
    const char* failing;  // the one entry that does not pass, if any
    const char* reason;
    std::optional<ErrorCode> opcode;
  } cases[] = {
      // Hidden: one failing entry, the others after it, no hit test.
      {"Ghost", request_of(ActionKind::Click, true, true),
       V{"visible", "stable", "enabled", "supported_action", "policy"}, "visible",
       "live hidden state is true", std::nullopt},
      {"Flat", request_of(ActionKind::Click, true, true),
       V{"visible", "stable", "enabled", "supported_action", "policy"}, "visible",
       "bounds are zero-sized", std::nullopt},
      // Focus is checked for support and policy alone.
      {"Caption", request_of(ActionKind::Focus), V{"supported_action", "policy"},
       "supported_action", "SetFocus is not available", ErrorCode::ActionNotSupported},
      // A semantic click: no stability window, no hit test.
      {"OK", request_of(ActionKind::Click), V{"visible", "enabled", "supported_action", "policy"},
       nullptr, nullptr, std::nullopt},
      {"OK", request_of(ActionKind::Drag, true, false),
       V{"visible", "stable", "supported_action", "policy"}, "policy",
       "action requires cursor movement but policy denies it", ErrorCode::PolicyDenied},
      {"Total", request_of(ActionKind::SetValue),
       V{"visible", "enabled", "editable", "supported_action", "policy"}, "editable",
       "role cell is not editable", ErrorCode::ActionNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + std::string(action_name(c.request.action)));
    auto verdict = evaluate(f, saved(f, c.element), c.request);
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_EQ(names_of(*verdict), c.checks);
    EXPECT_EQ(verdict->actionable, c.failing == nullptr);
    for (const auto& check : verdict->checks) {
      if (c.failing && check.check == c.failing) {
        EXPECT_EQ(check.status, CheckStatus::Fail);
        EXPECT_EQ(check.reason, c.reason);
        EXPECT_EQ(check.opcode, c.opcode);
      } else if (check.check != "supported_action" ||
                 c.request.action.kind != ActionKind::SetValue) {
        EXPECT_EQ(check.status, CheckStatus::Pass) << check.check;
      }
    }
  }
}

TEST(ActionabilityChecks, DeliveryRouteAndTargetPoint) {
  Fixture f(macos::scene("actionability.json"));
  const Saved ok = saved(f, "OK");
  auto semantic = evaluate(f, ok, request_of(ActionKind::Click));
  ASSERT_TRUE(semantic);
  EXPECT_EQ(semantic->delivery, ActionDelivery::Semantic);
  EXPECT_EQ(semantic->route, kRouteNotReported);
  EXPECT_EQ(semantic->target_point, (Point{60, 32}));
  EXPECT_FALSE(semantic->verified_point);

  auto pointer = evaluate(f, ok, request_of(ActionKind::Click, true, true));
  ASSERT_TRUE(pointer) << pointer.error().message;
  EXPECT_EQ(pointer->delivery, ActionDelivery::Pointer);
  EXPECT_EQ(pointer->route, static_cast<std::uint8_t>(ActionRoute::HeadedPointer));
  ASSERT_TRUE(pointer->actionable);
  const CheckResult* hit = find_check(*pointer, "receives_events");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->status, CheckStatus::Pass);
  ASSERT_TRUE(hit->hit_test);
  EXPECT_EQ(hit->hit_test->attempted, 1);
  EXPECT_EQ(pointer->verified_point, (Point{60, 32}));
  EXPECT_EQ(serialize_actionability_verdict(*pointer).at("verified_point"),
            (json{{"x", 60.0}, {"y", 32.0}}));
}

TEST(ActionabilityChecks, ChangedElementsAreRefusedBeforeAnyCheck) {
  Fixture f(macos::scene("actionability.json"));
  const Saved ok = saved(f, "OK");
  f.desktop->set_attribute("ok", "AXTitle", {pelto::desktop::to_utf16("Cancel")});
  auto renamed = evaluate(f, ok, request_of(ActionKind::Click));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(renamed.error().message, "Resolved element changed identity before dispatch");
  EXPECT_EQ(renamed.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(renamed.error().retry, RetryDisposition::Safe);

  f.desktop->set_attribute("ok", "AXRole", {pelto::desktop::to_utf16("AXCheckBox")});
  auto retyped = evaluate(f, ok, request_of(ActionKind::Click));
  ASSERT_FALSE(retyped);
  EXPECT_EQ(retyped.error().message, "Resolved element changed role before dispatch");
}

// The Board window holds the target; the frontmost Cover application's window lies over it.
// The target sits in a scroll area that shows `clip` of it.
std::shared_ptr<pelto::desktop::SimulatedDesktop> covered(json clip, json cover) {
  return macos::scene_of(
      json{{"applications",
            {{{"name", "Board"},
              {"windows",
               {{{"number", 3},
                 {"title", "Board"},
                 {"bounds", {0, 0, 400, 400}},
                 {"tree",
                  {{"key", "window"},
                   {"children",
                    {{{"key", "scroll"},
                      {"role", "AXScrollArea"},
                      {"frame", clip},
                      {"children",
                       {{{"key", "target"},
                         {"role", "AXButton"},
                         {"title", "Target"},
                         {"frame", {100, 100, 100, 100}},
                         {"actions", {"AXPress"}}}}}}}}}}}}}},
             {{"name", "Cover"},
              {"frontmost", true},
              {"windows", {{{"number", 5}, {"title", "Cover"}, {"bounds", cover}}}}}}}});
}

TEST(ActionabilityChecks, HitTestsUnderAWindowOnTop) {
  struct Case {
    json clip, cover;
    const char* reason;
    CheckStatus status;
    std::uint8_t unknown, occluded;
    bool blocks;
  } cases[] = {
      {{0, 0, 400, 400}, {50, 50, 300, 300}, "occluded by Cover", CheckStatus::Fail, 0, 5, true},
      // Only the upper left probe shows through the clip, and the cover lies on it.
      {{100, 100, 30, 30},
       {120, 120, 8, 8},
       "hit test evidence mixed unknown and occluded outcomes",
       CheckStatus::Unknown,
       4,
       1,
       true},
      // No probe shows through the clip: nothing is known, and nothing blocks.
      {{100, 100, 10, 10},
       {120, 120, 8, 8},
       "hit test result inconclusive",
       CheckStatus::Unknown,
       5,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f(covered(c.clip, c.cover));
    auto verdict =
        evaluate(f, saved(f, "Target", "Board"), request_of(ActionKind::Click, true, true));
    ASSERT_TRUE(verdict) << verdict.error().message;
    const CheckResult* hit = find_check(*verdict, "receives_events");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->status, c.status);
    EXPECT_EQ(hit->reason, c.reason);
    ASSERT_TRUE(hit->hit_test);
    EXPECT_EQ(hit->hit_test->attempted, 5);
    EXPECT_EQ(hit->hit_test->unknown, c.unknown);
    EXPECT_EQ(hit->hit_test->occluded, c.occluded);
    if (c.occluded > 0) {
      ASSERT_TRUE(hit->occluder);
      EXPECT_EQ(hit->occluder->name, "Cover");
      EXPECT_EQ(hit->occluder->role, "window");
    } else {
      EXPECT_FALSE(hit->occluder);
    }
    EXPECT_EQ(check_blocks(*hit), c.blocks);
    EXPECT_EQ(verdict->actionable, !c.blocks);
    EXPECT_FALSE(verdict->verified_point);
  }
}

}  // namespace
}  // namespace tendril
