#include "tendril/core/actionability/gate.hpp"

#include <algorithm>
#include <limits>

namespace tendril {
namespace {

constexpr std::string_view kWaitSuggestion =
    "Wait for the target to become actionable, refresh the snapshot, or use an explicit "
    "physical/focus command if intended.";
constexpr std::string_view kCellSuggestion =
    "This cell is not directly editable. Activate it, take a fresh snapshot, and target the text "
    "editor if one appears.";
constexpr std::string_view kFocusSuggestion =
    "Choose an element advertising SetFocus in a fresh snapshot. To focus the owning window "
    "instead, use focus-window.";
constexpr std::string_view kWaitingWillNotHelp =
    "Waiting will not help: this element cannot satisfy the action as targeted. Target an element "
    "that advertises the action (check available_actions in a fresh snapshot). For a dropdown "
    "without select support, open it with click, inspect its choices, and use explicit keyboard "
    "input.";
constexpr std::string_view kHeadedTypeSuggestion =
    "This field has no semantic text-write action. Use 'type' in the current headed mode for "
    "physical keyboard input; select the existing text first if you intend to replace it. If "
    "typing refuses because the field cannot be focused, use clipboard-set and the app's paste "
    "shortcut, then verify the field.";
constexpr std::string_view kHeadlessTypeSuggestion =
    "This field has no semantic text-write action. Use '--headed type' for physical keyboard "
    "input; select the existing text first if you intend to replace it. If typing refuses because "
    "the field cannot be focused, use clipboard-set and the app's paste shortcut, then verify the "
    "field.";

enum class Refusal : std::uint8_t { Error, KeepGesture, KeepForWindow };

// The evaluation shared by the three forms; which refusals come back unchanged differs.
AdapterResult<ActionabilityVerdict> evaluate_form(const ActionabilityTarget& target,
                                                  const RefActionRequest& request,
                                                  const BoundsStabilitySample& sample,
                                                  Refusal keep) {
  auto live = confirm_live_element(target);
  if (!live) return std::unexpected(std::move(live.error()));
  auto verdict = evaluate_actionability(*live, request, target, sample);
  if (!verdict) return verdict;
  if (!verdict->actionable && keep != Refusal::Error) {
    if (accepts_native_menu_gesture(*live, request, *verdict)) {
      verdict->native_menu_gesture = true;
      return verdict;
    }
    if (keep == Refusal::KeepForWindow && blocked_only_by_stability(verdict->checks)) {
      return verdict;
    }
  }
  return actionability_result(*live, request, std::move(*verdict));
}

nlohmann::json event_fields(const ActionabilityAttempt& attempt, const RefActionRequest& request) {
  return nlohmann::json{{"ref", attempt.ref}, {"action", action_name(request.action)}};
}

bool strict_failure(const ActionabilityAttempt& attempt, const AdapterResult<void>& recorded) {
  return !recorded && attempt.context.trace.is_strict();
}

std::string check_item(const CheckResult& check) {
  return check.check + " (" + (check.reason ? *check.reason : std::string("failed")) + ")";
}

std::string_view refusal_suggestion(const LiveEvidence& live, const RefActionRequest& request,
                                    const ActionabilityVerdict& verdict, ErrorCode code) {
  const bool editable_failed = std::any_of(
      verdict.checks.begin(), verdict.checks.end(),
      [](const CheckResult& c) { return c.check == "editable" && c.status == CheckStatus::Fail; });
  const ActionKind kind = request.action.kind;
  if (live.role == "cell" && editable_failed) return kCellSuggestion;
  if (code == ErrorCode::ActionNotSupported && kind == ActionKind::Focus) return kFocusSuggestion;
  if (code != ErrorCode::ActionNotSupported) return kWaitingWillNotHelp;
  if ((kind == ActionKind::SetValue || kind == ActionKind::Clear) &&
      (live.role == "combobox" || live.role == "textfield")) {
    return physical_interaction_permitted(request) ? kHeadedTypeSuggestion
                                                   : kHeadlessTypeSuggestion;
  }
  return kWaitingWillNotHelp;
}

// The run of frames the window is building.
struct FrameRun {
  std::optional<Rect> previous;
  std::uint32_t length = 0;
  Instant started;
};

std::uint64_t whole_ms(Duration d) {
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(d.secs, std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, std::uint64_t{d.nanos / 1'000'000}, &ms)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ms;
}

// Adds one frame (none when the element reports no frame); true when the run completes.
bool extend_run(FrameRun& run, const std::optional<Rect>& frame, Instant now) {
  if (!frame) {
    run = FrameRun{};
    return false;
  }
  if (!run.previous || !within_half_point(*frame, *run.previous)) {
    run = FrameRun{frame, 1, now};
    return false;
  }
  ++run.length;
  run.previous = frame;
  const Duration span = saturating_sub(now, run.started);
  return run.length >= 3 && (span.secs > 0 || span >= Duration::from_ms(kStabilitySpanMs));
}

// Reads the element's frame until a run completes; the sample the second pass judges by.
AdapterResult<BoundsStabilitySample> sample_stable_bounds(const ActionabilityTarget& target) {
  const NativeHandle handle = target.element.value_or(NativeHandle{});
  FrameRun run;
  for (;;) {
    if (deadline_is_expired(target.deadline)) {
      return std::unexpected(not_delivered(deadline_exceeded_error(target.deadline)));
    }
    auto frame = target.adapter.element_frame(handle, target.deadline);
    const Instant now = monotonic_now();
    if (!frame && frame.error().code != ErrorCode::ActionNotSupported &&
        frame.error().code != ErrorCode::PlatformNotSupported) {
      return std::unexpected(std::move(frame.error()));
    }
    if (extend_run(run, frame ? std::optional<Rect>(*frame) : std::nullopt, now)) {
      BoundsStabilitySample sample;
      sample.snapshot_bounds_hash = bounds_hash(*run.previous);
      sample.last_stable = run.previous;
      sample.samples = run.length;
      sample.span_ms = whole_ms(saturating_sub(now, run.started));
      sample.sampled = true;
      return sample;
    }
    auto wait = remaining_budget(target.deadline, Duration::from_ms(kStabilityReadIntervalMs));
    if (!wait) return std::unexpected(not_delivered(std::move(wait.error())));
    sleep_for(*wait);
  }
}

}  // namespace

AdapterResult<ActionabilityVerdict> actionability_preflight(const ActionabilityTarget& target,
                                                            const RefActionRequest& request,
                                                            const BoundsStabilitySample& sample) {
  return evaluate_form(target, request, sample, Refusal::KeepGesture);
}

AdapterResult<ActionabilityVerdict> actionability_first_pass(const ActionabilityTarget& target,
                                                             const RefActionRequest& request,
                                                             const BoundsStabilitySample& sample) {
  return evaluate_form(target, request, sample, Refusal::KeepForWindow);
}

AdapterResult<ActionabilityVerdict> actionability_second_pass(const ActionabilityTarget& target,
                                                              const RefActionRequest& request,
                                                              const BoundsStabilitySample& sample) {
  return evaluate_form(target, request, sample, Refusal::Error);
}

AdapterResult<ActionabilityVerdict> check_actionability_traced(const ActionabilityAttempt& attempt,
                                                               const RefActionRequest& request,
                                                               const BoundsStabilitySample& sample,
                                                               ActionabilityForm form) {
  const CommandContext& context = attempt.context;
  auto started =
      emit_trace_event(context, "actionability.check.start", event_fields(attempt, request));
  if (strict_failure(attempt, started)) return std::unexpected(std::move(started.error()));
  auto result = form(attempt.target, request, sample);
  if (!result) {
    nlohmann::json fields = event_fields(attempt, request);
    const AdapterError& e = result.error();
    fields["code"] = error_code_name(e.code);
    fields["message"] = e.message;
    fields["details"] = e.details ? *e.details : nlohmann::json(nullptr);
    (void)emit_trace_event(context, "actionability.check.error", std::move(fields));
    return result;
  }
  nlohmann::json fields = event_fields(attempt, request);
  fields["report"] = serialize_actionability_verdict(*result);
  auto recorded = emit_trace_event(context, "actionability.check.ok", std::move(fields));
  if (strict_failure(attempt, recorded)) return std::unexpected(std::move(recorded.error()));
  return result;
}

AdapterResult<ActionabilityVerdict> await_stable_actionability(const ActionabilityAttempt& attempt,
                                                               const RefActionRequest& request) {
  auto first = check_actionability_traced(attempt, request, first_pass_sample(attempt.target.entry),
                                          actionability_first_pass);
  // A native-menu gesture goes on at once: its frame is missing or empty by the very condition
  // that lets it through, so a window would never complete.
  if (!first || first->actionable || first->native_menu_gesture) return first;
  auto sample = sample_stable_bounds(attempt.target);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return check_actionability_traced(attempt, request, *sample, actionability_second_pass);
}

bool accepts_native_menu_gesture(const LiveEvidence& live, const RefActionRequest& request,
                                 const ActionabilityVerdict& verdict) {
  if (verdict.actionable || !physical_interaction_permitted(request)) return false;
  if (!request.timeout_ms || *request.timeout_ms == 0 || !live.canonical_states) return false;
  if (live.hidden == true || live.offscreen == true || has_name(live.states, "hidden") ||
      has_name(live.states, "offscreen")) {
    return false;
  }
  if (live.bounds &&
      !(is_valid_rect(*live.bounds) && (live.bounds->width == 0 || live.bounds->height == 0))) {
    return false;
  }
  const bool only_placement =
      std::all_of(verdict.checks.begin(), verdict.checks.end(), [](const CheckResult& c) {
        return c.status == CheckStatus::Pass ||
               ((c.check == "stable" || c.check == "visible") && !c.opcode);
      });
  return only_placement &&
         verdict.route == static_cast<std::uint8_t>(ActionRoute::NativeMenuGesture);
}

AdapterResult<ActionabilityVerdict> actionability_result(const LiveEvidence& live,
                                                         const RefActionRequest& request,
                                                         ActionabilityVerdict verdict) {
  if (verdict.actionable) return verdict;
  std::optional<ErrorCode> candidate;
  std::string message = "Target is not actionable: ";
  bool first = true;
  for (const CheckResult& c : verdict.checks) {
    if (!check_blocks(c)) continue;
    if (!candidate && c.opcode) candidate = c.opcode;
    message += (first ? "" : ", ") + check_item(c);
    first = false;
  }
  const ErrorCode code =
      candidate && *candidate != ErrorCode::ActionFailed ? *candidate : ErrorCode::ActionFailed;
  const std::string_view suggestion = code == ErrorCode::ActionFailed
                                          ? kWaitSuggestion
                                          : refusal_suggestion(live, request, verdict, code);
  nlohmann::json details = serialize_actionability_verdict(verdict);
  if (verdict.live_bounds) {
    if (auto hash = bounds_hash(*verdict.live_bounds)) details["observed_bounds_hash"] = *hash;
  }
  AdapterError e = with_suggestion(adapter_error(code, message), suggestion);
  e.details = std::move(details);
  return std::unexpected(not_delivered(std::move(e)));
}

bool blocked_only_by_stability(const std::vector<CheckResult>& checks) {
  auto first = std::find_if(checks.begin(), checks.end(), check_blocks);
  if (first == checks.end() || first->check != "stable") return false;
  return std::none_of(std::next(first), checks.end(), check_blocks);
}

bool actionability_check_failed(const AdapterError& error, std::string_view check) {
  if (!error.details || !error.details->is_object()) return false;
  auto checks = error.details->find("checks");
  if (checks == error.details->end() || !checks->is_array()) return false;
  return std::any_of(checks->begin(), checks->end(), [&](const nlohmann::json& c) {
    if (!c.is_object()) return false;
    auto name = c.find("check");
    auto status = c.find("status");
    return name != c.end() && name->is_string() && name->get_ref<const std::string&>() == check &&
           status != c.end() && status->is_string() &&
           status->get_ref<const std::string&>() == "fail";
  });
}

}  // namespace tendril
