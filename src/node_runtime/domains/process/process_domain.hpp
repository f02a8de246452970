#pragma once
// The process command domain: a sorted, limited list of the computer's processes, one
// process's details, and a terminate or kill signal sent after the user approved it.

#include <functional>
#include <memory>

#include "node_runtime/approval_service.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "platform/desktop/system/system_info.hpp"

namespace pelto::node_runtime::process {

// A fresh reader for each call.
using ReaderFactory = std::function<std::unique_ptr<desktop::SystemReader>()>;

struct ProcessDomain {
  std::shared_ptr<SensitiveOperationApprover> approvals;  // null: kills refuse
  ReaderFactory reader;
  std::int32_t self_pid = 0;
  std::uint32_t self_uid = 0;
};

const CommandTable<ProcessDomain>& process_table();

std::shared_ptr<const DomainFactory> process_domain(ReaderFactory reader = {});

}  // namespace pelto::node_runtime::process
