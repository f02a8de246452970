#pragma once
// The sysinfo command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::sysinfo {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> sysinfo_methods();

class SysinfoHandler : public PendingDomain {
 public:
  SysinfoHandler() : PendingDomain(sysinfo_methods()) {}
};

}  // namespace pelto::node_runtime::sysinfo
