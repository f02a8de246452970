#include "tendril/core/locator/evaluation.hpp"

#include <algorithm>
#include <limits>

#include "tendril/core/locator/identity_index.hpp"
#include "tendril/core/model/match_text.hpp"

namespace tendril {

namespace {

Cell all_of(Cell a, Cell b) {
  if (a == kNoMatch || b == kNoMatch) return kNoMatch;
  return a == kMatch && b == kMatch ? kMatch : kUnknown;
}

Cell any_of(Cell a, Cell b) {
  if (a == kMatch || b == kMatch) return kMatch;
  return a == kNoMatch && b == kNoMatch ? kNoMatch : kUnknown;
}

Cell negated(Cell c) { return c == kMatch ? kNoMatch : c == kNoMatch ? kMatch : kUnknown; }

AdapterError internal(std::string_view message) {
  return adapter_error(ErrorCode::Internal, message);
}

void flatten_into(const LocatorQuery& q, std::vector<CompiledClause>& out) {
  CompiledClause c;
  if (q.has) {
    flatten_into(*q.has, out);
    c.has = static_cast<std::uint32_t>(out.size() - 1);
  }
  if (q.has_not) {
    flatten_into(*q.has_not, out);
    c.has_not = static_cast<std::uint32_t>(out.size() - 1);
  }
  if (q.role) c.role = canonical_role_name(*q.role);
  if (q.name) c.name = normalize_match_text(*q.name);
  if (q.description) c.description = normalize_match_text(*q.description);
  if (q.value) c.value = normalize_match_text(*q.value);
  if (q.text) c.text = normalize_match_text(*q.text);
  c.identifier = q.identifier;
  c.states = q.states;
  c.exact = q.exact;
  out.push_back(std::move(c));
}

bool expects_presence(const StateRequirement& r) { return r.expected.value_or(true); }

bool has_token(const std::vector<std::string>& states, std::string_view token) {
  return std::find(states.begin(), states.end(), token) != states.end();
}

bool text_matches(std::string_view normalized, std::string_view clause, bool exact) {
  return exact ? normalized == clause : normalized_contains(normalized, clause);
}

// A node's three texts, normalised on first use, for all the clauses of one node.
class NodeTexts {
 public:
  explicit NodeTexts(const NodeProperties& p) : p_(p) {}
  Cell compare(int which, const std::optional<std::string>& clause, bool exact) {
    if (!clause) return kMatch;
    const TriState<std::string>& t = which == 0 ? p_.name : which == 1 ? p_.description : p_.value;
    if (t.kind() == TriState<std::string>::Kind::Absent) return kNoMatch;
    if (t.kind() == TriState<std::string>::Kind::Unknown) return kUnknown;
    if (!normalized_[which]) normalized_[which] = normalize_match_text(*t.get());
    return text_matches(*normalized_[which], *clause, exact) ? kMatch : kNoMatch;
  }

