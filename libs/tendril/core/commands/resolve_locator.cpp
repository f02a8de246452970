#include "tendril/core/commands/resolve_locator.hpp"

#include "tendril/core/system/target_lookup.hpp"

namespace tendril {

namespace {

using nlohmann::json;

json match_json(const LocatorMatch& m) {
  json o{{"role", m.role},
         {"name", m.name},
         {"path", m.path},
         {"states", m.states},
         {"node_index", m.node_index},
         {"interactive", m.interactive},
         {"unique_at_capture", m.element.unique_at_capture},
         {"evidence_complete", m.evidence_complete}};
  if (m.ref_id) o["ref_id"] = *m.ref_id;
  if (m.value) o["value"] = *m.value;
  if (m.bounds) o["bounds"] = serialize_rect_value(m.bounds);
  return o;
}

}  // namespace

LocatorScope locator_scope_of(const LookupTarget& target, SurfaceKind surface) {
  if (const auto* window = std::get_if<WindowRecord>(&target)) {
    if (!window->id.empty())
      return LocatorScope{kScopeWindow, surface, {kWindowScope, surface, *window}};
    return LocatorScope{kScopeSurface, surface, {kApplicationScope, surface, *window}};
  }
  return LocatorScope{kScopeSurface,
                      surface,
                      {kApplicationScope, surface, app_target_spec(std::get<AppRecord>(target))}};
}

AdapterResult<LocatorEvaluation> resolve_locator_command(const PlatformAdapter& adapter,
                                                         const LocatorQuery& query,
                                                         const SnapshotTarget& target,
                                                         LocatorOptions options,
                                                         std::uint64_t timeout_ms) {
  auto deadline = bounded_deadline(timeout_ms);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  options.deadline = *deadline;
  const SurfaceKind surface = options.surface.value_or(SurfaceKind::Window);
  // The timeout bounds every step, a renderer's activation among them.
  return with_ambient_deadline(*deadline, [&]() -> AdapterResult<LocatorEvaluation> {
    auto candidates =
        resolve_target_app(adapter, target.app_name, target.window_id, surface, *deadline);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    return resolve_locator(adapter, query, locator_scope_of(candidates->front(), surface), options);
  });
}

json locator_evaluation_json(const LocatorEvaluation& evaluation) {
  json matches = json::array();
  for (const LocatorMatch& m : evaluation.matches) matches.push_back(match_json(m));
  json o{{"matches", std::move(matches)},
         {"match_count", evaluation.match_count},
         {"complete", evaluation.complete},
         {"settled", evaluation.settled},
         {"truncated", evaluation.truncated},
         {"query_stats", serialize_query_stats(evaluation.query_stats)}};
  if (evaluation.match_count == 0) o["observed_roles"] = evaluation.observed_roles;
  return o;
}

}  // namespace tendril
