#include "tendril/core/locator/locator_query.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "tendril/core/refs/ref_map.hpp"

namespace tendril {

namespace {

AdapterError invalid(std::string message) { return adapter_error(ErrorCode::InvalidArgs, message); }

// The clause, then its has, then its has_not, each with its own below it; without recursion,
// so that a query nested however deep is walked in the same order.
template <class F>
AdapterResult<void> pre_order(const LocatorQuery& q, F&& visit) {
  std::vector<const LocatorQuery*> pending{&q};
  while (!pending.empty()) {
    const LocatorQuery& at = *pending.back();
    pending.pop_back();
    if (auto ok = visit(at); !ok) return ok;
    if (at.has_not) pending.push_back(at.has_not.get());
    if (at.has) pending.push_back(at.has.get());
  }
  return {};
}

AdapterResult<void> check_states(const LocatorQuery& q) {
  for (const StateRequirement& s : q.states) {
    if (std::find(kLocatorStateTokens.begin(), kLocatorStateTokens.end(), s.token) !=
        kLocatorStateTokens.end())
      continue;
    std::string listed;
    for (const std::string_view token : kLocatorStateTokens) {
      if (!listed.empty()) listed += ", ";
      listed += token;
    }
    return std::unexpected(
        with_suggestion(invalid("Unknown state token '" + s.token + "'"), "Use one of: " + listed));
  }
  return {};
}

bool role_accepted(std::string_view text) {
  const std::string lower =
      pelto::encoding::ascii_lower(pelto::encoding::trim_unicode_white_space(text));
  if (lower.empty() || lower == "unknown") return false;
  return role_alias(lower).has_value() || is_known_role_name(lower);
}

struct ClauseBudget {
  std::size_t clauses = 0;
  std::size_t bytes = 0;
};

AdapterResult<void> check_clause(const LocatorQuery& q, ClauseBudget& budget) {
  if (++budget.clauses > kMaxLocatorClauses) {
    return std::unexpected(invalid("LocatorQuery may contain at most " +
                                   std::to_string(kMaxLocatorClauses) + " recursive clauses"));
  }
  if (q.role && !role_accepted(*q.role)) {
    return std::unexpected(with_suggestion(
        invalid("Unknown role query '" + *q.role + "'"),
        "Use a role name as a snapshot prints it in a node's 'role' field, not the platform's "
        "native role name"));
  }
  for (const auto* text : {&q.role, &q.name, &q.description, &q.identifier, &q.value, &q.text}) {
    if (!*text) continue;
    const std::size_t n = (*text)->size();
    if (n > kMaxLocatorFieldBytes) {
      return std::unexpected(invalid("Locator query field exceeds " +
                                     std::to_string(kMaxLocatorFieldBytes) + " bytes"));
    }
    budget.bytes = n > std::numeric_limits<std::size_t>::max() - budget.bytes
                       ? std::numeric_limits<std::size_t>::max()
                       : budget.bytes + n;
    if (budget.bytes > kMaxLocatorQueryBytes) {
      return std::unexpected(invalid("Locator query exceeds " +
                                     std::to_string(kMaxLocatorQueryBytes) + " aggregate bytes"));
    }
  }
  return {};
}

}  // namespace

AdapterResult<void> validate_locator_query(const LocatorQuery& query) {
  if (auto ok = pre_order(query, check_states); !ok) return ok;
  ClauseBudget budget;
  return pre_order(query, [&](const LocatorQuery& q) { return check_clause(q, budget); });
}

AdapterResult<void> validate_max_raw_depth(const LocatorOptions& options) {
  if (options.max_raw_depth >= 1 && options.max_raw_depth <= kMaxRawDepth) return {};
  return std::unexpected(invalid("max_raw_depth must be between 1 and " +
                                 std::to_string(kMaxRawDepth) + ", got " +
                                 std::to_string(options.max_raw_depth)));
}

void ClauseDelete::operator()(LocatorQuery* query) const {
  // Each sub-query of a clause that still has its has is turned below that one, so the clause
  // freed each time holds at most its has_not, which is taken out first.
  while (query) {
    if (LocatorQuery* has = query->has.release()) {
      query->has.reset(has->has_not.release());
      has->has_not.reset(query);
      query = has;
      continue;
    }
    LocatorQuery* next = query->has_not.release();
    delete query;
    query = next;
  }
}

EvidenceSwitches required_evidence(const LocatorQuery& query) {
  EvidenceSwitches ev{.role = true,
                      .name = false,
                      .description = false,
                      .value = false,
                      .identifiers = false,
                      .states = false,
                      .bounds = false,
                      .actions = false};
  (void)pre_order(query, [&](const LocatorQuery& q) -> AdapterResult<void> {
    const bool text = q.text.has_value();
    ev.name = ev.name || q.name || text;
    ev.description = ev.description || q.description || text;
    ev.value = ev.value || q.value || text;
    ev.identifiers = ev.identifiers || q.identifier.has_value();
    ev.states = ev.states || !q.states.empty();
    return {};
  });
  return ev;
}

void merge_query_stats(QueryStats& into, const QueryStats& from) {
  into.activation.attempted |= from.activation.attempted;
  into.activation.succeeded |= from.activation.succeeded;
  into.activation.ready |= from.activation.ready;
  auto& t = into.traversal;
  const auto& ft = from.traversal;
  t.nodes_visited += ft.nodes_visited;
  t.peak_handles_owned = std::max(t.peak_handles_owned, ft.peak_handles_owned);
  t.web_wrapper_nodes += ft.web_wrapper_nodes;
  t.cycles_skipped += ft.cycles_skipped;
  t.max_raw_depth = std::max(t.max_raw_depth, ft.max_raw_depth);
  t.max_logical_depth = std::max(t.max_logical_depth, ft.max_logical_depth);
  t.limits.node_hits += ft.limits.node_hits;
  t.limits.edge_hits += ft.limits.edge_hits;
  t.limits.child_hits += ft.limits.child_hits;
  t.limits.child_label_hits += ft.limits.child_label_hits;
  t.limits.text_hits += ft.limits.text_hits;
  t.limits.depth_hits += ft.limits.depth_hits;
  t.limits.child_count_changes += ft.limits.child_count_changes;
  auto& r = into.reads;
  const auto& fr = from.reads;
  r.observation_attempts += fr.observation_attempts;
  r.attribute_batches += fr.attribute_batches;
  r.attributes_requested += fr.attributes_requested;
  r.child_reads += fr.child_reads;
  r.action_reads += fr.action_reads;
  r.fallback_reads += fr.fallback_reads;
  r.cannot_complete += fr.cannot_complete;
  r.native_read_failures += fr.native_read_failures;
  r.deadline_exhausted += fr.deadline_exhausted;
  auto& i = into.identifiers;
  const auto& fi = from.identifiers;
  i.values_observed += fi.values_observed;
  i.nodes_with_identifiers += fi.nodes_with_identifiers;
  i.nodes_with_multiple_identifiers += fi.nodes_with_multiple_identifiers;
  i.preferred_matches += fi.preferred_matches;
  i.fallback_matches += fi.fallback_matches;
  auto& s = into.semantic_reads;
  s.child_label_reads += from.semantic_reads.child_label_reads;
  s.promotion_reads += from.semantic_reads.promotion_reads;
  s.settable_reads += from.semantic_reads.settable_reads;
  auto& e = into.evaluation;
  const auto& fe = from.evaluation;
  e.query_clause_count = std::max(e.query_clause_count, fe.query_clause_count);
  e.text_clause_count = std::max(e.text_clause_count, fe.text_clause_count);
  e.memo_cells_evaluated += fe.memo_cells_evaluated;
  e.self_filter_candidates += fe.self_filter_candidates;
  e.matched_nodes += fe.matched_nodes;
}

}  // namespace tendril