 private:
  const NodeProperties& p_;
  std::optional<std::string> normalized_[3];
};

enum class IdKind : std::uint8_t { None, Preferred, Fallback };

Cell identifier_cell(const NodeProperties& p, const std::optional<std::string>& wanted,
                     IdKind& kind) {
  kind = IdKind::None;
  if (!wanted) return kMatch;
  const auto& ids = p.identifiers;
  if (p.preferred_identifier && *p.preferred_identifier < ids.size() &&
      ids[*p.preferred_identifier].value == *wanted) {
    kind = IdKind::Preferred;
    return kMatch;
  }
  if (std::any_of(ids.begin(), ids.end(),
                  [&](const ElementIdentifier& id) { return id.value == *wanted; })) {
    kind = IdKind::Fallback;
    return kMatch;
  }
  return p.identifiers_complete ? kNoMatch : kUnknown;
}

Cell role_cell(const NodeProperties& p, const std::optional<std::string>& role) {
  if (!role) return kMatch;
  if (p.role.kind() == TriState<std::string>::Kind::Absent) return kNoMatch;
  if (p.role.kind() == TriState<std::string>::Kind::Unknown) return kUnknown;
  return *p.role.get() == *role ? kMatch : kNoMatch;
}

Cell states_cell(const NodeProperties& p, const std::vector<StateRequirement>& required) {
  Cell out = kMatch;
  for (const StateRequirement& r : required) {
    Cell c = kUnknown;
    if (const auto* states = p.states.get()) {
      c = has_token(*states, r.token) == expects_presence(r) ? kMatch : kNoMatch;
    } else if (p.states.kind() == TriState<std::vector<std::string>>::Kind::Absent) {
      c = expects_presence(r) ? kNoMatch : kMatch;
    }
    out = all_of(out, c);
    if (out == kNoMatch) break;
  }
  return out;
}

// The three N x P memos, one byte a cell.
struct Memo {
  std::size_t clauses = 0;
  std::vector<Cell> match, subtree, text_subtree;
  std::size_t at(std::uint32_t node, std::uint32_t clause) const {
    return static_cast<std::size_t>(node) * clauses + clause;
  }
};

// "Any" over the children's cells of one column; a no over a subtree that was not read whole
// is only unknown.
Cell over_children(const ObservedNode& node, const std::vector<Cell>& column_of, const Memo& memo,
                   std::uint32_t column, Cell start) {
  Cell out = start;
  for (const std::uint32_t child : node.children) {
    out = any_of(out, column_of[memo.at(child, column)]);
    if (out == kMatch) return out;
  }
  return out == kNoMatch && !node.subtree_complete ? kUnknown : out;
}

struct Counters {
  std::uint64_t cells = 0, candidates = 0, preferred = 0, fallback = 0;
};

void fill_memo(const ObservedTree& tree, const std::vector<CompiledClause>& clauses, Memo& memo,
               Counters& n) {
  for (std::size_t k = tree.nodes.size(); k-- > 0;) {
    const auto i = static_cast<std::uint32_t>(k);
    const ObservedNode& node = tree.nodes[i];
    const NodeProperties& p = node.properties;
    NodeTexts texts(p);
    for (std::uint32_t j = 0; j < clauses.size(); ++j) {
      const CompiledClause& c = clauses[j];
      IdKind kind = IdKind::None;
      Cell u = all_of(role_cell(p, c.role), identifier_cell(p, c.identifier, kind));
      if (u != kNoMatch) u = all_of(u, states_cell(p, c.states));
      for (int which = 0; which < 3 && u != kNoMatch; ++which) {
        const auto& clause = which == 0 ? c.name : which == 1 ? c.description : c.value;
        u = all_of(u, texts.compare(which, clause, c.exact));
      }
      if (u != kNoMatch) {
        ++n.candidates;
        if (u == kMatch && kind == IdKind::Preferred) ++n.preferred;
        if (u == kMatch && kind == IdKind::Fallback) ++n.fallback;
      }
      Cell text = kMatch;
      if (c.text) {
        Cell own = kNoMatch;
        for (int which = 0; which < 3; ++which)
          own = any_of(own, texts.compare(which, c.text, c.exact));
        text = over_children(node, memo.text_subtree, memo, j, own);
        memo.text_subtree[memo.at(i, j)] = text;
        ++n.cells;
      }
      Cell has = kMatch;
      if (c.has) has = over_children(node, memo.subtree, memo, *c.has, kNoMatch);
      Cell has_not = kMatch;
      if (c.has_not)
        has_not = negated(over_children(node, memo.subtree, memo, *c.has_not, kNoMatch));
      const Cell m = all_of(all_of(u, text), all_of(has, has_not));
      memo.match[memo.at(i, j)] = m;
      memo.subtree[memo.at(i, j)] = over_children(node, memo.subtree, memo, j, m);
      n.cells += 2;
    }
  }
}

std::vector<std::uint32_t> select_matches(const std::vector<std::uint32_t>& all, std::uint32_t kind,
                                          std::uint32_t index, bool& truncated) {
  const std::size_t count = all.size();
  truncated = false;
  auto first = [&](std::size_t n) {
    truncated = n < count;
    return std::vector<std::uint32_t>(all.begin(), all.begin() + std::min(n, count));
  };
  switch (kind) {
    case selection::kAll:
      return all;
    case selection::kFirstCount:
    case selection::kCount:
      return index == 0 ? all : first(index);
    case selection::kFirstTen:
      return first(10);
    case selection::kNone:
      return {};
    default:
      break;
  }
  truncated = count > 1;
  if (kind == selection::kFirst)
    return count ? std::vector{all.front()} : std::vector<std::uint32_t>{};
  if (kind == selection::kLast)
    return count ? std::vector{all.back()} : std::vector<std::uint32_t>{};
  return index < count ? std::vector{all[index]} : std::vector<std::uint32_t>{};
}

std::string path_label(const ObservedNode& node) {
  const NodeProperties& p = node.properties;
  std::string label = p.role.get() ? *p.role.get() : "unknown";
  if (const auto* name = p.name.get(); name && !name->empty()) return label + ":" + *name;
  if (const auto* value = p.value.get(); value && !value->empty()) return label + ":" + *value;
  return label;
}

bool bounds_known(const NodeProperties& p) {
  return p.visible_bounds.is_present() || p.bounds.kind() != TriState<Rect>::Kind::Unknown;
}

template <class T>
bool known(const TriState<T>& t) {
  return t.kind() != TriState<T>::Kind::Unknown;
}

bool node_evidence_complete(const NodeProperties& p) {
  return known(p.role) && known(p.name) && known(p.description) && known(p.value) &&
         p.identifiers_complete && known(p.states) && bounds_known(p) && known(p.available_actions);
}

bool node_interactive(const NodeProperties& p) {
  static const std::vector<std::string> kNone;
  const auto* actions = p.available_actions.get();
  return is_interactive_node(p.role.get() ? *p.role.get() : "unknown", actions ? *actions : kNone);
}

LocatorMatch describe_match(const ObservedTree& tree, std::uint32_t i,
                            const std::vector<std::optional<std::uint32_t>>& parents,
                            const LocatorQuery& query, IdentityIndex& index) {
  const ObservedNode& node = tree.nodes[i];
  const NodeProperties& p = node.properties;
  LocatorMatch m;
  m.element = materialize_live_element(node, tree.source, query.identifier);
  m.element.unique_at_capture = prove_unique_identity(index, m.element, i);
  m.interactive = node_interactive(p);
  if (const Rect* b = p.bounds.get()) m.bounds = *b;
  m.role = p.role.get() ? *p.role.get() : "unknown";
  if (const auto* name = p.name.get()) m.name = *name;
  for (auto up = parents[i]; up; up = parents[*up]) m.path.push_back(path_label(tree.nodes[*up]));
  std::reverse(m.path.begin(), m.path.end());
  m.ref_id = node.ref_id;
  if (const auto* value = p.value.get(); value && !value->empty()) m.value = *value;
  if (const auto* states = p.states.get()) m.states = *states;
  m.node_index = i;
  m.evidence_complete = node_evidence_complete(p);
  return m;
}

bool subtree_settled(const ObservedTree& tree, std::uint32_t top, const Memo& memo,
                     std::uint32_t column) {
  std::vector<std::uint32_t> stack{top};
  while (!stack.empty()) {
    const ObservedNode& node = tree.nodes[stack.back()];
    const std::uint32_t i = stack.back();
    stack.pop_back();
    if (!node.subtree_complete || !node.children_listed ||
        memo.match[memo.at(i, column)] == kUnknown)
      return false;
    stack.insert(stack.end(), node.children.begin(), node.children.end());
  }
  return true;
}

// No node before the first match in document order could still turn out to match.
bool first_match_settled(std::uint32_t first, std::uint32_t column, const ObservedTree& tree,
                         const std::vector<std::optional<std::uint32_t>>& parents,
                         const Memo& memo) {
  std::vector<std::uint32_t> chain;
  for (std::optional<std::uint32_t> at = first; at; at = parents[*at]) chain.push_back(*at);
  std::reverse(chain.begin(), chain.end());
  const auto root = std::find(tree.roots.begin(), tree.roots.end(), chain.front());
  if (root == tree.roots.end()) return false;
  for (auto it = tree.roots.begin(); it != root; ++it) {
    if (!subtree_settled(tree, *it, memo, column)) return false;
  }
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const ObservedNode& node = tree.nodes[chain[k]];
    if (!node.children_listed || memo.match[memo.at(chain[k], column)] == kUnknown) return false;
    if (k + 1 == chain.size()) break;
    for (const std::uint32_t sibling : node.children) {
      if (sibling == chain[k + 1]) break;
      if (!subtree_settled(tree, sibling, memo, column)) return false;
    }
  }
  return memo.match[memo.at(first, column)] == kMatch;
}

}  // namespace

