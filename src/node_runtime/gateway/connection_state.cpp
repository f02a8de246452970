#include "node_runtime/gateway/connection_state.hpp"

#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;

namespace {

void update_tray(TrayStatus& menu, ConnectionState state, const std::string& avatar_name) {
  switch (state) {
    case ConnectionState::Disconnected:
      menu.clear_menu_node_status();
      break;
    case ConnectionState::Connecting:
      if (menu.menu_node_connected()) menu.set_menu_node_status_text("connecting");
      break;
    case ConnectionState::Connected:
      menu.set_menu_node_connected(avatar_name);
      break;
    case ConnectionState::Reconnecting:
      menu.set_menu_node_status_text("reconnecting");
      break;
    case ConnectionState::Error:
      if (menu.menu_node_connected()) {
        menu.set_menu_node_status_text("error");
      } else {
        menu.clear_menu_node_status();
      }
      break;
  }
}

}  // namespace

nlohmann::ordered_json identity_payload(const ConnectionContext& ctx) {
  nlohmann::ordered_json p;
  p["principalKey"] = principal_key(ctx.config);
  p["avatarId"] = ctx.config.avatar_id;
  p["nodeId"] = ctx.config.node_id;
  return p;
}

async::Task<void> state_change_event(ContextPtr ctx, ConnectionState state,
                                     std::optional<std::string> error) {
  auto guard = co_await ctx->state.lock();
  if (*guard == state && !error) co_return;
  *guard = state;

  auto runtime = ctx->runtime.lock();
  bool primary = true;
  if (runtime) {
    auto p = co_await runtime->primary_avatar().lock();
    primary = p->has_value() && **p == ctx->config.avatar_id;
  }

  nlohmann::ordered_json payload = identity_payload(*ctx);
  payload["state"] = state_text(state);
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  auto report = [&] {
    if (ctx->events) ctx->events->emit("node-runtime:state-change", payload);
    if (primary && ctx->menu) update_tray(*ctx->menu, state, ctx->config.avatar_name);
  };
  // The check and the report happen under the registry's lock, so a context that has
  // just been replaced cannot report over its successor.
  if (runtime) {
    runtime->registry().with_current(ctx->config.avatar_id, ctx.get(), report);
  } else {
    report();
  }
}

}  // namespace pelto::node_runtime
