#include "tendril/core/adapter/system_adapter.hpp"

#include <algorithm>
#include <array>

namespace tendril {

namespace {
constexpr std::array<std::string_view, 4> kModifierNames = {"cmd", "ctrl", "alt", "shift"};
}  // namespace

std::string_view process_state_name(ProcessState state) {
  switch (state) {
    case ProcessState::Running:
      break;
    case ProcessState::Unresponsive:
      return "unresponsive";
    case ProcessState::Exited:
      return "exited";
    case ProcessState::Crashed:
      return "crashed";
  }
  return "running";
}

KeyCombo key_combo_of(const Action& action) {
  KeyCombo combo;
  for (const auto m : action.modifiers) {
    combo.modifiers.emplace_back(m < kModifierNames.size() ? kModifierNames[m]
                                                           : std::string_view("?"));
  }
  combo.key = action.text;
  return combo;
}

Action press_action(const KeyCombo& combo) {
  Action action;
  action.kind = ActionKind::Press;
  action.text = combo.key;
  for (const std::string& name : combo.modifiers) {
    const auto at = std::find(kModifierNames.begin(), kModifierNames.end(), name);
    if (at != kModifierNames.end())
      action.modifiers.push_back(static_cast<std::uint8_t>(at - kModifierNames.begin()));
  }
  return action;
}

AdapterResult<void> SystemAdapter::validate_snapshot_surface(SurfaceKind surface) const {
  const std::vector<SurfaceKind> supported = supported_snapshot_surfaces();
  if (std::find(supported.begin(), supported.end(), surface) != supported.end()) return {};
  nlohmann::json names = nlohmann::json::array();
  for (const SurfaceKind s : supported) names.push_back(surface_kind_name(s));
  const std::string name(surface_kind_name(surface));
  AdapterError error =
      adapter_error(supported.empty() ? ErrorCode::PlatformNotSupported : ErrorCode::InvalidArgs,
                    "Snapshot surface '" + name + "' is not available on this platform");
  error = with_suggestion(std::move(error), "Choose one of the supported snapshot surfaces");
  return std::unexpected(
      with_details(std::move(error),
                   nlohmann::json{{"requested_surface", name}, {"supported_surfaces", names}}));
}

AdapterResult<nlohmann::json> SystemAdapter::open_session(const nlohmann::json&) const {
  return std::unexpected(platform_unsupported_error("open_session"));
}

bool SystemAdapter::accessibility_trusted(bool) const { return false; }

AdapterResult<SystemToolRun> SystemAdapter::run_system_tool(SystemTool, std::vector<std::string>,
                                                            Deadline) const {
  return std::unexpected(platform_unsupported_error("run_system_tool"));
}

AdapterResult<std::vector<ProcessListing>> SystemAdapter::list_processes() const {
  return std::unexpected(platform_unsupported_error("list_processes"));
}

AdapterResult<void> SystemAdapter::read_display_pixels(
    std::uint32_t, const std::function<void(const DisplayPixelRows&)>&) const {
  return std::unexpected(platform_unsupported_error("read_display_pixels"));
}

AdapterResult<Rect> SystemAdapter::main_display_bounds() const {
  return std::unexpected(platform_unsupported_error("main_display_bounds"));
}

double SystemAdapter::main_display_pixels_per_point() const { return 1.0; }

AdapterError exact_window_focus_unconfirmed_error(bool menu_shortcut, bool headed,
                                                  std::string_view window_id) {
  AdapterError error =
      stale_ref_error("The named window's exact focus could not be confirmed, so no key was sent");
  error = with_suggestion(
      std::move(error),
      menu_shortcut && headed
          ? "Ensure the named window remains active before retrying; a sibling window or another "
            "application's menu can hold the keyboard"
          : "Retry with --headed so the named window is brought forward first, or name the active "
            "window");
  error = with_details(std::move(error), nlohmann::json{{"cause", "exact_window_focus_unconfirmed"},
                                                        {"check", "window_active"},
                                                        {"physical_delivery_started", false},
                                                        {"window_id", window_id}});
  return not_delivered(std::move(error));
}

AdapterResult<KeyDelivery> SystemAdapter::confirm_keyboard_target(const KeyboardTarget& target,
                                                                  const KeyCombo& combo,
                                                                  bool menu_shortcut, bool headed,
                                                                  Deadline d) const {
  auto unconfirmed = [&] {
    return std::unexpected(
        exact_window_focus_unconfirmed_error(menu_shortcut, headed, target.window_id));
  };
  if (!target.process_instance || target.process_instance->empty()) return unconfirmed();
  auto focused = verify_window_focus(d);
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (!*focused) return unconfirmed();
  const FocusedWindow& w = **focused;
  if (w.id != target.window_id || w.pid != target.pid ||
      w.process_instance != target.process_instance) {
    return unconfirmed();
  }
  const ProcessTarget process{static_cast<std::uint32_t>(w.pid), *target.process_instance};
  return press_key_via_menu_shortcut(process, combo, menu_shortcut, false, d);
}

}  // namespace tendril
