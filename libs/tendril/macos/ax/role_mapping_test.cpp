#include "tendril/macos/ax/role_mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(RoleMapping, SubrolesFirstThenRolesWholeAndCaseSensitive) {
  struct Case {
    const char* role;
    const char* subrole;
    const char* name;
  } cases[] = {
      {"AXCheckBox", "AXSwitch", "switch"},
      {"AXButton", "AXToggleButton", "button"},
      {"AXCheckBox", "AXToggleButton", "checkbox"},
      {"AXGroup", "AXToggleButton", "button"},
      {"AXGroup", "AXLandmarkMain", "main"},
      {"AXGroup", "AXStandardWindow", "group"},
      {"AXMenuBar", nullptr, "menu"},
      {"AXMenuBarItem", nullptr, "menuitem"},
      {"AXPopUpButton", nullptr, "combobox"},
      {"AXStepper", nullptr, "incrementor"},
      {"AXValueIndicator", nullptr, "handle"},
      {"AXOutlineRow", nullptr, "treeitem"},
      {"axbutton", nullptr, "unknown"},
      {"AXButto", nullptr, "unknown"},
      {"AXButtonX", nullptr, "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) {
    const auto subrole = c.subrole ? std::optional<std::string_view>(c.subrole) : std::nullopt;
    EXPECT_EQ(role_name_for(c.role, subrole), c.name)
        << c.role << " " << (c.subrole ? c.subrole : "");
  }
}

}  // namespace
}  // namespace tendril::macos
