#include "app/router/workspace_commands.hpp"

#include "node_runtime/domains/workspace/policy_commands.hpp"
#include "node_runtime/domains/workspace/project_commands.hpp"
#include "node_runtime/domains/workspace/project_leases.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace nr = pelto::node_runtime;
namespace ws = pelto::node_runtime::workspace;

using Answer = fw::Result<fw::Json>;
using AsyncAnswer = pelto::async::Task<Answer>;
using Call = std::shared_ptr<CommandCall>;

framework::Result<std::shared_ptr<ws::WorkspaceState>> workspace_state(CommandCall& call) {
  if (auto state = call.app.try_state<ws::WorkspaceState>()) return state;
  return std::unexpected(std::string("workspace state is not available"));
}

// The scope argument, which the router has checked is an object or an array.
framework::Result<ws::ProjectScope> scope_arg(CommandCall& call) {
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
  auto op = ws::project_workspace_release(std::move(*state), call->args.text("leaseId"));
  co_await std::move(op);
  // The avatars only that lease kept connected close now.
  if (auto runtime = call->app.try_state<nr::NodeRuntime>()) {
    auto idle = nr::close_idle_avatar_connections(std::move(runtime));
    co_await std::move(idle);
  }
  co_return fw::Json(nullptr);
}

framework::Result<std::shared_ptr<nr::policy::FsPolicyState>> policy_state(CommandCall& call) {
  if (auto state = call.app.try_state<nr::policy::FsPolicyState>()) return state;
  return std::unexpected(std::string("file-access policy is not available"));
}

std::shared_ptr<nr::AppHandle> app_handle(CommandCall& call) {
  if (auto runtime = call.app.try_state<nr::NodeRuntime>(); runtime && runtime->host()) {
    return runtime->host()->app;
  }
  return nullptr;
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
  auto op = ws::project_workspace_save(std::move(*state), app_handle(*call), std::move(request));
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

Answer list_or(nr::NodeResult<std::vector<std::string>> r) {
  if (!r) return std::unexpected(r.error().display());
  return fw::Json(*r);
}

AsyncAnswer get_fs_allowed_paths(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  auto op = ws::get_fs_allowed_paths(std::move(*policy));
  co_return fw::Json(co_await std::move(op));
}

AsyncAnswer set_fs_allowed_paths(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  std::optional<std::vector<std::string>> paths;
  if (call->args.has("paths")) paths = call->args.text_list("paths");
  auto op = ws::set_fs_allowed_paths(std::move(*policy), std::move(paths));
  co_return list_or(co_await std::move(op));
}

AsyncAnswer add_fs_allowed_path(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  auto op = ws::add_fs_allowed_path(std::move(*policy), call->args.text("path"));
  co_return list_or(co_await std::move(op));
}

AsyncAnswer remove_fs_allowed_path(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  auto op = ws::remove_fs_allowed_path(std::move(*policy), call->args.text("path"));
  co_return list_or(co_await std::move(op));
}

AsyncAnswer set_fs_workspace_read_paths(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  auto op = ws::set_fs_workspace_read_paths(std::move(*policy), app_handle(*call),
                                            call->args.text_list("paths"));
  co_return null_or(co_await std::move(op));
}

AsyncAnswer acquire_fs_workspace_read_lease(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  auto op = ws::acquire_fs_workspace_read_lease(
      std::move(*policy), app_handle(*call), call->args.text("scopeId"), call->args.text("leaseId"),
      call->args.text_list("paths"));
  co_return null_or(co_await std::move(op));
}

AsyncAnswer release_fs_workspace_read_lease(Call call) {
  auto policy = policy_state(*call);
  if (!policy) co_return std::unexpected(policy.error());
  auto op = ws::release_fs_workspace_read_lease(std::move(*policy), call->args.text("scopeId"),
                                                call->args.optional_text("leaseId"));
  co_return null_or(co_await std::move(op));
}

}  // namespace

std::vector<CommandSpec> workspace_command_rows() {
  using namespace spec;
  return {
      async_row("get_fs_allowed_paths", {}, get_fs_allowed_paths),
      async_row("set_fs_allowed_paths", {{"paths", ArgKind::TextList, true}}, set_fs_allowed_paths),
      async_row("add_fs_allowed_path", {text("path")}, add_fs_allowed_path),
      async_row("remove_fs_allowed_path", {text("path")}, remove_fs_allowed_path),
      async_row("set_fs_workspace_read_paths", {text_list("paths")}, set_fs_workspace_read_paths),
      async_row("acquire_fs_workspace_read_lease",
                {text("scopeId"), text("leaseId"), text_list("paths")},
                acquire_fs_workspace_read_lease),
      async_row("release_fs_workspace_read_lease", {text("scopeId"), opt_text("leaseId")},
                release_fs_workspace_read_lease),
      async_row("project_workspace_get", {record("scope", "struct ProjectScope")},
                project_workspace_get),
      async_row("project_workspace_save",
                {record("scope", "struct ProjectScope"),
                 record_list("roots", "struct ProjectRoot"),
                 opt_integer("expectedRevision"),
                 {"outputLocation", ArgKind::Record, true, "struct OutputLocation"}},
                project_workspace_save),
      async_row("project_workspace_remove",
                {record("scope", "struct ProjectScope"), opt_integer("expectedRevision")},
                project_workspace_remove),
      async_row("project_workspace_list",
                {record("scope", "struct ProjectScope"), text("rootId"), text("relativePath")},
                project_workspace_list),
      async_row("project_workspace_acquire",
                {record("scope", "struct ProjectScope"), text("avatarId"), text("sessionKey"),
                 text("leaseId"), integer("bindingRevision")},
                project_workspace_acquire),
      async_row("project_workspace_release", {text("leaseId")}, project_workspace_release),
      async_row("project_workspace_set_editor_paths", {text("ownerId"), text_list("paths")},
                project_workspace_set_editor_paths),
  };
}

}  // namespace pelto::app::router
