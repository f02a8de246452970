#pragma once
// What a snapshot leaves behind: its references saved under a fresh snapshot id below the state
// root or the session directory, a copy of them in the session trace when artifacts are
// recorded, the "snapshot.saved" event, and the references of the returned tree in their
// snapshot-qualified form.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tendril/core/model/records.hpp"
#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/snapshot/snapshot_result.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

inline constexpr std::uint64_t kRefStoreLockMs = 2'000;
inline constexpr std::uint64_t kArtifactLockMs = 50;
inline constexpr std::uint64_t kRefmapArtifactBytes = 67'108'864;

// Saves the references under refstore.lock in `dir` and answers the new snapshot id. The lock
// is waited for 2 s; only a complete observation lets an enclosing deadline shorten that.
AdapterResult<std::string> persist_snapshot_refs(const SnapshotResult& result,
                                                 const std::filesystem::path& dir);

// The reference map as trace/refmaps/<id>.json within the trace's 64 MiB of map copies, when the
// session trace records artifacts. Never fails; a copy that was not written is recorded as
// "action.artifacts.refmap_skipped".
void record_snapshot_artifacts(const CommandContext& context, const std::filesystem::path& dir,
                               std::string_view snapshot_id, const RefMap& map);

// "@e3" becomes "@<snapshot id>:e3", in the node and below it.
void qualify_node_refs(SnapshotNode& node, std::string_view snapshot_id);

AdapterResult<void> record_snapshot_saved(const CommandContext& context,
                                          const SnapshotResult& result);

// An observation saved as a snapshot under the context's session: its references persisted
// under a new id (copied into the trace), the tree's references qualified with it, and
// "snapshot.saved" recorded.
AdapterResult<void> save_observed_snapshot(const CommandContext& context, SnapshotResult& result);

// The snapshot as the selector wait reports it.
nlohmann::json snapshot_output_json(const SnapshotResult& result, std::uint64_t elapsed_ms,
                                    std::string_view matched_selector);

}  // namespace tendril
