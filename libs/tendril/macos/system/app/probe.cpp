#include "tendril/macos/system/app/probe.hpp"

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxRef;
using dt::AxValue;

AdapterResult<ProcessProbe> probe_application(const Platform& p, const ProcessTarget& target,
                                              Deadline d) {
  auto checked = pid_to_i32(target.pid);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::int32_t pid = *checked;
  auto live = check_process_instance_token(p.processes, pid, target.instance);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return ProcessProbe{ProcessState::Exited, std::nullopt};
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef app = p.desktop.create_application(pid);
  auto stalled = [&]() -> AdapterResult<bool> {
    auto armed = arm(p.desktop, app, *until, CallPolicy::Read);
    if (!armed) return std::unexpected(std::move(armed.error()));
    AxValue v;
    return p.desktop.copy_attribute_value(app, "AXRole", v) == dt::kAXErrorCannotComplete;
  };
  auto first = stalled();
  if (!first) return std::unexpected(std::move(first.error()));
  bool unresponsive = false;
  if (*first) {
    auto second = stalled();
    if (!second) return std::unexpected(std::move(second.error()));
    unresponsive = *second;
  }
  auto again = check_process_instance_token(p.processes, pid, target.instance);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return ProcessProbe{ProcessState::Exited, std::nullopt};
  return ProcessProbe{unresponsive ? ProcessState::Unresponsive : ProcessState::Running,
                      std::nullopt};
}

}  // namespace tendril::macos
