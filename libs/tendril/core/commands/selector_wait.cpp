#include "tendril/core/commands/selector_wait.hpp"

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "tendril/core/commands/post_action_observation.hpp"
#include "tendril/core/locator/evaluation.hpp"
#include "tendril/core/model/match_text.hpp"
#include "tendril/core/ref_action/ref_support.hpp"
#include "tendril/core/session/state_root.hpp"
#include "tendril/core/snapshot/bounded_observation.hpp"
#include "tendril/core/snapshot/snapshot_store.hpp"

namespace tendril {

namespace {

using nlohmann::json;

bool is_timeout(const AdapterError& e) { return error_code_of(e) == "TIMEOUT"; }

bool owner_missing(const AdapterError& e) {
  return e.code == ErrorCode::AppNotFound || e.code == ErrorCode::WindowNotFound;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// What one poll decided.
enum class Verdict : std::uint8_t { Continue, Absent, TimedOut };

struct Wait {
  const SelectorWaitRequest& request;
  const RefEntry* entry;
  const PlatformAdapter& adapter;
  const CommandContext& context;
  const LocatorQuery& query;
  Deadline deadline;
  std::optional<json> last_error;
  std::optional<SnapshotResult> last_observation;

  // A check's error: absence, the deadline, or transient (kept as the last error); any other
  // error is the result.
  AdapterResult<Verdict> classify(const AdapterError& e, bool surface_absence_transient) {
    if (!entry && request.expect_absent && owner_missing(e)) return Verdict::Absent;
    if (is_timeout(e) && deadline_is_expired(deadline)) return Verdict::TimedOut;
    const bool transient =
        is_timeout(e) || is_transient_window_error(e, request.window_id) || owner_missing(e) ||
        (surface_absence_transient && is_complete_surface_absence(e, request.options.surface));
    if (!transient) return std::unexpected(e);
    last_error = error_summary_json(e);
    return Verdict::Continue;
  }

  // The wait's timeout bounds every read of the desktop, a renderer's activation among them.
  AdapterResult<OwnerObservation> check() const {
    return with_ambient_deadline(deadline, [&]() -> AdapterResult<OwnerObservation> {
      if (entry) return observe_ref_owner(adapter, *entry, query, deadline);
      auto candidates = wait_targets(adapter, request, nullptr, deadline);
      if (!candidates) return std::unexpected(std::move(candidates.error()));
      return observe_selector_in_owners(adapter, *candidates, request.options.surface, query,
                                        deadline);
    });
  }

  AdapterResult<SnapshotResult> observe() const {
    return with_ambient_deadline(
        deadline, [&] { return observe_wait_target(adapter, request, entry, deadline); });
  }

  json absence() const {
    return json{{"elapsed_ms", deadline_elapsed_ms(deadline)},
                {"gone", true},
                {"matched_selector", request.selector},
                {"target_absent", true}};
  }

  AdapterResult<json> presence(SnapshotResult result) const {
    if (auto saved = save_observed_snapshot(context, result); !saved)
      return std::unexpected(std::move(saved.error()));
    return snapshot_output_json(result, deadline_elapsed_ms(deadline), request.selector);
  }

  // The observation it reports is the one kept near the end: the timeout leaves no time for
  // another.
  AdapterError timeout() {
    std::optional<std::string> snapshot_id;
    if (last_observation) {
      auto dir = session_dir(context.session_id);
      if (!dir) return dir.error();
      auto id = persist_snapshot_refs(*last_observation, *dir);
      if (!id) return id.error();
      record_snapshot_artifacts(context, *dir, *id, last_observation->refs);
      snapshot_id = std::move(*id);
    }
    json details{{"kind", "wait_timeout"},
                 {"predicate", "selector"},
                 {"selector", request.selector},
                 {"gone", request.expect_absent},
                 {"timeout_ms", request.timeout_ms}};
    if (last_error) details["last_error"] = *last_error;
    if (snapshot_id) details["snapshot_id"] = *snapshot_id;
    AdapterError e = adapter_error(
        ErrorCode::Timeout,
        fmt::format("Selector ({} chars) did not {} within {}ms", char_count(request.selector),
                    request.expect_absent ? "disappear" : "appear", request.timeout_ms));
    e = with_suggestion(std::move(e), "The target application may be busy or unresponsive");
    return with_details(std::move(e), std::move(details));
  }

  AdapterResult<json> run() {
    for (;;) {
      auto checked = check();
      Verdict verdict = Verdict::Continue;
      if (!checked) {
        auto v = classify(checked.error(), false);
        if (!v) return std::unexpected(std::move(v.error()));
        verdict = *v;
      } else if (!checked->state) {
        // A match is one even in a tree not read whole; only absence needs a complete read.
        if (!checked->complete && !(checked->matched && !request.expect_absent)) {
          last_error = json{{"kind", "locator_incomplete"}};
        } else if (!checked->matched) {
          if (request.expect_absent) verdict = Verdict::Absent;
        } else if (!request.expect_absent) {
          auto full = observe();
          if (!full) {
            auto v = classify(full.error(), true);
            if (!v) return std::unexpected(std::move(v.error()));
            verdict = *v;
          } else if (tree_has_match(full->tree, query)) {
            return presence(std::move(*full));
          } else {
            last_observation = std::move(*full);
          }
        }
      } else if (*checked->state == ProcessState::Exited ||
                 *checked->state == ProcessState::Crashed) {
        if (request.expect_absent) verdict = Verdict::Absent;
      } else {
        auto v = classify(ref_owner_unavailable_error(*checked->state), false);
        if (!v) return std::unexpected(std::move(v.error()));
        verdict = *v;
      }
      if (verdict == Verdict::Absent) return absence();
      if (verdict == Verdict::TimedOut) return std::unexpected(timeout());

      // Near the end, one full observation for the timeout report.
      const Duration left = deadline_remaining(deadline);
      if (left > Duration{} && left <= Duration::from_ms(kSelectorPollMs) && !last_observation) {
        auto full = observe();
        if (full) {
          last_observation = std::move(*full);
        } else {
          last_error = error_summary_json(full.error());
        }
      }
      if (deadline_is_expired(deadline)) return std::unexpected(timeout());
      poll_pause(deadline);
      if (deadline_is_expired(deadline)) return std::unexpected(timeout());
    }
  }
};

}  // namespace

SnapshotOptions selector_snapshot_options() {
  SnapshotOptions options;  // nothing dropped or flattened, the window surface
  options.include_bounds = false;
  options.max_depth = kSelectorSnapshotDepth;
  return options;
}

AdapterResult<void> prepare_post_action_wait(const CommandContext& context) {
  if (!context.post_action_wait) return {};
  if (auto query = parse_selector(context.post_action_wait->selector); !query)
    return std::unexpected(std::move(query.error()));
  if (auto deadline = bounded_deadline(context.post_action_wait->timeout_ms); !deadline)
    return std::unexpected(std::move(deadline.error()));
  return {};
}

AdapterResult<json> wait_for_selector(const SelectorWaitRequest& request, const RefEntry* entry,
                                      const PlatformAdapter& adapter,
                                      const CommandContext& context) {
  auto query = parse_selector(request.selector);
  if (!query) return std::unexpected(std::move(query.error()));
  SelectorWaitRequest effective = request;
  if (entry) effective.options.surface = observation_surface(*entry);
  auto deadline = bounded_deadline(effective.timeout_ms);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  Wait wait{effective, entry, adapter, context, *query, *deadline, std::nullopt, std::nullopt};
  return wait.run();
}

AdapterResult<json> apply_post_action_wait(json report, const std::optional<std::string>& app_name,
                                           const std::optional<std::string>& window_id,
                                           const PlatformAdapter& adapter,
                                           const CommandContext& context) {
  if (!context.post_action_wait) return report;
  const PostActionWait& wait = *context.post_action_wait;
  SelectorWaitRequest request{wait.selector, app_name, window_id, wait.timeout_ms,
                              wait.expect_absent};
  return merge_wait_outcome(std::move(report),
                            wait_for_selector(request, nullptr, adapter, context));
}

AdapterResult<json> merge_wait_outcome(json report, AdapterResult<json> outcome) {
  if (outcome) {
    if (outcome->is_object()) (*outcome)["after_action"] = std::move(report);
    return outcome;
  }
  return std::unexpected(error_with_after_action(std::move(outcome.error()), std::move(report)));
}

AdapterError error_with_after_action(AdapterError error, json report) {
  const DispatchDisposition delivery = report_delivery(report);
  if (error.source != ErrorSource::Structured) {
    AdapterError internal = adapter_error(ErrorCode::Internal, automation_error_text(error));
    internal = with_details(std::move(internal), json{{"after_action", std::move(report)}});
    internal.delivery = delivery;
    return internal;
  }
  error.delivery = delivery;
  if (!error.details) return with_details(std::move(error), json{{"after_action", report}});
  if (error.details->is_object()) {
    json details = *error.details;
    details["after_action"] = std::move(report);
    return with_details(std::move(error), std::move(details));
  }
  return error;
}

DispatchDisposition report_delivery(const json& report) {
  if (report.is_object()) {
    const auto disposition = report.find("disposition");
    if (disposition != report.end()) {
      auto read = dispatch_disposition_from_value(pelto::json::from_nlohmann(*disposition));
      if (read && (*read == DispatchDisposition::NotDelivered ||
                   *read == DispatchDisposition::DeliveredVerified)) {
        return *read;
      }
    }
  }
  return DispatchDisposition::DeliveredUnverified;
}

AdapterResult<std::vector<LookupTarget>> wait_targets(const PlatformAdapter& adapter,
                                                      const SelectorWaitRequest& request,
                                                      const RefEntry* entry, Deadline d) {
  if (!entry) {
    return resolve_target_app(adapter, request.app_name, request.window_id, request.options.surface,
                              d);
  }
  auto owner = resolve_observation_owner(adapter, *entry, d);
  if (!owner) return std::unexpected(std::move(owner.error()));
  switch (owner->kind) {
    case ObservationOwner::Kind::Target:
      return std::vector<LookupTarget>{owner->target};
    case ObservationOwner::Kind::Gone:
      return std::vector<LookupTarget>{};
    case ObservationOwner::Kind::Unresponsive:
      break;
  }
  return std::unexpected(ref_owner_unavailable_error(ProcessState::Unresponsive));
}

AdapterResult<SnapshotResult> observe_wait_target(const PlatformAdapter& adapter,
                                                  const SelectorWaitRequest& request,
                                                  const RefEntry* entry, Deadline d) {
  auto candidates = wait_targets(adapter, request, entry, d);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty())
    return std::unexpected(adapter_error(ErrorCode::WindowNotFound, "No owner to observe"));
  return observe_bounded_target(adapter, request.options, *candidates, d);
}

bool tree_has_match(const SnapshotNode& node, const LocatorQuery& query) {
  return snapshot_node_matches(query, node) || snapshot_descendant_matches(query, node.children);
}

AdapterError ref_owner_unavailable_error(ProcessState state) {
  return with_details(app_unresponsive_error("Ref owner"),
                      json{{"kind", "ref_owner_unavailable"},
                           {"process_state", process_state_name(state)},
                           {"retryable", true}});
}

}  // namespace tendril
