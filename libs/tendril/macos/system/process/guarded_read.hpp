#pragma once
// Reads of roots that vanish and reappear as they are read (menus, menu bars, whole
// applications): transient failures are retried until the deadline, a root that vanished is
// sought again once at once, and a changed process instance ends the read.

#include <optional>
#include <string>

#include "platform/desktop/system/processes.hpp"
#include "tendril/core/system/strict_resolution.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

// A root that vanished under the read is sought again at once, one time: true when the attempt
// runs again. The second time the failure is final and says so.
bool reacquire_vanished_root(AdapterError& e, bool& reacquired);

// Runs `attempt` until it succeeds or fails for good. Safe-to-retry APP_UNRESPONSIVE and
// TIMEOUT failures are retried 25 ms apart while `until` holds and reported at its end as the
// last of them with "deadline_elapsed"; with `reacquire`, a root that vanished is sought again
// once.
template <class T, class Attempt>
AdapterResult<T> retry_transient(Instant until, bool reacquire, Attempt&& attempt) {
  std::optional<AdapterError> kept;
  bool reacquired = false;
  for (;;) {
    if (exhausted(until)) {
      if (kept) return std::unexpected(deadline_elapsed_error(std::move(*kept)));
      return std::unexpected(locator_budget_exhausted_error());
    }
    AdapterResult<T> result = attempt();
    if (result) return result;
    AdapterError e = std::move(result.error());
    if (reacquire && reacquire_vanished_root(e, reacquired)) continue;
    if (e.code != ErrorCode::AppUnresponsive && e.code != ErrorCode::Timeout)
      return std::unexpected(std::move(e));
    if (e.retry == RetryDisposition::Safe) {
      kept = std::move(e);
      locator_backoff_sleep(until);
      continue;
    }
    if (e.code == ErrorCode::Timeout && kept)
      return std::unexpected(deadline_elapsed_error(std::move(*kept)));
    return std::unexpected(std::move(e));
  }
}

// `retry_transient` with reacquisition, each attempt between two checks that the process is
// still the instance `token` names.
template <class T, class Attempt>
AdapterResult<T> under_process_identity(pelto::desktop::ProcessTable& processes, std::int32_t pid,
                                        const std::string& token, Instant until, Attempt&& run) {
  auto unchanged = [&] {
    return ensure_process_instance_unchanged(processes, pid, token,
                                             kInstanceChangedDuringObservation);
  };
  if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
  return retry_transient<T>(until, true, [&]() -> AdapterResult<T> {
    if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
    auto result = run();
    if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
    return result;
  });
}

}  // namespace tendril::macos
