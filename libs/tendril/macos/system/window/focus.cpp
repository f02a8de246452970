#include "tendril/macos/system/window/focus.hpp"

#include <map>
#include <string>
#include <utility>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"
#include "tendril/macos/system/window/window_inventory.hpp"
#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::string_view kBusySuggestion = "The target application may be busy or unresponsive";
// The frontmost and main-window waits end this long after they start, however far the
// operation's deadline lies.
constexpr std::uint64_t kFocusWaitMs = 500;
constexpr Duration kFocusPoll = Duration{0, 5'000'000};
constexpr Duration kMinimizedPoll = Duration{0, 10'000'000};

bool says_nothing_reached(const AdapterError& e) {
  return e.delivery == DispatchDisposition::Unknown ||
         e.delivery == DispatchDisposition::NotDelivered;
}

// An error that does not say it reached the application: unverified once something was
// written before it, else not delivered.
AdapterError after_writes(AdapterError e, bool wrote) {
  if (!says_nothing_reached(e)) return e;
  return wrote ? delivered_unverified(std::move(e)) : not_delivered(std::move(e));
}

AdapterError focus_timeout(std::string_view message) {
  return with_details(with_suggestion(adapter_error(ErrorCode::Timeout, message), kBusySuggestion),
                      json{{"kind", "focus_verification"}, {"physical_delivery_started", false}});
}

Instant wait_end() {
  const Instant now = monotonic_now();
  return checked_add(now, Duration::from_ms(kFocusWaitMs)).value_or(now);
}

AdapterResult<void> unchanged(const Platform& p, const ProcessIdentity& identity) {
  return require_same_process_instance(p.processes, identity);
}

// Reads "AXMain" until it is true, for at most 500 ms.
AdapterResult<void> wait_until_window_main(dt::Accessibility& ax, const AxRef& window, Deadline d) {
  const Instant end = wait_end();
  for (;;) {
    auto main = read_ax_bool_attribute(ax, window, "AXMain", d);
    if (!main) return std::unexpected(std::move(main.error()));
    if (*main) return {};
    if (auto ok = check_deadline(d); !ok) return ok;
    if (monotonic_now() >= end) return std::unexpected(focus_timeout("window did not become main"));
    auto step = remaining_budget(d, kFocusPoll);
    if (!step) return std::unexpected(std::move(step.error()));
    sleep_for(*step);
    if (auto ok = check_deadline(d); !ok) return ok;
  }
}

// The window whose minimized state the activation restores: the focused one, else the main
// one, else the only one.
AdapterResult<std::optional<AxRef>> restore_candidate(dt::Accessibility& ax, const AxRef& app,
                                                      Instant until) {
  for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"}) {
    auto window = read_surface_attribute(ax, app, attribute, until);
    if (!window || *window) return window;
  }
  auto windows = read_surface_array(ax, app, "AXWindows", until);
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (windows->size() > 1) {
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(ErrorCode::AmbiguousTarget,
                      "Application has multiple windows and no focused or main window"),
        "Specify the target window before restoring it")));
  }
  if (windows->empty()) return std::optional<AxRef>{};
  return std::optional<AxRef>{windows->front()};
}

// Whether the candidate, a window of the target process, is minimized.
AdapterResult<bool> check_restore_target(dt::Accessibility& ax, const AxRef& window,
                                         std::int32_t pid, Instant until) {
  auto owner = read_element_pid(ax, window, until);
  if (!owner) return std::unexpected(ax_read_error("read window owner", owner.error()));
  auto role = read_surface_string_attribute(ax, window, "AXRole", until);
  if (!role) return std::unexpected(std::move(role.error()));
  auto minimized = read_surface_bool_attribute(ax, window, "AXMinimized", until);
  if (!minimized) return std::unexpected(std::move(minimized.error()));
  if (!*role || **role != "AXWindow" || *owner != pid) {
    return std::unexpected(
        stale_ref_error("Activation restoration target is not a window owned by the target "
                        "process"));
  }
  if (!*minimized) {
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::ActionNotSupported, "Target window does not expose its minimized state")));
  }
  return **minimized;
}

