#pragma once
// Bringing up one avatar's gateway connection from the pages' configuration: the
// principal check and workspace release, the retained domain objects, a fresh
// dispatcher with the twelve command domains, and the avatar's supervisor.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async/reply_slot.hpp"
#include "node_runtime/config/node_config.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

namespace workspace {
class WorkspaceState;
}
class MenuState;
namespace approvals {
class AppHandle;
struct ApprovalBroker;
}  // namespace approvals

// What the application lends the runtime. Everything may be left empty: no events, no
// tray, no prompts, and the configuring task's executor.
struct NodeHost {
  // Where supervisors, sessions and invocations run.
  pelto::async::Executor executor;
  // The application-data directory; empty means pelto::files::app_data_dir().
  std::filesystem::path data_dir;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<MenuState> menu;
  // Windows and events for the system domain and the approval window.
  std::shared_ptr<approvals::AppHandle> app;
  // Shared by every exec-approval context; built over `app` when absent.
  std::shared_ptr<approvals::ApprovalBroker> approvals;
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

// The browser-bridge requests waiting for the pages' answers, kept across
// re-configurations.
struct BrowserBridgeState {
  std::mutex mutex;
  std::unordered_map<std::string, pelto::async::ReplySlot<nlohmann::json>> pending;
};

enum class WorkspaceRelease { Partial, Full };

// A principal change on the same server (or with no readable previous key) keeps the
// leases of a matching tenant and user; another server drops everything.
WorkspaceRelease release_decision(const std::optional<std::string>& old_principal_key,
                                  std::string_view new_server_url);

// Removes every lease whose scope is not exactly this tenant and user (all of them when
// either is absent), then the pending uploads of the removed leases' grants.
pelto::async::Task<void> partial_release_workspace(workspace::WorkspaceState& workspace,
                                                   std::optional<std::string> tenant_id,
                                                   std::optional<std::string> user_id);

// Removes abandoned transfer staging directories: those without a readable meta.json,
// and those whose meta.json is at least an hour old, together with a partial file the
// record staged beside its target. The partial file is deleted only when the record's id
// is a plain name and the file is exactly ".pelto-<id>.partial" beside an absolute
// target, so a crafted record cannot reach other files. Errors are ignored.
void prune_transfer_staging(const std::filesystem::path& transfers_dir);

// The front-end command. The only error of its own is "gateway_url is required".
pelto::async::Task<std::expected<void, std::string>> configure_node_runtime(
    std::shared_ptr<NodeRuntime> runtime, NodeConfig config, bool background);

}  // namespace pelto::node_runtime
