#include "tendril/core/ref_action/auto_wait.hpp"

#include <filesystem>
#include <limits>
#include <string>

#include "tendril/core/actionability/gate.hpp"
#include "tendril/core/actions/cursor_presentation.hpp"
#include "tendril/core/actions/verification.hpp"
#include "tendril/core/ref_action/ref_attempt.hpp"
#include "tendril/core/ref_action/target_identity.hpp"
#include "tendril/core/ref_action/wait_reports.hpp"
#include "tendril/core/session/state_root.hpp"

namespace tendril {

using nlohmann::json;

namespace {

constexpr std::uint64_t kNanosPerMs = 1'000'000;

void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

bool retryable(const AdapterError& e) { return e.retry == RetryDisposition::Safe; }

bool object_flag(const AdapterError& e, const char* key, bool value) {
  if (!e.details || !e.details->is_object()) return false;
  const auto it = e.details->find(key);
  return it != e.details->end() && it->is_boolean() && it->get<bool>() == value;
}

bool has_checks(const AdapterError& e) {
  return e.details && e.details->is_object() && e.details->contains("checks");
}

bool is_incomplete_live_read(const AdapterError& e) {
  return e.details && e.details->is_object() &&
         e.details->value("kind", "") == "live_element_evidence" &&
         object_flag(e, "complete", false);
}

bool terminal_preflight(const AdapterError& e) {
  switch (e.code) {
    case ErrorCode::PermDenied:
    case ErrorCode::AppNotFound:
    case ErrorCode::ActionNotSupported:
    case ErrorCode::InvalidArgs:
    case ErrorCode::PolicyDenied:
    case ErrorCode::Internal:
    case ErrorCode::StaleRef:
    case ErrorCode::AmbiguousTarget:
      return true;
    default:
      return e.retry == RetryDisposition::Unsafe;
  }
}

bool transient_resolve(const AdapterError& e) {
  switch (e.code) {
    case ErrorCode::StaleRef:
      return !object_flag(e, "complete", true) && retryable(e);
    case ErrorCode::AmbiguousTarget:
    case ErrorCode::Timeout:
    case ErrorCode::AppUnresponsive:
      return retryable(e);
    default:
      return false;
  }
}

bool retried_attempt(const AdapterError& e) {
  if (e.delivery != DispatchDisposition::NotDelivered || !retryable(e)) return false;
  return e.code == ErrorCode::StaleRef || e.code == ErrorCode::AmbiguousTarget ||
         e.code == ErrorCode::Timeout || e.code == ErrorCode::AppUnresponsive;
}

struct Loop {
  const PlatformAdapter& adapter;
  const RefEntry& entry;
  std::string_view ref;
  const CommandContext& context;
  const RefActionRequest& request;
  Deadline overall;

  std::unexpected<AdapterError> report(const RefActionPollState& state) const {
    return std::unexpected(deadline_report(state, overall));
  }

  BoundsStabilitySample sample(const RefActionPollState& state) const {
    // Each poll is one sample of the bounds: they pass when they are those the previous poll
    // (or the snapshot) saw, and the first poll without an expectation only takes note.
    BoundsStabilitySample s;
    if (state.expect_bounds_hash) s.snapshot_bounds_hash = state.expected_bounds_hash;
    s.sampled = true;
    return s;
  }

  AdapterResult<void> end_wait(const RefActionPollState& state) const {
    if (deadline_is_expired(overall)) return report(state);
    return {};
  }

