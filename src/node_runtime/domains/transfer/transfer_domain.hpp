#pragma once
// The transfer command domain: chunked inbound transfers into its store
// (transfer_engine.hpp), kept across re-configurations, and chunked reads of local files.

#include <memory>
#include <string_view>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"

namespace pelto::node_runtime::transfer {

inline constexpr std::string_view kTransferDomain = "transfer";

// `policy` is the process's file-access policy (null: one that allows nothing).
std::shared_ptr<const DomainFactory> transfer_domain(
    std::shared_ptr<filesystem::FsPolicyState> policy = nullptr);

}  // namespace pelto::node_runtime::transfer
