#include "node_runtime/lifecycle/disconnect.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/deadline.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/menu_state.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime"); }

std::chrono::milliseconds stop_bound(const NodeRuntime& runtime) {
  return runtime.host() ? runtime.host()->supervisor_stop_bound : std::chrono::milliseconds(5000);
}

void signal(const AvatarConnection& entry) {
  if (entry.context) entry.context->request_shutdown();
}

async::Task<void> wait_supervisor(const AvatarConnection& entry, std::chrono::milliseconds bound) {
  auto join = entry.supervisor.join();
  auto waited = async::with_deadline(std::move(join), bound);
  auto ended = co_await std::move(waited);
  if (!ended) {
    logger()->warn("Supervisor of avatar {} did not stop within {} ms; detached",
                   entry.context ? entry.context->config.avatar_id : std::string(), bound.count());
  }
}

// Nothing may close while an inbound transfer is under way; a session whose lock is
// held right now counts as under way.
async::Task<bool> transfer_under_way_now(NodeRuntime& runtime) {
  auto retained = co_await runtime.retained_domains().lock();
  if (!retained->has_value() || !(*retained)->transfers) co_return false;
  for (const auto& session : (*retained)->transfers->sessions()) {
    auto guard = session->try_lock();
    if (!guard || transfer::transfer_under_way((*guard)->meta.state)) co_return true;
  }
  co_return false;
}

}  // namespace

async::Task<void> stop_avatar_connection(AvatarConnection entry, std::chrono::milliseconds bound) {
  signal(entry);
  auto wait = wait_supervisor(entry, bound);
  co_await std::move(wait);
}

async::Task<void> disconnect_runtime(std::shared_ptr<NodeRuntime> runtime) {
  auto lifecycle = co_await runtime->lifecycle_lock().lock();
  auto release = release_workspace_state(*runtime->workspace());
  co_await std::move(release);
  {
    auto key = co_await runtime->principal_key().lock();
    *key = std::nullopt;
  }
  auto stop = stop_all_connections(runtime);
  co_await std::move(stop);
}

async::Task<void> stop_all_connections(std::shared_ptr<NodeRuntime> runtime) {
  std::unordered_map<std::string, AvatarConnection> taken;
  {
    auto connections = co_await runtime->connections().lock();
    taken = connections->take_all();
  }
  {
    auto primary = co_await runtime->primary_avatar().lock();
    *primary = std::nullopt;
  }
  {
    auto canvas = co_await runtime->canvas_avatar()->lock();
    *canvas = std::nullopt;
  }
  for (const auto& [id, entry] : taken) signal(entry);
  const auto bound = stop_bound(*runtime);
  for (auto& [id, entry] : taken) {
    auto wait = wait_supervisor(entry, bound);
    co_await std::move(wait);
    entry = AvatarConnection{};
  }
  {
    auto retained = co_await runtime->retained_domains().lock();
    *retained = std::nullopt;
  }
  if (runtime->host() && runtime->host()->menu) runtime->host()->menu->clear_menu_node_status();
}

async::Task<void> release_workspace_state(workspace::WorkspaceState& workspace) {
  auto operation = co_await workspace.operation_lock().lock();
  {
    auto leases = co_await workspace.leases().lock();
    leases->clear();
  }
  auto uploads = co_await workspace.uploads().lock();
  workspace::discard_workspace_uploads(*uploads, std::nullopt);
}

async::Task<void> close_idle_avatar_connections(std::shared_ptr<NodeRuntime> runtime) {
  auto busy = transfer_under_way_now(*runtime);
  if (co_await std::move(busy)) co_return;

  std::optional<std::string> primary;
  {
    auto p = co_await runtime->primary_avatar().lock();
    primary = *p;
  }
  std::vector<std::string> ids;
  {
    auto connections = co_await runtime->connections().lock();
    ids = connections->avatar_ids();
  }
  const auto bound = stop_bound(*runtime);
  for (const auto& id : ids) {
    if (primary && *primary == id) continue;
    {
      auto leases = co_await runtime->workspace()->leases().lock();
      bool named = false;
      for (const auto& [lease_id, lease] : *leases) {
        if (lease.avatar_id == id) {
          named = true;
          break;
        }
      }
      if (named) continue;
    }
    std::optional<AvatarConnection> removed;
    {
      auto connections = co_await runtime->connections().lock();
      const AvatarConnection* entry = connections->find(id);
      if (!entry || !entry->context || !entry->context->pending_invokes->empty()) continue;
      // An avatar made primary since the copy above stays.
      bool now_primary = false;
      {
        auto p = co_await runtime->primary_avatar().lock();
        now_primary = p->has_value() && **p == id;
      }
      if (now_primary) continue;
      removed = connections->erase(id);
    }
    if (removed) {
      auto stop = stop_avatar_connection(std::move(*removed), bound);
      co_await std::move(stop);
    }
  }
}

}  // namespace pelto::node_runtime
