#pragma once
// The process-list source of the application inventory: every process of this user whose first
// argument lies in an application bundle's executable folder counts as an application, named
// after its bundle, with the process instance token of its pid.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/system/processes.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

AdapterResult<std::vector<AppRecord>> libproc_app_inventory(dt::ProcessTable& table,
                                                            const std::optional<std::string>& name,
                                                            Instant until);
// The first argument of a KERN_PROCARGS2 record, when the record holds one as it should.
std::optional<std::string_view> first_process_argument(std::string_view record);
// The bundle's name for a first argument inside "<name>.app/Contents/MacOS", when it counts.
std::optional<std::string> bundle_application_name(std::string_view first_argument);

}  // namespace tendril::macos