std::vector<CompiledClause> flatten_query_clauses(const LocatorQuery& query) {
  std::vector<CompiledClause> out;
  flatten_into(query, out);
  return out;
}

AdapterResult<bool> materialize_locator_match(ObservedTree& tree, const LocatorQuery& query,
                                              const std::vector<std::uint32_t>* nodes,
                                              RefMap& map) {
  std::vector<std::uint32_t> every;
  if (!nodes) {
    every.resize(tree.nodes.size());
    for (std::uint32_t i = 0; i < every.size(); ++i) every[i] = i;
    nodes = &every;
  }
  IdentityIndex index = build_identity_index(tree);
  bool actions_known = true;
  std::vector<std::pair<std::uint32_t, LiveElement>> made;
  for (const std::uint32_t i : *nodes) {
    const NodeProperties& p = tree.nodes[i].properties;
    actions_known = actions_known && known(p.available_actions);
    if (!node_interactive(p)) continue;
    LiveElement e = materialize_live_element(tree.nodes[i], tree.source, query.identifier);
    e.unique_at_capture = prove_unique_identity(index, e, i);
    made.emplace_back(i, std::move(e));
  }
  for (auto& [i, e] : made) {
    auto id = insert_ref_entry(map, std::move(e));
    if (!id) {
      return std::unexpected(
          adapter_error(ErrorCode::InvalidArgs, automation_error_text(id.error())));
    }
    tree.nodes[i].ref_id = std::move(*id);
  }
  return actions_known;
}

