#pragma once
// Process instances named by their start time, as the adapter checks them before it acts:
// "macos-proc-v1:" followed by the start's whole seconds, a colon and its microseconds.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/processes.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril::macos {

inline constexpr std::string_view kProcessTokenPrefix = "macos-proc-v1:";

std::string process_instance_token(const pelto::desktop::ProcessStart& start);

// The token of the live process with this pid; nothing when no process has it.
AdapterResult<std::optional<std::string>> read_process_token(pelto::desktop::ProcessTable& table,
                                                             std::int32_t pid);

// Whether `token` still names the live process `pid` (false once it ended or the pid was
// reused); an empty token is refused as INVALID_ARGS.
AdapterResult<bool> check_process_instance_token(pelto::desktop::ProcessTable& table,
                                                 std::int32_t pid, std::string_view token);

}  // namespace tendril::macos
