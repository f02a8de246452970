#include "node_runtime/lifecycle/disconnect.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/deadline.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/lifecycle/configure.hpp"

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

async::Task<bool> connections_kept_open(std::shared_ptr<NodeRuntime> runtime) {
  auto retained = co_await runtime->retained_domains().lock();
  if (!retained->has_value()) co_return false;
  for (const auto& state : **retained) {
    if (state && state->keeps_connections_open()) co_return true;
  }
  co_return false;
}

async::Task<bool> held_by_a_domain(std::shared_ptr<NodeRuntime> runtime, std::string avatar_id) {
  for (const auto& domain : runtime->domains()) {
    auto holds = domain->holds_avatar(avatar_id);
    if (co_await std::move(holds)) co_return true;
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
  auto release = release_principal_state(runtime, PrincipalChange{});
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

async::Task<void> release_principal_state(std::shared_ptr<NodeRuntime> runtime,
                                          PrincipalChange change) {
  for (const auto& domain : runtime->domains()) {
    auto release = domain->release(change);
    co_await std::move(release);
  }
}

async::Task<void> close_idle_avatar_connections(std::shared_ptr<NodeRuntime> runtime) {
  auto busy = connections_kept_open(runtime);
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
    auto held = held_by_a_domain(runtime, id);
    if (co_await std::move(held)) continue;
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
