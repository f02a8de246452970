#pragma once
// Planning and running shell commands: validation, the exec decision, the optional
// prompt, locating the program and spawning it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/approvals/command_validator.hpp"
#include "node_runtime/domains/system/system_domain.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::system {

// The argv as a shell would need it written to mean the same words.
std::string display_command_line(const std::vector<std::string>& argv);

// The texts are trimmed of Unicode white space; a blank one is absent.
struct PrepareParams {
  approvals::ValidatedCommand command;
  std::optional<std::string> raw_command;
  std::optional<std::string> cwd;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_key;
};
NodeResult<PrepareParams> parse_prepare(const MethodParams& params);
CommandResult run_prepare(std::shared_ptr<SystemDomain> domain, PrepareParams params,
                          Invocation call);

struct RunParams {
  approvals::ValidatedCommand command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;  // absent: the invocation's own
  std::optional<std::string> raw_command;   // trimmed; shown, never run
};
NodeResult<RunParams> parse_run(const MethodParams& params);
pelto::async::Task<CommandResult> run_command(std::shared_ptr<SystemDomain> domain,
                                              RunParams params, Invocation call);

}  // namespace pelto::node_runtime::system