AdapterResult<EvaluatedTree> evaluate_locator(ObservedTree tree, const LocatorQuery& query,
                                              const LocatorOptions& options) {
  if (auto ok = validate_locator_query(query); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_max_raw_depth(options); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<CompiledClause> clauses = flatten_query_clauses(query);
  const std::size_t n = tree.nodes.size();
  std::vector<std::optional<std::uint32_t>> parents(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const std::uint32_t child : tree.nodes[i].children) {
      if (child >= n) return std::unexpected(internal("observed tree child is missing"));
      parents[child] = i;
    }
  }
  Memo memo;
  memo.clauses = clauses.size();
  if (n != 0 && memo.clauses > std::numeric_limits<std::size_t>::max() / n)
    return std::unexpected(internal("locator evaluation matrix is too large"));
  memo.match.assign(n * memo.clauses, kNoMatch);
  memo.subtree.assign(n * memo.clauses, kNoMatch);
  memo.text_subtree.assign(n * memo.clauses, kNoMatch);

  EvaluatedTree out;
  LocatorEvaluation& ev = out.evaluation;
  ev.query_stats = std::exchange(tree.query_stats, QueryStats{});
  auto& counts = ev.query_stats.evaluation;
  counts.query_clause_count = static_cast<std::uint32_t>(clauses.size());
  counts.text_clause_count = static_cast<std::uint32_t>(
      std::count_if(clauses.begin(), clauses.end(), [](const auto& c) { return c.text; }));

  Counters c;
  fill_memo(tree, clauses, memo, c);
  const auto root_column = static_cast<std::uint32_t>(clauses.size() - 1);
  std::vector<std::uint32_t> all;
  bool unknown_seen = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Cell cell = memo.match[memo.at(i, root_column)];
    if (cell == kMatch) all.push_back(i);
    unknown_seen = unknown_seen || cell == kUnknown;
  }
  const std::vector<std::uint32_t> selected =
      select_matches(all, options.selection, options.index, ev.truncated);
  ev.complete = tree.complete && !unknown_seen;
  if (options.evidence_mode != EvidenceMode::QueryOnly) {
    // Mode 2 gives refs to every interactive node, mode 1 (asked of the evaluation itself, not
    // through the resolver) to the selected ones.
    const bool every = options.evidence_mode == EvidenceMode::Interactive;
    RefMap map;
    auto actions_known = materialize_locator_match(tree, query, every ? nullptr : &selected, map);
    if (!actions_known) return std::unexpected(std::move(actions_known.error()));
    if (every) ev.complete = ev.complete && *actions_known;
    ev.materialized = std::move(map);
  }
  IdentityIndex index = build_identity_index(tree);
  for (const std::uint32_t i : selected) {
    if (i >= n) return std::unexpected(internal("selected locator node is missing"));
    ev.matches.push_back(describe_match(tree, i, parents, query, index));
  }
  if (all.empty()) {
    for (const ObservedNode& node : tree.nodes) {
      if (const auto* role = node.properties.role.get()) ev.observed_roles.push_back(*role);
    }
    std::sort(ev.observed_roles.begin(), ev.observed_roles.end());
    ev.observed_roles.erase(std::unique(ev.observed_roles.begin(), ev.observed_roles.end()),
                            ev.observed_roles.end());
  }
  if (all.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(internal("locator match count exceeds u32"));
  ev.match_count = static_cast<std::uint32_t>(all.size());
  ev.settled = ev.complete || (options.selection == selection::kFirst && !all.empty() &&
                               first_match_settled(all.front(), root_column, tree, parents, memo));
  counts.memo_cells_evaluated += c.cells;
  counts.self_filter_candidates += c.candidates;
  ev.query_stats.identifiers.preferred_matches += c.preferred;
  ev.query_stats.identifiers.fallback_matches += c.fallback;
  counts.matched_nodes = all.size();
  out.tree = std::move(tree);
  return out;
}

