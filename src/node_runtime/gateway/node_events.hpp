#pragma once
// The requests a gateway session sends of its own: `node.event` for the pages'
// node events of its avatar, and the periodic `node.list` that feeds the tray's
// device list; the tasks that send them beside a session.

#include <memory>
#include <string>

#include "common/async/task.hpp"
#include "common/json/json.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/gateway/tray_status.hpp"

namespace pelto::node_runtime {

class NodeRuntime;

// The tasks beside one running session: the device-list poll, and the pages' node events of
// its avatar forwarded when the wiring subscribes to them.
class SessionCompanions {
 public:
  SessionCompanions(const ConnectionContext& context, std::shared_ptr<SessionLink> link,
                    const SessionWiring& wiring);
  SessionCompanions(const SessionCompanions&) = delete;
  SessionCompanions& operator=(const SessionCompanions&) = delete;
  // Once the session's loop has ended.
  void stop();

 private:
  pelto::async::TaskHandle devices_;
  std::function<void()> unsubscribe_;
};

// One device of a `node.list` answer: an object (unknown keys skipped, "nodeId"
// required, null counting as absent) or an array of the fields in order.
pelto::json::Result<NodeInfo> read_node_info(const pelto::json::Value& value);

// Forwards one "node-runtime:send-node-event" payload when it names `avatar_id`,
// without its "avatarId" member.
pelto::async::Task<void> send_node_event(std::string payload_text, std::string avatar_id,
                                         std::shared_ptr<SessionLink> link);

// Sends one "node.event" request with these params; fails when the session cannot take it.
pelto::async::Task<NodeResult<>> send_node_event_frame(std::shared_ptr<SessionLink> link,
                                                       nlohmann::json params);

// Asks for the principal's devices after `first_delay` and then every `period`,
// handing the primary avatar's list to the menu. Ends when a request cannot be sent.
// Without a runtime every list counts as the primary avatar's.
pelto::async::Task<void> node_list_request(std::shared_ptr<SessionLink> link, std::string avatar_id,
                                           std::weak_ptr<NodeRuntime> runtime,
                                           std::shared_ptr<TrayStatus> menu,
                                           NodeListTimings timings = {});

}  // namespace pelto::node_runtime
