#pragma once
// The screen command domain. Its commands are listed; their bodies come later.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::screen {

std::shared_ptr<const DomainFactory> screen_domain();

}  // namespace pelto::node_runtime::screen
