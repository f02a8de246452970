#pragma once
// The browser runtime command domain. Its commands are listed; their bodies come later.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::browser_runtime {

std::shared_ptr<const DomainFactory> browser_runtime_domain();

}  // namespace pelto::node_runtime::browser_runtime
