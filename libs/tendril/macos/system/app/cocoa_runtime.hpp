#pragma once
// The adapter's side of the native bridge's start and statuses: the framework's multithreaded
// mode, started once per process (a failure is kept and reported by every later call), the
// error a bridge status becomes, and the workspace inventory's deadline check.

#include <cstdint>
#include <string_view>

#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

// Success, or the stored start failure: APP_UNRESPONSIVE with its text, never retryable.
AdapterResult<void> ensure_cocoa_runtime();
// TIMEOUT "NSWorkspace app inventory timed out" once `until` is reached.
AdapterResult<void> check_workspace_inventory_deadline(Instant until);
// APP_UNRESPONSIVE "The macOS AppKit bridge failed during <operation>"; retryable only when no
// request was sent, whose delivery is then not_delivered (else delivery_uncertain).
AdapterError bridge_status_error(std::string_view operation, std::uint8_t status,
                                 bool request_sent);

}  // namespace tendril::macos
