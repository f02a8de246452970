#pragma once
// The clipboard command domain. Its commands are listed; their bodies come later.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::clipboard {

std::shared_ptr<const DomainFactory> clipboard_domain();

}  // namespace pelto::node_runtime::clipboard
