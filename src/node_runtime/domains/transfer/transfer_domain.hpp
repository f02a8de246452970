#pragma once
// The transfer command domain: chunked inbound transfers into its store
// (transfer_engine.hpp), kept across re-configurations, and chunked reads of local files.

#include <memory>
#include <string_view>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::transfer {

inline constexpr std::string_view kTransferDomain = "transfer";

// Its paths are checked against the path policy each configuration lends.
std::shared_ptr<const DomainFactory> transfer_domain();

}  // namespace pelto::node_runtime::transfer
