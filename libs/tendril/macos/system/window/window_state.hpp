#pragma once
// Changing one window's geometry or state and proving it took effect: a resize or move writes
// the window's size or position and then reads its frame until it lies within 2 points of what
// was asked; minimize and restore wait for the minimized state; maximize fills the visible work
// area of the window's display. The report names what was verified.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<OperationReport> window_state(const Platform& p, const WindowRecord& window,
                                            const WindowOperation& operation, Deadline d);

}  // namespace tendril::macos
