#include "tendril/core/commands/take_snapshot.hpp"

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
  // The timeout bounds the reads, a renderer's activation among them; saving the references
  // keeps the lock wait of its own.
  auto result = with_ambient_deadline(*deadline, [&]() -> AdapterResult<SnapshotResult> {
    auto candidates =
        resolve_target_app(adapter, target.app_name, target.window_id, options.surface, *deadline);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    return observe_bounded_target(adapter, options, *candidates, *deadline);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto saved = save_observed_snapshot(context, *result); !saved)
    return std::unexpected(std::move(saved.error()));
  return result;
}

}  // namespace tendril
