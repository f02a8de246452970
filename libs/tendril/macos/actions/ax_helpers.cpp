#include "tendril/macos/actions/ax_helpers.hpp"

#include <charconv>
#include <cmath>

#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;

namespace {

constexpr double kTwo53 = 9007199254740992.0;
constexpr std::uint64_t kEffectWindowMs = 400;

std::optional<__int128> parse_int128(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  constexpr unsigned __int128 limit = static_cast<unsigned __int128>(1) << 127;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return std::nullopt;
  }
  if (!negative && v == limit) return std::nullopt;
  return negative ? -static_cast<__int128>(v - 1) - 1 : static_cast<__int128>(v);
}

bool is_plain_text_input(dt::Accessibility& ax, const AxRef& e, const Deadline& deadline) {
  auto role = read_ax_string_attribute(ax, e, "AXRole", deadline);
  if (!role || !*role || (**role != "AXTextField" && **role != "AXTextArea")) return false;
  auto subrole = read_ax_string_attribute(ax, e, "AXSubrole", deadline);
  return !(subrole && *subrole && **subrole == "AXSecureTextField");
}

MenuState read_menu_state(dt::Accessibility& ax, const AxRef& e, const Deadline& deadline) {
  auto role = read_ax_string_attribute(ax, e, "AXRole", deadline);
  if (!role || !*role) return MenuState::Unknown;
  const std::string& r = **role;
  if (r != "AXMenuItem" && r != "AXMenuButton" && r != "AXPopUpButton" && r != "AXMenuBarItem")
    return MenuState::Unknown;
  auto children = read_ax_element_array(ax, e, "AXChildren", 4096, deadline);
  if (!children) return MenuState::Unknown;
  if (!*children) return MenuState::Closed;
  bool undecided = false;
  for (const AxRef& child : **children) {
    auto child_role = read_ax_string_attribute(ax, child, "AXRole", deadline);
    if (!child_role) return MenuState::Unknown;
    if (!*child_role || **child_role != "AXMenu") continue;
    auto visible = read_ax_bool_by_name(ax, child, "AXVisible", deadline);
    auto hidden = read_ax_bool_by_name(ax, child, "AXHidden", deadline);
    auto size = copy_ax_attribute_within_deadline(ax, child, "AXSize", deadline);
    if (!visible || !hidden) return MenuState::Unknown;
    if ((*visible && !**visible) || (*hidden && **hidden)) continue;
    const auto* s = std::get_if<dt::AxSize>(&size.value.v);
    const bool shown = (*visible && **visible) || (*hidden && !**hidden);
    if (size.code == dt::kAXErrorSuccess && s && s->width > 0 && s->height > 0 && shown)
      return MenuState::Open;
    undecided = true;
  }
  return undecided ? MenuState::Unknown : MenuState::Closed;
}

std::optional<AxRef> window_of(dt::Accessibility& ax, const AxRef& e, const Deadline& deadline) {
  auto w = read_element_attribute(ax, e, "AXWindow", deadline);
  if (!w || !*w) return std::nullopt;
  return **w;
}

}  // namespace

AxReadResult<std::string> read_ax_value(dt::Accessibility& ax, const AxRef& e,
                                        const Deadline& deadline) {
  const AxCopy copy = copy_ax_attribute_within_deadline(ax, e, "AXValue", deadline);
  if (copy.code == dt::kAXErrorNotImplemented || copy.code == dt::kAXErrorAttributeUnsupported ||
      copy.code == dt::kAXErrorFailure)
    return std::nullopt;
  if (copy.code == dt::kAXErrorNoValue) {
    if (!is_plain_text_input(ax, e, deadline)) return std::nullopt;
    const AxCopy count = copy_ax_attribute_within_deadline(ax, e, "AXNumberOfCharacters", deadline);
    if (count.code == dt::kAXErrorNoValue || count.code == dt::kAXErrorAttributeUnsupported)
      return std::nullopt;
    if (count.code != dt::kAXErrorSuccess) return std::unexpected(count.code);
    const auto* n = std::get_if<std::int64_t>(&count.value.v);
    if (n && *n == 0) return std::string{};
    return std::nullopt;
  }
  if (copy.code != dt::kAXErrorSuccess) return std::unexpected(copy.code);
  std::optional<std::string> text;
  if (const auto* b = std::get_if<bool>(&copy.value.v))
    text = *b ? "true" : "false";
  else if (auto number = cf_number_text(copy.value))
    text = std::move(number);
  else if (std::holds_alternative<std::u16string>(copy.value.v))
    text = as_text(copy.value);
  else if (std::holds_alternative<std::monostate>(copy.value.v))
    return std::nullopt;
  if (!text) return std::unexpected(AX_READ_WRONG_TYPE);
  NodeReadBudget budget;
  BoundedText bounded = truncate_to_text_budget(std::move(*text), budget);
  if (!bounded.complete) return std::unexpected(AX_READ_OVER_LIMIT);
  return std::move(bounded.text);
}

