#include "tendril/core/adapter/tree_limits.hpp"

#include <fmt/format.h>

namespace tendril {

TreeLimits whole_tree_limits(Deadline deadline, SurfaceKind surface,
                             bool renderer_accessibility_forced) {
  TreeLimits limits;
  limits.deadline = deadline;
  limits.renderer_accessibility_forced = renderer_accessibility_forced;
  limits.surface = surface;
  limits.max_raw_depth = kMaxRawDepth;
  limits.max_depth = kMaxRawDepth;
  return limits;
}

EvidenceSwitches merge_tree_options(const EvidenceSwitches& a, const EvidenceSwitches& b) {
  return EvidenceSwitches{a.role || b.role,
                          a.name || b.name,
                          a.description || b.description,
                          a.value || b.value,
                          a.identifiers || b.identifiers,
                          a.states || b.states,
                          a.bounds || b.bounds,
                          a.actions || b.actions};
}

AdapterResult<void> validate_limit(std::string_view name, std::uint64_t value,
                                   std::uint64_t maximum) {
  if (value >= 1 && value <= maximum) return {};
  return std::unexpected(
      adapter_error(ErrorCode::InvalidArgs,
                    fmt::format("{} must be between 1 and {}, got {}", name, maximum, value)));
}

AdapterResult<TreeLimits> validate_tree_limits(const TreeLimits& limits) {
  auto invalid = [](std::string_view message) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, message));
  };
  const std::pair<std::string_view, std::pair<std::uint64_t, std::uint64_t>> budgets[] = {
      {"max_nodes", {limits.max_nodes, kMaxTreeNodes}},
      {"max_edges", {limits.max_edges, kMaxTreeEdges}},
      {"max_children_per_node", {limits.max_children_per_node, kMaxChildrenPerNode}},
      {"max_field_bytes", {limits.max_field_bytes, kMaxFieldBytes}},
      {"max_text_bytes", {limits.max_text_bytes, kMaxTextBytes}}};
  for (const auto& [name, bound] : budgets) {
    if (auto ok = validate_limit(name, bound.first, bound.second); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (limits.max_field_bytes > limits.max_text_bytes) {
    return invalid("max_field_bytes cannot exceed max_text_bytes");
  }
  if (limits.max_raw_depth < 1 || limits.max_raw_depth > kMaxRawDepth) {
    return invalid("max_raw_depth must be between 1 and 50");
  }
  if (limits.max_depth > limits.max_raw_depth) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs,
                      fmt::format("max depth {} exceeds the supported maximum of {}",
                                  limits.max_depth, limits.max_raw_depth)),
        fmt::format("Use a max depth of {} or less, or drill into a subtree with snapshot --root "
                    "<ref>",
                    limits.max_raw_depth)));
  }
  if (limits.skeleton && limits.max_depth >= 4) {
    return invalid("skeleton observations support a maximum logical depth of 3");
  }
  if (!limits.root_evidence.role || !limits.descendant_evidence.role) {
    return invalid("role evidence is required for every observation");
  }
  if (merge_tree_options(limits.root_evidence, limits.descendant_evidence) !=
      limits.root_evidence) {
    return invalid("root evidence must cover descendant evidence");
  }
  return limits;
}

}  // namespace tendril
