#include "tendril/macos/system/app/applications.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

namespace {

// How far a launch date may lie from the kernel's start time of the same instance.
constexpr double kLaunchTimeTolerance = 5.0;

}  // namespace

bool launch_far_from_start(double launch_time, const ProcessIdentity& identity) {
  // The whole seconds are taken off first so that the difference keeps its sub-microsecond
  // precision.
  const double difference = (launch_time - static_cast<double>(identity.start_seconds)) -
                            static_cast<double>(identity.start_microseconds) / 1e6;
  return std::abs(difference) > kLaunchTimeTolerance;
}

AppRecord app_record(std::string name, std::optional<std::string> bundle_id, std::string token,
                     std::int32_t pid, std::optional<BridgedActivationPolicy> policy) {
  AppRecord record;
  record.name = std::move(name);
  record.bundle_id = std::move(bundle_id);
  record.process_instance = std::move(token);
  record.pid = pid;
  record.targetable_without_windows =
      !policy ? TriFlag::Unknown
              : (*policy == BridgedActivationPolicy::Accessory ? TriFlag::True : TriFlag::False);
  return record;
}

AdapterError app_not_running(std::string_view name) {
  return not_delivered(
      adapter_error(ErrorCode::AppNotFound, fmt::format("Application '{}' is not running", name)));
}

AdapterResult<std::optional<AppRecord>> frontmost_application(const Platform& p, Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto bytes = read_workspace_snapshot_within(true, *until);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto owners = frontmost_window_owner_from_snapshot(*bytes, *until);
  if (!owners) return std::unexpected(std::move(owners.error()));
  if (auto skipped = skipped_records_error(owners->skipped)) return std::unexpected(*skipped);
  if (!owners->frontmost) return std::optional<AppRecord>{};
  const WorkspaceOwner* owner = nullptr;
  for (const auto& o : owners->owners) {
    if (o.pid == *owners->frontmost) owner = &o;
  }
  auto identity = live_process_identity(p.processes, *owners->frontmost);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (owner->launch_time && std::isfinite(*owner->launch_time) && *owner->launch_time > 0 &&
      launch_far_from_start(*owner->launch_time, *identity)) {
    return std::unexpected(stale_ref_error("Frontmost application changed process instance"));
  }
  auto front = verify_app_frontmost(p, *identity, d);
  if (!front) return std::unexpected(std::move(front.error()));
  if (!*front) {
    return std::unexpected(adapter_error(ErrorCode::AppUnresponsive,
                                         "Frontmost application changed during observation"));
  }
  auto pid = checked_pid(identity->pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return app_record(owner->name, owner->bundle_id, format_process_instance_token(*identity),
                    identity->pid, owner->activation_policy);
}

}  // namespace tendril::macos
