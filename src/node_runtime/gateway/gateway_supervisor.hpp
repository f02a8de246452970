#pragma once
// One avatar's reconnect loop: runs its gateway sessions one after the other with
// a capped exponential back-off and jitter, and owns its connection state events.

#include <cstdint>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/gateway/connection_context.hpp"

namespace pelto::node_runtime {

// min(base × 2^attempt, 12 × base), or the cap when the power or product overflows.
std::uint64_t backoff_base_ms(std::uint64_t base_ms, std::uint32_t attempt);
// The exponential part plus a jitter drawn uniformly from [0, min(base, 1000)],
// saturating at the largest value.
std::uint64_t reconnect_delay_ms(std::uint64_t base_ms, std::uint32_t attempt);

// Stores the new state and reports it to the pages and, for the primary avatar, to the
// tray. The same state again without an error text reports nothing. A context that is
// no longer its avatar's entry in the runtime reports nothing at all.
pelto::async::Task<void> state_change_event(ContextPtr context, ConnectionState state,
                                            std::optional<std::string> error);

// Ends only after shutdown has been requested, with the state disconnected.
pelto::async::Task<void> gateway_supervisor(ContextPtr context);

}  // namespace pelto::node_runtime
