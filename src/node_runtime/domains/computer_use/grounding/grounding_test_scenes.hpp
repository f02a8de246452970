#pragma once
// Test-only: accessibility nodes written in place, and the scene of one front application,
// "Editor", with window 3 "Draft" holding the given elements and a menu bar with "File".

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"

namespace pelto::node_runtime::computer_use::testing {

inline AxElement ax(const char* role, std::optional<std::string> title = std::nullopt) {
  AxElement e;
  e.role = role;
  e.title = std::move(title);
  return e;
}

inline nlohmann::json editor_scene(nlohmann::json children,
                                   nlohmann::json window_bounds = {0, 0, 800, 600}) {
  return {{"applications",
           {{{"name", "Editor"},
             {"frontmost", true},
             {"windows",
              {{{"number", 3},
                {"title", "Draft"},
                {"bounds", std::move(window_bounds)},
                {"tree", {{"children", std::move(children)}}}}}},
             {"menubar",
              {{"title", "Menu bar"},
               {"children", {{{"role", "AXMenuBarItem"}, {"title", "File"}}}}}}}}}};
}

}  // namespace pelto::node_runtime::computer_use::testing
