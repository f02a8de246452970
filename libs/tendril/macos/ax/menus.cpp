#include "tendril/macos/ax/menus.hpp"

#include <fmt/format.h>

#include <deque>
#include <utility>

#include "tendril/macos/ax/accessors.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_lists.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::size_t kMenuSearchBudget = 2048;
// How many levels the native-menu test classifies: the element and 63 ancestors.
constexpr int kMenuAncestry = 64;

AdapterError invalid_menu_bar_root_error() {
  return with_details(
      adapter_error(ErrorCode::AppUnresponsive, "Application returned an invalid menu bar root"),
      json{{"kind", "surface_root_invalid"},
           {"surface", "menubar"},
           {"complete", false},
           {"retryable", false}});
}

// The first visible menu below the start element, breadth first; the menu bar's subtree is
// not searched. A transient failure skips its entry and is returned only when nothing is found.
AdapterResult<std::optional<MenuCandidate>> find_visible_menu(const SurfaceReader& r, AxRef start,
                                                              std::string label) {
  std::deque<std::pair<AxRef, std::string>> queue;
  queue.emplace_back(std::move(start), std::move(label));
  std::optional<AdapterError> remembered;
  std::size_t taken = 0;
  auto fatal = [](const AdapterError& e) {
    return e.code != ErrorCode::AppUnresponsive || is_invalid_element_error(e);
  };
  while (!queue.empty()) {
    auto [e, at] = std::move(queue.front());
    queue.pop_front();
    if (exhausted(r.until)) return std::unexpected(locator_budget_exhausted_error());
    if (taken++ == kMenuSearchBudget) {
      return std::unexpected(with_details(
          with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                        "Accessibility surface search exceeded its node budget"),
                          "Retry with the target application in a more stable UI state"),
          json{{"kind", "surface_search_limit"},
               {"limit", kMenuSearchBudget},
               {"complete", false},
               {"retryable", true}}));
    }
    auto role = r.text(e, "AXRole");
    if (role && *role == "AXMenu") {
      auto visible = r.yes(e, "AXVisible");
      if (visible && *visible) return MenuCandidate{at, "context_menu", e};
      if (!visible) {
        if (fatal(visible.error())) return std::unexpected(std::move(visible.error()));
        if (!remembered) remembered = std::move(visible.error());
        continue;
      }
    }
    if (!role) {
      if (fatal(role.error())) return std::unexpected(std::move(role.error()));
      if (!remembered) remembered = std::move(role.error());
      continue;
    }
    if (*role == "AXMenuBar") continue;
    auto children = r.elements(e, "AXChildren");
    if (!children) {
      if (fatal(children.error())) return std::unexpected(std::move(children.error()));
      if (!remembered) remembered = std::move(children.error());
      continue;
    }
    push_child_paths(std::move(*children), at, 0, queue);
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::nullopt;
}

// Every menu below a selected item of the menu bar.
AdapterResult<std::vector<MenuCandidate>> menus_of_selected_bar_items(const SurfaceReader& r,
                                                                      const AxRef& bar) {
  std::vector<MenuCandidate> found;
  auto is_bar = r.has_role(bar, "AXMenuBar");
  if (!is_bar) return std::unexpected(std::move(is_bar.error()));
  if (!*is_bar) return std::unexpected(invalid_menu_bar_root_error());
  auto items = r.elements(bar, "AXChildren");
  if (!items) return std::unexpected(std::move(items.error()));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const AxRef& item = (*items)[i];
    auto is_item = r.has_role(item, "AXMenuBarItem");
    if (!is_item) return std::unexpected(std::move(is_item.error()));
    if (!*is_item) continue;
    auto selected = r.yes(item, "AXSelected");
    if (!selected) return std::unexpected(std::move(selected.error()));
    if (!*selected) continue;
    auto menus = r.elements(item, "AXChildren");
    if (!menus) return std::unexpected(std::move(menus.error()));
    for (std::size_t j = 0; j < menus->size(); ++j) {
      auto is_menu = r.has_role((*menus)[j], "AXMenu");
      if (!is_menu) return std::unexpected(std::move(is_menu.error()));
      if (*is_menu) {
        found.push_back(MenuCandidate{fmt::format("app/menubar/children/{}/children/{}", i, j),
                                      "menu", (*menus)[j]});
      }
    }
  }
  return found;
}

// The first visible menu the application lists.
AdapterResult<std::optional<MenuCandidate>> first_visible_app_menu(const SurfaceReader& r,
                                                                   const AxRef& app) {
  auto menus = r.elements(app, "AXMenus");
  if (!menus) return std::unexpected(std::move(menus.error()));
  for (std::size_t i = 0; i < menus->size(); ++i) {
    auto is_menu = r.has_role((*menus)[i], "AXMenu");
    if (!is_menu) return std::unexpected(std::move(is_menu.error()));
    if (!*is_menu) continue;
    auto visible = r.yes((*menus)[i], "AXVisible");
    if (!visible) return std::unexpected(std::move(visible.error()));
    if (*visible) return MenuCandidate{fmt::format("app/menus/{}", i), "context_menu", (*menus)[i]};
  }
  return std::nullopt;
}

