#include "tendril/macos/tree/observation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/clipping.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/node_properties.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/process/guarded_read.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/windows.hpp"
#include "tendril/macos/tree/observation_root.hpp"
#include "tendril/macos/tree/renderer_probe.hpp"
#include "tendril/macos/tree/walk.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

AdapterError root_incomplete_error(const QueryStats& stats) {
  const ErrorCode code =
      stats.reads.deadline_exhausted > 0 ? ErrorCode::Timeout : ErrorCode::AppUnresponsive;
  return with_details(
      adapter_error(code, "Accessibility observation ended before reading its root"),
      json{{"complete", false},
           {"kind", "observation_root_incomplete"},
           {"query_stats", serialize_query_stats(stats)}});
}

// One direct observation: the root, the walk, the checks after it.
AdapterResult<RawObservation> query_tree_surface(const Platform& p,
                                                 const ObservationRequest& request,
                                                 const TreeLimits& limits, Instant until) {
  dt::Accessibility& ax = p.desktop;
  auto found = observation_root(p, request, until);
  if (!found) return std::unexpected(std::move(found.error()));
  AxRef root = std::move(*found);
  // An element root has passed its checks, which keep its saved pid in range.
  const std::int32_t pid = request.scope == kElementScope
                               ? static_cast<std::int32_t>(request.element->entry.pid)
                               : request.target.pid;
  const AxRef app = ax.create_application(pid);

  RawObservation out;
  out.source = observation_source(request, limits.renderer_accessibility_forced);
  const auto started = monotonic_now();
  auto focused = read_focused_ui_element(ax, pid, until);
  if (!focused) return std::unexpected(std::move(focused.error()));
  std::optional<std::uint64_t> focused_id;
  if (*focused) focused_id = (*focused)->id();
  ReadContext context{ax, limits, until, out.stats, focused_id};
  // The walk starts from the window's bounds, or an element root's clip up to its window; an
  // application's tree starts without one.
  if (request.scope == kElementScope) {
    // A root that vanished is left to the walk, which names it as the locator's root.
    auto clip = read_clip_ancestry(ax, root, *limits.deadline);
    if (!clip && !is_invalid_element_error(clip.error()))
      return std::unexpected(std::move(clip.error()));
    if (clip) context.clip = *clip;
  } else if (request.scope == kWindowScope) {
    context.clip = request.target.bounds;
  }
  Traversal t{context, limits, 0, 0, {}, 1, true, false};
  out.stats.traversal.peak_handles_owned = 1;
  auto node = visit_node(t, std::move(root), 0, 0);
  if (!node) return std::unexpected(std::move(node.error()));
  if (t.handles != 0) {
    return std::unexpected(adapter_error(
        ErrorCode::Internal, fmt::format("observation retained {} native handles", t.handles)));
  }
  if (!*node) return std::unexpected(root_incomplete_error(out.stats));
  out.roots.push_back(std::move(**node));
  out.complete = t.complete;
  out.stats.reads.observation_attempts = 1;
  out.stats.elapsed_us = to_ns(saturating_sub(monotonic_now(), started)) / 1000;
  if (auto ready =
          check_renderer_ready(p, request, app, until, t.web_area_seen, out.complete,
                               out.stats.traversal.max_logical_depth < limits.max_depth, out.stats);
      !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return out;
}

}  // namespace

AdapterResult<RawObservation> observe_target(const Platform& p, const ObservationRequest& request,
                                             const TreeLimits& limits) {
  auto valid = validate_tree_limits(limits);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (!limits.deadline) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, "An observation needs a deadline"));
  }
  auto until = ax_deadline_from_budget(*limits.deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  // An element root is checked against its saved process identity as its root is found.
  if (request.scope == kElementScope) return query_tree_surface(p, request, limits, *until);
  const WindowRecord& target = request.target;
  if (target.pid <= 0)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  if (target.process_instance && !target.process_instance->empty()) {
    if (auto ok = ensure_process_instance_unchanged(
            p.processes, target.pid, *target.process_instance, kInstanceChangedDuringObservation);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Menus, menu bars and whole-application roots vanish and reappear as they are read: they
  // are observed under the process identity, with one immediate reacquisition of a root that
  // vanished and back-off retries of transient failures until the deadline.
  const bool guarded =
      ((request.surface == SurfaceKind::Menu || request.surface == SurfaceKind::Menubar)) ||
      (request.scope == 1 && target.id.empty() &&
       (request.surface == SurfaceKind::Window || request.surface == SurfaceKind::MenuBarExtras));
  if (!guarded) return query_tree_surface(p, request, limits, *until);
  if (!target.process_instance || target.process_instance->empty()) {
    return std::unexpected(stale_ref_error("Application has no process instance identity"));
  }
  return under_process_identity<RawObservation>(
      p.processes, target.pid, *target.process_instance, *until,
      [&] { return query_tree_surface(p, request, limits, *until); });
}

AdapterResult<ObservedSnapshot> observe_tree(const Platform& p, const WindowRecord& window,
                                             const SnapshotOptions& options, Deadline d) {
  TreeLimits limits;
  limits.deadline = d;
  limits.skeleton = options.skeleton;
  limits.renderer_accessibility_forced = options.renderer_flag;
  limits.surface = options.surface;
  limits.max_raw_depth = kMaxRawDepth;
  limits.max_depth =
      options.skeleton ? std::min<std::uint8_t>(options.max_depth, 3) : options.max_depth;
  auto raw = observe_target(p, ObservationRequest{1, options.surface, window}, limits);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const QueryStats stats = raw->stats;
  auto tree =
      build_observed_tree(std::move(raw->roots), std::move(raw->source), stats, raw->complete);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!tree->complete) {
    return std::unexpected(with_details(
        with_suggestion(
            adapter_error(ErrorCode::Timeout, "Accessibility observation was incomplete"),
            "Retry with a larger timeout or a narrower tree depth"),
        json{{"kind", "observation_incomplete"},
             {"nodes_observed", tree->nodes.size()},
             {"query_stats", serialize_query_stats(stats)}}));
  }
  const std::size_t count = tree->nodes.size();
  auto projected = project_single_root(*tree);
  if (!projected) return std::unexpected(std::move(projected.error()));
  return ObservedSnapshot{std::move(projected->root), false, count, stats};
}

}  // namespace tendril::macos
