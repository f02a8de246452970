#include "tendril/core/ref_action/ref_attempt.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <string>

#include "tendril/core/actionability/gate.hpp"
#include "tendril/core/actions/cursor_presentation.hpp"
#include "tendril/core/actions/verification.hpp"
#include "tendril/core/ref_action/wait_reports.hpp"
#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/system/strict_resolution.hpp"

namespace tendril {

using nlohmann::json;

namespace {

constexpr std::string_view kTypedTextSuggestion =
    "Some fields, often in Chromium and Electron apps, accept typed text without applying it. "
    "Read the field with 'get', then write the full intended value with 'set-value'.";

bool is_toggle_role(std::string_view role) {
  return role == "checkbox" || role == "radiobutton" || role == "switch";
}

bool is_click_kind(ActionKind kind) {
  return kind == ActionKind::Click || kind == ActionKind::DoubleClick ||
         kind == ActionKind::RightClick || kind == ActionKind::TripleClick;
}

bool is_value_action(ActionKind kind) {
  return kind == ActionKind::SetValue || kind == ActionKind::Type || kind == ActionKind::Clear;
}

// The action's effect is read back from the element's state.
bool is_verified_action(ActionKind kind, std::string_view saved_role) {
  switch (kind) {
    case ActionKind::SetValue:
    case ActionKind::Expand:
    case ActionKind::Collapse:
    case ActionKind::Toggle:
    case ActionKind::Check:
    case ActionKind::Uncheck:
    case ActionKind::Type:
    case ActionKind::Clear:
      return true;
    case ActionKind::Click:
      return is_toggle_role(saved_role);
    default:
      return false;
  }
}

// The state before the dispatch is what the effect is measured against.
bool needs_baseline(ActionKind kind, std::string_view saved_role) {
  return kind == ActionKind::Toggle || kind == ActionKind::Type ||
         (kind == ActionKind::Click && is_toggle_role(saved_role));
}

// The action may leave a menu, sheet, alert or popover open.
bool opens_surfaces(ActionKind kind) {
  return is_click_kind(kind) || kind == ActionKind::Expand || kind == ActionKind::Select ||
         kind == ActionKind::Press;
}

bool is_key_action(ActionKind kind) {
  return kind == ActionKind::Press || kind == ActionKind::KeyDown || kind == ActionKind::KeyUp;
}

bool delivered_something(DispatchDisposition d) {
  return d == DispatchDisposition::DeliveryUncertain ||
         d == DispatchDisposition::DeliveredUnverified ||
         d == DispatchDisposition::DeliveredVerified;
}

// Details set without going through with_details, which would read a "retryable" member.
AdapterError with_object_details(AdapterError error, json details) {
  error.details = std::move(details);
  return error;
}

json code_and_message(const AdapterError& error) {
  return json{{"code", error_code_of(error)}, {"message", automation_error_text(error)}};
}

// A refusal or failure after the element was scrolled may be gone with the next look.
AdapterError after_preparatory_scroll(AdapterError error) {
  error = mark_preparatory_scroll(std::move(error));
  if (error.retry == RetryDisposition::Unknown) error.retry = RetryDisposition::Safe;
  return error;
}

// A quit or force-quit shortcut is refused here as the key-combination command refuses it:
// acting by reference must not become the way around that refusal.
AdapterResult<void> refuse_quit_shortcut(const SystemAdapter& adapter, const Action& action) {
  if (!is_key_action(action.kind)) return {};
  const KeyCombo combo = key_combo_of(action);
  if (!adapter.is_quit_shortcut(combo)) return {};
  std::string text;
  for (const auto& m : combo.modifiers) text += m + "+";
  text += combo.key;
  return std::unexpected(policy_denied_error(
      fmt::format("Key combo '{}' is blocked for safety; pass --force to override", text), false,
      true));
}

// The value after typing: the live value with its selection replaced by the text, counted in
// UTF-16 units as the platform counts them.
std::string typed_value(const std::string& value, const TextRange& selection,
                        const std::string& text) {
  icu::UnicodeString v = icu::UnicodeString::fromUTF8(value);
  const auto length = static_cast<std::uint64_t>(v.length());
  const auto start = std::min(selection.location, length);
  const auto count = std::min(selection.length, length - start);
  v.replace(static_cast<std::int32_t>(start), static_cast<std::int32_t>(count),
            icu::UnicodeString::fromUTF8(text));
  std::string out;
  v.toUTF8String(out);
  return out;
}

// A dispatch step the platform itself verified (a type action delivered key by key).
bool has_verified_step(const json& report) {
  const auto steps = report.find("steps");
  if (steps == report.end() || !steps->is_array()) return false;
  for (const auto& s : *steps) {
    if (s.is_object() && s.value("outcome", "") == "succeeded" && s.value("verified", false)) {
      return true;
    }
  }
  return false;
}

// The focus probe before typing: the live element says it has the keyboard focus.
bool probe_says_focused(const LiveBounds& live) {
  for (const auto& e : live.evidence) {
    if (e == "focused") return true;
    if (e.is_object()) {
      const auto states = e.find("states");
      if (states != e.end() && states->is_array()) {
        for (const auto& s : *states) {
          if (s == "focused") return true;
        }
      }
    }
  }
  return false;
}

std::optional<Point> cursor_point(const ActionabilityVerdict& verdict) {
  if (verdict.delivery == ActionDelivery::Pointer && verdict.verified_point) {
    return verdict.verified_point;
  }
  return verdict.target_point;
}

// One instruction to the overlay within 900 ms of the lease's deadline; failures are dropped.
void present(const SystemAdapter& adapter, const CursorPresentation& presentation,
             const Deadline& d, bool click, Point at, CursorOverlayPhase phase) {
  const Deadline bounded = deadline_capped(d, Duration::from_ms(kCursorPresentationBudgetMs));
  with_ambient_deadline(bounded, [&] {
    auto instruction = cursor_point_instruction(presentation, click, at.x, at.y);
    if (instruction) instruction->phase = phase;
    return cursor_presentation_request(adapter, presentation, instruction);
  });
}

struct Resolved {
  NativeHandle element;
  ActionabilityVerdict verdict;
};

// Strict resolution under the lease, traced.
AdapterResult<NativeHandle> resolve_traced(const PlatformAdapter& adapter, const RefEntry& entry,
                                           std::string_view ref, const CommandContext& context,
                                           const InteractionLease& lease) {
  auto resolved = resolve_ref_entry(adapter, entry, lease.deadline, &lease);
  if (!resolved) {
    trace_ref_resolve_error(context, ref, resolved.error());
    return std::unexpected(not_dispatched(std::move(resolved.error())));
  }
  trace_ref_resolve_ok(context, ref);
  return resolved;
}

// The element found again and judged actionable, scrolled into view first when the action may
// be dispatched to an element that is only not visible yet.
AdapterResult<Resolved> resolve_actionable(const PlatformAdapter& adapter, const RefEntry& entry,
                                           std::string_view ref, const CommandContext& context,
                                           const RefActionRequest& request,
                                           const InteractionLease& lease) {
  const Deadline d = lease.deadline;
  auto element = resolve_traced(adapter, entry, ref, context, lease);
  if (!element) return std::unexpected(std::move(element.error()));
  auto verdict = await_stable_actionability({context, ref, {d, entry, *element, adapter}}, request);
  if (verdict) return Resolved{std::move(*element), std::move(*verdict)};
  if (!dispatch_despite_invisible(request.action.kind) ||
      !actionability_check_failed(verdict.error(), "visible")) {
    return std::unexpected(not_dispatched(std::move(verdict.error())));
  }
  if (auto scrolled = adapter.ensure_visible(json{{"ref", ref}}, *element, d); !scrolled) {
    (void)emit_trace_event(context, "ref.scroll_into_view.error",
                           json{{"ref", ref},
                                {"code", error_code_of(scrolled.error())},
                                {"message", automation_error_text(scrolled.error())}});
    json details = merge_details(verdict.error());
    details["scroll_into_view_attempted"] = code_and_message(scrolled.error());
    return std::unexpected(
        not_dispatched(with_object_details(std::move(verdict.error()), std::move(details))));
  }
  // The scroll answers no fresh handle: the element is found again where it is now.
  auto again = resolve_traced(adapter, entry, ref, context, lease);
  if (!again) return std::unexpected(after_preparatory_scroll(std::move(again.error())));
  auto rechecked = await_stable_actionability({context, ref, {d, entry, *again, adapter}}, request);
  if (!rechecked) return std::unexpected(after_preparatory_scroll(std::move(rechecked.error())));
  return Resolved{std::move(*again), std::move(*rechecked)};
}

// What the verification compares against: the state before, the action whose postcondition
// applies (a toggle of a checked box is an uncheck), and the value a type action should leave.
struct Expectation {
  std::optional<ElementState> before;
  Action action;
  std::optional<std::string> typed;
};

Expectation expected_outcome(const PlatformAdapter& adapter, const RefEntry& entry,
                             const NativeHandle& element, const RefActionRequest& request,
                             const Deadline& d) {
  Expectation x{std::nullopt, request.action, std::nullopt};
  const ActionKind kind = request.action.kind;
  if (needs_baseline(kind, entry.role)) {
    if (auto live = adapter.live_element_state(element, d)) x.before = std::move(live->state);
    if (kind == ActionKind::Click && x.before && x.before->role != entry.role) x.before.reset();
  }
  if (kind == ActionKind::Toggle && x.before) {
    if (const auto checked = checked_state(*x.before)) {
      x.action.kind = *checked ? ActionKind::Uncheck : ActionKind::Check;
    }
  }
  if (kind == ActionKind::Type) {
    const std::string& text = request.action.text;
    if (!x.before || !x.before->value) {
      x.typed = text;
    } else {
      const std::string& value = *x.before->value;
      const bool focused = has_name(x.before->states, "focused");
      // Physical typing into an unfocused field clicks it first, which leaves the caret at the
      // end of its value; the selection read now would no longer hold.
      std::optional<TextRange> selection;
      if (!physical_interaction_permitted(request) || focused) {
        if (auto range = adapter.selected_text_range(element, d)) selection = *range;
      }
      if (!selection) {
        const auto units = static_cast<std::uint64_t>(icu::UnicodeString::fromUTF8(value).length());
        selection = TextRange{units, 0};
      }
      x.typed = typed_value(value, *selection, text);
    }
  }
  return x;
}

Postcondition judge(const Expectation& x, const ElementState& after) {
  return postcondition_met(x.action, x.before,
                           x.typed ? std::optional<std::string_view>(*x.typed) : std::nullopt,
                           after);
}

struct Verification {
  std::optional<ElementState> last;
  Postcondition result = Postcondition::CannotTell;
};

// Reads right after the dispatch, then every 50 ms within 400 ms until the effect shows; a
// type action the platform verified reads on while each read still changes the value.
Verification verify(const PlatformAdapter& adapter, const NativeHandle& element,
                    const Expectation& x, bool keep_reading, const Deadline& d) {
  Verification v;
  const Deadline window = deadline_capped(d, Duration::from_ms(kVerificationWindowMs));
  const auto read = [&] {
    if (auto live = adapter.live_element_state(element, d)) {
      v.last = std::move(live->state);
      v.result = judge(x, *v.last);
    }
  };
  read();
  while (v.result != Postcondition::Met && deadline_remaining(window) > Duration{}) {
    auto wait = remaining_budget(window, Duration::from_ms(kVerificationPollMs));
    if (!wait) break;
    sleep_for(*wait);
    read();
  }
  if (!keep_reading) return v;
  while (v.result != Postcondition::Met &&
         deadline_remaining(d) > Duration::from_ms(kVerificationPollMs)) {
    const std::optional<std::string> previous = v.last ? v.last->value : std::nullopt;
    sleep_for(Duration::from_ms(kVerificationPollMs));
    read();
    if ((v.last ? v.last->value : std::nullopt) == previous) break;
  }
  return v;
}

void add_details(OperationReport& report, std::initializer_list<std::pair<const char*, json>> kv) {
  if (!report.details || !report.details->is_object()) {
    report.details = report.details ? json{{"error_details", *report.details}} : json::object();
  }
  for (const auto& [k, v] : kv) (*report.details)[k] = v;
}

void mark_unverifiable(OperationReport& report, std::string_view reason) {
  if (report.disposition == DispatchDisposition::DeliveredVerified) {
    report.disposition = DispatchDisposition::DeliveredUnverified;
  }
  add_details(report, {{"verification_scope", "unavailable"},
                       {"verification_reason", reason},
                       {"application_commit", "not_verified"}});
}

bool secure_unreadable(const RefEntry& entry, const ActionKind kind,
                       const std::optional<ElementState>& after) {
  if (!is_value_action(kind) || (after && after->value)) return false;
  return is_secure_element(entry.states, std::nullopt) ||
         (after && is_secure_element(after->states, std::nullopt));
}

}  // namespace

std::optional<Point>& presented_cursor_point() {
  thread_local std::optional<Point> point;
  return point;
}

AdapterResult<OperationReport> run_ref_action(const PlatformAdapter& adapter, const RefEntry& entry,
                                              std::string_view ref, const CommandContext& context,
                                              const Deadline& overall, RefActionRequest request,
                                              const InteractionLease& lease) {
  const Deadline d = lease.deadline;
  const ActionKind kind = request.action.kind;
  const std::string_view name = action_name(kind);
  if (auto allowed = refuse_quit_shortcut(adapter, request.action); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (!entry.process_instance || entry.process_instance->empty()) {
    return std::unexpected(
        not_dispatched(stale_ref_error("target process instance is unavailable")));
  }

  auto resolved = resolve_actionable(adapter, entry, ref, context, request, lease);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const NativeHandle& element = resolved->element;
  const ActionabilityVerdict& verdict = resolved->verdict;
  request.point = verdict.verified_point;
  request.target = ProcessTarget{entry.pid, *entry.process_instance};
  if (verdict.delivery == ActionDelivery::Semantic) {
    request.allow_focus_change = false;
    request.allow_cursor_move = false;
  }

  if (auto announced =
          emit_trace_event(context, "action.dispatch.start", json{{"ref", ref}, {"action", name}});
      !announced) {
    return std::unexpected(not_dispatched(std::move(announced.error())));
  }

  // The cursor on its way to the target before the action lands.
  const CursorPresentation& presentation = context.cursor;
  bool click_effect = is_click_kind(kind);
  if (kind == ActionKind::Type) {
    click_effect = true;
    if (presentation.enabled) {
      auto probe = adapter.live_element_bounds(
          element, deadline_capped(d, Duration::from_ms(kFocusProbeMs)));
      click_effect = !(probe && probe_says_focused(*probe));
    }
  }
  const std::optional<Point> target_point = cursor_point(verdict);
  std::optional<Point>& presented = presented_cursor_point();
  if (target_point) {
    const bool near =
        presented && std::hypot(presented->x - target_point->x, presented->y - target_point->y) <=
                         kPresentedCursorTolerance;
    if (!near) {
      presented.reset();
      present_cursor_at_point(adapter, presentation, overall, cursor_click_effect(entry.role, kind),
                              target_point->x, target_point->y);
    }
  }

  const bool verified = is_verified_action(kind, entry.role);
  Expectation expectation{std::nullopt, request.action, std::nullopt};
  if (verified) expectation = expected_outcome(adapter, entry, element, request, d);

  DispatchRequest dispatch{element,
                           request.action,
                           request.point,
                           request.target,
                           request.allow_focus_change,
                           request.allow_cursor_move};
  auto outcome = adapter.perform_element_action(dispatch, d);
  if (!outcome) {
    AdapterError error = std::move(outcome.error());
    if (verified && error.delivery != DispatchDisposition::NotDelivered) {
      json details = merge_details(error);
      if (auto live = adapter.live_element_state(element, d)) {
        details["post_state"] = serialize_element_state(live->state);
        const Postcondition met = judge(expectation, live->state);
        if (met != Postcondition::CannotTell) {
          details["postcondition_satisfied"] = met == Postcondition::Met;
        }
      }
      error = with_object_details(std::move(error), std::move(details));
    }
    presented.reset();
    return std::unexpected(std::move(error));
  }

  OperationReport report = operation_report_new(name);
  report.disposition = outcome->delivery;
  if (outcome->report.is_object()) report.details = outcome->report;
  std::optional<AdapterError> failure;
  if (verified) {
    const bool platform_verified = kind == ActionKind::Type && has_verified_step(outcome->report);
    Verification v = verify(adapter, element, expectation, platform_verified, d);
    report.post_state = v.last;
    if (v.result == Postcondition::Met) {
      if (report.disposition == DispatchDisposition::DeliveredUnverified) {
        report.disposition = DispatchDisposition::DeliveredVerified;
      }
      if (is_value_action(kind)) {
        add_details(report, {{"verification_scope", "element_value"},
                             {"application_commit", "not_verified"}});
      } else {
        add_details(report, {{"verification_scope", "element_state"}});
      }
    } else if (v.result == Postcondition::NotMet && !platform_verified) {
      AdapterError mismatch = adapter_error(
          ErrorCode::ActionFailed, "Post-action state does not match the requested change");
      if (kind == ActionKind::Type)
        mismatch = with_suggestion(std::move(mismatch), kTypedTextSuggestion);
      failure = post_action_verification_error(report, v.last, std::move(mismatch));
    } else if (v.result == Postcondition::NotMet) {
      mark_unverifiable(report, "postcondition_mismatch");
    } else {
      mark_unverifiable(report, secure_unreadable(entry, kind, v.last) ? "secure_field"
                                                                       : "insufficient_evidence");
    }
  }

  // The cursor follows the caret after text entry, then shows the action's effect.
  if (delivered_something(report.disposition)) {
    if ((kind == ActionKind::SetValue || kind == ActionKind::Type) && presentation.enabled) {
      if (auto caret = adapter.caret_bounds(
              element, deadline_capped(d, Duration::from_ms(kCursorPresentationBudgetMs)))) {
        present(adapter, presentation, d, false, Point{caret->x, caret->y + caret->height / 2},
                CursorOverlayPhase::Caret);
      }
    }
    if (const std::optional<Point> at = presented ? presented : target_point) {
      present(adapter, presentation, d, click_effect, *at, CursorOverlayPhase::Effect);
    }
  }
  presented.reset();
  if (failure) return std::unexpected(std::move(*failure));

  if (opens_surfaces(kind)) {
    if (auto surfaces = adapter.focused_window_surface(*request.target, d)) {
      for (auto& s : *surfaces) {
        report.surfaces.push_back(SurfaceRecord{std::move(s.id), std::move(s.type),
                                                std::move(s.title), s.item_count,
                                                std::move(s.unclassified_items)});
      }
    }
  }
  if (auto traced = emit_trace_event(
          context, "action.dispatch.ok",
          json{{"ref", ref}, {"action", name}, {"result", serialize_operation_report(report)}});
      !traced) {
    // The action was delivered: the loop must not send it again.
    AdapterError error = std::move(traced.error());
    error.delivery = DispatchDisposition::DeliveredUnverified;
    return std::unexpected(std::move(error));
  }
  return report;
}

}  // namespace tendril
