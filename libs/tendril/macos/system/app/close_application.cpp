#include "tendril/macos/system/app/close_application.hpp"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/encoding/ascii.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> kSessionCritical = {"loginwindow", "windowserver", "dock",
                                                              "launchd", "finder"};
constexpr Duration kExitPoll{0, 25'000'000};

AdapterError protected_process_error(std::string_view name) {
  return with_suggestion(
      adapter_error(
          ErrorCode::InvalidArgs,
          "'" + std::string(name) + "' is a protected system process and cannot be closed"),
      "Target a regular application; session-critical processes are never closed.");
}

// The name the target is refused under, if any. Besides the names the caller gives, the
// executable the pid runs is asked, so that a harmless name cannot carry the pid of loginwindow,
// and pid 1 (launchd) is never closed.
std::optional<std::string> protected_name(const Platform& p, const CloseTarget& target) {
  if (is_session_critical_process(target.name)) return target.name;
  if (target.bundle_id && is_session_critical_process(*target.bundle_id)) return *target.bundle_id;
  auto pid = pid_to_i32(target.pid);
  if (!pid) return std::nullopt;
  const auto path = process_executable_path(p.processes, *pid);
  const std::string executable =
      path ? std::filesystem::path(*path).filename().string() : std::string();
  if (*pid == 1) return executable.empty() ? std::string("launchd") : executable;
  if (!executable.empty() && is_session_critical_process(executable)) return executable;
  return std::nullopt;
}

// The workspace calls this with the live application's launch date: true refuses the request.
bool identity_changed(bool has_launch_date, double expected, double actual) {
  return has_launch_date && launch_times_differ(expected, actual);
}

enum class Outcome { Exited, NotRunning };

// After a refusal or a missing application: gone meanwhile is not an error.
AdapterResult<Outcome> gone_or(dt::ProcessTable& table, const ProcessIdentity& identity,
                               AdapterError still_there) {
  auto same = process_instance_unchanged(table, identity);
  if (!same) return std::unexpected(not_delivered(std::move(same.error())));
  if (!*same) return Outcome::NotRunning;
  return std::unexpected(not_delivered(std::move(still_there)));
}

AdapterResult<Outcome> wait_for_exit(dt::ProcessTable& table, const ProcessIdentity& identity,
                                     const CloseTarget& target, bool force, const Deadline& d) {
  while (true) {
    auto same = process_instance_unchanged(table, identity);
    if (!same) return std::unexpected(delivered_unverified(std::move(same.error())));
    if (!*same) return Outcome::Exited;
    if (deadline_is_expired(d)) {
      return std::unexpected(delivered_unverified(
          with_details(deadline_exceeded_error(d),
                       json{{"app", target.name}, {"pid", target.pid}, {"force", force}})));
    }
    auto step = remaining_budget(d, kExitPoll);
    if (!step) return std::unexpected(delivered_unverified(std::move(step.error())));
    sleep_for(*step);
  }
}

AdapterResult<Outcome> terminate_instance(const Platform& p, const CloseTarget& target,
                                          const std::string& token, bool force, const Deadline& d) {
  auto identity = resolve_process_target(p.processes, ProcessTarget{target.pid, token});
  if (!identity) return std::unexpected(not_delivered(std::move(identity.error())));
  if (deadline_is_expired(d)) return std::unexpected(not_delivered(deadline_exceeded_error(d)));
  if (auto ok = ensure_cocoa_runtime(); !ok)
    return std::unexpected(not_delivered(std::move(ok.error())));
  auto same = process_instance_unchanged(p.processes, *identity);
  if (!same) return std::unexpected(not_delivered(std::move(same.error())));
  if (!*same) return Outcome::NotRunning;

  const double expected = static_cast<double>(identity->start_seconds) +
                          static_cast<double>(identity->start_microseconds) / 1'000'000.0;
  const std::uint16_t word =
      tendril_terminate_application(identity->pid, force, &identity_changed, expected);
  const std::uint8_t status = word & 0xFF;
  switch (status) {
    case kTerminateAccepted:
      return wait_for_exit(p.processes, *identity, target, force, d);
    case kTerminateNoApplication:
      return gone_or(p.processes, *identity,
                     adapter_error(ErrorCode::AppUnresponsive,
                                   "NSRunningApplication could not resolve the verified process "
                                   "instance"));
    case kTerminateRefused:
      return gone_or(p.processes, *identity,
                     with_details(adapter_error(ErrorCode::ActionFailed,
                                                "The native termination API did not accept the "
                                                "request for '" +
                                                    target.name + "'"),
                                  json{{"pid", target.pid}, {"force", force}}));
    case kTerminateIdentityRefused:
      return std::unexpected(not_delivered(
          adapter_error(ErrorCode::StaleRef,
                        "NSRunningApplication changed identity before termination delivery")));
    default:
      return std::unexpected(bridge_status_error(
          "termination", status, status == kTerminateException && (word >> 8) != 0));
  }
}

}  // namespace

bool is_session_critical_process(std::string_view name) {
  const std::string lower = pelto::encoding::ascii_lower(name);
  const auto critical = [](std::string_view piece) {
    return std::find(kSessionCritical.begin(), kSessionCritical.end(), piece) !=
           kSessionCritical.end();
  };
  std::string_view rest = lower;
  while (true) {
    const auto dot = rest.find('.');
    if (critical(rest.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

AdapterResult<OperationReport> close_application(const Platform& p, const CloseTarget& target,
                                                 bool force, Deadline d) {
  if (auto name = protected_name(p, target)) return std::unexpected(protected_process_error(*name));
  if (!target.process_instance) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, "Exact close requires a process instance token"));
  }
  const std::string& token = *target.process_instance;
  const AppTarget reported{target.name, ProcessTarget{target.pid, token}};
  auto outcome = terminate_instance(p, target, token, force, d);
  if (!outcome) {
    if (token.empty()) return std::unexpected(std::move(outcome.error()));
    OperationStep sent = succeeded_step("terminate_request");
    sent.mechanism = StepMechanism::SemanticApi;
    return std::unexpected(dispatch_report_details(std::move(outcome.error()), reported, sent));
  }
  OperationReport report =
      *outcome == Outcome::Exited ? close_app_report() : close_app_not_running_report();
  report.target = reported;
  return report;
}

}  // namespace tendril::macos
