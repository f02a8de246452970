#pragma once
// The adapter's side of the bridge's workspace snapshot: reading it (a bridge failure becomes a
// structured error), decoding it under strict limits with every entry checked again, the
// records of what it or the bridge rejected ("skipped"), and the eligible window owners with
// the frontmost one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"

namespace tendril::macos {

enum class BridgedActivationPolicy : std::uint8_t { Regular, Accessory, Prohibited };

struct BridgedApplication {
  std::string name;
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  nlohmann::json launch_time;  // null, or seconds since 1970
  BridgedActivationPolicy activation_policy = BridgedActivationPolicy::Regular;
};

struct BridgedWorkspaceSnapshot {
  std::vector<BridgedApplication> applications;
  std::int32_t frontmost_pid = 0;  // 0: none
  nlohmann::json frontmost_launch_time;
  std::vector<nlohmann::json> skipped;
};

// An application that may own windows (prohibited ones never do).
struct WorkspaceOwner {
  std::optional<double> launch_time;
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  std::int32_t pid = 0;
  BridgedActivationPolicy activation_policy = BridgedActivationPolicy::Regular;
};

struct WorkspaceOwners {
  std::vector<WorkspaceOwner> owners;  // by pid
  std::vector<nlohmann::json> skipped;
  std::optional<std::int32_t> frontmost;
};

// The snapshot's JSON bytes, copied out of the bridge's buffer (which is freed in every case).
AdapterResult<std::string> read_workspace_snapshot(bool frontmost_only);
// The same between two deadline checks, the framework started first.
AdapterResult<std::string> read_workspace_snapshot_within(bool frontmost_only, Instant until);
// The same for a result already taken from the bridge.
AdapterResult<std::string> take_snapshot_result(TendrilSnapshotResult result);

AdapterResult<BridgedWorkspaceSnapshot> decode_workspace_snapshot(std::string_view bytes);
// Whether one value of the applications array is kept; a rejected one appends its skipped
// record. `seen` maps the pids of kept entries to them, for the duplicate check.
bool validate_bridged_application(const nlohmann::json& value, std::vector<nlohmann::json>& skipped,
                                  std::unordered_map<std::int64_t, const nlohmann::json*>& seen);

// APP_UNRESPONSIVE with the message, from the ns_workspace source, retryable.
AdapterError workspace_inventory_error(std::string_view message);
AdapterError attach_skipped_records(AdapterError error, const std::vector<nlohmann::json>& skipped);
// "AppKit application inventory skipped records" with the records, when there are any.
std::optional<AdapterError> skipped_records_error(const std::vector<nlohmann::json>& skipped);

AdapterResult<WorkspaceOwners> frontmost_window_owner_from_snapshot(std::string_view bytes,
                                                                    Instant until);
// The owners of a full snapshot, the framework started first.
AdapterResult<WorkspaceOwners> appkit_frontmost_window_owner(Instant until);

}  // namespace tendril::macos
