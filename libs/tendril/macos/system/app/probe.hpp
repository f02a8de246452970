#pragma once
// The application probe: whether a process instance still runs, and whether it answers.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

// Exited once the instance is gone; unresponsive when two reads in a row cannot complete.
AdapterResult<ProcessProbe> probe_application(const Platform& p, const ProcessTarget& target,
                                              Deadline d);

}  // namespace tendril::macos
