#pragma once
// Screenshots of the target window just before and just after an act-on-reference action, kept
// as private files in the session's trace directory within its artifact budget, and the
// "action.artifacts" event naming them or saying why each is missing. Nothing here fails a
// command: every problem becomes a short skip reason.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/trace/session_trace.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// The stored file's path relative to the trace directory, or why there is none.
using ScreenshotOutcome = std::expected<std::string, std::string>;

inline constexpr std::string_view kDispatchBudgetSkip = "dispatch_budget";
inline constexpr std::string_view kDisabledSkip = "disabled";

// The target window of the entry as it is now, stored as screens/<pid>-<start>-<n>-<phase>.png.
ScreenshotOutcome capture_trace_screenshot(const CommandContext& context,
                                           const SystemAdapter& adapter, const RefEntry& entry,
                                           std::string_view phase, const Deadline& deadline);

// Takes the post-action shot (at most 1 s of the command's deadline) and records both.
void record_action_artifacts(const CommandContext& context, const SystemAdapter& adapter,
                             const RefEntry& entry, std::string_view ref,
                             const Deadline& command_deadline, const ScreenshotOutcome& pre);

}  // namespace tendril
