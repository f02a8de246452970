#pragma once
// Process instances named by their start time, as the adapter checks them before it acts:
// "macos-proc-v1:" followed by the start's whole seconds, a colon and its microseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop/processes.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril::macos {

inline constexpr std::string_view kProcessTokenPrefix = "macos-proc-v1:";

// What the checks report once the instance is gone: before an action, and while observing.
inline constexpr std::string_view kTargetInstanceEnded =
    "The target process instance is no longer running";
inline constexpr std::string_view kInstanceChangedDuringObservation =
    "Application process instance changed during observation";

std::string process_instance_token(const pelto::desktop::ProcessStart& start);

// The token of the live process with this pid; nothing when no process has it.
AdapterResult<std::optional<std::string>> read_process_token(pelto::desktop::ProcessTable& table,
                                                             std::int32_t pid);

// Whether `token` still names the live process `pid` (false once it ended or the pid was
// reused); an empty token is refused as INVALID_ARGS.
AdapterResult<bool> check_process_instance_token(pelto::desktop::ProcessTable& table,
                                                 std::int32_t pid, std::string_view token);

// "macos-proc-v1:<seconds>:<micros>" as numbers; none when malformed.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_process_token(std::string_view token);

// INVALID_ARGS "Process id is out of range" for 0 and anything past the largest pid.
AdapterResult<void> check_pid_in_range(std::uint64_t pid);

// The process still runs as the instance the token names; STALE_REF with `message` once it
// does not.
AdapterResult<void> ensure_process_instance_unchanged(pelto::desktop::ProcessTable& table,
                                                      std::int32_t pid, std::string_view token,
                                                      std::string_view message);

// A saved reference's process proof: a well-formed token that names the live process
// exactly as it is written now.
AdapterResult<void> check_saved_process_identity(pelto::desktop::ProcessTable& table,
                                                 const RefEntry& entry);
// The saved token is still the live process's, checked around each resolution attempt.
AdapterResult<void> check_saved_instance_unchanged(pelto::desktop::ProcessTable& table,
                                                   const RefEntry& entry);

}  // namespace tendril::macos
