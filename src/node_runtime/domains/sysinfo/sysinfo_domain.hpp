#pragma once
// The device-information domain: the operating system, processors, memory, disks and
// network interfaces of this computer, read fresh on every call.

#include <functional>
#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "platform/desktop/system/system_info.hpp"

namespace pelto::node_runtime::sysinfo {

using ReaderFactory = std::function<std::unique_ptr<desktop::SystemReader>()>;

struct SysinfoDomain {
  ReaderFactory reader;
};

const CommandTable<SysinfoDomain>& sysinfo_table();

std::shared_ptr<const DomainFactory> sysinfo_domain(ReaderFactory reader = {});

}  // namespace pelto::node_runtime::sysinfo
