#pragma once
// Exact process identity: a pid names a process only together with the kernel's record of when
// that process started, since pids are reused as soon as a process ends. The identity is read
// from libproc's BSD information record; its text form, the process instance token, is
// "macos-proc-v1:" followed by the start's whole seconds, a colon and its microseconds. Every
// check reads the kernel again; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/system/processes.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

inline constexpr std::string_view kProcessTokenPrefix = "macos-proc-v1:";

// What the checks report once the instance is gone: before an action, and while observing.
inline constexpr std::string_view kTargetInstanceEnded =
    "The target process instance is no longer running";
inline constexpr std::string_view kInstanceChangedDuringObservation =
    "Application process instance changed during observation";

// One running process instance; two are the same instance when all three fields are equal.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint64_t start_seconds = 0;
  std::uint64_t start_microseconds = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The token of an identity (without its pid), in plain decimal.
std::string format_process_instance_token(const ProcessIdentity& identity);

// The live identity of `pid`; nothing when no such process exists. A pid below 1 is refused
// before the kernel is asked.
AdapterResult<std::optional<ProcessIdentity>> read_process_identity(dt::ProcessTable& table,
                                                                    std::int32_t pid);
// Whether the pid still names the same instance: false once it ended or the pid was reused;
// a read that fails (permission above all) is passed on, never taken for false.
AdapterResult<bool> process_instance_unchanged(dt::ProcessTable& table,
                                               const ProcessIdentity& identity);
// The pid's current token; nothing when no such process exists.
AdapterResult<std::optional<std::string>> process_instance_token(dt::ProcessTable& table,
                                                                 std::int32_t pid);
// The identity a pid and token name, not compared with the live process; INVALID_ARGS
// "Malformed macOS process instance token" for anything but three pieces, the exact prefix and
// two unsigned 64-bit decimals (a single "+" and leading zeros allowed).
AdapterResult<ProcessIdentity> parse_process_instance_token(std::int32_t pid,
                                                            std::string_view token);
// Whether the pair still names the live process.
AdapterResult<bool> check_process_instance_token(dt::ProcessTable& table, std::int32_t pid,
                                                 std::string_view token);
// The identity of the still-running instance a target names; APP_UNRESPONSIVE "Target process
// instance is no longer running" once it is gone.
AdapterResult<ProcessIdentity> resolve_process_target(dt::ProcessTable& table,
                                                      const ProcessTarget& target);

// A pid reported by a macOS interface: negative ones are refused.
AdapterResult<std::uint32_t> checked_pid(std::int32_t pid);
// A caller's pid about to be handed to libproc or accessibility: above 2147483647 is refused.
AdapterResult<std::int32_t> pid_to_i32(std::uint32_t pid);

// The focus checks before physical input: the process is still there, still the same
// instance, and frontmost.
AdapterResult<ProcessIdentity> live_process_identity(dt::ProcessTable& table, std::int32_t pid);
AdapterResult<void> require_same_process_instance(dt::ProcessTable& table,
                                                  const ProcessIdentity& identity);
AdapterResult<bool> verify_app_frontmost(const Platform& p, const ProcessIdentity& identity,
                                         const Deadline& deadline);
AdapterResult<void> require_app_frontmost(const Platform& p, const ProcessIdentity& identity,
                                          const Deadline& deadline);

// A copy of the record's exact token; an application record without one fails.
AdapterResult<std::string> require_process_instance_token(const AppRecord& record);
// The permission failure of an identity read, which inventories leave out rather than fail.
bool is_process_identity_permission_error(const AdapterError& error);
// STALE_REF "Application process instance changed during observation" once it changed.
AdapterResult<void> ensure_process_instance_unchanged(dt::ProcessTable& table,
                                                      const ProcessIdentity& identity);
// The same for a pid and its token, with the caller's message for an instance that is gone.
AdapterResult<void> ensure_process_instance_unchanged(dt::ProcessTable& table, std::int32_t pid,
                                                      std::string_view token,
                                                      std::string_view message);

// A saved reference's process proof: a well-formed token that names the live process
// exactly as it is written now.
AdapterResult<void> check_saved_process_identity(dt::ProcessTable& table, const RefEntry& entry);
// The saved token is still the live process's, checked around each resolution attempt.
AdapterResult<void> check_saved_instance_unchanged(dt::ProcessTable& table, const RefEntry& entry);

}  // namespace tendril::macos
