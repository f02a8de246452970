#include "tendril/macos/system/launch/launch_completion.hpp"

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::uint64_t kMaxDiagnosticBytes = 65'536;

std::atomic<std::uint32_t> g_outstanding{0};

bool reserve_slot() {
  std::uint32_t seen = g_outstanding.load();
  while (seen < kMaxOutstandingLaunches) {
    if (g_outstanding.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

void release_slot() {
  std::uint32_t seen = g_outstanding.load();
  while (seen > 0 && !g_outstanding.compare_exchange_weak(seen, seen - 1)) {
  }
}

AdapterError uncertain(AdapterError e) {
  e.delivery = DispatchDisposition::DeliveryUncertain;
  return e;
}

AdapterError unresponsive(std::string_view message, json details) {
  return with_details(adapter_error(ErrorCode::AppUnresponsive, message), std::move(details));
}

// The bridge holds its reference as a heap copy of the shared pointer.
using BridgeReference = std::shared_ptr<LaunchCompletion>;

void completion_callback(void* user_data, const TendrilLaunchResult* result) {
  auto* held = static_cast<BridgeReference*>(user_data);
  if (!held || !*held) return;
  LaunchCompletion& c = **held;
  std::lock_guard lock(c.mu);
  // Nobody reads the slot of a launch that stopped waiting, and a second answer is dropped.
  if (c.slot || !c.processes) return;
  c.slot = launched_process_from(*c.processes, result);
  c.filled.notify_all();
}

void release_callback(void* user_data) {
  delete static_cast<BridgeReference*>(user_data);
  release_slot();
}

}  // namespace

std::uint32_t outstanding_launch_completions() { return g_outstanding.load(); }

AdapterResult<LaunchedProcess> launched_process_from(dt::ProcessTable& processes,
                                                     const TendrilLaunchResult* result) {
  if (!result)
    return std::unexpected(
        uncertain(adapter_error(ErrorCode::Internal, "NSWorkspace returned a null launch result")));
  const TendrilLaunchResult& r = *result;
  if (r.pid <= 0) {
    std::string diagnostic;
    if (r.message && r.message_len > 0) {
      diagnostic = pelto::encoding::utf8_lossy(
          std::string_view(r.message, std::min(r.message_len, kMaxDiagnosticBytes)));
    }
    AdapterError e = with_error_cause(
        with_suggestion(
            adapter_error(r.failure_code == kLaunchBundleNotFound ? ErrorCode::AppNotFound
                                                                  : ErrorCode::ActionFailed,
                          "NSWorkspace failed to launch the requested application"),
            "Verify the app name or bundle identifier and retry"),
        diagnostic.empty() ? "No NSWorkspace diagnostic" : diagnostic);
    return std::unexpected(r.reached_workspace ? uncertain(std::move(e))
                                               : not_delivered(std::move(e)));
  }
  const auto staged = [&](AdapterError e) {
    return std::unexpected(r.reached_workspace ? delivered_unverified(std::move(e))
                                               : not_delivered(std::move(e)));
  };
  if (r.terminated) {
    return staged(unresponsive("Launched application terminated before identity verification",
                               {{"pid", r.pid}, {"complete", false}}));
  }
  auto identity = read_process_identity(processes, r.pid);
  if (!identity) return staged(std::move(identity.error()));
  if (!*identity) {
    return staged(unresponsive("Launched application exited before identity verification",
                               {{"pid", r.pid}, {"complete", false}}));
  }
  const ProcessIdentity& id = **identity;
  const double started = static_cast<double>(id.start_seconds) +
                         static_cast<double>(id.start_microseconds) / 1'000'000.0;
  // A launch date the workspace does not know (0, negative or not a number) proves nothing.
  if (std::isfinite(r.launch_time) && r.launch_time > 0 &&
      launch_times_differ(r.launch_time, started)) {
    return staged(
        unresponsive("NSWorkspace and libproc returned different launch identities",
                     {{"pid", r.pid}, {"launch_time", r.launch_time}, {"complete", false}}));
  }
  if (!tendril_running_application_is_live(r.application, r.pid)) {
    return staged(unresponsive("Launched application changed after libproc identity verification",
                               {{"pid", r.pid}, {"complete", false}}));
  }
  return LaunchedProcess{r.pid, id, format_process_instance_token(id)};
}

AdapterResult<LaunchedProcess> open_and_wait(dt::ProcessTable& processes,
                                             const std::string& request, const Deadline& until) {
  if (!reserve_slot()) {
    return std::unexpected(not_delivered(with_details(
        with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                      "Too many macOS launch completions are still outstanding"),
                        "Wait for earlier launch requests to settle before trying again"),
        json{{"kind", "launch_completion_backpressure"},
             {"limit", kMaxOutstandingLaunches},
             {"retryable", true}})));
  }
  auto completion = std::make_shared<LaunchCompletion>(processes);
  auto* bridge = new BridgeReference(completion);
  if (!tendril_open_application(reinterpret_cast<const std::uint8_t*>(request.data()),
                                request.size(), bridge, &completion_callback, &release_callback)) {
    // The bridge has released its reference and the slot already.
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::AppUnresponsive, "NSWorkspace could not allocate a launch completion context")));
  }
  std::unique_lock lock(completion->mu);
  while (!completion->slot) {
    const Duration left = deadline_remaining(until);
    if (left == Duration{}) {
      completion->processes = nullptr;
      return std::unexpected(uncertain(with_details(
          deadline_exceeded_error(until),
          json{{"kind", "ns_workspace_launch_completion"}, {"callback_may_arrive_late", true}})));
    }
    completion->filled.wait_for(lock, left.to_chrono());
  }
  return std::move(*completion->slot);
}

}  // namespace tendril::macos
