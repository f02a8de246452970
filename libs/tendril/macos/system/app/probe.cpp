#include "tendril/macos/system/app/probe.hpp"

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/process/guarded_read.hpp"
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

AdapterResult<std::optional<AxRef>> reacquire_menu_application_root(const Platform& p,
                                                                    std::int32_t pid,
                                                                    Instant until) {
  auto identity = read_process_identity(p.processes, pid);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::unexpected(not_delivered(stale_ref_error("Menu application exited")));
  if (auto ok = check_surface_deadline(until); !ok) return std::unexpected(std::move(ok.error()));
  const auto same = [&] { return ensure_process_instance_unchanged(p.processes, **identity); };
  return retry_transient<std::optional<AxRef>>(
      until, true, [&]() -> AdapterResult<std::optional<AxRef>> {
        if (auto ok = check_surface_deadline(until); !ok)
          return std::unexpected(std::move(ok.error()));
        if (auto ok = same(); !ok) return std::unexpected(std::move(ok.error()));
        auto menu = first_open_menu(p.desktop, p.desktop.create_application(pid), until);
        if (auto ok = same(); !ok) return std::unexpected(std::move(ok.error()));
        return menu;
      });
}

AdapterResult<bool> probe_menu_root(const Platform& p, std::int32_t pid, Instant until) {
  auto menu = reacquire_menu_application_root(p, pid, until);
  if (!menu) return std::unexpected(std::move(menu.error()));
  return menu->has_value();
}

AdapterResult<void> wait_context_menu_state(const Platform& p, const ProcessTarget& target,
                                            bool open, Deadline d) {
  constexpr Duration kPoll = Duration{0, 50'000'000};
  const auto not_reached = [&] {
    return std::unexpected(with_error_cause(deadline_exceeded_error(d),
                                            open ? "No context menu opened before the deadline"
                                                 : "Context menu did not close before the "
                                                   "deadline"));
  };
  for (;;) {
    auto identity = resolve_process_target(p.processes, target);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto until = ax_deadline_from_budget(d);
    if (!until) return std::unexpected(std::move(until.error()));
    auto state = probe_menu_root(p, identity->pid, *until);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == open) {
      if (auto again = resolve_process_target(p.processes, target); !again)
        return std::unexpected(std::move(again.error()));
      return {};
    }
    if (deadline_is_expired(d)) return not_reached();
    auto step = remaining_budget(d, kPoll);
    if (!step) return not_reached();
    sleep_for(*step);
    // A pause that ends at the deadline leaves no time for another look.
    if (deadline_is_expired(d)) return not_reached();
  }
}

}  // namespace tendril::macos
