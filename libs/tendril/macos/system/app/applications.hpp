#pragma once
// Applications: records of the running applications with their process instances, the
// frontmost one, the inventory and the lookup by name or bundle identifier.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

AdapterResult<AppRecord> app_record(const Platform& p, const dt::RunningApplication& app);
AdapterError app_not_running(std::string_view name);

AdapterResult<std::optional<AppRecord>> frontmost_application(const Platform& p, Deadline d);
AdapterResult<ApplicationInventory> application_inventory(const Platform& p, Deadline d);
AdapterResult<std::vector<AppRecord>> find_applications(const Platform& p,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<std::string>& bundle_id,
                                                        Deadline d);

}  // namespace tendril::macos
