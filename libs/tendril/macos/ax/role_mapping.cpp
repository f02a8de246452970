#include "tendril/macos/ax/role_mapping.hpp"

#include <array>
#include <span>
#include <utility>

namespace tendril::macos {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array kRoles = std::to_array<Entry>({
    {"AXApplication", "application"},
    {"AXBrowser", "browser"},
    {"AXBusyIndicator", "progressbar"},
    {"AXButton", "button"},
    {"AXCell", "cell"},
    {"AXCheckBox", "checkbox"},
    {"AXColorWell", "colorwell"},
    {"AXColumn", "column"},
    {"AXComboBox", "combobox"},
    {"AXDateField", "datefield"},
    {"AXDialog", "dialog"},
    {"AXDisclosureTriangle", "disclosure"},
    {"AXDockItem", "dockitem"},
    {"AXDocument", "document"},
    {"AXDrawer", "drawer"},
    {"AXGenericElement", "group"},
    {"AXGrid", "grid"},
    {"AXGroup", "group"},
    {"AXHandle", "handle"},
    {"AXHeading", "heading"},
    {"AXHelpTag", "helptag"},
    {"AXImage", "image"},
    {"AXIncrementor", "incrementor"},
    {"AXLayoutArea", "layoutitem"},
    {"AXLayoutItem", "layoutitem"},
    {"AXLevelIndicator", "levelindicator"},
    {"AXLink", "link"},
    {"AXList", "list"},
    {"AXMatte", "matte"},
    {"AXMenu", "menu"},
    {"AXMenuBar", "menu"},
    {"AXMenuBarItem", "menuitem"},
    {"AXMenuButton", "menubutton"},
    {"AXMenuItem", "menuitem"},
    {"AXOutline", "outline"},
    {"AXOutlineRow", "treeitem"},
    {"AXPage", "page"},
    {"AXParagraph", "paragraph"},
    {"AXPopover", "popover"},
    {"AXPopUpButton", "combobox"},
    {"AXProgressIndicator", "progressbar"},
    {"AXRadioButton", "radiobutton"},
    {"AXRadioGroup", "radiogroup"},
    {"AXRelevanceIndicator", "relevanceindicator"},
    {"AXRow", "row"},
    {"AXRuler", "ruler"},
    {"AXRulerMarker", "rulermarker"},
    {"AXScrollArea", "scrollarea"},
    {"AXScrollBar", "scrollbar"},
    {"AXSearchField", "textfield"},
    {"AXSecureTextField", "textfield"},
    {"AXSeparator", "separator"},
    {"AXSheet", "sheet"},
    {"AXSlider", "slider"},
    {"AXSplitGroup", "group"},
    {"AXSplitter", "splitter"},
    {"AXStaticText", "statictext"},
    {"AXStatus", "status"},
    {"AXStepper", "incrementor"},
    {"AXSwitch", "switch"},
    {"AXTab", "tab"},
    {"AXTabGroup", "tablist"},
    {"AXTable", "table"},
    {"AXTextArea", "textfield"},
    {"AXTextField", "textfield"},
    {"AXTimeField", "timefield"},
    {"AXToggle", "switch"},
    {"AXToolbar", "toolbar"},
    {"AXToolTip", "tooltip"},
    {"AXValueIndicator", "handle"},
    {"AXWebArea", "webarea"},
    {"AXWindow", "window"},
});

constexpr std::array kSubroles = std::to_array<Entry>({
    {"AXApplicationAlert", "alert"},
    {"AXApplicationAlertDialog", "alertdialog"},
    {"AXApplicationDialog", "dialog"},
    {"AXApplicationLog", "log"},
    {"AXApplicationMarquee", "marquee"},
    {"AXApplicationStatus", "status"},
    {"AXApplicationTimer", "timer"},
    {"AXCloseButton", "button"},
    {"AXContentList", "list"},
    {"AXDefinition", "definition"},
    {"AXDefinitionList", "list"},
    {"AXDescriptionList", "list"},
    {"AXDialog", "dialog"},
    {"AXDocumentArticle", "article"},
    {"AXDocumentMath", "math"},
    {"AXDocumentNote", "note"},
    {"AXDocumentRegion", "region"},
    {"AXFullScreenButton", "button"},
    {"AXLandmarkBanner", "banner"},
    {"AXLandmarkComplementary", "complementary"},
    {"AXLandmarkContentInfo", "contentinfo"},
    {"AXLandmarkForm", "form"},
    {"AXLandmarkMain", "main"},
    {"AXLandmarkNavigation", "navigation"},
    {"AXLandmarkSearch", "search"},
    {"AXMinimizeButton", "button"},
    {"AXOutlineRow", "treeitem"},
    {"AXSearchField", "textfield"},
    {"AXSecureTextField", "textfield"},
    {"AXSeparatorDockItem", "separator"},
    {"AXSortButton", "button"},
    {"AXSwitch", "switch"},
    {"AXSystemDialog", "dialog"},
    {"AXTabPanel", "tabpanel"},
    {"AXTableRow", "row"},
    {"AXTerm", "term"},
    {"AXToggle", "switch"},
    {"AXToolbarButton", "button"},
    {"AXUserInterfaceTooltip", "tooltip"},
    {"AXZoomButton", "button"},
});

std::optional<std::string_view> lookup(std::span<const Entry> table, std::string_view text) {
  for (const auto& [key, name] : table) {
    if (key == text) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string_view map_ax_role(std::string_view role) {
  return lookup(kRoles, role).value_or("unknown");
}

std::string_view role_name_for(std::string_view role, std::optional<std::string_view> subrole) {
  if (subrole) {
    if (*subrole == "AXToggleButton") {
      const std::string_view own = map_ax_role(role);
      return own == "switch" || own == "radiobutton" || own == "checkbox" ? own : "button";
    }
    if (auto name = lookup(kSubroles, *subrole)) return *name;
  }
  return map_ax_role(role);
}

bool is_selectable_item_role(std::string_view role) {
  for (std::string_view item : {"row", "tab", "cell", "option", "treeitem", "listitem"}) {
    if (role == item) return true;
  }
  return false;
}

}  // namespace tendril::macos
