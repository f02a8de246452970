#include "app/router/front_end_router.hpp"

#include <exception>
#include <unordered_map>

#include "app/proxy/app_origin.hpp"
#include "app/proxy/proxy_commands.hpp"
#include "app/router/command_table.hpp"
#include "common/log/log.hpp"
#include "node_runtime/capability_catalog.hpp"
#include "node_runtime/device_identity.hpp"
#include "node_runtime/node_config.hpp"
#include "xlsx_engine/engine/engine.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;

using Answer = fw::Result<fw::Json>;

std::shared_ptr<ProxyState> proxy_state(CommandCall& call) {
  if (call.services.proxy) return call.services.proxy;
  return call.app.try_state<ProxyState>();
}

Answer null_or(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

Answer set_proxy_target(CommandCall& call) {
  auto state = proxy_state(call);
  if (!state) return std::unexpected(std::string("proxy state is not available"));
  return null_or(proxy::set_proxy_target(*state, call.args.text("url")));
}

Answer set_mcp_proxy_target(CommandCall& call) {
  auto state = proxy_state(call);
  if (!state) return std::unexpected(std::string("proxy state is not available"));
  return null_or(proxy::set_mcp_proxy_target(*state, call.args.optional_text("url")));
}

Answer set_proxy_auth_token(CommandCall& call) {
  auto state = proxy_state(call);
  if (!state) return std::unexpected(std::string("proxy state is not available"));
  return null_or(proxy::set_proxy_auth_token(*state, call.args.optional_text("token")));
}

Answer node_registration_commands(CommandCall& call) {
  auto settings = pelto::node_runtime::read_node_settings(*call.args.find("settings"));
  if (!settings) return std::unexpected(settings.error().message);
  return fw::Json(pelto::node_runtime::registration_commands(*settings));
}

Answer get_device_id(CommandCall& call) {
  return fw::Json(pelto::node_runtime::device_identity_load(call.services.data_dir).device_id);
}

Answer xlsx_engine_request(CommandCall& call) {
  auto reply = xlsx_engine::xlsx_engine_request(call.args.text("request"));
  if (!reply) return std::unexpected(reply.error());
  return fw::Json(std::move(*reply));
}

const std::unordered_map<std::string_view, CommandHandler>& implemented() {
  static const std::unordered_map<std::string_view, CommandHandler> kHandlers{
      {"set_proxy_target", set_proxy_target},
      {"set_mcp_proxy_target", set_mcp_proxy_target},
      {"set_proxy_auth_token", set_proxy_auth_token},
      {"node_registration_commands", node_registration_commands},
      {"get_device_id", get_device_id},
      {"xlsx_engine_request", xlsx_engine_request},
  };
  return kHandlers;
}

// Approving is the user's own act: only the approval window and the main window answer.
bool approval_command(std::string_view name) {
  return name == "approval_response" || name == "get_pending_approval";
}

std::optional<std::string> caller_refusal(fw::App& app, const CommandSpec& spec, const std::string& label) {
  auto refusal = "command " + std::string(spec.name) + " is not allowed from window " + label;
  auto window = app.window(label);
  if (!window || !is_app_window_label(label) || !proxy::is_app_page_url(window->url())) return refusal;
  if (approval_command(spec.name) && label != "approval" && label != "main") return refusal;
  return std::nullopt;
}

void answer(fw::InvokeResponder& responder, Answer result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

Answer execute(const CommandSpec& spec, const CommandHandler& handler, CommandCall& call) {
  try {
    auto args = read_args(spec.name, spec.args, call.body);
    if (!args) return std::unexpected(args.error());
    call.args = std::move(*args);
    return handler(call);
  } catch (const std::exception& e) {
    return std::unexpected("command " + std::string(spec.name) + " failed: " + e.what());
  }
}

}  // namespace

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available yet in this build";
}

bool is_app_window_label(std::string_view label) {
  if (label == "main" || label == "mini-chat" || label == "node-panel" || label == "approval") return true;
  constexpr std::string_view kOverlay = "screenshot-selection-";
  if (!label.starts_with(kOverlay) || label.size() == kOverlay.size()) return false;
  for (char c : label.substr(kOverlay.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

FrontEndRouter::FrontEndRouter(RouterServices services) : services_(std::move(services)) {
  for (const auto& spec : command_table()) {
    auto it = implemented().find(spec.name);
    if (it != implemented().end()) {
      handlers_.push_back(it->second);
    } else {
      handlers_.push_back([](CommandCall& call) -> Answer { return std::unexpected(not_available_text(call.command)); });
    }
  }
}

std::vector<std::string> FrontEndRouter::command_names() const {
  std::vector<std::string> names;
  for (const auto& spec : command_table()) names.emplace_back(spec.name);
  return names;
}

bool FrontEndRouter::route(fw::App& app, fw::Invoke& invoke) {
  const auto* spec = find_command(invoke.command);
  if (!spec) return false;
  if (auto refusal = caller_refusal(app, *spec, invoke.window_label)) {
    pelto::log::get("app::router")->warn("[router] {}", *refusal);
    invoke.responder.reject(std::move(*refusal));
    return true;
  }
  const auto& handler = handlers_[static_cast<std::size_t>(spec - command_table().data())];
  auto call = std::make_shared<CommandCall>(CommandCall{app, services_, invoke.command, invoke.window_label,
                                                        std::move(invoke.body), std::move(invoke.headers), Args{}});
  if (spec->runs == Runs::Sync) {
    answer(invoke.responder, execute(*spec, handler, *call));
    return true;
  }
  auto responder = std::move(invoke.responder);
  auto task = [](const CommandSpec* spec, CommandHandler handler, std::shared_ptr<CommandCall> call,
                 fw::InvokeResponder responder) -> pelto::async::Task<void> {
    auto op = pelto::async::run_blocking([spec, handler, call] { return execute(*spec, handler, *call); });
    auto result = co_await std::move(op);
    answer(responder, std::move(result));
  }(spec, handler, std::move(call), std::move(responder));
  services_.tasks->start(std::move(task), std::string(spec->name));
  return true;
}

fw::CommandRouter make_command_router(RouterServices services) {
  auto router = std::make_shared<FrontEndRouter>(std::move(services));
  return [router](fw::App& app, fw::Invoke& call) { return router->route(app, call); };
}

}  // namespace pelto::app::router
