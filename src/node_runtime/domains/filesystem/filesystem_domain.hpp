#pragma once
// The fs.* command domain under the process's file-access policy: the methods that change
// the disk ask the user first, then every method checks its paths against the policy and
// does its file work on the blocking pool.

#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::filesystem {

const CommandTable<FsPolicyState>& fs_table();

// Null `policy`: the one saved in the application-data directory's fs_policy.json.
std::shared_ptr<const DomainFactory> filesystem_domain(std::shared_ptr<FsPolicyState> policy);

}  // namespace pelto::node_runtime::filesystem
