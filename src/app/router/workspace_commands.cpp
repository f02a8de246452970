#include "app/router/workspace_commands.hpp"

#include "node_runtime/domains/workspace/project_leases.hpp"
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

}  // namespace

const std::unordered_map<std::string_view, AsyncCommandHandler>& workspace_async_commands() {
  static const std::unordered_map<std::string_view, AsyncCommandHandler> kHandlers{
      {"project_workspace_acquire", project_workspace_acquire},
      {"project_workspace_release", project_workspace_release},
  };
  return kHandlers;
}

}  // namespace pelto::app::router
