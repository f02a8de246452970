#include "tendril/macos/tree/renderer_probe.hpp"

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/renderer_attributes.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

// Whether the tree just read looks like a renderer's before its accessibility was switched on.
AdapterResult<bool> renderer_activation_verdict(dt::Accessibility& ax, const AxRef& app,
                                                Instant until, bool web_area_seen, bool shallow) {
  auto manual = probe_renderer_attribute(ax, app, kManualAccessibility, until);
  if (!manual) return std::unexpected(std::move(manual.error()));
  if (*manual) return shallow && !web_area_seen;
  auto enhanced = probe_renderer_attribute(ax, app, kEnhancedUserInterface, until);
  if (!enhanced) return std::unexpected(std::move(enhanced.error()));
  if (!*enhanced) return false;
  auto value = read_surface_bool_attribute(ax, app, kEnhancedUserInterface, until);
  if (!value) return std::unexpected(std::move(value.error()));
  return web_area_seen ? *value != true : *value == false;
}

AdapterError renderer_activation_required_error() {
  return with_details(
      adapter_error(
          ErrorCode::ActionNotSupported,
          "The application requires accessibility activation before its surface is ready"),
      json{{"renderer_accessibility_activation_required", true}});
}

}  // namespace

AdapterResult<void> check_renderer_ready(const Platform& p, const ObservationRequest& request,
                                         const AxRef& app, Instant until, bool web_area_seen,
                                         bool complete, bool shallow, const QueryStats& stats) {
  // The element root's saved token, or the target record's.
  const auto process = observation_process(request);
  const bool plain_window = request.scope == kWindowScope && request.surface == SurfaceKind::Window;
  if (!process || !(web_area_seen || (plain_window && complete))) return {};
  const auto pid = static_cast<std::int32_t>(process->pid);
  if (auto ok = ensure_process_instance_unchanged(
          p.processes, pid, process->instance,
          "Renderer process instance changed before activation probing");
      !ok) {
    return ok;
  }
  auto required = renderer_activation_verdict(p.desktop, app, until, web_area_seen, shallow);
  if (!required) return std::unexpected(std::move(required.error()));
  if (!*required) return {};
  return std::unexpected(add_details(renderer_activation_required_error(),
                                     json{{"complete", true},
                                          {"pid", pid},
                                          {"query_stats", serialize_query_stats(stats)},
                                          {"renderer_ready", false}}));
}

}  // namespace tendril::macos
