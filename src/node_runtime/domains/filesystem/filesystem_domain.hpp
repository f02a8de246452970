#pragma once
// The fs.* command domain under the process's file-access policy.

#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

// Null `policy`: the one saved in the application-data directory's fs_policy.json.
std::shared_ptr<const DomainFactory> filesystem_domain(std::shared_ptr<FsPolicyState> policy);

}  // namespace pelto::node_runtime::filesystem
