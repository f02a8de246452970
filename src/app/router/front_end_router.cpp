#include "app/router/front_end_router.hpp"

#include <exception>
#include <type_traits>
#include <unordered_map>

#include "app/proxy/app_origin.hpp"
#include "app/proxy/proxy_commands.hpp"
#include "app/router/command_table.hpp"
#include "common/async/blocking.hpp"
#include "common/log/log.hpp"
#include "node_runtime/config/capability_catalog.hpp"
#include "node_runtime/config/node_config.hpp"
#include "node_runtime/domains/transfer/transfer_page_commands.hpp"
#include "node_runtime/gateway/device_identity.hpp"
#include "node_runtime/lifecycle/runtime_commands.hpp"
#include "node_runtime/node_runtime.hpp"
#include "voice_wake/voice_wake.hpp"
#include "xlsx_engine/engine/process_engine.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;

using Answer = fw::Result<fw::Json>;

std::shared_ptr<ProxyState> proxy_state(CommandCall& call) {
  if (call.services.proxy) return call.services.proxy;
  return call.app.try_state<ProxyState>();
}

Answer null_or(framework::Result<> r) {
  if (!r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

// A new server address or token restarts voice wake's capture with the new endpoint.
Answer refreshing_voice_wake(CommandCall& call, framework::Result<> changed) {
  if (changed) {
    if (auto voice = call.app.try_state<pelto::voice_wake::VoiceWakeState>())
      pelto::voice_wake::refresh_voice_wake_endpoint(*voice);
  }
  return null_or(std::move(changed));
}

Answer set_proxy_target(CommandCall& call) {
  auto state = proxy_state(call);
  if (!state) return std::unexpected(std::string("proxy state is not available"));
  return refreshing_voice_wake(call, proxy::set_proxy_target(*state, call.args.text("url")));
}

Answer set_mcp_proxy_target(CommandCall& call) {
  auto state = proxy_state(call);
  if (!state) return std::unexpected(std::string("proxy state is not available"));
  return null_or(proxy::set_mcp_proxy_target(*state, call.args.optional_text("url")));
}

Answer set_proxy_auth_token(CommandCall& call) {
  auto state = proxy_state(call);
  if (!state) return std::unexpected(std::string("proxy state is not available"));
  return refreshing_voice_wake(
      call, proxy::set_proxy_auth_token(*state, call.args.optional_text("token")));
}

Answer node_registration_commands(CommandCall& call) {
  auto settings = pelto::node_runtime::read_node_settings(*call.args.find("settings"));
  if (!settings) return std::unexpected(settings.error().message);
  return fw::Json(pelto::node_runtime::registration_commands(*settings));
}

Answer get_device_id(CommandCall& call) {
  return fw::Json(pelto::node_runtime::device_identity_load(call.services.data_dir).device_id);
}

// The reply goes on as the pieces the engine wrote it in: a read of megabytes is written out
// to the pages without being joined or copied into the answer.
Answer xlsx_engine_request(CommandCall& call) {
  auto reply = xlsx_engine::xlsx_engine_request_pieces(call.args.text("request"));
  if (!reply) return std::unexpected(std::move(reply.error().message));
  call.text_answer = std::move(*reply);
  return fw::Json(nullptr);
}

using AsyncAnswer = pelto::async::Task<Answer>;
using Call = std::shared_ptr<CommandCall>;
namespace nr = pelto::node_runtime;

// The node runtime registered at start-up, or the error of a call that came before it.
framework::Result<std::shared_ptr<nr::NodeRuntime>> node_runtime(CommandCall& call) {
  if (auto runtime = call.app.try_state<nr::NodeRuntime>()) return runtime;
  return std::unexpected(std::string("node runtime is not available"));
}

Answer from_node(nr::CommandAnswer answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

Answer from_node(fw::Json value) { return value; }

Answer from_node(std::string text) { return fw::Json(std::move(text)); }

// The commands that only ask the registered node runtime: `Operation(runtime)`,
// awaited; an operation without a result answers null.
template <auto Operation>
AsyncAnswer on_node_runtime(Call call) {
  auto runtime = node_runtime(*call);
  if (!runtime) co_return std::unexpected(runtime.error());
  auto op = Operation(std::move(*runtime));
  if constexpr (std::is_void_v<typename decltype(op)::value_type>) {
    co_await std::move(op);
    co_return fw::Json(nullptr);
  } else {
    auto outcome = co_await std::move(op);
    co_return from_node(std::move(outcome));
  }
}

AsyncAnswer configure_node_runtime(Call call) {
  auto runtime = node_runtime(*call);
  if (!runtime) co_return std::unexpected(runtime.error());
  // The router has checked the record with the same reader; this only takes its value.
  auto config = nr::read_node_config(*call->args.find("config"));
  if (!config) co_return std::unexpected(config.error().message);
  auto op = nr::configure_node_runtime_command(*runtime, std::move(*config),
                                               call->args.boolean("background"));
  auto outcome = co_await std::move(op);
  co_return from_node(std::move(outcome));
}

AsyncAnswer select_node_runtime_avatar(Call call) {
  auto runtime = node_runtime(*call);
  if (!runtime) co_return std::unexpected(runtime.error());
  auto op = nr::select_node_runtime_avatar(*runtime, call->args.text("avatarId"));
  auto outcome = co_await std::move(op);
  co_return from_node(std::move(outcome));
}

AsyncAnswer p2p_write_chunk(Call call) {
  // The chunk index is 32 bits wide; a larger number is refused like any unreadable argument.
  auto index = pelto::json::read_u32(*call->args.find("chunkIndex"));
  if (!index)
    co_return std::unexpected(argument_error(call->command, "chunkIndex", index.error().message));
  auto runtime = node_runtime(*call);
  if (!runtime) co_return std::unexpected(runtime.error());
  nr::transfer::P2pChunk chunk{call->args.text("transferId"), *index,
                               call->args.text("chunkBase64"),
                               call->args.optional_text("chunkSha256")};
  auto op = nr::transfer::p2p_write_chunk(*runtime, std::move(chunk));
  auto outcome = co_await std::move(op);
  co_return from_node(std::move(outcome));
}

}  // namespace

std::vector<CommandSpec> router_command_rows() {
  using namespace spec;
  return {
      async_row(
          "configure_node_runtime",
          {record("config", "struct NodeConfig", checked_by(pelto::node_runtime::read_node_config)),
           opt_boolean("background")},
          configure_node_runtime),
      async_row("disconnect_node_runtime", {}, on_node_runtime<nr::disconnect_node_runtime>),
      async_row("node_runtime_state", {}, on_node_runtime<nr::node_runtime_state>),
      async_row("connected_avatar_id", {}, on_node_runtime<nr::connected_avatar_id>),
      async_row("node_runtime_connections", {}, on_node_runtime<nr::node_runtime_connections>),
      async_row("select_node_runtime_avatar", {text("avatarId")}, select_node_runtime_avatar),
      async_row(
          "p2p_write_chunk",
          {text("transferId"), integer("chunkIndex"), text("chunkBase64"), opt_text("chunkSha256")},
          p2p_write_chunk),
      row("node_registration_commands", S,
          {record("settings", "struct NodeSettings",
                  checked_by(pelto::node_runtime::read_node_settings))},
          node_registration_commands),
      row("get_device_id", S, {}, get_device_id),
      row("set_proxy_target", S, {text("url")}, set_proxy_target),
      row("set_mcp_proxy_target", S, {opt_text("url")}, set_mcp_proxy_target),
      row("set_proxy_auth_token", S, {opt_text("token")}, set_proxy_auth_token),
      row("xlsx_engine_request", T, {text("request")}, xlsx_engine_request),
  };
}

namespace {

// Approving is the user's own act: only the approval window and the main window answer.
bool approval_command(std::string_view name) {
  return name == "approval_response" || name == "get_pending_approval";
}

std::optional<std::string> caller_refusal(fw::App& app, const CommandSpec& spec,
                                          const std::string& label) {
  auto refusal = "command " + std::string(spec.name) + " is not allowed from window " + label;
  auto window = app.window(label);
  if (!window || !is_app_window_label(label) || !proxy::is_app_page_url(window->url()))
    return refusal;
  if (approval_command(spec.name) && label != "approval" && label != "main") return refusal;
  return std::nullopt;
}

void answer(fw::InvokeResponder& responder, Answer result,
            std::optional<std::string> raw = std::nullopt) {
  if (result && raw) {
    responder.resolve_raw(std::move(*raw));
  } else if (result) {
    responder.resolve(std::move(*result));
  } else {
    // The pages receive the failure as its text.
    responder.reject(std::move(result.error().message));
  }
}

std::string failure_text(const CommandSpec& spec, const std::exception& e) {
  return "command " + std::string(spec.name) + " failed: " + e.what();
}

Answer execute(const CommandSpec& spec, const CommandHandler& handler, CommandCall& call) {
  try {
    auto args = read_args(spec.name, spec.args, call.body);
    if (!args) return std::unexpected(args.error());
    call.args = std::move(*args);
    return handler(call);
  } catch (const std::exception& e) {
    return std::unexpected(failure_text(spec, e));
  }
}

pelto::async::Task<void> execute_async(const CommandSpec* spec, AsyncCommandHandler handler,
                                       Call call, fw::InvokeResponder responder) {
  Answer result;
  try {
    auto args = read_args(spec->name, spec->args, call->body);
    if (!args) {
      result = std::unexpected(args.error());
    } else {
      call->args = std::move(*args);
      auto op = handler(call);
      result = co_await std::move(op);
    }
  } catch (const std::exception& e) {
    result = std::unexpected(failure_text(*spec, e));
  }
  answer(responder, std::move(result), std::move(call->raw_answer));
}

}  // namespace

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available yet in this build";
}

bool is_app_window_label(std::string_view label) {
  if (label == "main" || label == "mini-chat" || label == "node-panel" || label == "approval")
    return true;
  constexpr std::string_view kOverlay = "screenshot-selection-";
  if (!label.starts_with(kOverlay) || label.size() == kOverlay.size()) return false;
  for (char c : label.substr(kOverlay.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

FrontEndRouter::FrontEndRouter(RouterServices services) : services_(std::move(services)) {}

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
  auto call = std::make_shared<CommandCall>(CommandCall{app, services_, invoke.command,
                                                        invoke.window_label, std::move(invoke.body),
                                                        std::move(invoke.headers), Args{}});
  if (spec->runs == Runs::Sync) {
    answer(invoke.responder, execute(*spec, spec->run, *call));
    return true;
  }
  auto responder = std::move(invoke.responder);
  if (spec->run_async) {
    services_.tasks->start(
        execute_async(spec, spec->run_async, std::move(call), std::move(responder)),
        std::string(spec->name));
    return true;
  }
  auto task = [](const CommandSpec* spec, CommandHandler handler, std::shared_ptr<CommandCall> call,
                 fw::InvokeResponder responder) -> pelto::async::Task<void> {
    // A text answer is written out by the job itself: megabytes for the pages may wait on the
    // pages' reader, which a runtime thread must not.
    auto op = pelto::async::run_blocking(
        [spec, handler, call, responder]() mutable -> std::optional<Answer> {
          auto result = execute(*spec, handler, *call);
          if (!result || !call->text_answer) return result;
          responder.resolve_text(std::move(*call->text_answer));
          return std::nullopt;
        });
    auto result = co_await std::move(op);
    if (result) answer(responder, std::move(*result));
  }(spec, spec->run, std::move(call), std::move(responder));
  services_.tasks->start(std::move(task), std::string(spec->name));
  return true;
}

framework::Result<fw::CommandRouter> make_command_router(RouterServices services) {
  if (auto checked = check_command_table(command_table()); !checked) {
    return std::unexpected("the front-end command table is not valid: " + checked.error().message);
  }
  auto router = std::make_shared<FrontEndRouter>(std::move(services));
  return [router](fw::App& app, fw::Invoke& call) { return router->route(app, call); };
}

}  // namespace pelto::app::router
