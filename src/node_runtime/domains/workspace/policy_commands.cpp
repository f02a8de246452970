#include "node_runtime/domains/workspace/policy_commands.hpp"

#include <algorithm>

#include "common/async/blocking.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "node_runtime/domains/workspace/project_binding.hpp"
#include "node_runtime/domains/workspace/workspace_paths.hpp"

namespace pelto::node_runtime::workspace {

namespace {

using Paths = NodeResult<std::vector<std::string>>;

// Writes the list on the blocking pool and, once it is on disk, makes it the policy's; a failed
// write leaves the configured list, the file and the checks as they were. The caller holds the
// configured lock across the write.
pelto::async::Task<NodeResult<>> commit_allowed(std::shared_ptr<FsPolicyState> policy,
                                                std::vector<std::string> next) {
  // Expanding resolves each folder on disk, so it runs on the pool beside the write.
  auto save = pelto::async::run_blocking(
      [file = policy->policy_file(), next]() -> NodeResult<policy::PathList> {
        if (auto r = policy::write_fs_policy_config(file, next); !r) {
          return std::unexpected(r.error());
        }
        return policy::expand_home_paths(next);
      });
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(saved.error());
  policy->set_allowed_dirs(std::move(*saved));
  policy->configured_dirs() = std::move(next);
  co_return NodeResult<>{};
}

// Publishes the base list and every lease's paths; the caller holds the table's lock, so the
// lists are published in the order the table changed.
pelto::async::Task<void> publish_workspace_read_paths(std::shared_ptr<FsPolicyState> policy,
                                                      const policy::ReadLeaseTable& table) {
  std::vector<std::string> list = table.base;
  for (const auto& [scope, leases] : table.scopes) {
    for (const auto& [lease, paths] : leases) {
      for (const auto& p : paths) {
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      }
    }
  }
  auto expand = pelto::async::run_blocking(
      [list = std::move(list)] { return policy::expand_home_paths(list); });
  auto expanded = co_await std::move(expand);
  policy->set_workspace_read_paths(std::move(expanded));
}

}  // namespace

pelto::async::Task<std::vector<std::string>> get_fs_allowed_paths(
    std::shared_ptr<FsPolicyState> policy) {
  auto guard = co_await policy->configured_lock().lock();
  co_return policy->configured_dirs();
}

pelto::async::Task<Paths> set_fs_allowed_paths(std::shared_ptr<FsPolicyState> policy,
                                               std::optional<std::vector<std::string>> paths) {
  auto guard = co_await policy->configured_lock().lock();
  auto next = paths ? std::move(*paths) : policy::default_allowed_dirs();
  auto commit = commit_allowed(policy, std::move(next));
  if (auto r = co_await std::move(commit); !r) co_return std::unexpected(r.error());
  co_return policy->configured_dirs();
}

pelto::async::Task<Paths> add_fs_allowed_path(std::shared_ptr<FsPolicyState> policy,
                                              std::string path) {
  auto guard = co_await policy->configured_lock().lock();
  const auto& current = policy->configured_dirs();
  if (std::find(current.begin(), current.end(), path) == current.end()) {
    auto next = current;
    next.push_back(std::move(path));
    auto commit = commit_allowed(policy, std::move(next));
    if (auto r = co_await std::move(commit); !r) co_return std::unexpected(r.error());
  }
  co_return policy->configured_dirs();
}

pelto::async::Task<Paths> remove_fs_allowed_path(std::shared_ptr<FsPolicyState> policy,
                                                 std::string path) {
  auto guard = co_await policy->configured_lock().lock();
  auto next = policy->configured_dirs();
  std::erase(next, path);
  auto commit = commit_allowed(policy, std::move(next));
  if (auto r = co_await std::move(commit); !r) co_return std::unexpected(r.error());
  co_return policy->configured_dirs();
}

pelto::async::Task<NodeResult<>> set_fs_workspace_read_paths(std::shared_ptr<FsPolicyState> policy,
                                                             std::shared_ptr<AppHandle> app,
                                                             std::vector<std::string> paths) {
  if (app) {
    if (auto r = grant_workspace_fs_scope(*app, paths); !r) co_return r;
  }
  auto table = co_await policy->read_leases().lock();
  table->base = std::move(paths);
  auto publish = publish_workspace_read_paths(policy, *table);
  co_await std::move(publish);
  co_return NodeResult<>{};
}

pelto::async::Task<NodeResult<>> acquire_fs_workspace_read_lease(
    std::shared_ptr<FsPolicyState> policy, std::shared_ptr<AppHandle> app, std::string scope_id,
    std::string lease_id, std::vector<std::string> paths) {
  if (auto r = validate_lease_identifier(scope_id, "scope id"); !r) co_return r;
  if (auto r = validate_lease_identifier(lease_id, "lease id"); !r) co_return r;
  if (app) {
    if (auto r = grant_workspace_fs_scope(*app, paths); !r) co_return r;
  }
  auto table = co_await policy->read_leases().lock();
  table->scopes[scope_id][lease_id] = std::move(paths);
  auto publish = publish_workspace_read_paths(policy, *table);
  co_await std::move(publish);
  co_return NodeResult<>{};
}

pelto::async::Task<NodeResult<>> release_fs_workspace_read_lease(
    std::shared_ptr<FsPolicyState> policy, std::string scope_id,
    std::optional<std::string> lease_id) {
  if (auto r = validate_lease_identifier(scope_id, "scope id"); !r) co_return r;
  if (lease_id) {
    if (auto r = validate_lease_identifier(*lease_id, "lease id"); !r) co_return r;
  }
  auto table = co_await policy->read_leases().lock();
  if (!lease_id) {
    table->scopes.erase(scope_id);
  } else if (auto it = table->scopes.find(scope_id); it != table->scopes.end()) {
    it->second.erase(*lease_id);
    if (it->second.empty()) table->scopes.erase(it);
  }
  auto publish = publish_workspace_read_paths(policy, *table);
  co_await std::move(publish);
  co_return NodeResult<>{};
}

}  // namespace pelto::node_runtime::workspace
