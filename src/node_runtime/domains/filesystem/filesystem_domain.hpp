#pragma once
// The fs.* command domain under the path policy each configuration lends: the methods that
// change the disk ask the user first, then every method checks its paths against the policy
// and does its file work on the blocking pool. Another domain may run them confined to its
// own folders.

#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

const CommandTable<policy::FsPolicyState>& fs_table();

std::shared_ptr<const DomainFactory> filesystem_domain();

}  // namespace pelto::node_runtime::filesystem
