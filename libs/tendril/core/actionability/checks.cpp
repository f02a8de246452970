#include "tendril/core/actionability/checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace tendril {
namespace {

using C = Capability;

// The capabilities that satisfy each action, in action order.
struct Accepted {
  C first;
  std::optional<C> second;
};
constexpr std::array<Accepted, kActionCount> kAccepted = {{
    {C::Click, {}},        {C::Click, {}},        {C::RightClick, {}},   {C::Click, {}},
    {C::SetValue, {}},     {C::SetFocus, {}},     {C::Expand, {}},       {C::Collapse, {}},
    {C::Select, C::Click}, {C::Toggle, C::Click}, {C::Toggle, C::Click}, {C::Toggle, C::Click},
    {C::Scroll, {}},       {C::ScrollTo, {}},     {C::PressKey, {}},     {C::KeyDown, {}},
    {C::KeyUp, {}},        {C::TypeText, {}},     {C::SetValue, {}},     {C::Hover, {}},
    {C::Drag, {}},
}};

// What the checks read of the request and the element, decided once: the permissions in
// effect (a semantic press in a native menu is judged as if neither were given), the delivery,
// whether the action is advertised as it will be delivered, and whether it has a semantic path.
struct Facts {
  ActionKind kind = ActionKind::Click;
  bool allow_focus_change = false;
  bool allow_cursor_move = false;
  bool physical = false;
  ActionDelivery delivery = ActionDelivery::None;
  bool advertised = false;
  bool semantic_path = false;
};

bool advertises(const LiveEvidence& live, C capability) {
  return has_name(live.available_actions, capability_name(capability));
}

bool accepted_advertised(const LiveEvidence& live, ActionKind kind) {
  const Accepted& a = kAccepted[static_cast<std::size_t>(kind)];
  return advertises(live, a.first) || (a.second && advertises(live, *a.second));
}

bool is_pointer_kind(ActionKind k) {
  return k == ActionKind::Click || k == ActionKind::DoubleClick || k == ActionKind::RightClick ||
         k == ActionKind::TripleClick || k == ActionKind::Hover || k == ActionKind::Drag;
}

ActionDelivery delivery_of(const LiveEvidence& live, ActionKind kind, bool physical) {
  if (!is_pointer_kind(kind)) return ActionDelivery::None;
  if (physical) return ActionDelivery::Pointer;
  if (kind == ActionKind::Click && advertises(live, C::Click)) return ActionDelivery::Semantic;
  if (kind == ActionKind::RightClick && advertises(live, C::RightClick)) {
    return ActionDelivery::Semantic;
  }
  return ActionDelivery::Pointer;
}

Facts facts_of(const LiveEvidence& live, const RefActionRequest& request) {
  Facts f;
  f.kind = request.action.kind;
  f.allow_focus_change = request.allow_focus_change;
  f.allow_cursor_move = request.allow_cursor_move;
  f.physical = physical_interaction_permitted(request);
  f.delivery = delivery_of(live, f.kind, f.physical);
  const bool any_permission = f.allow_focus_change || f.allow_cursor_move;
  if (!any_permission) {
    f.advertised = f.delivery == ActionDelivery::Semantic ||
                   (f.delivery == ActionDelivery::None && accepted_advertised(live, f.kind));
  }
  switch (f.kind) {
    case ActionKind::Type:
    case ActionKind::Press:
    case ActionKind::KeyDown:
    case ActionKind::KeyUp:
      f.semantic_path = true;
      break;
    case ActionKind::Click:
    case ActionKind::RightClick:
    case ActionKind::SetValue:
    case ActionKind::Clear:
      f.semantic_path = !any_permission && accepted_advertised(live, f.kind);
      break;
    default:
      break;
  }
  return f;
}

CheckResult entry(std::string_view check, CheckStatus status,
                  std::optional<std::string> reason = std::nullopt,
                  std::optional<ErrorCode> opcode = std::nullopt) {
  CheckResult c;
  c.check = std::string(check);
  c.status = status;
  c.reason = std::move(reason);
  c.opcode = opcode;
  return c;
}

CheckResult visible(CheckStatus status, std::optional<std::string> reason = std::nullopt) {
  return entry("visible", status, std::move(reason));
}

CheckResult size_test(const Rect& bounds) {
  if (is_valid_rect(bounds) && bounds.width > 0 && bounds.height > 0) {
    return visible(CheckStatus::Pass);
  }
  return visible(CheckStatus::Fail, "bounds are zero-sized");
}

CheckResult state_test(const LiveEvidence& live) {
  const bool not_hidden =
      live.hidden == false || (!live.hidden && !has_name(live.states, "hidden"));
  if (live.offscreen == false && not_hidden) return visible(CheckStatus::Pass);
  return visible(CheckStatus::Unknown, "bounds unavailable");
}

CheckResult visible_check(const LiveEvidence& live, const Facts& f) {
  if (live.hidden == true) return visible(CheckStatus::Fail, "live hidden state is true");
  if (!live.hidden) {
    if (!live.canonical_states)
      return visible(CheckStatus::Unknown, "live hidden state unavailable");
    if (has_name(live.states, "hidden")) {
      return visible(CheckStatus::Fail, "canonical hidden state is present");
    }
  }
  if (live.offscreen == true) return visible(CheckStatus::Fail, "live offscreen state is true");
  if (!live.offscreen) {
    if (!live.canonical_states) {
      return visible(CheckStatus::Unknown, "live offscreen state unavailable");
    }
    if (has_name(live.states, "offscreen")) {
      return visible(CheckStatus::Fail, "canonical offscreen state is present");
    }
  }
  if (live.hidden == false && f.advertised && live.in_native_menu && live.canonical_states) {
    return visible(CheckStatus::Pass);
  }
  if (f.semantic_path) {
    if (!live.offscreen && live.bounds) return visible(CheckStatus::Pass);
    return live.bounds ? size_test(*live.bounds) : state_test(live);
  }
  if (live.bounds) return size_test(*live.bounds);
  if (f.advertised) return state_test(live);
  return visible(CheckStatus::Unknown, "bounds unavailable");
}

CheckResult stable(CheckStatus status, std::optional<std::string> reason = std::nullopt) {
  return entry("stable", status, std::move(reason));
}

CheckResult stability_rule(const LiveEvidence& live, const BoundsStabilitySample& sample) {
  if (!live.bounds) return stable(CheckStatus::Unknown, "live bounds unavailable");
  const std::optional<std::uint64_t> live_hash = bounds_hash(*live.bounds);
  if (sample.sampled) {
    if (sample.last_stable) {
      if (within_half_point(*live.bounds, *sample.last_stable)) return stable(CheckStatus::Pass);
      return stable(CheckStatus::Fail, "bounds changed after the stability window");
    }
    if (sample.snapshot_bounds_hash) {
      if (live_hash == sample.snapshot_bounds_hash) return stable(CheckStatus::Pass);
      return stable(CheckStatus::Fail, "bounds changed since the previous observation");
    }
    return stable(CheckStatus::Fail, "waiting for stable live bounds observations");
  }
  if (!sample.snapshot_bounds_hash) {
    return stable(CheckStatus::Unknown, "snapshot bounds hash unavailable");
  }
  if (!live_hash) return stable(CheckStatus::Unknown, "live bounds are invalid");
  if (*live_hash == *sample.snapshot_bounds_hash) return stable(CheckStatus::Pass);
  return stable(CheckStatus::Unknown, "live bounds stability has not been sampled");
}

CheckResult stable_check(const LiveEvidence& live, const Facts& f,
                         const BoundsStabilitySample& sample) {
  if (f.advertised && !live.bounds && live.offscreen == false) {
    return stable(CheckStatus::Pass, "no pointer use; not measurable without bounds");
  }
  CheckResult c = stability_rule(live, sample);
  c.stability = StabilityEvidence{sample.samples, sample.span_ms};
  return c;
}

CheckResult enabled_check(const LiveEvidence& live) {
  if (live.enabled == true) return entry("enabled", CheckStatus::Pass);
  if (live.enabled == false)
    return entry("enabled", CheckStatus::Fail, "live enabled state is false");
  return entry("enabled", CheckStatus::Unknown, "live enabled state unavailable");
}

CheckResult editable_check(const LiveEvidence& live) {
  if (live.role == "textfield" || live.role == "combobox" || advertises(live, C::SetValue)) {
    return entry("editable", CheckStatus::Pass);
  }
  return entry("editable", CheckStatus::Fail, "role " + live.role + " is not editable",
               ErrorCode::ActionNotSupported);
}

CheckResult supported(CheckStatus status, std::optional<std::string> reason = std::nullopt,
                      std::optional<ErrorCode> opcode = std::nullopt) {
  return entry("supported_action", status, std::move(reason), opcode);
}

CheckResult supported_action_check(const LiveEvidence& live, const Facts& f) {
  switch (f.kind) {
    case ActionKind::Hover:
    case ActionKind::Drag:
    case ActionKind::ScrollTo:
      return supported(CheckStatus::Pass);
    case ActionKind::Click:
    case ActionKind::RightClick:
      if (accepted_advertised(live, f.kind) || f.physical) return supported(CheckStatus::Pass);
      return supported(CheckStatus::Fail,
                       "direct semantic delivery is unavailable and physical fallback is denied",
                       ErrorCode::PolicyDenied);
    case ActionKind::DoubleClick:
    case ActionKind::TripleClick:
      if (f.physical) return supported(CheckStatus::Pass);
      return supported(CheckStatus::Fail,
                       "semantic gesture is unavailable and physical fallback is denied",
                       ErrorCode::PolicyDenied);
    default:
      break;
  }
  if (f.kind == ActionKind::Select && live.role == "combobox" &&
      (advertises(live, C::Expand) || advertises(live, C::Collapse))) {
    return supported(CheckStatus::Pass);
  }
  if (accepted_advertised(live, f.kind)) return supported(CheckStatus::Pass);
  if (f.kind == ActionKind::Press || f.kind == ActionKind::Type) {
    if (f.allow_focus_change) return supported(CheckStatus::Pass);
    return supported(CheckStatus::Fail,
                     "semantic action is unavailable and focus fallback is denied",
                     ErrorCode::PolicyDenied);
  }
  const Accepted& a = kAccepted[static_cast<std::size_t>(f.kind)];
  std::string names(capability_name(a.first));
  if (a.second) names += " or " + std::string(capability_name(*a.second));
  return supported(CheckStatus::Fail, names + " is not available", ErrorCode::ActionNotSupported);
}

CheckResult policy_check(const Facts& f) {
  if ((f.kind == ActionKind::Hover || f.kind == ActionKind::Drag) && !f.allow_cursor_move) {
    return entry("policy", CheckStatus::Fail,
                 "action requires cursor movement but policy denies it", ErrorCode::PolicyDenied);
  }
  return entry("policy", CheckStatus::Pass);
}

std::string occluder_reason(const Occluder& occluder) {
  if (occluder.name && !occluder.name->empty()) return "occluded by " + *occluder.name;
  return "occluded by another element";
}

// Up to five points of the bounds, the centre first; the first point on which the element
// receives events passes.
AdapterResult<CheckResult> hit_test_check(const Rect& r, const ActionabilityTarget& target,
                                          std::optional<Point>& verified) {
  const std::array<Point, 5> points = {{{r.x + 0.5 * r.width, r.y + 0.5 * r.height},
                                        {r.x + 0.25 * r.width, r.y + 0.25 * r.height},
                                        {r.x + 0.75 * r.width, r.y + 0.25 * r.height},
                                        {r.x + 0.25 * r.width, r.y + 0.75 * r.height},
                                        {r.x + 0.75 * r.width, r.y + 0.75 * r.height}}};
  CheckResult c = entry("receives_events", CheckStatus::Unknown);
  HitTestEvidence tally;
  for (const Point& p : points) {
    ++tally.attempted;
    auto hit = target.adapter.hit_test(*target.element, p.x, p.y, target.deadline);
    if (!hit && hit.error().code == ErrorCode::PlatformNotSupported) {
      ++tally.unknown;
      c.reason = "hit testing is not supported";
      c.hit_test = tally;
      return c;
    }
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (hit->kind == HitTestOutcome::Kind::ReceivesEvents) {
      verified = p;
      CheckResult pass = entry("receives_events", CheckStatus::Pass);
      pass.hit_test = tally;
      return pass;
    }
    if (hit->kind == HitTestOutcome::Kind::Unknown) {
      ++tally.unknown;
      continue;
    }
    ++tally.occluded;
    if (!c.occluder) {
      c.occluder = hit->occluder.value_or(Occluder{});
      c.reason = occluder_reason(*c.occluder);
    }
  }
  c.hit_test = tally;
  if (tally.occluded == points.size()) {
    c.status = CheckStatus::Fail;
  } else if (tally.occluded > 0) {
    c.reason = "hit test evidence mixed unknown and occluded outcomes";
  } else {
    c.reason = "hit test result inconclusive";
  }
  return c;
}

AdapterResult<CheckResult> receives_events_check(const LiveEvidence& live,
                                                 const ActionabilityTarget& target,
                                                 std::optional<Point>& verified) {
  if (!target.element) {
    return entry("receives_events", CheckStatus::Unknown, "live hit-test context unavailable");
  }
  if (!live.bounds) return entry("receives_events", CheckStatus::Unknown, "bounds unavailable");
  return hit_test_check(*live.bounds, target, verified);
}

bool checks_visible(ActionKind k) {
  return k != ActionKind::Focus && k != ActionKind::ScrollTo && k != ActionKind::Press &&
         k != ActionKind::KeyDown && k != ActionKind::KeyUp;
}

bool checks_stable(ActionKind k, ActionDelivery delivery) {
  if (delivery == ActionDelivery::Semantic) return false;
  switch (k) {
    case ActionKind::Click:
    case ActionKind::DoubleClick:
    case ActionKind::RightClick:
    case ActionKind::TripleClick:
    case ActionKind::Expand:
    case ActionKind::Collapse:
    case ActionKind::Toggle:
    case ActionKind::Check:
    case ActionKind::Uncheck:
    case ActionKind::Scroll:
    case ActionKind::ScrollTo:
    case ActionKind::Hover:
    case ActionKind::Drag:
      return true;
    default:
      return false;
  }
}

bool checks_enabled(ActionKind k) {
  return checks_visible(k) && k != ActionKind::Hover && k != ActionKind::Drag;
}

bool checks_editable(ActionKind k) {
  return k == ActionKind::SetValue || k == ActionKind::Type || k == ActionKind::Clear;
}

// The route the adapter gives when physical interaction is permitted and the element is at hand.
AdapterResult<std::uint8_t> route_of(const RefActionRequest& request,
                                     const ActionabilityTarget& target) {
  if (!physical_interaction_permitted(request) || !target.element) return kRouteNotReported;
  auto route = target.adapter.element_action_route(*target.element, request, target.deadline);
  if (!route) return std::unexpected(std::move(route.error()));
  return *route ? static_cast<std::uint8_t>(**route) : kRouteNotReported;
}

}  // namespace

