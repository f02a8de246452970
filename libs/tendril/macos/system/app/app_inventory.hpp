#pragma once
// The application inventory (list_apps, application_inventory, find_applications): the running
// applications merged with the process list's bundle executables, each record with the process
// instance token of its pid, captured again and again until two successive captures agree.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

struct WorkspaceApplications {
  std::vector<AppRecord> records;
  std::vector<nlohmann::json> skipped;
};

// One capture: the merged records and the workspace snapshot's skipped records.
struct InventoryCapture {
  std::vector<AppRecord> records;
  std::vector<nlohmann::json> skipped;
};

// The confirmed capture, and what it took to confirm it.
struct StableInventory {
  InventoryCapture capture;
  std::uint64_t attempts = 0;
  std::uint64_t churn_events = 0;
};

using InventoryFingerprint = std::vector<
    std::tuple<std::int32_t, std::string, std::optional<std::string>, std::optional<std::string>>>;

// TIMEOUT "macOS app inventory timed out" once `until` is reached.
AdapterResult<void> check_app_inventory_deadline(Instant until);
AdapterResult<WorkspaceApplications> list_workspace_applications(
    const Platform& p, const std::optional<std::string>& name,
    const std::optional<std::string>& bundle_id, Instant until);
AdapterResult<std::vector<AppRecord>> merged_app_inventory(
    const AdapterResult<std::vector<AppRecord>>& workspace,
    const AdapterResult<std::vector<AppRecord>>& processes);
AdapterResult<void> ensure_inventory_instance_tokens(dt::ProcessTable& table,
                                                     const std::vector<AppRecord>& records);
InventoryFingerprint inventory_fingerprint(const std::vector<AppRecord>& records);
AdapterError app_inventory_unstable_error(std::uint64_t attempts, std::uint64_t churn_events,
                                          const std::optional<AdapterError>& last_failure);

// Captures until two in a row agree; `check_each_attempt` tests the deadline before each one.
AdapterResult<StableInventory> stable_app_inventory(
    dt::ProcessTable& table, Instant until, bool check_each_attempt,
    const std::function<AdapterResult<InventoryCapture>()>& capture);

// One capture of list_apps: the workspace's applications (failing on any skipped record), the
// process list's, merged.
AdapterResult<InventoryCapture> list_apps_capture(const Platform& p, Instant until);
// One capture of application_inventory: the same, with the skipped records kept.
AdapterResult<InventoryCapture> application_inventory_capture(const Platform& p, Instant until);

AdapterResult<std::vector<AppRecord>> list_apps(const Platform& p, Deadline d);
AdapterResult<ApplicationInventory> application_inventory(const Platform& p, Deadline d);
AdapterResult<std::vector<AppRecord>> find_applications(const Platform& p,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& bundle_id,
                                                        Deadline d);

}  // namespace tendril::macos