std::optional<NumericValue> read_numeric_value(dt::Accessibility& ax, const AxRef& e,
                                               const Deadline& deadline) {
  auto text = read_ax_value(ax, e, deadline);
  if (!text || !*text) return std::nullopt;
  auto number = parse_finite_number(**text);
  if (!number) return std::nullopt;
  return NumericValue{*number, std::move(**text)};
}

std::optional<std::string_view> step_direction(std::string_view current, std::string_view target) {
  int order = 0;
  auto ci = parse_int128(current);
  auto ti = parse_int128(target);
  if (ci && ti) {
    order = *ci < *ti ? -1 : *ci > *ti ? 1 : 0;
  } else {
    auto c = parse_finite_number(current);
    auto t = parse_finite_number(target);
    if (!c || !t || std::fabs(*c) >= kTwo53 || std::fabs(*t) >= kTwo53) return std::nullopt;
    order = *c < *t ? -1 : *c > *t ? 1 : 0;
  }
  if (order < 0) return "AXIncrement";
  if (order > 0) return "AXDecrement";
  return std::nullopt;
}

AdapterResult<std::optional<std::string>> read_role_name(dt::Accessibility& ax, const AxRef& e,
                                                         const Deadline& deadline) {
  AxReadResult<std::string> role = std::unexpected(dt::kAXErrorCannotComplete);
  for (int attempt = 0; attempt < 3 && !deadline_is_expired(deadline); ++attempt) {
    role = read_ax_string_attribute(ax, e, "AXRole", deadline);
    if (role || role.error() != dt::kAXErrorCannotComplete) break;
    sleep_for(std::min(deadline_remaining(deadline), Duration::from_ms(1)));
  }
  if (!role) {
    return std::unexpected(ax_read_failure("AXRole", role.error()));
  }
  if (auto checked = check_deadline(deadline); !checked)
    return std::unexpected(not_delivered(std::move(checked.error())));
  if (!*role) return std::optional<std::string>{};
  auto subrole = read_ax_string_attribute(ax, e, "AXSubrole", deadline);
  std::optional<std::string_view> sub;
  if (subrole && *subrole) sub = **subrole;
  return std::optional<std::string>{std::string(role_name_for(**role, sub))};
}

ActionEvidence capture_action_evidence(dt::Accessibility& ax, const AxRef& e,
                                       const Deadline& deadline) {
  ActionEvidence evidence;
  auto pid = ax_element_pid(ax, e, deadline);
  if (pid) {
    const AxRef app = ax.create_application(*pid);
    auto focused = read_element_attribute(ax, app, "AXFocusedUIElement", deadline);
    if (focused) {
      evidence.available = true;
      if (*focused) {
        evidence.focused = **focused;
        auto value = read_ax_value(ax, **focused, deadline);
        if (value && *value) evidence.focused_value = std::move(**value);
      }
    }
  }
  auto selected = read_ax_bool_by_name(ax, e, "AXSelected", deadline);
  if (selected && *selected) evidence.selected = **selected ? Tristate::True : Tristate::False;
  evidence.menu = read_menu_state(ax, e, deadline);
  return evidence;
}

bool focus_within_target(dt::Accessibility& ax, const AxRef& focused, const AxRef& target,
                         const Deadline& deadline) {
  AxRef current = focused;
  for (int level = 0; level < 3; ++level) {
    if (current == target) return true;
    if (level == 2) break;
    auto parent = read_element_attribute(ax, current, "AXParent", deadline);
    if (!parent || !*parent) return false;
    current = **parent;
  }
  return false;
}

bool action_effect_observed(dt::Accessibility& ax, const ActionEvidence& before, const AxRef& e,
                            const Deadline& deadline) {
  const ActionEvidence after = capture_action_evidence(ax, e, deadline);
  if (after.focused && before.available && before.focused != after.focused &&
      focus_within_target(ax, *after.focused, e, deadline))
    return true;
  if (before.available &&
      ((before.selected == Tristate::False && after.selected == Tristate::True) ||
       (before.menu == MenuState::Closed && after.menu == MenuState::Open)))
    return true;
  if (!before.available || !after.focused) return false;
  if (before.focused != after.focused) return false;
  if (!before.focused_value || !after.focused_value ||
      *before.focused_value == *after.focused_value)
    return false;
  auto focused_window = window_of(ax, *after.focused, deadline);
  auto target_window = window_of(ax, e, deadline);
  return focused_window && target_window && *focused_window == *target_window;
}

bool wait_for_action_effect(dt::Accessibility& ax, const ActionEvidence& before, const AxRef& e,
                            const Deadline& deadline) {
  if (!before.available) return false;
  const Deadline window = deadline_capped(deadline, Duration::from_ms(kEffectWindowMs));
  while (true) {
    if (action_effect_observed(ax, before, e, window)) return true;
    if (deadline_is_expired(window)) return false;
    sleep_for(std::min(deadline_remaining(window), Duration::from_ms(40)));
  }
}

bool verify_focus_write(dt::Accessibility& ax, const AxRef& e, std::string_view attribute,
                        bool value, const Deadline& deadline) {
  if (attribute != "AXFocused" || !value) return false;
  const ActionEvidence now = capture_action_evidence(ax, e, deadline);
  return now.focused && focus_within_target(ax, *now.focused, e, deadline);
}

}  // namespace tendril::macos