namespace {

bool snapshot_text(const std::optional<std::string>& node_text,
                   const std::optional<std::string>& clause, bool exact) {
  if (!clause) return true;
  return node_text && text_matches(normalize_match_text(*node_text), *clause, exact);
}

bool snapshot_text_in(const SnapshotNode& node, const std::string& clause, bool exact) {
  for (const auto* t : {&node.name, &node.description, &node.value}) {
    if (*t && text_matches(normalize_match_text(**t), clause, exact)) return true;
  }
  return std::any_of(node.children.begin(), node.children.end(), [&](const SnapshotNode& child) {
    return snapshot_text_in(child, clause, exact);
  });
}

}  // namespace

bool snapshot_node_matches(const LocatorQuery& q, const SnapshotNode& node) {
  if (q.role && canonical_role_name(*q.role) != node.role) return false;
  if (!snapshot_text(node.name, q.name, q.exact) ||
      !snapshot_text(node.description, q.description, q.exact) ||
      !snapshot_text(node.value, q.value, q.exact))
    return false;
  if (q.identifier && (!node.native_id || node.native_id->value != *q.identifier)) return false;
  if (q.text && !snapshot_text_in(node, *q.text, q.exact)) return false;
  for (const StateRequirement& r : q.states) {
    if (has_token(node.states, r.token) != expects_presence(r)) return false;
  }
  if (q.has && !snapshot_descendant_matches(*q.has, node.children)) return false;
  if (q.has_not && snapshot_descendant_matches(*q.has_not, node.children)) return false;
  return true;
}

bool snapshot_descendant_matches(const LocatorQuery& query,
                                 const std::vector<SnapshotNode>& children) {
  return std::any_of(children.begin(), children.end(), [&](const SnapshotNode& child) {
    return snapshot_node_matches(query, child) ||
           snapshot_descendant_matches(query, child.children);
  });
}

}  // namespace tendril
