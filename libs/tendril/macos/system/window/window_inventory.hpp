#pragma once
// The window inventory: which windows exist and which one has the focus, for every application
// or for the applications that match a name. The window server's capture is bracketed by two
// workspace snapshots, every owner's process instance is checked against both, and the pass is
// repeated while anything churns. The same per-application reading finds a launched process's
// first window.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"

namespace tendril::macos {

// What one application's accessibility API says of its windows.
struct AppWindowEvidence {
  std::optional<FocusedWindowReading> focused;  // a number, or only a title when none bridged
  std::map<std::int64_t, bool> minimized;       // only windows that report "AXMinimized"
  std::set<std::int64_t> bridged;               // the "AXWindows" the bridge numbered
};
AdapterResult<AppWindowEvidence> read_app_window_evidence(const Platform& p, std::int32_t pid,
                                                          Instant until);

AdapterError window_identity_race_error(std::int32_t pid, std::string_view phase);
AdapterError global_window_owner_churn_error(std::optional<std::int32_t> pid,
                                             std::string_view phase);
AdapterError global_window_inventory_unstable_error(std::uint64_t attempts,
                                                    const std::optional<AdapterError>& last);

// One pass, all applications' when the query names none: the window server's capture between
// two workspace snapshots that must agree, every owner checked against both.
AdapterResult<std::vector<WindowRecord>> window_inventory_pass(const Platform& p,
                                                               const WindowQuery& query,
                                                               Instant until);
// Passes until one holds still.
AdapterResult<std::vector<WindowRecord>> global_window_inventory(const Platform& p,
                                                                 const WindowQuery& query,
                                                                 Instant until);

// A launched process's one window: none while it has none yet.
AdapterResult<std::optional<WindowRecord>> launched_app_window(const Platform& p, std::int32_t pid,
                                                               std::string_view token,
                                                               const Deadline& launch);
LaunchedApplication launch_window_result(const Platform& p, std::optional<WindowRecord> window,
                                         std::string name, std::string token, std::uint32_t pid);

}  // namespace tendril::macos
