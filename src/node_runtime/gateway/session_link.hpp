#pragma once
// What the invocation, node-event and device-list tasks need of a running gateway
// session, and the plugging of those tasks into a connection's session hooks.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/reply_slot.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/gateway_connection.hpp"

namespace pelto::node_runtime {

// The session as its companion tasks see it: a writer for whole text messages and
// the table of requests the node itself sent.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // One text message through the session's writer, within its send bound.
  virtual pelto::async::Task<SendResult> send_text(std::string text) = 0;
  // Registers the slot that receives the response frame carrying `id`; false when
  // kMaxPendingRequests others already wait.
  virtual pelto::async::Task<bool> expect_response(
      std::string id, pelto::async::ReplySlot<nlohmann::json> slot) = 0;
  // Gives up waiting for `id`; a response arriving later is dropped.
  virtual pelto::async::Task<void> forget_response(std::string id) = 0;
};

// The link over a connection's writer slot and pending-request table.
std::shared_ptr<SessionLink> context_link(ContextPtr context);

struct NodeListTimings {
  std::chrono::milliseconds first_delay{2000};
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds answer_wait{8000};
};

// Subscribes a handler to the pages' "node-runtime:send-node-event" events (the
// handler gets the payload text); the returned function unsubscribes.
using NodeEventSubscribe =
    std::function<std::function<void()>(std::function<void(std::string payload)>)>;

struct SessionWiring {
  // Where invocation and companion tasks run.
  pelto::async::Executor executor;
  // Empty: the pages' node events are not forwarded.
  NodeEventSubscribe subscribe_node_events;
  // Run after every answered invocation (the closing of idle avatar connections).
  std::function<pelto::async::Task<void>()> after_invoke;
  NodeListTimings node_list;
};

// Fills the context's session hooks: invocations (event and request form), the
// device-list poll and node-event forwarding for each session. Call before the
// supervisor starts.
void install_session_hooks(ConnectionContext& context, SessionWiring wiring);

}  // namespace pelto::node_runtime