  // Read-only polls until the element is actionable, or the attempt should meet its blocker.
  AdapterResult<void> wait(RefActionPollState& state) const {
    for (;;) {
      bump(state.read_only_resolve_attempts);
      const auto budget = remaining_budget(overall, Duration::from_ms(kWaitResolveBudgetMs));
      if (!budget) return report(state);
      auto resolved = resolve_ref_fast(adapter, entry, deadline_capped(overall, *budget));
      if (resolved) {
        if (auto left = check_poll_deadline(overall, state); !left) return left;
        trace_ref_resolve_ok(context, ref);
        state.last_error.reset();
        if (auto left = check_poll_deadline(overall, state); !left) return left;
        bump(state.read_only_preflight_attempts);
        auto verdict =
            check_actionability_traced({context, ref, {overall, entry, *resolved, adapter}},
                                       request, sample(state), actionability_preflight);
        if (verdict) return end_wait(state);
        const AdapterError& e = verdict.error();
        if (preflight_refusal_ends_wait(request, e)) return end_wait(state);
        if (terminal_preflight(e)) return std::unexpected(e);
        if (e.code == ErrorCode::Timeout && deadline_is_expired(overall)) return report(state);
        state.live_read_incomplete =
            is_incomplete_live_read(e) && state.live_read_incomplete != false;
        if (e.details && e.details->is_object()) {
          const auto hash = e.details->find("observed_bounds_hash");
          if (hash != e.details->end() && hash->is_number_unsigned()) {
            state.expect_bounds_hash = true;
            state.expected_bounds_hash = hash->get<std::uint64_t>();
          }
        }
        state.last_report =
            json{{"phase", "preflight"}, {"report", e.details.value_or(json(nullptr))}};
        if (deadline_is_expired(overall)) return report(state);
        const bool moving = actionability_check_failed(e, "stable");
        sleep_within_deadline(overall, (moving ? kStabilityPollMs : kPollIntervalMs) * kNanosPerMs);
        continue;
      }
      AdapterError e = std::move(resolved.error());
      if (e.code == ErrorCode::Timeout && e.retry != RetryDisposition::Unsafe &&
          (e.delivery == DispatchDisposition::Unknown ||
           e.delivery == DispatchDisposition::NotDelivered) &&
          !deadline_is_expired(overall)) {
        json details = merge_details(e);
        details["retryable"] = true;
        e = with_details(std::move(e), std::move(details));
      }
      if (!transient_resolve(e)) {
        trace_ref_resolve_error(context, ref, e);
        return std::unexpected(std::move(e));
      }
      state.live_read_incomplete = false;
      if (e.code == ErrorCode::AmbiguousTarget) {
        state.transient_ambiguity = true;
        if (object_flag(e, "complete", true)) state.last_error = e;
      }
      json last{
          {"phase", "resolve"}, {"code", error_code_of(e)}, {"message", automation_error_text(e)}};
      if (e.details) last["details"] = *e.details;
      state.last_report = std::move(last);
      sleep_within_deadline(overall, kPollIntervalMs * kNanosPerMs);
    }
  }

