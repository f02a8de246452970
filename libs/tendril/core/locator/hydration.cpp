#include "tendril/core/locator/hydration.hpp"

#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/refs/identity.hpp"

namespace tendril {

namespace {

using nlohmann::json;

template <class T>
bool unknown(const TriState<T>& t) {
  return t.kind() == TriState<T>::Kind::Unknown;
}

AdapterError hydration_deadline_error() {
  return with_suggestion(
      adapter_error(ErrorCode::Timeout, "Selected locator hydration exceeded its deadline"),
      "The target application may be busy or unresponsive");
}

AdapterError anchor_missing_error(const LiveElement& e, bool has_identity, bool has_bounds) {
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::StaleRef,
                    "Selected locator lacks a verifiable identity or geometry anchor"),
      "Use a locator that resolves to an element with stable identity or bounds");
  return not_delivered(
      with_details(std::move(error), json{{"kind", "locator_selected_anchor_missing"},
                                          {"retryable", false},
                                          {"role", e.role},
                                          {"path_len", e.path.size()},
                                          {"has_identity", has_identity},
                                          {"has_bounds", has_bounds}}));
}

AdapterError changed_error() {
  return not_delivered(with_suggestion(
      adapter_error(ErrorCode::StaleRef, "Selected locator changed during hydration"),
      "Retry the locator against the current accessibility tree"));
}

// Which rectangle of a re-read node stands for the element's bounds.
const TriState<Rect>& used_bounds(const NodeProperties& p, bool from_visible) {
  return from_visible ? p.visible_bounds : p.bounds;
}

AdapterError evidence_incomplete_error(const RawObservation& raw, const LocatorQuery& query,
                                       const NodeProperties* root, bool from_visible) {
  json unknown_parts = nullptr;
  if (root) {
    unknown_parts = json{{"role", unknown(root->role)},
                         {"name", unknown(root->name)},
                         {"description", unknown(root->description)},
                         {"value", unknown(root->value)},
                         {"identifiers", !root->identifiers_complete},
                         {"states", unknown(root->states)},
                         {"bounds", unknown(used_bounds(*root, from_visible))},
                         {"actions", unknown(root->available_actions)}};
  }
  AdapterError error =
      with_suggestion(adapter_error(ErrorCode::Timeout, "Selected locator evidence was incomplete"),
                      "The target application may be busy or unresponsive");
  return with_details(std::move(error), json{{"kind", "locator_selected_evidence_incomplete"},
                                             {"retryable", true},
                                             {"structurally_complete", raw.complete},
                                             {"root_count", raw.roots.size()},
                                             {"required",
                                              {{"name", query.name.has_value()},
                                               {"description", query.description.has_value()},
                                               {"value", query.value.has_value()},
                                               {"identifiers", query.identifier.has_value()},
                                               {"states", true},
                                               {"bounds", true},
                                               {"actions", true}}},
                                             {"unknown", unknown_parts},
                                             {"query_stats", serialize_query_stats(raw.stats)}});
}

bool evidence_known(const NodeProperties& p, const LocatorQuery& query, bool from_visible) {
  if (unknown(p.role) || unknown(p.states) || unknown(p.available_actions)) return false;
  if ((query.name && unknown(p.name)) || (query.description && unknown(p.description)) ||
      (query.value && unknown(p.value)))
    return false;
  if (query.identifier && !p.identifiers_complete) return false;
  return !unknown(used_bounds(p, from_visible));
}

bool same_element(const NodeProperties& p, const LiveElement& e, bool from_visible) {
  if (!p.role.get() || *p.role.get() != e.role) return false;
  if (e.unique_at_capture &&
      identity_match(ref_identity_matcher(e), node_text_view(p)) != IdentityVerdict::Match)
    return false;
  if (!ref_has_identity(e)) {
    const Rect* r = used_bounds(p, from_visible).get();
    if (!r || bounds_hash(*r) != e.bounds_hash) return false;
  }
  return true;
}

AdapterError revalidation_error(const LocatorEvaluation& re, bool selection_complete) {
  const auto& hits = re.query_stats.traversal.limits;
  const bool budget =
      hits.node_hits || hits.edge_hits || hits.child_hits || hits.text_hits || hits.depth_hits;
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::Timeout, "Selected locator query could not be revalidated"),
      "Retry against a stable subtree or use a narrower locator");
  return not_delivered(
      with_details(std::move(error), json{{"kind", budget ? "locator_selected_query_budget_limit"
                                                          : "locator_selected_query_incomplete"},
                                          {"retryable", !budget},
                                          {"selection_complete", selection_complete},
                                          {"observed_matches", re.match_count},
                                          {"query_stats", serialize_query_stats(re.query_stats)}}));
}

