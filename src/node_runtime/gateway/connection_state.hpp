#pragma once
// A connection's state as the session and its supervisor move it: stored in the context, and
// reported to the pages and, for the primary avatar, to the tray.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/gateway/connection_context.hpp"

namespace pelto::node_runtime {

// The principal key, avatar and node every state report of this context names.
nlohmann::ordered_json identity_payload(const ConnectionContext& ctx);

// Stores the new state and reports it to the pages and, for the primary avatar, to the
// tray. The same state again without an error text reports nothing. A context that is
// no longer its avatar's entry in the runtime reports nothing at all.
pelto::async::Task<void> state_change_event(ContextPtr context, ConnectionState state,
                                            std::optional<std::string> error);

}  // namespace pelto::node_runtime
