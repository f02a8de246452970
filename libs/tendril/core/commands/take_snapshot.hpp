#pragma once
// The snapshot command: reads the accessibility tree of one application or window, gives every
// element that can be acted on a reference, saves the references under a fresh snapshot id and
// returns the projected tree with its references in snapshot-qualified form.

#include <cstdint>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/snapshot/snapshot_result.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

// Runs on the caller's thread under one deadline of `timeout_ms`; the references are saved
// under the context's session (or the state root) and the trace records "snapshot.saved".
AdapterResult<SnapshotResult> take_snapshot(const PlatformAdapter& adapter,
                                            const SnapshotOptions& options,
                                            const SnapshotTarget& target,
                                            const CommandContext& context,
                                            std::uint64_t timeout_ms);

}  // namespace tendril
