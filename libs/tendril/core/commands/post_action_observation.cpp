#include "tendril/core/commands/post_action_observation.hpp"

#include "tendril/core/commands/resolve_locator.hpp"
#include "tendril/core/commands/selector.hpp"
#include "tendril/core/locator/resolution.hpp"

namespace tendril {

namespace {

using nlohmann::json;

constexpr std::uint8_t kObservationRawDepth = 50;

bool menu_surface(SurfaceKind surface) {
  return surface == SurfaceKind::Menu || surface == SurfaceKind::Menubar;
}

bool details_say(const AdapterError& e, const char* key, std::string_view value) {
  if (!e.details || !e.details->is_object()) return false;
  const auto it = e.details->find(key);
  return it != e.details->end() && it->is_string() && it->get<std::string>() == value;
}

ObservationOwner gone(std::optional<ProcessState> state) {
  ObservationOwner owner;
  owner.kind = ObservationOwner::Kind::Gone;
  owner.state = state;
  return owner;
}

std::optional<ProcessState> ended_state(ProcessState state) {
  if (state == ProcessState::Exited || state == ProcessState::Crashed) return state;
  return std::nullopt;
}

bool is_unsupported_process_state(const AdapterError& e) {
  const AdapterError expected = platform_unsupported_error("process_state");
  return e.code == expected.code && e.message == expected.message;
}

AdapterResult<ObservationOwner> application_owner(const PlatformAdapter& adapter,
                                                  const RefEntry& entry,
                                                  const ProcessTarget& target, Deadline d) {
  auto probe = adapter.probe_application(target, d);
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (auto ended = ended_state(probe->state)) return gone(ended);
  if (probe->state == ProcessState::Unresponsive) {
    ObservationOwner owner;
    owner.kind = ObservationOwner::Kind::Unresponsive;
    owner.state = ProcessState::Unresponsive;
    return owner;
  }
  if (!entry.source_app)
    return std::unexpected(stale_ref_error("root ref has no application identity"));
  AppRecord app;
  app.name = *entry.source_app;
  app.pid = static_cast<std::int32_t>(entry.pid);
  app.process_instance = target.instance;
  ObservationOwner owner;
  owner.target = app_target_spec(app);
  owner.surface = menu_surface(entry.source_surface) ? entry.source_surface : SurfaceKind::Window;
  return owner;
}

// The record the wait and the observation keep between polls, and its JSON.
struct Record {
  std::string outcome = "timed_out";
  std::optional<ProcessState> state;
  std::optional<bool> selector_matches;
  std::optional<json> last_error;
};

json observation_json(const PostActionWait& wait, const RefEntry& entry, SurfaceKind surface,
                      const Record& record, Instant start) {
  json o{{"kind", "post_action_observation"},
         {"selector", wait.selector},
         {"expected", wait.expect_absent ? "absent" : "present"},
         {"outcome", record.outcome},
         {"surface", surface_kind_name(surface)},
         {"process_identity",
          {{"pid", entry.pid},
           {"process_instance",
            entry.process_instance ? json(*entry.process_instance) : json(nullptr)}}},
         {"elapsed_ms", saturating_sub(monotonic_now(), start).to_chrono().count() / 1'000'000}};
  if (entry.source_window_id) o["source_window_id"] = *entry.source_window_id;
  if (record.selector_matches) o["selector_matches"] = *record.selector_matches;
  if (record.state) o["process_state"] = process_state_name(*record.state);
  if (record.last_error) o["last_observation_error"] = *record.last_error;
  return o;
}

json failed_observation_json(const PostActionWait& wait, const RefEntry& entry, SurfaceKind surface,
                             const AdapterError& error, Instant start) {
  Record record;
  record.outcome = is_transient_observation_error(error, entry.source_window_id)
                       ? "timed_out"
                       : "observation_failed";
  record.last_error = error_summary_json(error);
  return observation_json(wait, entry, surface, record, start);
}

}  // namespace

SurfaceKind observation_surface(const RefEntry& entry) {
  if (menu_surface(entry.source_surface)) return entry.source_surface;
  if (!entry.source_window_id && entry.source_window_title && entry.source_window_title->empty())
    return entry.source_surface;
  return SurfaceKind::Window;
}

AdapterResult<ObservationOwner> resolve_observation_owner(const PlatformAdapter& adapter,
                                                          const RefEntry& entry, Deadline d) {
  const auto target = clone_process_target(entry.pid, entry.process_instance);
  if (!target) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported,
                      "Ref has no process-instance identity for post-action observation"));
  }
  const bool windowless_root =
      !entry.source_window_id && entry.source_window_title && entry.source_window_title->empty();
  if (menu_surface(entry.source_surface) || windowless_root)
    return application_owner(adapter, entry, *target, d);
  if (!entry.source_window_id) {
    return std::unexpected(adapter_error(ErrorCode::ActionNotSupported,
                                         "Ref has no source window for post-action observation"));
  }
  HeadedTarget expected{*entry.source_window_id, static_cast<std::int32_t>(entry.pid),
                        entry.process_instance, entry.source_window_title.value_or(""),
                        entry.source_app.value_or("")};
  auto live = adapter.resolve_window_element(expected, d);
  if (!live) {
    if (live.error().code != ErrorCode::WindowNotFound) return std::unexpected(live.error());
    auto probe = adapter.probe_application(*target, d);
    if (!probe) {
      if (is_unsupported_process_state(probe.error())) return gone(std::nullopt);
      return std::unexpected(std::move(probe.error()));
    }
    return gone(ended_state(probe->state));
  }
  if (live->id != *entry.source_window_id || live->pid != static_cast<std::int32_t>(entry.pid) ||
      live->process_instance != entry.process_instance) {
    return std::unexpected(stale_ref_error("Original window identity changed during observation"));
  }
  ObservationOwner owner;
  owner.target = std::move(*live);
  return owner;
}

