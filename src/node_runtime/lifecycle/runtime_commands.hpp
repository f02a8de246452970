#pragma once
// The front-end commands through which the pages drive and inspect the node runtime.
// Arguments arrive already read by the command router; a failure is one text.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/config/node_config.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

// Null, or the configure operation's error.
pelto::async::Task<CommandAnswer> configure_node_runtime_command(
    std::shared_ptr<NodeRuntime> runtime, NodeConfig config, std::optional<bool> background);

// The node command names a node with these settings advertises.
std::vector<std::string> node_registration_commands(const NodeSettings& settings);

// Makes a configured avatar primary; "Avatar gateway is not configured" otherwise.
pelto::async::Task<CommandAnswer> select_node_runtime_avatar(std::shared_ptr<NodeRuntime> runtime,
                                                             std::string avatar_id);

// [{avatarId, state, principalKey}] in the table's own order, after the idle clean-up.
pelto::async::Task<nlohmann::ordered_json> node_runtime_connections(
    std::shared_ptr<NodeRuntime> runtime);

// The state of the primary avatar's connection; disconnected without one.
pelto::async::Task<ConnectionState> primary_connection_state(std::shared_ptr<NodeRuntime> runtime);
// The primary avatar id when its connection is connected, else null.
pelto::async::Task<nlohmann::ordered_json> connected_avatar_id(
    std::shared_ptr<NodeRuntime> runtime);
pelto::async::Task<std::string> node_runtime_state(std::shared_ptr<NodeRuntime> runtime);

pelto::async::Task<void> disconnect_node_runtime(std::shared_ptr<NodeRuntime> runtime);

}  // namespace pelto::node_runtime
