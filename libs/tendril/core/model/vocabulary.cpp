#include "tendril/core/model/vocabulary.hpp"

#include <algorithm>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"

namespace tendril {
namespace {

constexpr std::array<std::string_view, kRoleCount> kRoleNames = {
    "alert",
    "alertdialog",
    "application",
    "article",
    "banner",
    "browser",
    "button",
    "cell",
    "checkbox",
    "colorwell",
    "column",
    "combobox",
    "complementary",
    "contentinfo",
    "datefield",
    "definition",
    "dialog",
    "disclosure",
    "dockitem",
    "document",
    "drawer",
    "form",
    "grid",
    "group",
    "handle",
    "heading",
    "helptag",
    "image",
    "incrementor",
    "layoutitem",
    "levelindicator",
    "link",
    "list",
    "listbox",
    "log",
    "main",
    "marquee",
    "matte",
    "math",
    "menu",
    "menubutton",
    "menuitem",
    "navigation",
    "note",
    "option",
    "outline",
    "page",
    "paragraph",
    "popover",
    "progressbar",
    "radiobutton",
    "radiogroup",
    "region",
    "relevanceindicator",
    "row",
    "ruler",
    "rulermarker",
    "scrollarea",
    "scrollbar",
    "search",
    "separator",
    "sheet",
    "slider",
    "splitter",
    "statictext",
    "status",
    "switch",
    "tab",
    "tablist",
    "tabpanel",
    "table",
    "textfield",
    "term",
    "timefield",
    "timer",
    "toolbar",
    "tooltip",
    "treeitem",
    "webarea",
    "window",
    "unknown",
};

constexpr std::array<std::string_view, 18> kInteractiveRoles = {
    "button",      "cell",   "checkbox", "colorwell",  "combobox",  "dockitem",
    "incrementor", "link",   "listbox",  "menubutton", "menuitem",  "option",
    "radiobutton", "slider", "switch",   "tab",        "textfield", "treeitem",
};

constexpr std::array<std::string_view, kCapabilityCount> kCapabilityNames = {
    "Click",    "Toggle", "RightClick", "ScrollTo", "Scroll",  "SetValue", "Select", "SetFocus",
    "TypeText", "Expand", "Collapse",   "PressKey", "KeyDown", "KeyUp",    "Hover",  "Drag",
};

constexpr std::array<std::string_view, 3> kPassiveActions = {"SetFocus", "RightClick", "ScrollTo"};

struct SurfaceNames {
  std::string_view display;
  std::string_view stored;
};
constexpr std::array<SurfaceNames, kSurfaceKindCount> kSurfaces = {{
    {"window", "window"},
    {"focused", "focused"},
    {"menu", "menu"},
    {"menubar", "menubar"},
    {"sheet", "sheet"},
    {"popover", "popover"},
    {"alert", "alert"},
    {"desktop", "desktop"},
    {"taskbar", "taskbar"},
    {"system-tray", "system_tray"},
    {"quick-settings", "quick_settings"},
    {"notification-center", "notification_center"},
    {"toolbar", "toolbar"},
    {"dock", "dock"},
    {"spotlight", "spotlight"},
    {"menu-bar-extras", "menu_bar_extras"},
    {"system-tray-overflow", "system_tray_overflow"},
    {"start-menu", "start_menu"},
    {"action-center", "action_center"},
}};

// Each surface's display name followed by its stored name where that differs: the
// accepted texts as an unknown surface's error lists them.
constexpr std::size_t kSurfaceTextCount = [] {
  std::size_t n = 0;
  for (const auto& s : kSurfaces) n += s.stored == s.display ? 1 : 2;
  return n;
}();
constexpr auto kSurfaceTexts = [] {
  std::array<std::string_view, kSurfaceTextCount> out{};
  std::size_t n = 0;
  for (const auto& s : kSurfaces) {
    out[n++] = s.display;
    if (s.stored != s.display) out[n++] = s.stored;
  }
  return out;
}();

constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "click",    "double-click", "right-click", "triple-click", "set-value", "focus",  "expand",
    "collapse", "select",       "toggle",      "check",        "uncheck",   "scroll", "scroll-to",
    "press",    "key-down",     "key-up",      "type",         "clear",     "hover",  "drag",
};

constexpr std::array<std::string_view, 6> kIdentifierKinds = {
    "ax_identifier", "ax_dom_identifier", "automation_id",
    "runtime_id",    "atspi_object_path", "unknown",
};

constexpr std::array<std::string_view, 2> kBoundsSpaces = {"screen", "window"};

bool ascii_equal_ignore_case(char a, char b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

// Length of the invisible direction mark at `pos`, or 0.
std::size_t direction_mark_at(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (pos + 2 <= s.size() && at(0) == 0xD8 && at(1) == 0x9C) return 2;  // U+061C
  if (pos + 3 > s.size() || at(0) != 0xE2) return 0;
  if (at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F)) return 3;  // U+200E, U+200F
  if (at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) return 3;    // U+202A..U+202E
  if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;    // U+2066..U+2069
  return 0;
}

// Both texts equal once direction marks are skipped, with ASCII letters folded.
bool names_equal_ignoring_marks(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size()) {
      const std::size_t n = direction_mark_at(a, i);
      if (n == 0) break;
      i += n;
    }
    while (j < b.size()) {
      const std::size_t n = direction_mark_at(b, j);
      if (n == 0) break;
      j += n;
    }
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (!ascii_equal_ignore_case(a[i], b[j])) return false;
    ++i;
    ++j;
  }
}

}  // namespace

