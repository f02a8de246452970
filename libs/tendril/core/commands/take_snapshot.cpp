#include "tendril/core/commands/take_snapshot.hpp"

#include "tendril/core/session/state_root.hpp"
#include "tendril/core/snapshot/bounded_observation.hpp"
#include "tendril/core/snapshot/snapshot_store.hpp"
#include "tendril/core/system/target_lookup.hpp"

namespace tendril {

AdapterResult<SnapshotResult> take_snapshot(const PlatformAdapter& adapter,
                                            const SnapshotOptions& options,
                                            const SnapshotTarget& target,
                                            const CommandContext& context,
                                            std::uint64_t timeout_ms) {
  auto deadline = bounded_deadline(timeout_ms);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  auto candidates =
      resolve_target_app(adapter, target.app_name, target.window_id, options.surface, *deadline);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto result = observe_bounded_target(adapter, options, *candidates, *deadline);
  if (!result) return std::unexpected(std::move(result.error()));
  auto dir = session_dir(context.session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto id = persist_snapshot_refs(*result, *dir);
  if (!id) return std::unexpected(std::move(id.error()));
  record_snapshot_artifacts(context, *dir, *id, result->refs);
  qualify_node_refs(result->tree, *id);
  result->snapshot_id = std::move(*id);
  // The references are saved by now; a trace that cannot record the event still fails the call.
  if (auto ok = record_snapshot_saved(context, *result); !ok)
    return std::unexpected(std::move(ok.error()));
  return result;
}

}  // namespace tendril
