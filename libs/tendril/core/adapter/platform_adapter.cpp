#include "tendril/core/adapter/platform_adapter.hpp"

#include <algorithm>
#include <array>

#include "tendril/core/model/match_text.hpp"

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

bool app_selector_matches(const ApplicationQuery& query, std::string_view candidate_name) {
  if (const auto* exact = std::get_if<ExactApplication>(&query)) {
    return app_name_matches(candidate_name, exact->name);
  }
  if (const auto* contains = std::get_if<ApplicationsContaining>(&query)) {
    return normalized_contains(normalize_match_text(candidate_name),
                               normalize_match_text(contains->text));
  }
  return true;
}

std::optional<ProcessTarget> observation_process(const ObservationRequest& request) {
  if (request.scope == kElementScope && request.element) {
    const RefEntry& entry = request.element->entry;
    return clone_process_target(entry.pid, entry.process_instance);
  }
  const WindowRecord& w = request.target;
  return clone_process_target(static_cast<std::uint32_t>(std::max<std::int32_t>(w.pid, 0)),
                              w.process_instance);
}

ObservationSource observation_source(const ObservationRequest& request,
                                     bool renderer_accessibility_forced) {
  using Scope = ObservationSource::Scope;
  ObservationSource source;
  source.surface = request.surface;
  source.renderer_accessibility_forced = renderer_accessibility_forced;
  if (request.scope == kElementScope && request.element) {
    const RefEntry& entry = request.element->entry;
    source.scope = Scope::Element;
    source.pid = entry.pid;
    source.process_instance = entry.process_instance;
    source.app_name = entry.source_app;
    source.window_id = entry.source_window_id;
    source.window_title = entry.source_window_title;
    source.entry = entry;
    source.ref_text = request.element->ref_text;
    return source;
  }
  const WindowRecord& w = request.target;
  source.scope = request.scope == kApplicationScope ? Scope::Application : Scope::Window;
  source.pid = w.pid > 0 ? static_cast<std::uint32_t>(w.pid) : 0;
  source.process_instance = w.process_instance;
  source.app_name = w.app_name;
  if (source.scope == Scope::Window && !w.id.empty()) {
    source.window_id = w.id;
    source.window_title = w.title;
    source.window_bounds = w.bounds;
  }
  return source;
}

bool ObservationAdapter::is_application_surface(std::uint8_t surface_code) const {
  return (surface_code & 0x1e) == 2;
}

AdapterResult<void> ObservationAdapter::resolve_saved_target_fallback(
    const RefEntry&, std::optional<std::string_view>, const ResolutionContext&) const {
  return {};
}

AdapterResult<ApplicationInventory> ObservationAdapter::query_applications(
    const ApplicationQuery& query, Deadline d) const {
  if (std::holds_alternative<AllApplications>(query)) return application_inventory(d);
  if (const auto* exact = std::get_if<ExactApplication>(&query)) {
    auto found = find_applications(exact->name, exact->bundle_id, d);
    if (!found) return std::unexpected(std::move(found.error()));
    return ApplicationInventory{std::move(*found), {}};
  }
  const auto& contains = std::get<ApplicationsContaining>(query);
  auto inventory = application_inventory(d);
  if (!inventory) return inventory;
  ApplicationInventory merged;
  merged.skipped = std::move(inventory->skipped);
  for (auto& app : inventory->applications) {
    if (app_selector_matches(query, app.name)) merged.applications.push_back(std::move(app));
  }
  auto searched = find_applications(contains.text, std::nullopt, d);
  if (!searched) {
    if (searched.error().code != ErrorCode::PlatformNotSupported) {
      return std::unexpected(std::move(searched.error()));
    }
    searched.emplace();
  }
  const std::size_t kept = merged.applications.size();
  for (auto& app : *searched) {
    const auto same_pid = [&](const AppRecord& k) { return k.pid == app.pid; };
    if (std::none_of(merged.applications.begin(), merged.applications.begin() + kept, same_pid)) {
      merged.applications.push_back(std::move(app));
    }
  }
  return merged;
}

AdapterResult<ElementGeometry> ObservationAdapter::element_geometry(const NativeHandle& h,
                                                                    Deadline d) const {
  auto frame = element_frame(h, d);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto live = live_element_bounds(h, d);
  if (live) return ElementGeometry{*frame, std::move(live->evidence)};
  if (live.error().code == ErrorCode::ActionNotSupported ||
      live.error().code == ErrorCode::PlatformNotSupported) {
    return ElementGeometry{*frame, {}};
  }
  return std::unexpected(std::move(live.error()));
}

AdapterResult<std::optional<nlohmann::json>> ActionAdapter::ensure_visible(const nlohmann::json&,
                                                                           const NativeHandle& h,
                                                                           Deadline d) const {
  auto scrolled = scroll_element_into_view(h, d);
  if (!scrolled) return std::unexpected(std::move(scrolled.error()));
  return std::optional<nlohmann::json>{};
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
