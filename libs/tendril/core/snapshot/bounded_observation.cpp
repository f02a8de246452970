#include "tendril/core/snapshot/bounded_observation.hpp"

#include <algorithm>

#include "tendril/core/locator/identity_index.hpp"
#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/core/snapshot/ref_assignment.hpp"
#include "tendril/core/system/strict_resolution.hpp"

namespace tendril {

namespace {

constexpr std::uint8_t kWholeDepth = kMaxRawDepth;
constexpr std::uint8_t kSkeletonDepth = 3;

std::uint8_t requested_depth(const SnapshotOptions& options) {
  return options.skeleton ? std::min(options.max_depth, kSkeletonDepth) : options.max_depth;
}

TreeLimits whole_limits(const SnapshotOptions& options, Deadline d) {
  return whole_tree_limits(d, options.surface, options.renderer_flag);
}

// Three quarters of what is left, so that a bounded read keeps at least a quarter.
Duration three_quarters(Duration left) {
  const std::uint64_t ns = static_cast<std::uint64_t>(left.to_chrono().count()) / 4 * 3;
  return Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

ObservationRequest request_for(const LookupTarget& target, SurfaceKind surface) {
  if (const auto* window = std::get_if<WindowRecord>(&target))
    return ObservationRequest{kWindowScope, surface, *window};
  return ObservationRequest{kApplicationScope, surface,
                            app_target_spec(std::get<AppRecord>(target))};
}

AdapterResult<SnapshotRead> read_of(RawObservation raw) {
  const bool complete = raw.complete;
  auto tree = build_observed_tree(std::move(raw.roots), std::move(raw.source), raw.stats, complete);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const bool whole = is_structurally_complete(*tree);
  return SnapshotRead{std::move(*tree), complete, whole};
}

std::expected<SnapshotRead, std::string> read_whole(const PlatformAdapter& adapter,
                                                    const LookupTarget& target,
                                                    const SnapshotOptions& options, Deadline d) {
  if (const auto* window = std::get_if<WindowRecord>(&target))
    return read_whole_window(adapter, *window, options, d);
  return read_whole_application(adapter, std::get<AppRecord>(target), options, d);
}

SourceIdentity source_of(const LookupTarget& target, SurfaceKind surface) {
  SourceIdentity source;
  source.surface = surface;
  if (const auto* w = std::get_if<WindowRecord>(&target)) {
    source.app_name = w->app_name;
    if (!w->id.empty()) source.window_id = w->id;
    source.window_title = w->title;
    source.pid = static_cast<std::uint32_t>(std::max<std::int32_t>(w->pid, 0));
    source.process_instance = w->process_instance;
    if (w->bounds && is_valid_rect(*w->bounds)) source.window_bounds_hash = bounds_hash(*w->bounds);
    return source;
  }
  const AppRecord& app = std::get<AppRecord>(target);
  source.app_name = app.name;
  source.window_title = "";
  source.pid = static_cast<std::uint32_t>(std::max<std::int32_t>(app.pid, 0));
  source.process_instance = app.process_instance;
  return source;
}

// A token-less node that is interactive or lies on an anchor path.
bool holds_unidentifiable(const SnapshotNode& node, IndexPath& path, const AnchorPaths& anchors) {
  const bool token = node.retained_object && is_element_token(*node.retained_object);
  if (!token && (is_interactive_node(node.role, node.available_actions) || anchors.contains(path)))
    return true;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    path.push_back(i);
    const bool found = holds_unidentifiable(node.children[i], path, anchors);
    path.pop_back();
    if (found) return true;
  }
  return false;
}

// The chosen read projected, given references and its splitters' hints.
AdapterResult<SnapshotResult> finish(SnapshotRead read, bool whole, const LookupTarget& target,
                                     const SnapshotOptions& options,
                                     std::optional<std::string> reason) {
  ObservedTree& tree = read.tree;
  if (tree.roots.size() != 1) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "accessibility projection requires exactly one root"));
  }
  SnapshotResult result;
  result.target = target;
  result.identity_unproven = std::move(reason);
  result.nodes_observed = tree.nodes.size();
  result.complete = read.complete;
  auto projected = whole ? project_to_depth(tree, tree.roots.front(), requested_depth(options))
                         : project_snapshot_node(tree, tree.roots.front());
  if (!projected) return std::unexpected(std::move(projected.error()));
  IdentityIndex index = build_identity_index(tree);
  RefFileBudget file_budget;
  const ProjectionContext context{options.include_bounds,
                                  options.drop_plain_leaves,
                                  options.flatten_groups,
                                  options.renderer_flag,
                                  source_of(target, options.surface),
                                  &tree,
                                  &index,
                                  &file_budget};
  AnchorPaths anchors;
  IndexPath path;
  mark_anchor_paths(*projected, path, anchors, [&](const SnapshotNode& n, const IndexPath& p) {
    return snapshot_ref_predicate(context, n, p);
  });
  if (auto ok = assign_refs(*projected, result.refs, context, path, anchors); !ok)
    return std::unexpected(std::move(ok.error()));
  // Nodes past the file's limit carry no reference, so the snapshot is not whole.
  if (file_budget.exhausted) result.complete = false;
  label_splitter_panes(*projected);
  result.tree = std::move(*projected);
  return result;
}