std::span<const std::string_view, kRoleCount> role_names() { return kRoleNames; }

std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

Role parse_role_name(std::string_view text) {
  // Compared in place: identity checks parse a role for every node they look at.
  const std::string_view trimmed = pelto::encoding::trim_unicode_white_space(text);
  // "unknown" itself is the last entry, so it parses to Role::Unknown like any other miss.
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    if (pelto::encoding::ascii_iequals(kRoleNames[i], trimmed)) return static_cast<Role>(i);
  }
  return Role::Unknown;
}

std::optional<Role> role_alias(std::string_view lower_text) {
  static constexpr std::pair<std::string_view, Role> kAliases[] = {
      {"img", Role::Image},
      {"tree", Role::Outline},
      {"radio", Role::Radiobutton},
      {"textbox", Role::Textfield},
      {"textarea", Role::Textfield},
      {"searchbox", Role::Textfield},
      {"searchfield", Role::Textfield},
      {"gridcell", Role::Cell},
      {"spinbutton", Role::Incrementor},
      {"togglebutton", Role::Button},
  };
  for (const auto& [alias, role] : kAliases) {
    if (alias == lower_text) return role;
  }
  return std::nullopt;
}

std::string canonical_role_name(std::string_view text) {
  const std::string lower =
      pelto::encoding::ascii_lower(pelto::encoding::trim_unicode_white_space(text));
  if (auto alias = role_alias(lower)) return std::string(role_name(*alias));
  return std::string(role_name(parse_role_name(lower)));
}

bool is_interactive_node(std::string_view role, std::span<const std::string> actions) {
  if (std::find(kInteractiveRoles.begin(), kInteractiveRoles.end(), role) !=
      kInteractiveRoles.end()) {
    return true;
  }
  return std::any_of(actions.begin(), actions.end(), [](const std::string& a) {
    return std::find(kPassiveActions.begin(), kPassiveActions.end(), a) == kPassiveActions.end();
  });
}

bool is_expandable_role(std::string_view role_text) {
  switch (parse_role_name(role_text)) {
    case Role::Disclosure:
    case Role::Menubutton:
    case Role::Treeitem:
    case Role::Combobox:
      return true;
    default:
      return false;
  }
}

bool is_value_bearing_role(std::string_view role_text) {
  switch (parse_role_name(role_text)) {
    case Role::Checkbox:
    case Role::Combobox:
    case Role::Handle:
    case Role::Incrementor:
    case Role::Listbox:
    case Role::Radiobutton:
    case Role::Scrollbar:
    case Role::Slider:
    case Role::Switch:
    case Role::Textfield:
      return true;
    default:
      return false;
  }
}

