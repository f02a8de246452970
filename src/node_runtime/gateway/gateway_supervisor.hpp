#pragma once
// One avatar's reconnect loop: runs its gateway sessions one after the other with
// a capped exponential back-off and jitter, reporting each state it moves to.

#include <cstdint>

#include "common/async/task.hpp"
#include "node_runtime/gateway/connection_context.hpp"

namespace pelto::node_runtime {

// min(base × 2^attempt, 12 × base), or the cap when the power or product overflows.
std::uint64_t backoff_base_ms(std::uint64_t base_ms, std::uint32_t attempt);
// The exponential part plus a jitter drawn uniformly from [0, min(base, 1000)],
// saturating at the largest value.
std::uint64_t reconnect_delay_ms(std::uint64_t base_ms, std::uint32_t attempt);

// Ends only after shutdown has been requested, with the state disconnected.
pelto::async::Task<void> gateway_supervisor(ContextPtr context);

}  // namespace pelto::node_runtime
