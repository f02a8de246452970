#pragma once
// The pages' commands on the file-access policy: the folders the user allowed (kept in
// fs_policy.json) and the workspace read paths, a base list plus the paths of read leases
// taken per project scope. Every change is published to the policy's checks at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/node_error.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::workspace {

using policy::FsPolicyState;

pelto::async::Task<std::vector<std::string>> get_fs_allowed_paths(
    std::shared_ptr<FsPolicyState> policy);
// Null `paths`: the default folders.
pelto::async::Task<NodeResult<std::vector<std::string>>> set_fs_allowed_paths(
    std::shared_ptr<FsPolicyState> policy, std::optional<std::vector<std::string>> paths);
pelto::async::Task<NodeResult<std::vector<std::string>>> add_fs_allowed_path(
    std::shared_ptr<FsPolicyState> policy, std::string path);
pelto::async::Task<NodeResult<std::vector<std::string>>> remove_fs_allowed_path(
    std::shared_ptr<FsPolicyState> policy, std::string path);

// `app` (may be null) lets the pages read the paths.
pelto::async::Task<NodeResult<>> set_fs_workspace_read_paths(std::shared_ptr<FsPolicyState> policy,
                                                             std::shared_ptr<AppHandle> app,
                                                             std::vector<std::string> paths);
pelto::async::Task<NodeResult<>> acquire_fs_workspace_read_lease(
    std::shared_ptr<FsPolicyState> policy, std::shared_ptr<AppHandle> app, std::string scope_id,
    std::string lease_id, std::vector<std::string> paths);
pelto::async::Task<NodeResult<>> release_fs_workspace_read_lease(
    std::shared_ptr<FsPolicyState> policy, std::string scope_id,
    std::optional<std::string> lease_id);

}  // namespace pelto::node_runtime::workspace
