#include "tendril/core/model/vocabulary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tendril {
namespace {

pelto::json::Value json_text(std::string_view text) {
  pelto::json::Value v;
  v.kind = pelto::json::Value::Kind::String;
  v.text = std::string(text);
  return v;
}

TEST(Roles, AllNamesInOrderAndRoundTrip) {
  const auto names = role_names();
  ASSERT_EQ(names.size(), 81u);
  EXPECT_EQ(names[0], "alert");
  EXPECT_EQ(names[9], "colorwell");
  EXPECT_EQ(names[39], "menu");
  EXPECT_EQ(names[70], "table");
  EXPECT_EQ(names[71], "textfield");
  EXPECT_EQ(names[72], "term");
  EXPECT_EQ(names[79], "window");
  EXPECT_EQ(names[80], "unknown");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(parse_role_name(names[i])), i) << names[i];
    EXPECT_EQ(role_name(static_cast<Role>(i)), names[i]);
  }
}

TEST(Roles, ParsingAndAliases) {
  struct Case {
    std::string_view text;
    Role parsed;
    std::string_view canonical;
  };
  const Case cases[] = {
      {" Button ", Role::Button, "button"},
      {"img", Role::Unknown, "image"},
      {"IMG", Role::Unknown, "image"},
      {"tree", Role::Unknown, "outline"},
      {"radio", Role::Unknown, "radiobutton"},
      {"TextBox ", Role::Unknown, "textfield"},
      {"textarea", Role::Unknown, "textfield"},
      {"searchbox", Role::Unknown, "textfield"},
      {"searchfield", Role::Unknown, "textfield"},
      {"gridcell", Role::Unknown, "cell"},
      {"spinbutton", Role::Unknown, "incrementor"},
      {"togglebutton", Role::Unknown, "button"},
      {"", Role::Unknown, "unknown"},
      {"widget", Role::Unknown, "unknown"},
      {"\tWEBAREA\n", Role::Webarea, "webarea"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_role_name(c.text), c.parsed) << c.text;
    EXPECT_EQ(canonical_role_name(c.text), c.canonical) << c.text;
  }
  EXPECT_EQ(role_alias("img"), Role::Image);
  EXPECT_EQ(role_alias("IMG"), std::nullopt);
}

TEST(Roles, Classes) {
  const std::vector<std::string> passive = {"SetFocus", "ScrollTo"};
  const std::vector<std::string> press = {"Press"};
  EXPECT_FALSE(is_interactive_node("group", passive));
  EXPECT_TRUE(is_interactive_node("group", press));
  EXPECT_TRUE(is_interactive_node("button", {}));
  EXPECT_FALSE(is_interactive_node("Button", {}));  // exact, case-sensitive
  EXPECT_FALSE(is_interactive_node("statictext", {}));
  for (std::string_view r : {"disclosure", "menubutton", "treeitem", " Combobox"}) {
    EXPECT_TRUE(is_expandable_role(r)) << r;
  }
  EXPECT_FALSE(is_expandable_role("button"));
  EXPECT_TRUE(is_value_bearing_role("slider"));
  EXPECT_FALSE(is_value_bearing_role("button"));
}

TEST(Surfaces, DisplayAndStoredForms) {
  const std::string_view display[] = {"window",
                                      "focused",
                                      "menu",
                                      "menubar",
                                      "sheet",
                                      "popover",
                                      "alert",
                                      "desktop",
                                      "taskbar",
                                      "system-tray",
                                      "quick-settings",
                                      "notification-center",
                                      "toolbar",
                                      "dock",
                                      "spotlight",
                                      "menu-bar-extras",
                                      "system-tray-overflow",
                                      "start-menu",
                                      "action-center"};
  for (std::size_t i = 0; i < kSurfaceKindCount; ++i) {
    const auto kind = static_cast<SurfaceKind>(i);
    EXPECT_EQ(surface_kind_name(kind), display[i]);
    std::string stored(display[i]);
    std::replace(stored.begin(), stored.end(), '-', '_');
    EXPECT_EQ(surface_kind_stored_name(kind), stored);
    EXPECT_EQ(surface_kind_from_json(json_text(display[i])).value(), kind);
    EXPECT_EQ(surface_kind_from_json(json_text(stored)).value(), kind);
  }
  EXPECT_EQ(surface_kind_from_json(json_text("system_tray")).value(), SurfaceKind::SystemTray);
  EXPECT_EQ(surface_kind_name(SurfaceKind::SystemTray), "system-tray");
  EXPECT_EQ(surface_kind_stored_name(SurfaceKind::SystemTray), "system_tray");
}

