#pragma once
// The process operations and the shaping of their records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "platform/desktop/system/processes.hpp"

namespace pelto::node_runtime::process {

struct ProcessDomain;

// The kernel's state letter as a status name ("Run", "Sleep", ...; "Unknown(n)" else).
std::string status_name(char state);
// round(x * 100) / 100 with halves away from zero; null when not finite.
nlohmann::json round_percent(double value);

struct ListParams {
  std::string sort_by = "cpu";
  std::uint64_t limit = 50;
};
NodeResult<ListParams> parse_list(const MethodParams& params);
pelto::async::Task<CommandResult> list_processes(std::shared_ptr<ProcessDomain> domain,
                                                 ListParams params, Invocation call);

NodeResult<std::int32_t> parse_info(const MethodParams& params);
pelto::async::Task<CommandResult> process_info(std::shared_ptr<ProcessDomain> domain,
                                               std::int32_t pid, Invocation call);

struct KillParams {
  std::optional<std::uint64_t> pid;
  std::string signal = "term";
};
NodeResult<KillParams> parse_kill(const MethodParams& params);
pelto::async::Task<CommandResult> kill_process(std::shared_ptr<ProcessDomain> domain,
                                               KillParams params, Invocation call);

}  // namespace pelto::node_runtime::process
