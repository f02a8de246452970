#pragma once
// The process command domain. Its commands are listed; their bodies come later.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::process {

std::shared_ptr<const DomainFactory> process_domain();

}  // namespace pelto::node_runtime::process