// The restore of a minimised window and the write of "AXFrontmost", each only while the process
// is still the one identified, since a pid can change hands between the checks. `restored` says
// whether a window was restored.
AdapterResult<void> restore_and_activate(const Platform& p, const ProcessIdentity& identity,
                                         Deadline d, bool& restored) {
  dt::Accessibility& ax = p.desktop;
  const AxRef app = ax.create_application(identity.pid);
  if (auto ok = check_deadline(d); !ok) return ok;
  if (auto ok = unchanged(p, identity); !ok) return ok;
  if (auto ok = check_deadline(d); !ok) return ok;
  const AxRef windows_app = ax.create_application(identity.pid);
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto candidate = restore_candidate(ax, windows_app, *until);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (*candidate) {
    auto minimized = check_restore_target(ax, **candidate, identity.pid, *until);
    if (!minimized) return std::unexpected(std::move(minimized.error()));
    if (*minimized) {
      if (auto ok = unchanged(p, identity); !ok) return ok;
      restored = true;
      if (auto ok = set_window_minimized(ax, **candidate, false, d); !ok) return ok;
    }
  }
  if (auto ok = unchanged(p, identity); !ok) return ok;
  auto written = set_ax_attribute_within_deadline(ax, app, "AXFrontmost", dt::AxValue{true}, d);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto ok = check_mutation_result(*written, "activate application", d); !ok) return ok;
  // The write has gone out: whatever this check finds, the application may be changing.
  if (auto ok = unchanged(p, identity); !ok)
    return std::unexpected(delivered_unverified(std::move(ok.error())));
  return {};
}

AdapterResult<std::optional<std::int32_t>> read_focused_application_pid(dt::Accessibility& ax,
                                                                        Instant until) {
  const AxRef system = ax.create_system_wide();
  auto app = read_surface_attribute(ax, system, "AXFocusedApplication", until);
  if (!app) return std::unexpected(std::move(app.error()));
  if (!*app) return std::optional<std::int32_t>{};
  auto pid = read_element_pid(ax, **app, until);
  if (!pid) return std::unexpected(ax_read_error("read focused application", pid.error()));
  return std::optional<std::int32_t>{*pid};
}

// A record of the focused application is its focused window when its number is the bridged
// focused one, or, with no number bridged, when it alone of its owner bears the focused title.
bool is_focused_record(const FocusedWindowReading& focused, const CgWindowEntry& entry,
                       const std::string& label, const std::map<std::string, int>& labels) {
  if (focused.window_number) return *focused.window_number == entry.window_number;
  return focused.title && *focused.title == label && labels.at(label) == 1;
}

}  // namespace

AdapterError postcondition_timeout_error() {
  return delivered_unverified(
      with_suggestion(adapter_error(ErrorCode::Timeout,
                                    "Window operation did not reach its requested postcondition"),
                      kBusySuggestion));
}

AdapterResult<void> check_mutation_result(dt::AxError err, std::string_view verb, Deadline d) {
  auto outcome = map_ax_mutation_error(verb, "AXUIElement mutation", err);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome != Mutation::Done) {
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::ActionNotSupported, "Accessibility does not support " + std::string(verb))));
  }
  if (!deadline_is_expired(d)) return {};
  return std::unexpected(delivered_unverified(
      with_details(deadline_exceeded_error(d),
                   json{{"kind", "mutation_completed_after_deadline"}, {"operation", verb}})));
}

AdapterResult<void> set_window_minimized(dt::Accessibility& ax, const AxRef& window, bool minimized,
                                         Deadline d) {
  if (auto armed = set_ax_messaging_deadline(ax, window, d, CallPolicy::Write); !armed)
    return std::unexpected(std::move(armed.error()));
  auto written =
      set_ax_attribute_within_deadline(ax, window, "AXMinimized", dt::AxValue{minimized}, d);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto ok =
          check_mutation_result(*written, minimized ? "minimize window" : "restore window", d);
      !ok) {
    return ok;
  }
  const auto not_reached = [] { return std::unexpected(postcondition_timeout_error()); };
  for (;;) {
    const Instant now = monotonic_now();
    const auto until = checked_add(now, deadline_remaining(d));
    if (!until) {
      return std::unexpected(delivered_unverified(
          adapter_error(ErrorCode::Internal, "Window operation deadline is out of range")));
    }
    auto state = read_surface_bool_attribute(ax, window, "AXMinimized", *until);
    if (!state) return std::unexpected(delivered_unverified(std::move(state.error())));
    if (*state == minimized) return {};
    if (deadline_is_expired(d)) return not_reached();
    auto step = remaining_budget(d, kMinimizedPoll);
    if (!step) return not_reached();
    sleep_for(*step);
    // A pause that ends at the deadline leaves no time for another read.
    if (deadline_is_expired(d)) return not_reached();
  }
}

AdapterResult<dt::AxRef> resolve_raise_target_window(const Platform& p, const WindowRecord& window,
                                                     Deadline d) {
  const auto until = checked_add(monotonic_now(), deadline_remaining(d));
  if (!until)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "deadline is out of range"));
  return resolve_window_by_title(p, window, *until);
}

