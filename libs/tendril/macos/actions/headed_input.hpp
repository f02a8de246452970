#pragma once
// Headed input's target: the exact source window of a saved reference, live and still the
// saved process's.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

AdapterResult<HeadedTarget> prepare_headed_input(const Platform& p, const RefEntry& entry,
                                                 Deadline d);

}  // namespace tendril::macos
