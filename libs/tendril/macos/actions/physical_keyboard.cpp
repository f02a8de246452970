#include "tendril/macos/actions/physical_keyboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tendril/macos/actions/physical_target.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/input/input_delivery.hpp"
#include "tendril/macos/input/keyboard.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr Duration kFocusWait{0, 500'000'000};
constexpr Duration kFocusPoll{0, 5'000'000};

// The error of an attribute read the keyboard targeting needs.
AdapterError keyboard_read_error(std::string_view attribute, AxError code) {
  return not_delivered(with_details(
      adapter_error(read_failure_code(code),
                    fmt::format("Could not read {} for keyboard targeting", attribute)),
      json{{"attribute", attribute}, {"ax_error", code}}));
}

// The element's window must be main, when it has one.
AdapterResult<void> check_keyboard_window(const Platform& p, const AxRef& element,
                                          const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(p.desktop, element, d, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  auto window = read_element_attribute(p.desktop, element, "AXWindow", d);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (!window) return std::unexpected(keyboard_read_error("AXWindow", window.error()));
  if (*window) return require_main_window(p, **window, d);
  return {};
}

}  // namespace

AdapterResult<bool> is_element_focused(const Platform& p, const AxRef& element, pid_t pid,
                                       const Deadline& d) {
  const AxRef app = p.desktop.create_application(pid);
  if (auto armed = set_ax_messaging_deadline(p.desktop, app, d, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  auto focused = read_element_attribute(p.desktop, app, "AXFocusedUIElement", d);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (!focused) return std::unexpected(keyboard_read_error("AXFocusedUIElement", focused.error()));
  return *focused && **focused == element;
}

AdapterResult<void> wait_for_keyboard_focus(const Platform& p, const AxRef& element, pid_t pid,
                                            const Deadline& d) {
  const Instant until = checked_add(monotonic_now(), kFocusWait).value_or(Instant{});
  for (;;) {
    auto focused = is_element_focused(p, element, pid, d);
    if (!focused) return std::unexpected(std::move(focused.error()));
    if (*focused) return {};
    if (auto ok = check_deadline(d); !ok) return ok;
    if (monotonic_now() >= until) break;
    sleep_for(std::min(deadline_remaining(d), kFocusPoll));
  }
  return std::unexpected(not_delivered(
      with_suggestion(adapter_error(ErrorCode::Timeout,
                                    "Target element did not become focused before keyboard "
                                    "delivery"),
                      "The target application may be busy or unresponsive")));
}

AdapterResult<void> verify_keyboard_target_focus(const Platform& p, const AxRef& element,
                                                 const PhysicalKeyboardTarget& target,
                                                 const Deadline& d) {
  auto same = process_instance_unchanged(p.processes, target.identity);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) {
    return std::unexpected(
        stale_ref_error("Keyboard target process instance changed before physical input delivery"));
  }
  if (auto ok = verify_target_frontmost_for_input(p, target.pid, d); !ok) return ok;
  auto focused = is_element_focused(p, element, target.pid, d);
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (*focused) return {};
  return std::unexpected(not_delivered(adapter_error(
      ErrorCode::ActionFailed, "Target element lost focus before PID-targeted keyboard delivery")));
}

AdapterResult<PhysicalKeyboardTarget> prepare_keyboard_target(const Platform& p,
                                                              const AxRef& element, bool headed,
                                                              bool allow_cursor_move,
                                                              const Deadline& d,
                                                              std::uint64_t& counter) {
  if (!headed) {
    return std::unexpected(policy_denied_error(
        "Physical keyboard fallback requires focus permission", false, allow_cursor_move));
  }
  auto pid = ax_element_pid(p.desktop, element, d);
  if (!pid)
    return std::unexpected(stale_ref_error("Keyboard target no longer has a valid owning process"));
  auto identity = read_process_identity(p.processes, *pid);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) {
    return std::unexpected(
        stale_ref_error("Keyboard target process exited before physical input preparation"));
  }
  if (auto ok = check_keyboard_window(p, element, d); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = verify_target_frontmost_for_input(p, *pid, d); !ok)
    return std::unexpected(std::move(ok.error()));
  auto written = set_ax_bool_attribute(p.desktop, element, "AXFocused", true, d);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) {
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::ActionNotSupported, "Target element could not be focused for keyboard input")));
  }
  count_delivered(counter);
  if (auto ok = wait_for_keyboard_focus(p, element, *pid, d); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = verify_target_frontmost_for_input(p, *pid, d); !ok)
    return std::unexpected(std::move(ok.error()));
  const PhysicalKeyboardTarget target{*pid, **identity};
  if (auto ok = verify_keyboard_target_focus(p, element, target, d); !ok)
    return std::unexpected(std::move(ok.error()));
  return target;
}

AdapterResult<void> send_key_combos_to_element(const Platform& p, const AxRef& element,
                                               const std::vector<KeyCombo>& combos, bool headed,
                                               bool allow_cursor_move, const Deadline& d) {
  std::uint64_t counter = 0;
  auto sent = [&]() -> AdapterResult<void> {
    auto target = prepare_keyboard_target(p, element, headed, allow_cursor_move, d, counter);
    if (!target) return std::unexpected(std::move(target.error()));
    for (const KeyCombo& combo : combos) {
      if (auto ok = verify_keyboard_target_focus(p, element, *target, d); !ok) return ok;
      if (auto ok = post_key_combo_events(p.desktop, combo, true, target->pid, d); !ok) return ok;
      count_delivered(counter);
    }
    return {};
  }();
  if (!sent) return std::unexpected(mark_by_count(std::move(sent.error()), counter));
  return sent;
}

}  // namespace tendril::macos