// Re-reads one match and confirms it; the confirmed element replaces the match's.
AdapterResult<void> hydrate_one(const PlatformAdapter& adapter, const LocatorQuery& query,
                                const LocatorOptions& options, const Deadline& deadline,
                                LocatorEvaluation& evaluation, LocatorMatch& match, RefMap& map) {
  if (deadline_is_expired(deadline)) return std::unexpected(hydration_deadline_error());
  const LiveElement& element = match.element;
  const bool has_identity = ref_has_identity(element);
  const bool has_bounds = element.bounds_hash.has_value();
  if (!element.unique_at_capture && !has_identity && !has_bounds)
    return std::unexpected(anchor_missing_error(element, has_identity, has_bounds));
  if (match.evidence_complete)
    return update_hydrated_match(match, element, element.name, element.value, map);

  auto handle = adapter.resolve_saved_target(element, deadline);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (deadline_is_expired(deadline)) return std::unexpected(hydration_deadline_error());
  const bool subtree = query.text || query.has || query.has_not;
  TreeLimits limits;
  limits.deadline = deadline;
  limits.root_evidence = kAllEvidence;
  limits.descendant_evidence = required_evidence(query);
  limits.surface = element.source_surface;
  limits.max_raw_depth = subtree ? options.max_raw_depth : 1;
  limits.max_depth = subtree ? options.max_raw_depth : 0;
  auto valid = validate_tree_limits(limits);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const ObservationRequest request{kElementScope,
                                   element.source_surface,
                                   {},
                                   ElementTarget{"selected locator match", *handle, element}};
  auto raw = observe_with_renderer_activation(adapter, request, *valid, nullptr);
  if (!raw) return std::unexpected(std::move(raw.error()));
  merge_query_stats(evaluation.query_stats, raw->stats);

  const bool from_visible = element.bounds && (!match.bounds || *match.bounds != *element.bounds);
  if (raw->roots.size() != 1)
    return std::unexpected(evidence_incomplete_error(*raw, query, nullptr, from_visible));
  const ObservationNode& read_root = raw->roots.front();
  if (!evidence_known(read_root.properties, query, from_visible)) {
    return std::unexpected(
        evidence_incomplete_error(*raw, query, &read_root.properties, from_visible));
  }
  auto tree =
      build_observed_tree(std::move(raw->roots), std::move(raw->source), raw->stats, raw->complete);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const std::uint32_t root = tree->roots.front();
  if (root >= tree->nodes.size())
    return std::unexpected(adapter_error(ErrorCode::Internal, "hydrated locator root is missing"));
  const ObservedNode& node = tree->nodes[root];
  if (!same_element(node.properties, element, from_visible))
    return std::unexpected(changed_error());

  LiveElement hydrated = materialize_live_element(node, tree->source, query.identifier);
  hydrated.unique_at_capture = element.unique_at_capture;
  hydrated.root_ref = element.root_ref;
  hydrated.path_is_absolute = element.path_is_absolute;
  hydrated.path = element.path;
  const auto* name = node.properties.name.get();
  const auto* value = node.properties.value.get();
  auto name_copy = name ? std::optional<std::string>(*name) : std::nullopt;
  auto value_copy = value ? std::optional<std::string>(*value) : std::nullopt;

  LocatorOptions again;
  again.selection = selection::kFirst;
  again.deadline = deadline;
  again.max_raw_depth = options.max_raw_depth;
  auto re = evaluate_locator(std::move(*tree), query, again);
  if (!re) return std::unexpected(std::move(re.error()));
  const LocatorEvaluation& check = re->evaluation;
  const bool first_is_root = !check.matches.empty() && check.matches.front().node_index == root;
  if (!(check.settled && first_is_root)) {
    if (check.complete) return std::unexpected(changed_error());
    return std::unexpected(revalidation_error(check, check.settled && !first_is_root));
  }
  return update_hydrated_match(match, std::move(hydrated), std::move(name_copy),
                               std::move(value_copy), map);
}

}  // namespace

AdapterResult<void> update_hydrated_match(LocatorMatch& match, LiveElement hydrated,
                                          std::optional<std::string> name,
                                          std::optional<std::string> value, RefMap& map) {
  match.role = hydrated.role;
  match.name = name.value_or("");
  match.value = value && !value->empty() ? std::move(value) : std::nullopt;
  match.states = hydrated.states;
  match.interactive = is_interactive_node(hydrated.role, hydrated.available_actions);
  match.element = std::move(hydrated);
  if (!match.interactive) return {};
  auto id = insert_ref_entry(map, match.element);
  if (!id) return std::unexpected(std::move(id.error()));
  match.ref_id = std::move(*id);
  return {};
}

AdapterResult<void> hydrate_selected_matches(const PlatformAdapter& adapter,
                                             const LocatorQuery& query,
                                             const LocatorOptions& options,
                                             const Deadline& deadline,
                                             LocatorEvaluation& evaluation) {
  RefMap map = evaluation.materialized ? *evaluation.materialized : RefMap{};
  std::vector<LocatorMatch> matches = evaluation.matches;
  for (LocatorMatch& match : matches) {
    if (auto ok = hydrate_one(adapter, query, options, deadline, evaluation, match, map); !ok)
      return ok;
  }
  evaluation.matches = std::move(matches);
  evaluation.materialized = std::move(map);
  return {};
}

bool hydration_retryable(const AdapterError& error) {
  switch (error.code) {
    case ErrorCode::ElementNotFound:
    case ErrorCode::StaleRef:
    case ErrorCode::AmbiguousTarget:
    case ErrorCode::Timeout:
    case ErrorCode::AppUnresponsive:
      return error.retry != RetryDisposition::Unsafe;
    default:
      return false;
  }
}

}  // namespace tendril
