#pragma once
// Opening a gateway session: the socket, the connect challenge, the signed connect
// request and the gateway's answer, up to the accepted hello.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/async/task.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/gateway_socket.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

// The socket is still private to the opener: nothing else may write to it yet.
struct OpenedSession {
  std::shared_ptr<GatewaySocket> socket;
  nlohmann::json hello;
};

pelto::async::Task<NodeResult<OpenedSession>> open_session(ContextPtr ctx);

// The URLs the pages learn from an accepted hello and the configuration.
void announce_urls(const ConnectionContext& ctx, const nlohmann::json& hello);

}  // namespace pelto::node_runtime