AdapterResult<bool> activate_application(const Platform& p, const ProcessIdentity& identity,
                                         Deadline d) {
  auto front = verify_app_frontmost(p, identity, d);
  if (!front) return std::unexpected(not_delivered(std::move(front.error())));
  if (*front) return false;
  bool restored = false;
  if (auto ok = restore_and_activate(p, identity, d, restored); !ok)
    return std::unexpected(after_writes(std::move(ok.error()), restored));
  const Instant end = wait_end();
  for (;;) {
    auto frontmost = verify_app_frontmost(p, identity, d);
    if (!frontmost) return std::unexpected(delivered_unverified(std::move(frontmost.error())));
    if (*frontmost) return true;
    const auto timed_out = [] {
      return std::unexpected(
          delivered_unverified(focus_timeout("Application did not become frontmost")));
    };
    if (monotonic_now() >= end || deadline_is_expired(d)) return timed_out();
    auto step = remaining_budget(d, kFocusPoll);
    if (!step) return timed_out();
    sleep_for(*step);
    if (deadline_is_expired(d)) return timed_out();
  }
}

AdapterResult<std::optional<WindowRecord>> main_window(const Platform& p,
                                                       const ProcessTarget& target, Deadline d) {
  auto identity = resolve_process_target(p.processes, target);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  dt::Accessibility& ax = p.desktop;
  const AxRef app = ax.create_application(identity->pid);
  const auto still_there = [&]() -> AdapterResult<void> {
    if (auto ok = check_deadline(d); !ok) return ok;
    return unchanged(p, *identity);
  };
  if (auto ok = still_there(); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<WindowRecord> result;
  auto window = read_surface_attribute(ax, app, "AXMainWindow", *until);
  if (!window) return std::unexpected(std::move(window.error()));
  if (*window) {
    auto owner = read_element_pid(ax, **window, *until);
    if (!owner) return std::unexpected(ax_read_error("read main window owner", owner.error()));
    auto role = read_surface_string_attribute(ax, **window, "AXRole", *until);
    if (!role) return std::unexpected(std::move(role.error()));
    if (*owner != identity->pid || !*role || **role != "AXWindow") {
      return std::unexpected(not_delivered(
          stale_ref_error("The main window is not an AXWindow owned by the requested process")));
    }
    auto number = bridge_ax_window_to_cg(ax, **window, *until);
    if (!number) return std::unexpected(std::move(number.error()));
    if (!*number || **number == 0) {
      return std::unexpected(
          adapter_error(ErrorCode::ActionNotSupported, "The main window has no exact window ID"));
    }
    auto entry = read_exact_cg_window(p, **number, *until);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) {
      return std::unexpected(adapter_error(ErrorCode::WindowNotFound,
                                           "The main window is no longer in the window inventory"));
    }
    const auto changed = [] {
      return std::unexpected(
          stale_ref_error("The main window's exact inventory record changed process identity"));
    };
    if ((*entry)->window_number != static_cast<std::int64_t>(**number)) return changed();
    if (auto pid = checked_pid((*entry)->owner_pid); !pid) return std::unexpected(pid.error());
    if ((*entry)->owner_pid != identity->pid || (*entry)->process_instance != target.instance)
      return changed();
    auto record = window_record_from_cg_entry(**entry, false, std::nullopt, true);
    if (!record) return std::unexpected(std::move(record.error()));
    result = std::move(*record);
  }
  if (auto ok = still_there(); !ok) return std::unexpected(std::move(ok.error()));
  return result;
}

