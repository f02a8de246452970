#include "node_runtime/domains/sysinfo/sysinfo_handler.hpp"

namespace pelto::node_runtime::sysinfo {

std::vector<std::string> sysinfo_methods() {
  return {
      "device.sysinfo", "device.cpu", "device.memory", "device.disks", "device.network",
  };
}

}  // namespace pelto::node_runtime::sysinfo
