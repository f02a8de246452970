#pragma once
// The platform-independent names of element roles, snapshot surfaces, actions and
// identifier kinds, with their parsing and matching rules.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"

namespace tendril {

enum class Role : std::uint8_t {
  Alert,
  Alertdialog,
  Application,
  Article,
  Banner,
  Browser,
  Button,
  Cell,
  Checkbox,
  Colorwell,
  Column,
  Combobox,
  Complementary,
  Contentinfo,
  Datefield,
  Definition,
  Dialog,
  Disclosure,
  Dockitem,
  Document,
  Drawer,
  Form,
  Grid,
  Group,
  Handle,
  Heading,
  Helptag,
  Image,
  Incrementor,
  Layoutitem,
  Levelindicator,
  Link,
  List,
  Listbox,
  Log,
  Main,
  Marquee,
  Matte,
  Math,
  Menu,
  Menubutton,
  Menuitem,
  Navigation,
  Note,
  Option,
  Outline,
  Page,
  Paragraph,
  Popover,
  Progressbar,
  Radiobutton,
  Radiogroup,
  Region,
  Relevanceindicator,
  Row,
  Ruler,
  Rulermarker,
  Scrollarea,
  Scrollbar,
  Search,
  Separator,
  Sheet,
  Slider,
  Splitter,
  Statictext,
  Status,
  Switch,
  Tab,
  Tablist,
  Tabpanel,
  Table,
  Textfield,
  Term,
  Timefield,
  Timer,
  Toolbar,
  Tooltip,
  Treeitem,
  Webarea,
  Window,
  Unknown,
};
inline constexpr std::size_t kRoleCount = 81;

// Every role name in enum order; the last is "unknown".
std::span<const std::string_view, kRoleCount> role_names();
std::string_view role_name(Role role);
// Trims, lower-cases ASCII letters and matches a role name exactly; anything else is unknown.
Role parse_role_name(std::string_view text);
// Like parse_role_name, but also accepts the aliases ("img", "textbox", ...).
std::string canonical_role_name(std::string_view text);
// The alias table alone, on an already lower-cased text.
std::optional<Role> role_alias(std::string_view lower_text);

// Role classes, decided on role texts as platforms report them.
bool is_interactive_node(std::string_view role_name, std::span<const std::string> actions);
bool is_expandable_role(std::string_view role_text);
bool is_value_bearing_role(std::string_view role_text);
// "1", "on", "yes", "true", "checked" are true; "0", "no", "off", "false", "unchecked" false,
// in any case and with white space around; anything else, the empty text included, is unknown.
std::optional<bool> parse_bool_text(std::string_view text);

enum class SurfaceKind : std::uint8_t {
  Window,
  Focused,
  Menu,
  Menubar,
  Sheet,
  Popover,
  Alert,
  Desktop,
  Taskbar,
  SystemTray,
  QuickSettings,
  NotificationCenter,
  Toolbar,
  Dock,
  Spotlight,
  MenuBarExtras,
  SystemTrayOverflow,
  StartMenu,
  ActionCenter,
};
inline constexpr std::size_t kSurfaceKindCount = 19;

// The name used in commands, hints and error details ("system-tray").
std::string_view surface_kind_name(SurfaceKind surface);
// The name saved references store ("system_tray").
std::string_view surface_kind_stored_name(SurfaceKind surface);
// Either form.
std::optional<SurfaceKind> parse_surface_kind(std::string_view text);
pelto::json::Result<SurfaceKind> surface_kind_from_json(const pelto::json::Value& value);

enum class ActionKind : std::uint8_t {
  Click,
  DoubleClick,
  RightClick,
  TripleClick,
  SetValue,
  Focus,
  Expand,
  Collapse,
  Select,
  Toggle,
  Check,
  Uncheck,
  Scroll,
  ScrollTo,
  Press,
  KeyDown,
  KeyUp,
  Type,
  Clear,
  Hover,
  Drag,
};
inline constexpr std::size_t kActionCount = 21;

enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

// A drag carries plain numbers only: where it starts and where it ends.
struct DragParams {
  double from_x = 0, from_y = 0, to_x = 0, to_y = 0;
};

// One action with the data it carries; fields that the kind does not use stay empty.
struct Action {
  ActionKind kind = ActionKind::Click;
  std::string text;                     // set-value value, select option, type text, key name
  std::vector<std::uint8_t> modifiers;  // press, key-down, key-up
  std::uint32_t amount = 0;             // scroll
  ScrollDirection direction = ScrollDirection::Down;
  DragParams drag;
};

std::string_view action_name(ActionKind kind);
inline std::string_view action_name(const Action& action) { return action_name(action.kind); }
std::optional<ActionKind> parse_action_name(std::string_view text);
bool dispatch_despite_invisible(ActionKind kind);
bool is_keyboard_action(ActionKind kind);

// The capabilities an element's available actions are listed by ("Click", "SetFocus", ...).
enum class Capability : std::uint8_t {
  Click,
  Toggle,
  RightClick,
  ScrollTo,
  Scroll,
  SetValue,
  Select,
  SetFocus,
  TypeText,
  Expand,
  Collapse,
  PressKey,
  KeyDown,
  KeyUp,
  Hover,
  Drag,
};
inline constexpr std::size_t kCapabilityCount = 16;
std::string_view capability_name(Capability capability);

enum class IdentifierKind : std::uint8_t {
  AxIdentifier,
  AxDomIdentifier,
  AutomationId,
  RuntimeId,
  AtspiObjectPath,
  Unknown,
};

std::string_view identifier_kind_name(IdentifierKind kind);
pelto::json::Result<IdentifierKind> identifier_kind_from_json(const pelto::json::Value& value);

enum class BoundsSpace : std::uint8_t { Screen, Window };
std::string_view bounds_space_name(BoundsSpace space);
pelto::json::Result<BoundsSpace> bounds_space_from_json(const pelto::json::Value& value);

// The candidates a tree reader picks an element's name from, each with its policy byte.
using NameCandidate = std::pair<std::optional<std::string_view>, std::uint8_t>;
std::array<NameCandidate, 4> name_candidates_view(
    const std::array<std::optional<std::string_view>, 4>& texts,
    const std::array<std::uint8_t, 4>& policies);

// Application names compare ignoring direction marks and ASCII case, and a request
// without ".exe" also matches an observed name with it.
bool app_name_matches(std::string_view observed, std::string_view requested);

struct AppNameCandidate {
  std::string_view name;
  std::optional<std::string_view> second_name;
};
bool app_name_or_alias_matches(const AppNameCandidate& candidate, std::string_view requested);

}  // namespace tendril
