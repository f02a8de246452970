#pragma once
// One gateway session: open the WebSocket, complete the signed handshake, run the
// message loop with its heartbeat (invocation frames handed straight to invoke.hpp's road),
// and end in order. The socket and the handshake have
// files of their own (gateway_socket.*, gateway_handshake.*).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/gateway_socket.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

// The only way any task writes to the gateway socket: under the slot's lock, one
// message within the slot's bound (10 s). Fails at once with "WebSocket sink not
// available" when no socket is published.
pelto::async::Task<SendResult> send_frame(std::shared_ptr<WriterSlot> slot, WsMessage message);

inline constexpr std::string_view kSinkNotAvailable = "WebSocket sink not available";

// The link over a connection's writer slot and pending-request table.
std::shared_ptr<SessionLink> context_link(ContextPtr context);

// Three times the interval, at least 1,000 ms, saturating.
std::uint64_t heartbeat_threshold_ms(std::uint64_t interval_ms);

// Returns an error only when the opening fails; once the handshake has succeeded,
// every way of ending returns success.
pelto::async::Task<NodeResult<>> gateway_connection_task(ContextPtr context);

}  // namespace pelto::node_runtime
