#include "tendril/core/adapter/observation_adapter.hpp"

#include <algorithm>

#include "tendril/core/model/match_text.hpp"

namespace tendril {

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

std::vector<WindowServerWindow> ObservationAdapter::window_server_list() const { return {}; }

}  // namespace tendril
