#pragma once
// Planning and running shell commands: validation, the exec decision, the optional
// prompt, locating the program and spawning it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::system {

// The argv as a shell would need it written to mean the same words.
std::string display_command_line(const std::vector<std::string>& argv);

CommandResult run_prepare(const nlohmann::json& params);

pelto::async::Task<CommandResult> run_command(std::shared_ptr<platform::NodePlatform> platform,
                                              std::shared_ptr<ApprovalService> approvals,
                                              nlohmann::json params,
                                              std::optional<std::uint64_t> request_timeout_ms);

// A text parameter with leading and trailing white space removed, or nothing when it is
// absent, not a text, or blank.
std::optional<std::string> trimmed_text_param(const nlohmann::json& params, const char* name);

}  // namespace pelto::node_runtime::system