TEST(Surfaces, UnknownTextListsAllAccepted) {
  auto r = surface_kind_from_json(json_text("tray"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown variant `tray`, expected one of `window`, `focused`, `menu`, `menubar`, "
            "`sheet`, `popover`, `alert`, `desktop`, `taskbar`, `system-tray`, `system_tray`, "
            "`quick-settings`, `quick_settings`, `notification-center`, `notification_center`, "
            "`toolbar`, `dock`, `spotlight`, `menu-bar-extras`, `menu_bar_extras`, "
            "`system-tray-overflow`, `system_tray_overflow`, `start-menu`, `start_menu`, "
            "`action-center`, `action_center`");
  EXPECT_FALSE(surface_kind_from_json(json_text("Window")));
}

TEST(Actions, NamesAndClasses) {
  const std::string_view names[] = {
      "click",    "double-click", "right-click", "triple-click", "set-value", "focus",  "expand",
      "collapse", "select",       "toggle",      "check",        "uncheck",   "scroll", "scroll-to",
      "press",    "key-down",     "key-up",      "type",         "clear",     "hover",  "drag"};
  int despite = 0, keyboard = 0;
  for (std::size_t i = 0; i < kActionCount; ++i) {
    const auto kind = static_cast<ActionKind>(i);
    EXPECT_EQ(action_name(kind), names[i]);
    EXPECT_EQ(parse_action_name(names[i]), kind);
    despite += dispatch_despite_invisible(kind);
    keyboard += is_keyboard_action(kind);
  }
  EXPECT_EQ(despite, 16);
  EXPECT_EQ(keyboard, 4);
  for (auto k : {ActionKind::Focus, ActionKind::ScrollTo, ActionKind::Press, ActionKind::KeyDown,
                 ActionKind::KeyUp}) {
    EXPECT_FALSE(dispatch_despite_invisible(k)) << action_name(k);
  }
  EXPECT_FALSE(is_keyboard_action(ActionKind::Click));
  EXPECT_TRUE(is_keyboard_action(ActionKind::Type));
}

TEST(IdentifierKinds, ExactTextsOnly) {
  for (std::string_view n : {"ax_identifier", "ax_dom_identifier", "automation_id", "runtime_id",
                             "atspi_object_path", "unknown"}) {
    auto k = identifier_kind_from_json(json_text(n));
    ASSERT_TRUE(k) << n;
    EXPECT_EQ(identifier_kind_name(*k), n);
  }
  EXPECT_FALSE(identifier_kind_from_json(json_text("AX_IDENTIFIER")));
  EXPECT_EQ(bounds_space_from_json(json_text("window")).value(), BoundsSpace::Window);
  auto bad = bounds_space_from_json(json_text("page"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `page`, expected `screen` or `window`");
}

TEST(AppNames, Matching) {
  EXPECT_TRUE(
      app_name_matches("Sa\xE2\x80\x8F"
                       "fari",
                       "safari"));  // RLM inside
  EXPECT_TRUE(app_name_matches("\xE2\x81\xA6Notes\xE2\x81\xA9", "NOTES"));
  EXPECT_FALSE(app_name_matches("\xC3\x89tude", "\xC3\xA9tude"));  // non-ASCII case differs
  EXPECT_TRUE(app_name_matches("NOTEPAD.exe", "Notepad"));
  EXPECT_FALSE(app_name_matches("Notepad", "Notepad.exe"));
  EXPECT_FALSE(app_name_matches("Notes", "Note"));
  EXPECT_TRUE(app_name_or_alias_matches({"Preview", std::string_view("Viewer")}, "VIEWER"));
  EXPECT_FALSE(app_name_or_alias_matches({"Preview", std::string_view("Viewer")}, "VIEWER.exe"));
  EXPECT_FALSE(app_name_or_alias_matches({"Preview", std::nullopt}, "Viewer"));
}

TEST(NameCandidates, KeepsOrderAndAbsence) {
  auto view = name_candidates_view(
      {std::string_view("a"), std::nullopt, std::string_view("c"), std::nullopt}, {1, 2, 3, 4});
  EXPECT_EQ(view[0].first, "a");
  EXPECT_FALSE(view[1].first);
  EXPECT_EQ(view[3].second, 4);
}

}  // namespace
}  // namespace tendril