std::optional<bool> parse_bool_text(std::string_view text) {
  const std::string word =
      pelto::encoding::ascii_lower(pelto::encoding::trim_unicode_white_space(text));
  for (std::string_view yes : {"1", "on", "yes", "true", "checked"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "no", "off", "false", "unchecked"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

std::string_view surface_kind_name(SurfaceKind surface) {
  return kSurfaces[static_cast<std::size_t>(surface)].display;
}

std::string_view surface_kind_stored_name(SurfaceKind surface) {
  return kSurfaces[static_cast<std::size_t>(surface)].stored;
}

std::optional<SurfaceKind> parse_surface_kind(std::string_view text) {
  for (std::size_t i = 0; i < kSurfaceKindCount; ++i) {
    if (kSurfaces[i].display == text || kSurfaces[i].stored == text) {
      return static_cast<SurfaceKind>(i);
    }
  }
  return std::nullopt;
}

pelto::json::Result<SurfaceKind> surface_kind_from_json(const pelto::json::Value& value) {
  if (!value.is_string()) return std::unexpected(pelto::json::invalid_type(value, "a string"));
  if (auto kind = parse_surface_kind(value.text)) return *kind;
  return std::unexpected(pelto::json::unknown_variant(value.text, kSurfaceTexts));
}

std::string_view action_name(ActionKind kind) {
  return kActionNames[static_cast<std::size_t>(kind)];
}

std::optional<ActionKind> parse_action_name(std::string_view text) {
  for (std::size_t i = 0; i < kActionCount; ++i) {
    if (kActionNames[i] == text) return static_cast<ActionKind>(i);
  }
  return std::nullopt;
}

bool dispatch_despite_invisible(ActionKind kind) {
  switch (kind) {
    case ActionKind::Focus:
    case ActionKind::ScrollTo:
    case ActionKind::Press:
    case ActionKind::KeyDown:
    case ActionKind::KeyUp:
      return false;
    default:
      return true;
  }
}

bool is_keyboard_action(ActionKind kind) {
  return kind == ActionKind::Press || kind == ActionKind::KeyDown || kind == ActionKind::KeyUp ||
         kind == ActionKind::Type;
}

std::string_view capability_name(Capability capability) {
  return kCapabilityNames[static_cast<std::size_t>(capability)];
}

std::string_view identifier_kind_name(IdentifierKind kind) {
  return kIdentifierKinds[static_cast<std::size_t>(kind)];
}

pelto::json::Result<IdentifierKind> identifier_kind_from_json(const pelto::json::Value& value) {
  return pelto::json::read_name<IdentifierKind>(value, kIdentifierKinds);
}

std::string_view bounds_space_name(BoundsSpace space) {
  return kBoundsSpaces[static_cast<std::size_t>(space)];
}

pelto::json::Result<BoundsSpace> bounds_space_from_json(const pelto::json::Value& value) {
  return pelto::json::read_name<BoundsSpace>(value, kBoundsSpaces);
}

std::array<NameCandidate, 4> name_candidates_view(
    const std::array<std::optional<std::string_view>, 4>& texts,
    const std::array<std::uint8_t, 4>& policies) {
  return {NameCandidate{texts[0], policies[0]}, NameCandidate{texts[1], policies[1]},
          NameCandidate{texts[2], policies[2]}, NameCandidate{texts[3], policies[3]}};
}

bool app_name_matches(std::string_view observed, std::string_view requested) {
  if (names_equal_ignoring_marks(observed, requested)) return true;
  if (requested.ends_with(".exe")) return false;
  return names_equal_ignoring_marks(observed, std::string(requested) + ".exe");
}

bool app_name_or_alias_matches(const AppNameCandidate& candidate, std::string_view requested) {
  if (app_name_matches(candidate.name, requested)) return true;
  if (!candidate.second_name || candidate.second_name->size() != requested.size()) return false;
  const std::string_view second = *candidate.second_name;
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (!ascii_equal_ignore_case(second[i], requested[i])) return false;
  }
  return true;
}

}  // namespace tendril
