#pragma once
// What the invocation, node-event and device-list tasks need of a running gateway
// session; the session's own link over its writer is context_link (gateway_connection.hpp).

#include <nlohmann/json.hpp>
#include <string>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "node_runtime/gateway/gateway_socket.hpp"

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

}  // namespace pelto::node_runtime
