#pragma once
// The sysinfo command domain. Its commands are listed; their bodies come later.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::sysinfo {

std::shared_ptr<const DomainFactory> sysinfo_domain();

}  // namespace pelto::node_runtime::sysinfo