  ScreenshotOutcome pre_shot() const {
    const Duration left = deadline_remaining(overall);
    const Duration floor = Duration::from_ms(kDispatchFloorMs);
    if (left <= floor) return std::unexpected(std::string(kDispatchBudgetSkip));
    const auto budget_ns = std::min<std::uint64_t>(
        static_cast<std::uint64_t>((left.to_chrono() - floor.to_chrono()).count()),
        kPreShotBudgetMs * kNanosPerMs);
    const Duration budget{budget_ns / 1'000'000'000,
                          static_cast<std::uint32_t>(budget_ns % 1'000'000'000)};
    return capture_trace_screenshot(context, adapter, entry, "pre",
                                    deadline_capped(overall, budget));
  }

  // The agent cursor's lock: held, not needed (true), or not to be had (false), in which case
  // the cursor is not pre-presented. An agent id goes into the file name only when it is a
  // plain name, so that it cannot name another place.
  std::pair<std::optional<FileLockGuard>, bool> cursor_lock() const {
    const CursorPresentation& cursor = context.cursor;
    if (!context.session_id || !cursor.enabled) return {std::nullopt, true};
    const auto dir = session_dir(context.session_id);
    std::error_code ec;
    if (!dir || !std::filesystem::is_directory(*dir, ec)) return {std::nullopt, true};
    std::string name = "session.lock";
    if (cursor.agent_scoped && cursor.agent_id) {
      if (!is_valid_session_id(*cursor.agent_id)) return {std::nullopt, false};
      name = "agent-" + *cursor.agent_id + ".lock";
    }
    const auto folder = *dir / "cursor";
    if (!ensure_private_parent_dir(folder)) return {std::nullopt, false};
    auto lock = acquire_file_lock(folder / name, overall, "agent cursor");
    if (!lock) return {std::nullopt, false};
    return {std::move(*lock), true};
  }

  void present_cursor() const {
    std::optional<Point> point;
    if (entry.bounds && entry.bounds_space == BoundsSpace::Screen)
      point = rect_center(*entry.bounds);
    if (!point) {
      auto live = resolve_ref_fast(adapter, entry, overall);
      if (!live) return;
      auto frame = adapter.element_frame(*live, overall);
      if (!frame) return;
      point = rect_center(*frame);
      if (!point) return;
    }
    const bool click = cursor_click_effect(entry.role, request.action.kind);
    if (present_cursor_at_point(adapter, context.cursor, overall, click, point->x, point->y)) {
      presented_cursor_point() = *point;
    }
  }

  // The physical route's focus: the application for a native menu item, the saved window,
  // checked and raised, for headed input.
  AdapterResult<void> route_and_focus(const RefActionRequest& attempt) const {
    const bool physical = physical_interaction_permitted(request);
    bool ask = physical;
    if (is_keyboard_action(request.action.kind)) {
      ask = static_cast<const InputAdapter&>(adapter).accepts_physical_input_at() && physical;
    }
    if (!ask) return {};
    const auto route = adapter.target_action_route(entry, attempt, overall);
    if (!route) return std::unexpected(route.error());
    if (*route == ActionRoute::AccessibilityOnly) return {};
    const auto target = clone_process_target(entry.pid, entry.process_instance);
    if (*route == ActionRoute::NativeMenuPress || *route == ActionRoute::NativeMenuGesture) {
      if (!target)
        return std::unexpected(stale_ref_error("Target process identity is unavailable"));
      return adapter.focus_application_window(*target, overall);
    }
    if (!target) {
      return std::unexpected(
          with_details(adapter_error(ErrorCode::ActionNotSupported,
                                     "Headed input requires target process-instance identity"),
                       json{{"physical_delivery_started", false}}));
    }
    const bool no_window = (!entry.source_window_id || entry.source_window_id->empty()) &&
                           entry.source_window_title && entry.source_window_title->empty();
    if (no_window) return {};
    auto expected = adapter.prepare_headed_input(entry, overall);
    if (!expected) return std::unexpected(expected.error());
    auto focused = focus_headed_target_window(adapter, *expected, context, overall);
    if (!focused) return std::unexpected(focused.error());
    return {};
  }

  // What the loop learnt of the target process, on an error that says it is gone or changed.
  AdapterError enrich(AdapterError error) const {
    if (deadline_is_expired(overall)) return error;
    if (error.code != ErrorCode::AppNotFound && error.code != ErrorCode::StaleRef) return error;
    const auto target = clone_process_target(entry.pid, entry.process_instance);
    if (!target) return error;
    const auto probe = adapter.probe_application(*target, overall);
    if (!probe) return error;
    if (probe->state == ProcessState::Unresponsive) {
      const std::string app = entry.source_app.value_or(std::string());
      if (app.empty()) return error;
      const auto apps = adapter.list_apps(overall);
      if (!apps) return error;
      const bool listed = std::any_of(apps->begin(), apps->end(), [&](const AppRecord& a) {
        return a.pid >= 0 && static_cast<std::uint32_t>(a.pid) == target->pid && a.name == app &&
               a.process_instance == target->instance;
      });
      if (!listed) return error;
      json details = json::object();
      if (error.details) {
        if (error.details->is_object()) {
          details = *error.details;
        } else {
          details["cause"] = *error.details;
        }
      }
      details["kind"] = "app_unresponsive";
      details["retryable"] = false;
      AdapterError hung = with_details(app_unresponsive_error(app), std::move(details));
      hung.delivery = error.delivery;
      return hung;
    }
    json details = merge_details(error);
    details["process_state"] = process_state_name(probe->state);
    if (error.code == ErrorCode::StaleRef && probe->state == ProcessState::Exited) {
      error.suggestion = std::string(kExitedProcessSuggestion);
    }
    return with_details(std::move(error), std::move(details));
  }
};

}  // namespace

bool preflight_refusal_ends_wait(const RefActionRequest& request, const AdapterError& refusal) {
  if (!has_checks(refusal)) return false;
  if (dispatch_despite_invisible(request.action.kind) &&
      actionability_check_failed(refusal, "visible") &&
      !actionability_check_failed(refusal, "enabled")) {
    return true;
  }
  return physical_interaction_permitted(request) &&
         actionability_check_failed(refusal, "receives_events");
}

namespace {

AdapterResult<RefActionSuccess> attempts_until(const PlatformAdapter& adapter,
                                               const RefEntry& entry, std::string_view ref,
                                               const CommandContext& context,
                                               const RefActionRequest& request,
                                               const Deadline& overall) {
  const bool auto_wait = request.timeout_ms && *request.timeout_ms != 0;
  const Loop loop{adapter, entry, ref, context, request, overall};
  bool retried_ambiguity = false;
  std::optional<AdapterError> last_refusal;
  for (;;) {
    RefActionPollState state =
        poll_state_new(entry, request.allow_focus_change, request.allow_cursor_move);
    if (auto_wait) {
      if (auto waited = loop.wait(state); !waited) {
        return std::unexpected(
            loop.enrich(attach_refusal(std::move(waited.error()), last_refusal)));
      }
    }
    ScreenshotOutcome pre = loop.pre_shot();
    presented_cursor_point().reset();
    auto [cursor_lock, cursor_usable] = loop.cursor_lock();
    if (cursor_usable && !physical_interaction_permitted(request) && context.cursor.enabled) {
      loop.present_cursor();
    }
    auto lease = adapter.inherited_interaction_lease(loop.overall);
    if (!lease) {
      return std::unexpected(
          loop.enrich(attach_wait_counts(std::move(lease.error()), state.read_only_resolve_attempts,
                                         state.read_only_preflight_attempts)));
    }
    const Instant lease_taken = monotonic_now();
    if (deadline_is_expired(loop.overall)) {
      AdapterError late =
          attach_wait_counts(deadline_exceeded_error(loop.overall),
                             state.read_only_resolve_attempts, state.read_only_preflight_attempts);
      return std::unexpected(loop.enrich(attach_refusal(std::move(late), last_refusal)));
    }
    RefActionRequest attempt = request;
    if (auto_wait) attempt.timeout_ms = deadline_remaining_ms(loop.overall);
    AdapterResult<OperationReport> result;
    if (auto routed = loop.route_and_focus(attempt); !routed) {
      result = std::unexpected(not_dispatched(std::move(routed.error())));
    } else {
      result = run_ref_action(adapter, entry, ref, context, loop.overall, attempt, *lease);
    }
    if (result) {
      json details = json::object();
      if (result->details) {
        if (result->details->is_object()) {
          details = *result->details;
        } else {
          details["action_details"] = *result->details;
        }
      }
      if (retried_ambiguity || state.transient_ambiguity) details["transient_ambiguity"] = true;
      const auto hold_ms = static_cast<std::uint64_t>(
          saturating_sub(monotonic_now(), lease_taken).to_chrono().count() / kNanosPerMs);
      details["auto_wait"] =
          json{{"read_only_resolve_attempts", state.read_only_resolve_attempts},
               {"read_only_preflight_attempts", state.read_only_preflight_attempts},
               {"lease_contention_count", lease->contention_count},
               {"lease_hold_ms", hold_ms}};
      result->details = std::move(details);
      return RefActionSuccess{std::move(*result), std::move(*lease), loop.overall, lease_taken,
                              std::move(pre)};
    }
    record_action_artifacts(context, adapter, entry, ref, loop.overall, pre);
    AdapterError error = std::move(result.error());
    if (auto_wait && retried_attempt(error) && !deadline_is_expired(loop.overall)) {
      if (error.code == ErrorCode::AmbiguousTarget) retried_ambiguity = true;
      last_refusal = std::move(error);
      lease = std::unexpected(AdapterError{});
      cursor_lock.reset();
      sleep_within_deadline(loop.overall, kPollIntervalMs * kNanosPerMs);
      continue;
    }
    return std::unexpected(loop.enrich(std::move(error)));
  }
}

}  // namespace

AdapterResult<RefActionSuccess> ref_action_auto_wait(const PlatformAdapter& adapter,
                                                     const RefEntry& entry, std::string_view ref,
                                                     const CommandContext& context,
                                                     const RefActionRequest& request) {
  const bool auto_wait = request.timeout_ms && *request.timeout_ms != 0;
  auto overall = bounded_deadline(auto_wait ? *request.timeout_ms : kSingleAttemptTimeoutMs);
  if (!overall) return std::unexpected(std::move(overall.error()));
  // The loop's deadline bounds every step of it, a renderer's activation among them.
  return with_ambient_deadline(
      *overall, [&] { return attempts_until(adapter, entry, ref, context, request, *overall); });
}

}  // namespace tendril
