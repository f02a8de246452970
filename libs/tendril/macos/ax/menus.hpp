#pragma once
// Menus: the open menus of an application, its menu bar, and the menus around an element.

#include <optional>
#include <string>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/surface_reads.hpp"

namespace tendril::macos {

struct MenuCandidate {
  std::string label;
  std::string kind;  // "menu" below the menu bar, "context_menu" otherwise
  dt::AxRef element;
};

// The open menus: every menu below a selected menu-bar item, else the first visible menu of
// the application, else one found below the focused element or the application's children.
AdapterResult<std::vector<MenuCandidate>> open_menu_candidates(const SurfaceReader& r,
                                                               const dt::AxRef& app);
// The first of the open menus.
AdapterResult<std::optional<dt::AxRef>> first_open_menu(dt::Accessibility& ax, const dt::AxRef& app,
                                                        Instant until);
// The application's menu bar, which must say it is one.
AdapterResult<std::optional<dt::AxRef>> read_menu_bar_root(dt::Accessibility& ax,
                                                           const dt::AxRef& app, Instant until);
// The application's "AXExtrasMenuBar", where its status items sit.
AdapterResult<std::optional<dt::AxRef>> read_extras_menu_bar(dt::Accessibility& ax, pid_t pid,
                                                             Instant until);
// Whether the element sits directly in its application's extras menu bar; a read that fails
// says no.
bool parent_is_extras_menu_bar(dt::Accessibility& ax, const dt::AxRef& e, Instant until);
// For an element of the application's own menu-bar menus (a menu-bar item, or a menu or item
// below one), the elements above it up to the menu bar, nearest first; otherwise none. A
// context menu, a foreign menu bar and a menu or menu bar itself are not native. At most 64
// levels are classified.
AdapterResult<std::vector<NativeHandle>> native_menu_ancestry(dt::Accessibility& ax,
                                                              const NativeHandle& h, Deadline d);

}  // namespace tendril::macos
