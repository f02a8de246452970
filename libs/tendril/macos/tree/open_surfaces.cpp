#include "tendril/macos/tree/open_surfaces.hpp"

#include <fmt/format.h>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/process/guarded_read.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/owned_surfaces.hpp"

namespace tendril::macos {

using dt::AxRef;

namespace {

// The focused window itself when it is a sheet, alert or popover, then its children that are.
AdapterResult<void> add_window_surfaces(const SurfaceReader& r, const AxRef& window,
                                        std::vector<ReportSurface>& out) {
  auto kind = window_owned_kind(r, window);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind) {
    auto title = r.text(window, "AXTitle");
    if (!title) return std::unexpected(std::move(title.error()));
    out.push_back(ReportSurface{"focused-window", **kind, std::move(*title), std::nullopt, {}});
  }
  auto children = r.elements(window, "AXChildren");
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::size_t i = 0; i < children->size(); ++i) {
    auto child_kind = window_owned_kind(r, (*children)[i]);
    if (!child_kind) return std::unexpected(std::move(child_kind.error()));
    if (!*child_kind) continue;
    auto title = r.title((*children)[i]);
    if (!title) return std::unexpected(std::move(title.error()));
    out.push_back(ReportSurface{fmt::format("focused-window/children/{}", i),
                                **child_kind,
                                std::move(*title),
                                std::nullopt,
                                {}});
  }
  return {};
}

AdapterResult<std::vector<ReportSurface>> list_open_surfaces(const SurfaceReader& r,
                                                             const AxRef& app) {
  std::vector<ReportSurface> out;
  auto menus = open_menu_candidates(r, app);
  if (!menus) return std::unexpected(std::move(menus.error()));
  for (const MenuCandidate& m : *menus) {
    auto title = r.title(m.element);
    if (!title) return std::unexpected(std::move(title.error()));
    auto items = r.elements(m.element, "AXChildren");
    if (!items) return std::unexpected(std::move(items.error()));
    out.push_back(ReportSurface{m.label, m.kind, std::move(*title), items->size(), {}});
  }
  auto window = r.element(app, "AXFocusedWindow");
  if (!window) return std::unexpected(std::move(window.error()));
  if (*window) {
    if (auto added = add_window_surfaces(r, **window, out); !added)
      return std::unexpected(std::move(added.error()));
  }
  if (exhausted(r.until)) return std::unexpected(locator_budget_exhausted_error());
  return out;
}

// A visible-menu search that ran out of nodes walked the whole budget of an unchanged tree; every
// later attempt walks the same nodes in the same order and runs out again, so retrying it would
// only spend the caller's deadline (an action's report waits on it). The failure still says
// the caller may retry.
bool is_search_limit(const AdapterError& e) {
  return e.details && e.details->is_object() &&
         e.details->value("kind", std::string{}) == "surface_search_limit";
}

}  // namespace

AdapterResult<std::vector<ReportSurface>> focused_window_surface(const Platform& p,
                                                                 const ProcessTarget& target,
                                                                 Deadline d) {
  auto checked = pid_to_i32(target.pid);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::int32_t pid = *checked;
  if (auto ok = ensure_process_instance_unchanged(p.processes, pid, target.instance,
                                                  kInstanceChangedDuringObservation);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const SurfaceReader reader{p.desktop, *until};
  std::optional<AdapterError> final_failure;
  auto listed = under_process_identity<std::vector<ReportSurface>>(
      p.processes, pid, target.instance, *until,
      [&]() -> AdapterResult<std::vector<ReportSurface>> {
        auto surfaces = list_open_surfaces(reader, p.desktop.create_application(pid));
        if (surfaces || !is_search_limit(surfaces.error())) return surfaces;
        // Ends the retries; the instance check after the attempt still runs and wins.
        final_failure = std::move(surfaces.error());
        return std::vector<ReportSurface>{};
      });
  if (listed && final_failure) return std::unexpected(std::move(*final_failure));
  return listed;
}

}  // namespace tendril::macos