AdapterResult<void> raise_window(const Platform& p, const WindowRecord& window, Deadline d) {
  if (!window.process_instance || window.process_instance->empty())
    return std::unexpected(stale_ref_error("Window has no process-instance identity"));
  const ProcessTarget target{static_cast<std::uint32_t>(window.pid), *window.process_instance};
  auto identity = resolve_process_target(p.processes, target);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto element = resolve_raise_target_window(p, window, d);
  if (!element) return std::unexpected(std::move(element.error()));
  auto changed = activate_application(p, *identity, d);
  if (!changed) return std::unexpected(std::move(changed.error()));

  dt::Accessibility& ax = p.desktop;
  // An error of the raise itself: as far as it got when nothing was written before it.
  const auto raise_failed = [&](AdapterError e) {
    return std::unexpected(after_writes(std::move(e), *changed));
  };
  // Once the raise or the write of "AXMain" went out, a window that never became main was
  // reached but not proven.
  const auto became_main = [&]() -> AdapterResult<void> {
    auto main = wait_until_window_main(ax, *element, d);
    if (!main) return std::unexpected(delivered_unverified(std::move(main.error())));
    return {};
  };
  if (auto armed = set_ax_messaging_deadline(ax, *element, d, CallPolicy::Write); !armed)
    return raise_failed(std::move(armed.error()));
  auto answered = perform_ax_action_within_deadline(ax, *element, "AXRaise", d);
  if (!answered) return raise_failed(std::move(answered.error()));
  auto performed = map_ax_action_error("AXRaise", *answered);
  if (!performed && performed.error().delivery == DispatchDisposition::DeliveryUncertain) {
    // The raise may have happened: a window that became main settles it.
    if (!wait_until_window_main(ax, *element, d)) return std::unexpected(performed.error());
  } else if (!performed) {
    return raise_failed(std::move(performed.error()));
  } else if (*performed) {
    if (auto ok = became_main(); !ok) return ok;
  } else {
    if (auto armed = set_ax_messaging_deadline(ax, *element, d, CallPolicy::Write); !armed)
      return raise_failed(std::move(armed.error()));
    auto written = set_ax_attribute_within_deadline(ax, *element, "AXMain", dt::AxValue{true}, d);
    if (!written) return raise_failed(std::move(written.error()));
    if (auto ok = check_mutation_result(*written, "raise window", d); !ok)
      return raise_failed(std::move(ok.error()));
    if (auto ok = became_main(); !ok) return ok;
  }
  if (auto ok = unchanged(p, *identity); !ok) {
    return std::unexpected(delivered_unverified(
        ok.error().code == ErrorCode::StaleRef
            ? stale_ref_error("Target window process instance changed while focusing")
            : std::move(ok.error())));
  }
  if (auto ok = require_app_frontmost(p, *identity, d); !ok)
    return std::unexpected(delivered_unverified(std::move(ok.error())));
  return {};
}

AdapterResult<void> focus_application_window(const Platform& p, const ProcessTarget& target,
                                             Deadline d) {
  auto identity = resolve_process_target(p.processes, target);
  if (!identity) return std::unexpected(not_delivered(std::move(identity.error())));
  auto changed = activate_application(p, *identity, d);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

AdapterResult<std::optional<WindowRecord>> focused_window_record(const Platform& p, Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto focused_pid = read_focused_application_pid(p.desktop, *until);
  if (!focused_pid) return std::unexpected(std::move(focused_pid.error()));
  if (!*focused_pid) return std::optional<WindowRecord>{};
  const std::int32_t pid = **focused_pid;
  auto entries = cg_window_inventory(p, *until, CgWindowScope::of_pid(pid));
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::erase_if(*entries, [](const CgWindowEntry& e) { return e.window_number <= 0; });
  const auto label_of = [](const CgWindowEntry& e) { return e.title.value_or(e.owner_name); };
  std::map<std::string, int> labels;
  for (const auto& e : *entries) ++labels[label_of(e)];

  std::optional<AppWindowEvidence> evidence;
  std::optional<WindowRecord> match;
  for (const auto& entry : *entries) {
    const auto live = [&](std::string_view phase) -> AdapterResult<void> {
      auto same = check_process_instance_token(p.processes, entry.owner_pid,
                                               entry.process_instance.value_or(""));
      if (!same) return std::unexpected(std::move(same.error()));
      if (!*same) return std::unexpected(window_identity_race_error(entry.owner_pid, phase));
      return {};
    };
    if (!entry.process_instance) {
      return std::unexpected(
          window_identity_race_error(pid, "CoreGraphics record omitted its process instance"));
    }
    if (auto ok = live("window owner changed before accessibility focus read"); !ok)
      return std::unexpected(std::move(ok.error()));
    if (!evidence) {
      auto read = read_app_window_evidence(p, pid, *until);
      if (!read) return std::unexpected(std::move(read.error()));
      evidence = std::move(*read);
    }
    if (auto ok = live("window owner changed after accessibility focus read"); !ok)
      return std::unexpected(std::move(ok.error()));
    if (match || !evidence->focused ||
        !is_focused_record(*evidence->focused, entry, label_of(entry), labels)) {
      continue;
    }
    std::optional<bool> minimized;
    if (auto m = evidence->minimized.find(entry.window_number); m != evidence->minimized.end())
      minimized = m->second;
    auto record = window_record_from_cg_entry(entry, true, minimized,
                                              evidence->bridged.contains(entry.window_number));
    if (!record) return std::unexpected(std::move(record.error()));
    match = std::move(*record);
  }
  auto again = read_focused_application_pid(p.desktop, *until);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again != pid) {
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(ErrorCode::AppUnresponsive,
                      "Foreground application changed during focus verification"),
        "Wait for the app to recover or force-quit it before retrying automation")));
  }
  return match;
}

AdapterResult<std::optional<FocusedWindow>> verify_window_focus(const Platform& p, Deadline d) {
  auto record = focused_window_record(p, d);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<FocusedWindow>{};
  return FocusedWindow{(*record)->id, (*record)->pid, (*record)->process_instance};
}

}  // namespace tendril::macos
