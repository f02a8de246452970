#pragma once
// The frontmost application (frontmost_application), read from the bridge's frontmost-only
// snapshot and held to the exact process instance in front, and the application record the
// inventories make.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// An application record: the core's windowless-target flag is true for an accessory
// application (one without Dock presence, a menu-bar application), false for a regular one and
// unknown without a policy (a process known only from the process list).
AppRecord app_record(std::string name, std::optional<std::string> bundle_id, std::string token,
                     std::int32_t pid, std::optional<BridgedActivationPolicy> policy);
AdapterError app_not_running(std::string_view name);
struct ProcessIdentity;
// The workspace's launch date lies more than 5 seconds from the instance's start.
bool launch_far_from_start(double launch_time, const ProcessIdentity& identity);

AdapterResult<std::optional<AppRecord>> frontmost_application(const Platform& p, Deadline d);

}  // namespace tendril::macos
