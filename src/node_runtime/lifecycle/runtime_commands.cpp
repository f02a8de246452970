#include "node_runtime/lifecycle/runtime_commands.hpp"

#include "node_runtime/config/capability_catalog.hpp"
#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

async::Task<std::optional<std::string>> read_primary(NodeRuntime& runtime) {
  auto p = co_await runtime.primary_avatar().lock();
  co_return *p;
}

}  // namespace

async::Task<CommandAnswer> configure_node_runtime_command(std::shared_ptr<NodeRuntime> runtime,
                                                          NodeConfig config,
                                                          std::optional<bool> background) {
  auto op =
      configure_node_runtime(std::move(runtime), std::move(config), background.value_or(false));
  auto result = co_await std::move(op);
  if (!result) co_return CommandAnswer(std::unexpect, result.error());
  co_return CommandAnswer(nullptr);
}

std::vector<std::string> node_registration_commands(const NodeSettings& settings) {
  return registration_commands(settings);
}

async::Task<CommandAnswer> select_node_runtime_avatar(std::shared_ptr<NodeRuntime> runtime,
                                                      std::string avatar_id) {
  auto lifecycle = co_await runtime->lifecycle_lock().lock();
  {
    auto connections = co_await runtime->connections().lock();
    if (!connections->find(avatar_id)) {
      co_return CommandAnswer(std::unexpect, "Avatar gateway is not configured");
    }
  }
  {
    auto primary = co_await runtime->primary_avatar().lock();
    *primary = avatar_id;
  }
  std::optional<std::string> key;
  {
    auto k = co_await runtime->principal_key().lock();
    key = *k;
  }
  const auto& host = runtime->host();
  if (host && host->events) {
    nlohmann::ordered_json payload;
    payload["avatarId"] = avatar_id;
    payload["principalKey"] = optional_text(key);
    host->events->emit("node-runtime:primary-avatar", payload);
  }
  auto idle = close_idle_avatar_connections(runtime);
  co_await std::move(idle);

  ContextPtr context;
  {
    auto connections = co_await runtime->connections().lock();
    if (const auto* entry = connections->find(avatar_id)) context = entry->context;
  }
  if (context && host && host->menu) {
    ConnectionState state;
    {
      auto s = co_await context->state.lock();
      state = *s;
    }
    if (state == ConnectionState::Connected)
      host->menu->set_menu_node_connected(context->config.avatar_name);
  }
  co_return CommandAnswer(nullptr);
}

async::Task<nlohmann::ordered_json> node_runtime_connections(std::shared_ptr<NodeRuntime> runtime) {
  auto idle = close_idle_avatar_connections(runtime);
  co_await std::move(idle);
  std::vector<ContextPtr> contexts;
  {
    auto connections = co_await runtime->connections().lock();
    for (const auto& id : connections->avatar_ids()) {
      if (const auto* entry = connections->find(id); entry && entry->context) {
        contexts.push_back(entry->context);
      }
    }
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& context : contexts) {
    ConnectionState state;
    {
      auto s = co_await context->state.lock();
      state = *s;
    }
    nlohmann::ordered_json item;
    item["avatarId"] = context->config.avatar_id;
    item["state"] = state_text(state);
    item["principalKey"] = principal_key(context->config);
    list.push_back(std::move(item));
  }
  co_return list;
}

async::Task<ConnectionState> primary_connection_state(std::shared_ptr<NodeRuntime> runtime) {
  auto read = read_primary(*runtime);
  const auto primary = co_await std::move(read);
  ContextPtr context;
  {
    auto connections = co_await runtime->connections().lock();
    if (const auto* entry = connections->find(primary.value_or(std::string())))
      context = entry->context;
  }
  if (!context) co_return ConnectionState::Disconnected;
  auto s = co_await context->state.lock();
  co_return *s;
}

async::Task<nlohmann::ordered_json> connected_avatar_id(std::shared_ptr<NodeRuntime> runtime) {
  auto read = read_primary(*runtime);
  const auto primary = co_await std::move(read);
  auto state_op = primary_connection_state(runtime);
  const auto state = co_await std::move(state_op);
  if (primary && state == ConnectionState::Connected) co_return nlohmann::ordered_json(*primary);
  co_return nlohmann::ordered_json(nullptr);
}

async::Task<std::string> node_runtime_state(std::shared_ptr<NodeRuntime> runtime) {
  auto state_op = primary_connection_state(std::move(runtime));
  const auto state = co_await std::move(state_op);
  co_return std::string(state_text(state));
}

async::Task<void> disconnect_node_runtime(std::shared_ptr<NodeRuntime> runtime) {
  auto op = disconnect_runtime(std::move(runtime));
  co_await std::move(op);
}

}  // namespace pelto::node_runtime
