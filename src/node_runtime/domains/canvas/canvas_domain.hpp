#pragma once
// The canvas command domain. Its commands are listed; their bodies come later.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::canvas {

std::shared_ptr<const DomainFactory> canvas_domain();

}  // namespace pelto::node_runtime::canvas
