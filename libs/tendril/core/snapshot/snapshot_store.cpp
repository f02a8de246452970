#include "tendril/core/snapshot/snapshot_store.hpp"

#include <sys/stat.h>

#include "tendril/core/session/state_root.hpp"
#include "tendril/core/storage/private_files.hpp"

namespace tendril {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The copy itself; false when it was skipped and that is worth recording.
bool write_refmap_copy(const fs::path& trace_dir, const fs::path& file, std::string_view bytes) {
  auto deadline = bounded_deadline(kArtifactLockMs);
  if (!deadline) return false;
  auto lock = lock_artifact_budget(trace_dir, *deadline);
  if (!lock) return false;
  // A copy that is already there was written by an earlier call for the same snapshot.
  if (path_exists(file)) return true;
  auto usage = load_artifact_usage(trace_dir);
  if (!usage) return false;
  ArtifactUsage charged = *usage;
  charged.refmap_bytes = saturating_add(charged.refmap_bytes, bytes.size());
  if (charged.refmap_bytes > kRefmapArtifactBytes) return false;
  if (!store_artifact_usage(trace_dir, charged)) return false;
  if (write_private_file(file, bytes)) return true;
  store_artifact_usage_if_regular(trace_dir, file, *usage);
  return false;
}

}  // namespace

AdapterResult<std::string> persist_snapshot_refs(const SnapshotResult& result,
                                                 const fs::path& dir) {
  // An incomplete observation still saves its references, and never on a shortened wait.
  auto deadline =
      result.complete ? bounded_deadline(kRefStoreLockMs) : deadline_after_ms(kRefStoreLockMs);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  auto lock = acquire_file_lock(dir / "refstore.lock", *deadline, "ref store lock");
  if (!lock) return std::unexpected(std::move(lock.error()));
  return save_snapshot_refmap(dir, result.refs);
}

void record_snapshot_artifacts(const CommandContext& context, const fs::path& dir,
                               std::string_view snapshot_id, const RefMap& map) {
  if (!context.capture_artifacts || !trace_capture_enabled(context.trace)) return;
  const fs::path trace_dir = dir / "trace";
  const fs::path refmaps = trace_dir / "refmaps";
  if (!ensure_trace_dir(refmaps)) return;
  auto bytes = serialize_ref_map(map);
  if (!bytes) return;
  if (write_refmap_copy(trace_dir, refmaps / (std::string(snapshot_id) + ".json"), *bytes)) return;
  (void)emit_trace_event(context, "action.artifacts.refmap_skipped",
                         json{{"snapshot_id", snapshot_id}});
}

void qualify_node_refs(SnapshotNode& node, std::string_view snapshot_id) {
  if (node.ref_id) {
    std::string_view ref = *node.ref_id;
    if (ref.starts_with('@')) ref.remove_prefix(1);
    node.ref_id = "@" + std::string(snapshot_id) + ":" + std::string(ref);
  }
  for (SnapshotNode& child : node.children) qualify_node_refs(child, snapshot_id);
}

AdapterResult<void> record_snapshot_saved(const CommandContext& context,
                                          const SnapshotResult& result) {
  json fields{{"ref_count", result.refs.inner.size()},
              {"snapshot_id", result.snapshot_id ? json(*result.snapshot_id) : json(nullptr)}};
  if (const std::string& app = target_app_name(result.target); !app.empty()) fields["app"] = app;
  if (result.identity_unproven) fields["identity_unproven"] = *result.identity_unproven;
  return emit_trace_event(context, "snapshot.saved", std::move(fields));
}

AdapterResult<void> save_observed_snapshot(const CommandContext& context, SnapshotResult& result) {
  auto dir = session_dir(context.session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto id = persist_snapshot_refs(result, *dir);
  if (!id) return std::unexpected(std::move(id.error()));
  record_snapshot_artifacts(context, *dir, *id, result.refs);
  qualify_node_refs(result.tree, *id);
  result.snapshot_id = std::move(*id);
  // The references are saved by now; a trace that cannot record the event still fails the call.
  return record_snapshot_saved(context, result);
}

json snapshot_output_json(const SnapshotResult& result, std::uint64_t elapsed_ms,
                          std::string_view matched_selector) {
  json out{{"app", target_app_name(result.target)},
           {"complete", result.complete},
           {"elapsed_ms", elapsed_ms},
           {"matched_selector", matched_selector},
           {"ref_count", result.refs.inner.size()},
           {"snapshot_id", result.snapshot_id ? json(*result.snapshot_id) : json(nullptr)},
           {"tree", snapshot_node_to_json(result.tree)}};
  if (result.identity_unproven) out["identity_unproven"] = true;
  if (!result.complete) {
    out["nodes_observed"] = result.nodes_observed;
    out["truncated"] = true;
  }
  if (const auto* window = std::get_if<WindowRecord>(&result.target); window && !window->id.empty())
    out["window"] = json{{"id", window->id}, {"title", window->title}};
  return out;
}

}  // namespace tendril
