#pragma once
// Reads the action chains decide with: an AXValue as text, a numeric value, the direction to
// step toward a target, the library role name, and the evidence around an element that tells
// whether an accessibility action had an effect.

#include <optional>
#include <string>
#include <string_view>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// Absent, the value as text, or an AXError (AX_READ_WRONG_TYPE, AX_READ_OVER_LIMIT of our own).
AxReadResult<std::string> read_ax_value(dt::Accessibility& ax, const dt::AxRef& e,
                                        const Deadline& deadline);
struct NumericValue {
  double number = 0;
  std::string text;
};
// Read errors count as absent.
std::optional<NumericValue> read_numeric_value(dt::Accessibility& ax, const dt::AxRef& e,
                                               const Deadline& deadline);
// "AXIncrement", "AXDecrement", or none when equal or either text is no comparable number.
std::optional<std::string_view> step_direction(std::string_view current, std::string_view target);
AdapterResult<std::optional<std::string>> read_role_name(dt::Accessibility& ax, const dt::AxRef& e,
                                                         const Deadline& deadline);

enum class Tristate { False, True, Unknown };
enum class MenuState { Closed, Open, Unknown };
struct ActionEvidence {
  bool available = false;
  std::optional<dt::AxRef> focused;
  std::optional<std::string> focused_value;
  Tristate selected = Tristate::Unknown;
  MenuState menu = MenuState::Unknown;
};
ActionEvidence capture_action_evidence(dt::Accessibility& ax, const dt::AxRef& e,
                                       const Deadline& deadline);
bool action_effect_observed(dt::Accessibility& ax, const ActionEvidence& before, const dt::AxRef& e,
                            const Deadline& deadline);
// Polls every 40 ms for at most 400 ms.
bool wait_for_action_effect(dt::Accessibility& ax, const ActionEvidence& before, const dt::AxRef& e,
                            const Deadline& deadline);
// Only an "AXFocused" true write: the focused element is the target or one of its two nearest
// descendants.
bool verify_focus_write(dt::Accessibility& ax, const dt::AxRef& e, std::string_view attribute,
                        bool value, const Deadline& deadline);
bool focus_within_target(dt::Accessibility& ax, const dt::AxRef& focused, const dt::AxRef& target,
                         const Deadline& deadline);

}  // namespace tendril::macos