bool within_half_point(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) <= 0.5 && std::fabs(a.y - b.y) <= 0.5 &&
         std::fabs(a.width - b.width) <= 0.5 && std::fabs(a.height - b.height) <= 0.5;
}

BoundsStabilitySample first_pass_sample(const RefEntry& entry) {
  BoundsStabilitySample sample;
  sample.snapshot_bounds_hash = entry.bounds_hash;
  return sample;
}

bool check_blocks(const CheckResult& check) {
  if (check.status == CheckStatus::Pass) return false;
  if (check.status == CheckStatus::Unknown && check.check == "receives_events") {
    return check.hit_test && check.hit_test->occluded > 0;
  }
  return true;
}

AdapterResult<ActionabilityVerdict> evaluate_actionability(const LiveEvidence& live,
                                                           const RefActionRequest& request,
                                                           const ActionabilityTarget& target,
                                                           const BoundsStabilitySample& sample) {
  ActionabilityVerdict v;
  auto route = route_of(request, target);
  if (!route) return std::unexpected(std::move(route.error()));
  v.route = *route;
  RefActionRequest effective = request;
  if (v.route == static_cast<std::uint8_t>(ActionRoute::NativeMenuPress)) {
    effective.allow_focus_change = effective.allow_cursor_move = false;
  }
  const Facts f = facts_of(live, effective);
  v.delivery = f.delivery;
  if (checks_visible(f.kind)) {
    v.checks.push_back(visible_check(live, f));
    // The platform may know more of an element it could not place; its answer decides
    // nothing here.
    if (v.checks.back().status == CheckStatus::Unknown && !live.bounds && !f.semantic_path &&
        target.element) {
      (void)target.adapter.receives_events_override(*target.element, target.deadline);
    }
  }
  if (checks_stable(f.kind, f.delivery)) v.checks.push_back(stable_check(live, f, sample));
  if (checks_enabled(f.kind)) v.checks.push_back(enabled_check(live));
  if (checks_editable(f.kind)) v.checks.push_back(editable_check(live));
  v.checks.push_back(supported_action_check(live, f));
  v.checks.push_back(policy_check(f));
  const bool all_passed = std::all_of(v.checks.begin(), v.checks.end(), [](const CheckResult& c) {
    return c.status == CheckStatus::Pass;
  });
  if (f.delivery == ActionDelivery::Pointer && all_passed) {
    auto hit = receives_events_check(live, target, v.verified_point);
    if (!hit) return std::unexpected(std::move(hit.error()));
    v.checks.push_back(std::move(*hit));
  }
  v.live_bounds = live.bounds;
  if (live.bounds && is_valid_rect(*live.bounds) && live.bounds->width > 0 &&
      live.bounds->height > 0) {
    v.target_point = Point{live.bounds->x + 0.5 * live.bounds->width,
                           live.bounds->y + 0.5 * live.bounds->height};
  }
  v.actionable = std::none_of(v.checks.begin(), v.checks.end(), check_blocks);
  return v;
}

}  // namespace tendril
