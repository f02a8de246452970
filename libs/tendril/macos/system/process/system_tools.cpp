#include "tendril/macos/system/process/system_tools.hpp"

#include <sys/wait.h>

#include "common/encoding/encoding.hpp"
#include "platform/desktop/system/tool_table.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

namespace {

dt::Tool table_tool(SystemTool tool) {
  return tool == SystemTool::Open ? dt::Tool::Open : dt::Tool::Lsappinfo;
}

}  // namespace

AdapterResult<SystemToolRun> run_system_tool(SystemTool tool, std::vector<std::string> arguments,
                                             const Deadline& deadline) {
  SubprocessCommand command;
  command.program = dt::tool_path(table_tool(tool)).string();
  command.args = std::move(arguments);
  auto output = run_bounded_subprocess(command, dt::tool_name(table_tool(tool)), deadline);
  if (!output) return std::unexpected(std::move(output.error()));
  SystemToolRun run;
  if (WIFEXITED(output->status)) run.exit_code = WEXITSTATUS(output->status);
  run.out = std::move(output->stdout_bytes);
  run.err = std::move(output->stderr_bytes);
  return run;
}

std::vector<ProcessListing> list_processes(dt::ProcessTable& table) {
  std::vector<ProcessListing> out;
  auto records = table.list(true);
  if (!records) return out;
  for (auto& r : *records) {
    ProcessListing e;
    e.pid = r.pid;
    if (r.ppid > 0) e.parent = r.ppid;
    if (!r.exe) {
      if (auto full = table.read(r.pid, true); full && *full) r.exe = std::move((*full)->exe);
    }
    if (r.exe) e.executable_path = pelto::encoding::utf8_lossy(*r.exe);
    e.name = pelto::encoding::utf8_lossy(r.name);
    for (std::size_t i = 0; i < r.args.size(); ++i) {
      if (i > 0) e.command_line += ' ';
      e.command_line += pelto::encoding::utf8_lossy(r.args[i]);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tendril::macos
