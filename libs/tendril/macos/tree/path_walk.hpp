#pragma once
// The saved path walked again from its anchor: each step counted, read and counted again
// while the child list holds still, within the tree budgets, to one element of the saved role.

#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<NativeHandle> resolve_by_path(const Platform& p, const RefEntry& entry,
                                            Instant until);

// A resolution error with the phase it ended in and the reads it made; details that are not
// an object stay as they are.
AdapterError finish_resolution_phase(AdapterError e, QueryStats& stats, Instant start,
                                     std::string_view phase);

}  // namespace tendril::macos
