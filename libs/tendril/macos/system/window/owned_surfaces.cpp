#include "tendril/macos/system/window/owned_surfaces.hpp"

#include "tendril/macos/ax/element_lists.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"

namespace tendril::macos {

using dt::AxRef;

namespace {

// Whether an element is a surface of the kind a window owns; a failed read is returned, even
// when the role alone would decide.
AdapterResult<bool> is_owned_surface(const SurfaceReader& r, const AxRef& e, SurfaceKind kind) {
  auto role = r.text(e, "AXRole");
  if (!role) return std::unexpected(std::move(role.error()));
  if (kind != SurfaceKind::Alert) {
    const std::string_view wanted = kind == SurfaceKind::Sheet ? "AXSheet" : "AXPopover";
    if (*role == wanted) return true;
    auto subrole = r.text(e, "AXSubrole");
    if (!subrole) return std::unexpected(std::move(subrole.error()));
    return *subrole == wanted;
  }
  auto subrole = r.text(e, "AXSubrole");
  if (!subrole) return std::unexpected(std::move(subrole.error()));
  return *role == "AXSheet" || *subrole == "AXAlert" || *subrole == "AXSheet" ||
         *subrole == "AXDialog";
}

}  // namespace

AdapterResult<std::optional<AxRef>> find_window_owned_surface(dt::Accessibility& ax,
                                                              const AxRef& window, SurfaceKind kind,
                                                              Instant until) {
  if (kind != SurfaceKind::Sheet && kind != SurfaceKind::Popover && kind != SurfaceKind::Alert)
    return std::unexpected(platform_unsupported_error("window-owned surface"));
  return owned_surface_of(SurfaceReader{ax, until}, window, kind);
}

AdapterResult<std::optional<std::string>> window_owned_kind(const SurfaceReader& r,
                                                            const AxRef& e) {
  auto subrole = r.text(e, "AXSubrole");
  if (!subrole) return std::unexpected(std::move(subrole.error()));
  auto role = r.text(e, "AXRole");
  if (!role) return std::unexpected(std::move(role.error()));
  if (*subrole == "AXPopover") return "popover";
  if (*subrole == "AXDialog" || *subrole == "AXAlert") return "alert";
  if (*subrole == "AXSheet") return "sheet";
  if (*role == "AXPopover") return "popover";
  if (*role == "AXSheet") return "sheet";
  return std::nullopt;
}

AdapterResult<std::optional<AxRef>> owned_surface_of(const SurfaceReader& r, const AxRef& window,
                                                     SurfaceKind kind) {
  auto self = is_owned_surface(r, window, kind);
  if (!self) return std::unexpected(std::move(self.error()));
  if (*self) return window;
  auto children = r.elements(window, "AXChildren");
  if (!children) return std::unexpected(std::move(children.error()));
  for (auto& child : *children) {
    auto is = is_owned_surface(r, child, kind);
    if (!is) return std::unexpected(std::move(is.error()));
    if (*is) return std::move(child);
  }
  return std::nullopt;
}

AdapterResult<std::optional<AxRef>> read_application_windows(dt::Accessibility& ax,
                                                             const AxRef& app, SurfaceKind kind,
                                                             std::optional<std::int64_t> number,
                                                             Instant until) {
  if (!number) return std::nullopt;
  const SurfaceReader r{ax, until};
  auto windows = r.elements(app, "AXWindows");
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto focused = r.element(app, "AXFocusedWindow");
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (*focused) push_unique_element(*windows, std::move(**focused));
  if (*number < 1) return std::nullopt;
  auto matches = [&](const AxRef& e) -> AdapterResult<bool> {
    auto is = is_owned_surface(r, e, kind);
    if (!is || !*is) return is;
    auto got = bridge_ax_window_to_cg(r.ax, e, r.until);
    if (!got) return std::unexpected(std::move(got.error()));
    return *got && std::int64_t{**got} == *number;
  };
  std::optional<AdapterError> remembered;
  for (auto& w : *windows) {
    auto hit = matches(w);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return std::move(w);
    auto children = r.elements(w, "AXChildren");
    if (!children) {
      if (!remembered) remembered = std::move(children.error());
      continue;
    }
    for (auto& child : *children) {
      auto child_hit = matches(child);
      if (!child_hit) return std::unexpected(std::move(child_hit.error()));
      if (*child_hit) return std::move(child);
    }
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::nullopt;
}

}  // namespace tendril::macos