// A visible menu below the focused element, else below one of the application's children.
AdapterResult<std::optional<MenuCandidate>> searched_menu(const SurfaceReader& r,
                                                          const AxRef& app) {
  auto focused = r.element(app, "AXFocusedUIElement");
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (*focused) {
    auto hit = find_visible_menu(r, **focused, "app/focused-element");
    if (!hit || *hit) return hit;
  }
  auto children = r.elements(app, "AXChildren");
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::size_t k = 0; k < children->size(); ++k) {
    auto hit = find_visible_menu(r, (*children)[k], fmt::format("app/children/{}", k));
    if (!hit || *hit) return hit;
  }
  return std::nullopt;
}

}  // namespace

AdapterResult<std::vector<MenuCandidate>> open_menu_candidates(const SurfaceReader& r,
                                                               const AxRef& app) {
  auto bar = r.element(app, "AXMenuBar");
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (*bar) {
    auto found = menus_of_selected_bar_items(r, **bar);
    if (!found || !found->empty()) return found;
  }
  auto listed = first_visible_app_menu(r, app);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (*listed) return std::vector<MenuCandidate>{std::move(**listed)};
  auto searched = searched_menu(r, app);
  if (!searched) return std::unexpected(std::move(searched.error()));
  if (*searched) return std::vector<MenuCandidate>{std::move(**searched)};
  return std::vector<MenuCandidate>{};
}

AdapterResult<std::optional<AxRef>> first_open_menu(dt::Accessibility& ax, const AxRef& app,
                                                    Instant until) {
  auto menus = open_menu_candidates(SurfaceReader{ax, until}, app);
  if (!menus) return std::unexpected(std::move(menus.error()));
  if (menus->empty()) return std::nullopt;
  return std::move(menus->front().element);
}

AdapterResult<std::optional<AxRef>> read_menu_bar_root(dt::Accessibility& ax, const AxRef& app,
                                                       Instant until) {
  const SurfaceReader r{ax, until};
  auto bar = r.element(app, "AXMenuBar");
  if (!bar || !*bar) return bar;
  auto is_bar = r.has_role(**bar, "AXMenuBar");
  if (!is_bar) return std::unexpected(std::move(is_bar.error()));
  if (!*is_bar) return std::unexpected(invalid_menu_bar_root_error());
  return bar;
}

AdapterResult<std::optional<AxRef>> read_extras_menu_bar(dt::Accessibility& ax, pid_t pid,
                                                         Instant until) {
  return read_surface_attribute(ax, ax.create_application(pid), "AXExtrasMenuBar", until);
}

bool parent_is_extras_menu_bar(dt::Accessibility& ax, const AxRef& e, Instant until) {
  auto parent = read_element_until(ax, e, "AXParent", until);
  if (!parent || !*parent) return false;
  auto pid = read_element_pid(ax, e, until);
  if (!pid) return false;
  auto extras = read_extras_menu_bar(ax, *pid, until);
  return extras && *extras && **extras == **parent;
}

AdapterResult<std::vector<NativeHandle>> native_menu_ancestry(dt::Accessibility& ax,
                                                              const NativeHandle& h, Deadline d) {
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const SurfaceReader r{ax, *until};
  const std::vector<NativeHandle> no;
  std::vector<NativeHandle> chain;
  std::optional<AxRef> bar;  // the nearest menu bar met on the way up
  AxRef current = **held;
  for (int depth = 0;; ++depth) {
    if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
    auto role = r.text(current, "AXRole");
    if (!role) return std::unexpected(std::move(role.error()));
    if (!*role) return no;
    const std::string& is = **role;
    if (is == "AXApplication") {
      // Only the application's own menu bar makes its menus native.
      if (!bar) return no;
      auto own = r.element(current, "AXMenuBar");
      if (!own) return std::unexpected(std::move(own.error()));
      if (!*own || !(**own == *bar)) return no;
      chain.pop_back();  // the application itself
      return chain;
    }
    if (is == "AXMenuBar") {
      if (depth == 0) return no;
      bar = current;
    } else if (is == "AXMenu") {
      if (depth == 0) return no;
    } else if (is != "AXMenuItem" && is != "AXMenuBarItem") {
      return no;
    }
    auto parent = r.element(current, "AXParent");
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return no;
    if (depth + 1 == kMenuAncestry) {
      return std::unexpected(
          with_details(adapter_error(ErrorCode::AppUnresponsive,
                                     "Native menu ancestry exceeded its observation budget"),
                       json{{"complete", false}, {"kind", "menu_ancestry_limit"}}));
    }
    current = std::move(**parent);
    chain.push_back(to_handle(current));
  }
}

}  // namespace tendril::macos
