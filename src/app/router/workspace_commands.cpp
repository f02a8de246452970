#include "app/router/workspace_commands.hpp"

#include "node_runtime/domains/workspace/project_commands.hpp"
#include "node_runtime/domains/workspace/project_leases.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace nr = pelto::node_runtime;
namespace ws = pelto::node_runtime::workspace;

using Answer = fw::Result<fw::Json>;
using AsyncAnswer = pelto::async::Task<Answer>;
using Call = std::shared_ptr<CommandCall>;

std::expected<std::shared_ptr<ws::WorkspaceState>, std::string> workspace_state(CommandCall& call) {
  if (auto state = call.app.try_state<ws::WorkspaceState>()) return state;
  return std::unexpected(std::string("workspace state is not available"));
}

// The scope argument, which the router has checked is an object or an array.
std::expected<ws::ProjectScope, std::string> scope_arg(CommandCall& call) {
  auto scope = ws::read_project_scope(*call.args.find("scope"));
  if (!scope) return std::unexpected(argument_error(call.command, "scope", scope.error().message));
  return std::move(*scope);
}

Answer null_or(nr::NodeResult<> r) {
  if (!r) return std::unexpected(r.error().display());
  return fw::Json(nullptr);
}

AsyncAnswer project_workspace_acquire(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto scope = scope_arg(*call);
  if (!scope) co_return std::unexpected(scope.error());
  ws::AcquireRequest request{std::move(*scope), call->args.text("avatarId"),
                             call->args.text("sessionKey"), call->args.text("leaseId"),
                             call->args.integer("bindingRevision")};
  auto op = ws::project_workspace_acquire(std::move(*state), std::move(request));
  co_return null_or(co_await std::move(op));
}

AsyncAnswer project_workspace_release(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto op = ws::project_workspace_release(call->app.try_state<nr::NodeRuntime>(), std::move(*state),
                                          call->args.text("leaseId"));
  co_await std::move(op);
  co_return fw::Json(nullptr);
}

fw::Json binding_answer(const ws::ProjectBinding& binding) { return ws::binding_json(binding); }

AsyncAnswer project_workspace_save(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto scope = scope_arg(*call);
  if (!scope) co_return std::unexpected(scope.error());
  ws::SaveRequest request;
  request.scope = std::move(*scope);
  auto roots = pelto::json::read_array(*call->args.find("roots"), ws::read_project_root_input);
  if (!roots)
    co_return std::unexpected(argument_error(call->command, "roots", roots.error().message));
  request.roots = std::move(*roots);
  if (call->args.has("expectedRevision"))
    request.expected_revision = call->args.integer("expectedRevision");
  if (const auto* output = call->args.find("outputLocation")) {
    auto location = ws::read_output_location(*output);
    if (!location) {
      co_return std::unexpected(
          argument_error(call->command, "outputLocation", location.error().message));
    }
    request.output_location = std::move(*location);
  }
  std::shared_ptr<nr::AppHandle> handle;
  if (auto runtime = call->app.try_state<nr::NodeRuntime>(); runtime && runtime->host()) {
    handle = runtime->host()->app;
  }
  auto op = ws::project_workspace_save(std::move(*state), std::move(handle), std::move(request));
  auto saved = co_await std::move(op);
  if (!saved) co_return std::unexpected(saved.error().display());
  co_return binding_answer(*saved);
}

AsyncAnswer project_workspace_get(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto scope = scope_arg(*call);
  if (!scope) co_return std::unexpected(scope.error());
  auto op = ws::project_workspace_get(std::move(*state), std::move(*scope));
  auto loaded = co_await std::move(op);
  if (!loaded) co_return std::unexpected(loaded.error().display());
  if (!*loaded) co_return fw::Json(nullptr);
  co_return binding_answer(**loaded);
}

AsyncAnswer project_workspace_remove(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto scope = scope_arg(*call);
  if (!scope) co_return std::unexpected(scope.error());
  std::optional<std::uint64_t> expected;
  if (call->args.has("expectedRevision")) expected = call->args.integer("expectedRevision");
  auto op = ws::project_workspace_remove(std::move(*state), std::move(*scope), expected);
  co_return null_or(co_await std::move(op));
}

AsyncAnswer project_workspace_list(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto scope = scope_arg(*call);
  if (!scope) co_return std::unexpected(scope.error());
  auto op = ws::project_workspace_list(std::move(*state), std::move(*scope),
                                       call->args.text("rootId"), call->args.text("relativePath"));
  auto listed = co_await std::move(op);
  if (!listed) co_return std::unexpected(listed.error());
  co_return fw::Json(*listed);
}

AsyncAnswer project_workspace_set_editor_paths(Call call) {
  auto state = workspace_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto op = ws::project_workspace_set_editor_paths(std::move(*state), call->window_label,
                                                   call->args.text("ownerId"),
                                                   call->args.text_list("paths"));
  co_return null_or(co_await std::move(op));
}

}  // namespace

const std::unordered_map<std::string_view, AsyncCommandHandler>& workspace_async_commands() {
  static const std::unordered_map<std::string_view, AsyncCommandHandler> kHandlers{
      {"project_workspace_acquire", project_workspace_acquire},
      {"project_workspace_release", project_workspace_release},
      {"project_workspace_save", project_workspace_save},
      {"project_workspace_get", project_workspace_get},
      {"project_workspace_remove", project_workspace_remove},
      {"project_workspace_list", project_workspace_list},
      {"project_workspace_set_editor_paths", project_workspace_set_editor_paths},
  };
  return kHandlers;
}

}  // namespace pelto::app::router
