#include "tendril/macos/ax/role_mapping.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// The AXRole and AXSubrole pairs that web engines expose for ARIA roles (the Core Accessibility
// API Mappings for macOS) come out as the role the page gave.
TEST(RoleMapping, AriaRolesKeepTheirNameThroughTheirMacPair) {
  struct Case {
    const char* role;
    const char* subrole;
    const char* name;
  } cases[] = {
      {"AXGroup", "AXApplicationAlert", "alert"},
      {"AXGroup", "AXApplicationAlertDialog", "alertdialog"},
      {"AXGroup", "AXDocumentArticle", "article"},
      {"AXGroup", "AXLandmarkBanner", "banner"},
      {"AXGroup", "AXLandmarkComplementary", "complementary"},
      {"AXGroup", "AXLandmarkContentInfo", "contentinfo"},
      {"AXGroup", "AXDefinition", "definition"},
      {"AXGroup", "AXApplicationDialog", "dialog"},
      {"AXGroup", "AXLandmarkForm", "form"},
      {"AXGroup", "AXApplicationLog", "log"},
      {"AXGroup", "AXLandmarkMain", "main"},
      {"AXGroup", "AXApplicationMarquee", "marquee"},
      {"AXGroup", "AXDocumentMath", "math"},
      {"AXGroup", "AXLandmarkNavigation", "navigation"},
      {"AXGroup", "AXDocumentNote", "note"},
      {"AXGroup", "AXDocumentRegion", "region"},
      {"AXGroup", "AXLandmarkSearch", "search"},
      {"AXTextField", "AXSearchField", "textfield"},
      {"AXGroup", "AXApplicationStatus", "status"},
      {"AXCheckBox", "AXSwitch", "switch"},
      {"AXGroup", "AXTabPanel", "tabpanel"},
      {"AXGroup", "AXTerm", "term"},
      {"AXGroup", "AXApplicationTimer", "timer"},
      {"AXGroup", "AXUserInterfaceTooltip", "tooltip"},
      {"AXRow", "AXOutlineRow", "treeitem"},
      {"AXList", "AXContentList", "list"},
      {"AXList", "AXDefinitionList", "list"},
      {"AXList", "AXDescriptionList", "list"},
      {"AXRow", "AXTableRow", "row"},
      {"AXButton", "AXCloseButton", "button"},
      {"AXButton", "AXToolbarButton", "button"},
      {"AXCheckBox", "AXToggle", "switch"},
      {"AXRadioButton", "AXToggleButton", "radiobutton"},
      {"AXWindow", "AXSystemDialog", "dialog"},
      {"AXDockItem", "AXSeparatorDockItem", "separator"},
      // A page's generic region without a name keeps the group it is.
      {"AXGroup", "AXLandmarkRegion", "group"},
      {"AXGroup", "AXApplicationGroup", "group"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_name_for(c.role, std::optional<std::string_view>(c.subrole)), c.name)
        << c.role << " " << c.subrole;
  }
}

}  // namespace
}  // namespace tendril::macos
