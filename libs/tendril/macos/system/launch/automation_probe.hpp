#pragma once
// Whether this process may send Apple Events to System Events, asked without ever prompting
// the user; the callers read the status.

#include <cstdint>

namespace tendril::macos {

// The automation question's OSStatus (0: permitted), or the descriptor's when one could not
// be made.
std::int32_t probe_system_events_automation();

}  // namespace tendril::macos
