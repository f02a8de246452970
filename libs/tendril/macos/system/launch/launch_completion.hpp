#pragma once
// The launch's side of the bridge's open: the state one launch shares with the completion that
// the workspace calls on a thread of its own, the process-wide bound on completions still
// outstanding, and what a completion's record turns into once libproc has vouched for it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

inline constexpr std::uint32_t kMaxOutstandingLaunches = 16;

// The process a completion delivered, vouched for by libproc.
struct LaunchedProcess {
  std::int32_t pid = 0;
  ProcessIdentity identity;
  std::string token;
};

// Filled once by the completion; the launch and the bridge each hold a reference. The process
// table is the launch's and is read only while the launch still waits.
struct LaunchCompletion {
  explicit LaunchCompletion(dt::ProcessTable& table) : processes(&table) {}
  std::mutex mu;
  std::condition_variable filled;
  std::optional<AdapterResult<LaunchedProcess>> slot;
  dt::ProcessTable* processes;  // null once the launch stopped waiting
};

// Launches whose bridge context has not been released yet, timed-out ones included.
std::uint32_t outstanding_launch_completions();

// A completion record as the launch believes it: failures mapped to their codes, and a process
// only when libproc has the same start and the workspace still calls it live.
AdapterResult<LaunchedProcess> launched_process_from(dt::ProcessTable& processes,
                                                     const TendrilLaunchResult* result);

// Hands the request to the bridge and waits for its completion until `until`. A completion
// that never comes leaves its slot reserved until the bridge lets the context go.
AdapterResult<LaunchedProcess> open_and_wait(dt::ProcessTable& processes,
                                             const std::string& request, const Deadline& until);

}  // namespace tendril::macos