AdapterResult<OwnerObservation> observe_ref_owner(const PlatformAdapter& adapter,
                                                  const RefEntry& entry, const LocatorQuery& query,
                                                  Deadline d) {
  auto owner = resolve_observation_owner(adapter, entry, d);
  if (!owner) return std::unexpected(std::move(owner.error()));
  switch (owner->kind) {
    case ObservationOwner::Kind::Target:
      return observe_selector_in_owners(adapter, {owner->target}, observation_surface(entry), query,
                                        d);
    case ObservationOwner::Kind::Gone:
      return OwnerObservation{owner->state, false, !owner->state};
    case ObservationOwner::Kind::Unresponsive:
      break;
  }
  return OwnerObservation{ProcessState::Unresponsive, false, false};
}

AdapterResult<OwnerObservation> observe_selector_in_owners(
    const PlatformAdapter& adapter, const std::vector<LookupTarget>& candidates,
    SurfaceKind surface, const LocatorQuery& query, Deadline d) {
  if (candidates.empty()) return OwnerObservation{std::nullopt, false, true};
  LocatorOptions options;
  options.selection = selection::kFirst;
  options.deadline = d;
  options.evidence_mode = EvidenceMode::QueryOnly;
  if (surface != SurfaceKind::Window) options.surface = surface;
  options.max_raw_depth = kObservationRawDepth;
  std::optional<AdapterError> standing;
  for (const LookupTarget& candidate : candidates) {
    auto found = resolve_locator(adapter, query, locator_scope_of(candidate, surface), options);
    if (found) return OwnerObservation{std::nullopt, !found->matches.empty(), found->complete};
    // The locator refuses an answer it could not settle; for an observation that is a read
    // that was not complete.
    if (details_say(found.error(), "kind", "locator_incomplete")) {
      const json& details = *found.error().details;
      return OwnerObservation{std::nullopt, details.value("observed_matches", 0) > 0, false};
    }
    if (found.error().code != ErrorCode::ElementNotFound)
      return std::unexpected(std::move(found.error()));
    standing = std::move(found.error());
  }
  if (is_complete_surface_absence(*standing, surface))
    return OwnerObservation{std::nullopt, false, true};
  return std::unexpected(std::move(*standing));
}

json observe_after_uncertain_delivery(const PlatformAdapter& adapter, const RefEntry& entry,
                                      const PostActionWait& wait, Instant start) {
  const SurfaceKind surface = observation_surface(entry);
  if (!entry.process_instance || entry.process_instance->empty()) {
    Record record;
    record.outcome = "identity_unavailable";
    return observation_json(wait, entry, surface, record, start);
  }
  auto query = parse_selector(wait.selector);
  if (!query) return failed_observation_json(wait, entry, surface, query.error(), start);
  auto deadline = bounded_deadline(wait.timeout_ms);
  if (!deadline) return failed_observation_json(wait, entry, surface, deadline.error(), start);

  Record record;
  for (;;) {
    auto seen = observe_ref_owner(adapter, entry, *query, *deadline);
    if (!seen && error_code_of(seen.error()) == "TIMEOUT" && deadline_is_expired(*deadline)) break;
    record = Record{};
    bool stop = false;
    if (!seen) {
      const bool transient = is_transient_observation_error(seen.error(), entry.source_window_id);
      record.last_error = error_summary_json(seen.error());
      record.outcome = transient ? "timed_out" : "observation_failed";
      stop = !transient;
    } else if (!seen->state) {
      if (seen->matched || seen->complete) {
        record.selector_matches = seen->matched;
        if (seen->matched != wait.expect_absent) {
          record.outcome = "expected_state_observed";
          stop = true;
        }
      } else {
        record.last_error = error_summary_json(
            adapter_error(ErrorCode::Timeout, "Selector observation was incomplete"));
      }
    } else if (ended_state(*seen->state)) {
      record.state = seen->state;
      record.outcome = *seen->state == ProcessState::Exited ? "process_exited" : "process_crashed";
      stop = true;
    } else {
      record.state = seen->state;
      record.outcome = "owner_unavailable";
    }
    if (stop || deadline_is_expired(*deadline)) break;
    poll_pause(*deadline);
    if (deadline_is_expired(*deadline)) break;
  }
  return observation_json(wait, entry, surface, record, start);
}

bool is_transient_observation_error(const AdapterError& error,
                                    const std::optional<std::string>& window_id) {
  return error_code_of(error) == "TIMEOUT" || is_transient_window_error(error, window_id);
}

bool is_transient_window_error(const AdapterError& error,
                               const std::optional<std::string>& window_id) {
  if (error.source != ErrorSource::Structured) return false;
  if (error.retry == RetryDisposition::Safe) return true;
  if (error.code != ErrorCode::ActionNotSupported ||
      !details_say(error, "kind", "window_without_accessibility_element")) {
    return false;
  }
  return !window_id || details_say(error, "window_id", *window_id);
}

bool is_complete_surface_absence(const AdapterError& error, SurfaceKind surface) {
  if (error.code != ErrorCode::ElementNotFound || !error.details || !error.details->is_object())
    return false;
  const auto complete = error.details->find("complete");
  return details_say(error, "kind", "surface_absent") && complete != error.details->end() &&
         complete->is_boolean() && complete->get<bool>() &&
         details_say(error, "surface", surface_kind_name(surface));
}

json error_summary_json(const AdapterError& error) {
  return json{{"code", error_code_of(error)}, {"message", automation_error_text(error)}};
}

}  // namespace tendril
