#pragma once
// The system tools a program runs beside the operations, by the tool table's path, and the
// kernel's process table as a lookup of applications compares it.

#include <string>
#include <vector>

#include "platform/desktop/system/processes.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

// The run's failure is the bounded run's error: it could not start, or it overran and its
// whole process group was killed.
AdapterResult<SystemToolRun> run_system_tool(SystemTool tool, std::vector<std::string> arguments,
                                             const Deadline& deadline);

// A listing reads the arguments; an executable a listing leaves out is read from the process's
// own record. Nothing when the table cannot be listed.
std::vector<ProcessListing> list_processes(pelto::desktop::ProcessTable& table);

}  // namespace tendril::macos
