#pragma once
// Headed input's exact window: a saved target of a menu surface without a source window id
// names the live window its element is in now (found within 32 levels, of the saved process,
// bridged to its window-server number); any other saved target must carry its exact process
// instance and the exact source window id it was captured in. Nothing is guessed.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<HeadedTarget> prepare_headed_input(const Platform& p, const RefEntry& entry,
                                                 Deadline d);

}  // namespace tendril::macos
