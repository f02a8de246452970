#pragma once
// The transfer command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::transfer {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> transfer_methods();

class TransferHandler : public PendingDomain {
 public:
  TransferHandler() : PendingDomain(transfer_methods()) {}
};

}  // namespace pelto::node_runtime::transfer
