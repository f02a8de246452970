#pragma once
// Switching a renderer's accessibility on: the attribute the application lets be set, written
// under the interaction lease and read back, then a moment for the renderer to build its tree.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<void> activate_renderer_accessibility(const Platform& p, const ProcessTarget& target,
                                                    const InteractionLease& lease);

}  // namespace tendril::macos
