#pragma once
// The transfer command domain. Its commands are listed; their bodies come later. Its
// transfer store (transfer_engine.hpp) is kept across re-configurations.

#include <memory>
#include <string_view>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::transfer {

inline constexpr std::string_view kTransferDomain = "transfer";

std::shared_ptr<const DomainFactory> transfer_domain();

}  // namespace pelto::node_runtime::transfer
