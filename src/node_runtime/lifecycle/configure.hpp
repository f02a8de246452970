#pragma once
// Bringing up one avatar's gateway connection from the pages' configuration: the
// principal check and the domains' release of the old principal's state, the retained
// domain objects, a fresh dispatcher with the runtime's command domains, and the
// avatar's supervisor.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/config/node_config.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

class TrayStatus;

// What the application lends the runtime. Everything may be left empty: no events, no
// tray, no prompts, and the configuring task's executor.
struct NodeHost {
  // Where supervisors, sessions and invocations run.
  pelto::async::Executor executor;
  // The application-data directory; empty means pelto::files::app_data_dir().
  std::filesystem::path data_dir;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<TrayStatus> menu;
  // Windows, events and the main thread, for the domains and the approval window.
  std::shared_ptr<AppHandle> app;
  // The approval service of each configuration; without it the domains get none.
  ApprovalServiceFactory approvals;
  // The broker those services ask through, lent to the domains that ask on their own.
  std::shared_ptr<approvals::ApprovalBroker> approval_broker;
  // The process's path policy, lent to every configuration; null: the one saved in the
  // data directory's fs_policy.json, read at the first configuration.
  std::shared_ptr<policy::FsPolicyState> paths;
  NodeEventSubscribe subscribe_node_events;
  // Asks whether the application is a trusted accessibility client (with the system's
  // prompt when the argument is true).
  std::function<bool(bool prompt)> accessibility_trusted;
  // Checks or requests screen-capture access.
  std::function<bool()> ensure_screen_capture_access;
  GatewayTimings timings;
  NodeListTimings node_list;
  // How long stopping one connection waits for its supervisor before detaching it.
  std::chrono::milliseconds supervisor_stop_bound{5000};
};

// A principal change on the same server (or with no readable previous key) keeps the
// state of a matching tenant and user; another server drops everything.
PrincipalRelease release_decision(const std::optional<std::string>& old_principal_key,
                                  std::string_view new_server_url);

// The front-end command. The only error of its own is "gateway_url is required".
pelto::async::Task<std::expected<void, std::string>> configure_node_runtime(
    std::shared_ptr<NodeRuntime> runtime, NodeConfig config, bool background);

}  // namespace pelto::node_runtime