// The observation of one candidate target, from its read to its snapshot.
AdapterResult<SnapshotResult> observe_candidate(const PlatformAdapter& adapter,
                                                const SnapshotOptions& options,
                                                const LookupTarget& target, Deadline d) {
  const std::uint8_t depth = requested_depth(options);
  std::optional<std::string> reason;
  if (depth < kWholeDepth && !adapter.element_tokens_available()) {
    const Deadline capped = deadline_capped(d, three_quarters(deadline_remaining(d)));
    auto whole = read_whole(adapter, target, options, capped);
    if (whole) return finish(std::move(*whole), true, target, options, std::nullopt);
    reason = std::move(whole.error());
  }
  TreeLimits bounded = whole_limits(options, d);
  bounded.skeleton = options.skeleton;
  bounded.max_depth = depth;
  auto valid = validate_tree_limits(bounded);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto raw = observe_with_renderer_activation(adapter, request_for(target, options.surface), *valid,
                                              nullptr);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto read = read_of(std::move(*raw));
  if (!read) return std::unexpected(std::move(read.error()));
  if (!needs_whole_read(*read))
    return finish(std::move(*read), false, target, options, std::nullopt);
  if (!reason && depth < kWholeDepth) {
    auto whole = read_whole(adapter, target, options, d);
    if (whole) return finish(std::move(*whole), true, target, options, std::nullopt);
    reason = std::move(whole.error());
  }
  if (!reason) {
    reason = std::holds_alternative<AppRecord>(target) ? "the application read was cut short"
                                                       : "the window read was cut short";
  }
  return finish(std::move(*read), false, target, options, std::move(reason));
}

}  // namespace

AdapterResult<SnapshotResult> observe_bounded_target(const PlatformAdapter& adapter,
                                                     const SnapshotOptions& options,
                                                     const std::vector<LookupTarget>& candidates,
                                                     Deadline d) {
  if (candidates.empty()) {
    return std::unexpected(
        not_delivered(adapter_error(ErrorCode::WindowNotFound, "No owner to observe")));
  }
  for (std::size_t i = 0;; ++i) {
    auto result = observe_candidate(adapter, options, candidates[i], d);
    if (result || result.error().code != ErrorCode::ElementNotFound || i + 1 == candidates.size())
      return result;
  }
}

std::expected<SnapshotRead, std::string> read_whole_window(const PlatformAdapter& adapter,
                                                           const WindowRecord& window,
                                                           const SnapshotOptions& options,
                                                           Deadline d) {
  auto limits = validate_tree_limits(whole_limits(options, d));
  if (!limits) return std::unexpected(std::move(limits.error().message));
  auto tree = observe_ref_source(adapter, *limits, window, nullptr);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  const bool complete = tree->complete;
  if (!is_structurally_complete(*tree))
    return std::unexpected(std::string("the whole-window read was cut short"));
  return SnapshotRead{std::move(*tree), complete, true};
}

std::expected<SnapshotRead, std::string> read_whole_application(const PlatformAdapter& adapter,
                                                                const AppRecord& app,
                                                                const SnapshotOptions& options,
                                                                Deadline d) {
  auto limits = validate_tree_limits(whole_limits(options, d));
  if (!limits) return std::unexpected(std::move(limits.error().message));
  auto raw = observe_with_renderer_activation(
      adapter, ObservationRequest{kApplicationScope, options.surface, app_target_spec(app)},
      *limits, nullptr);
  if (!raw) return std::unexpected(automation_error_text(raw.error()));
  auto read = read_of(std::move(*raw));
  if (!read) return std::unexpected(automation_error_text(read.error()));
  if (!read->whole) return std::unexpected(std::string("the whole-application read was cut short"));
  return std::move(*read);
}

bool needs_whole_read(const SnapshotRead& read) {
  if (read.whole || read.tree.roots.size() != 1) return false;
  auto projected = project_to_depth(read.tree, read.tree.roots.front(), 255);
  if (!projected) return false;
  AnchorPaths anchors;
  IndexPath path;
  mark_anchor_paths(*projected, path, anchors,
                    [](const SnapshotNode&, const IndexPath&) { return true; });
  return holds_unidentifiable(*projected, path, anchors);
}

}  // namespace tendril
