#include "tendril/macos/actions/key_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "tendril/core/model/operation_report.hpp"
#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/actions/physical_target.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/input/key_names.hpp"
#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr Duration kFocusWait{0, 500'000'000};
constexpr Duration kFocusPoll{0, 5'000'000};

// Where the menu path ended: an item pressed, or nothing pressed (the key goes out instead).
enum class MenuPath { Pressed, NotPressed };

AdapterError without_delivery_is_not_delivered(AdapterError e) {
  return e.delivery == DispatchDisposition::Unknown ? not_delivered(std::move(e)) : e;
}

AdapterResult<std::optional<AxRef>> read_dispatch_element_attribute(dt::Accessibility& ax,
                                                                    const AxRef& e,
                                                                    std::string_view name,
                                                                    const Deadline& d) {
  auto read = read_element_attribute(ax, e, name, d);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (!read) return std::unexpected(key_dispatch_read_error(name, read.error()));
  return std::move(*read);
}

AdapterError search_limit_error(std::string_view kind, std::uint64_t total = 0,
                                std::uint64_t loaded = 0) {
  json details{{"kind", kind}, {"complete", false}};
  if (kind == "child_limit") {
    details["total_count"] = total;
    details["loaded_count"] = loaded;
  }
  return with_details(
      adapter_error(ErrorCode::AppUnresponsive,
                    "Menu shortcut lookup exceeded its bounded accessibility search"),
      std::move(details));
}

AdapterError modifier_value_error() {
  return with_details(
      adapter_error(ErrorCode::AppUnresponsive, "AXMenuItemCmdModifiers had an invalid value"),
      json{{"kind", "menu_modifier_value_invalid"}, {"complete", false}});
}

// A modifier mask is a whole number from 0 to 15.
std::optional<std::int64_t> modifier_mask_of(const dt::AxValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.v)) return *i;
  double number = 0;
  if (const auto* f = std::get_if<float>(&value.v))
    number = *f;
  else if (const auto* g = std::get_if<double>(&value.v))
    number = *g;
  else
    return std::nullopt;
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.2e18)
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// Whether the item's modifiers are the mask: none read counts as no match.
AdapterResult<bool> modifiers_match(dt::Accessibility& ax, const AxRef& item, std::uint8_t mask,
                                    const Deadline& d) {
  const AxCopy copy = copy_ax_attribute_within_deadline(ax, item, "AXMenuItemCmdModifiers", d);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (copy.code == dt::kAXErrorNoValue || copy.code == dt::kAXErrorAttributeUnsupported)
    return false;
  if (copy.code != dt::kAXErrorSuccess)
    return std::unexpected(key_dispatch_read_error("AXMenuItemCmdModifiers", copy.code));
  if (copy.value.is_null()) return false;
  const auto value = modifier_mask_of(copy.value);
  if (!value || *value < 0 || *value > 15) return std::unexpected(modifier_value_error());
  return *value == mask;
}

// A disabled item does nothing when pressed, so its shortcut is left to the key itself; an item
// that does not say counts as enabled.
AdapterResult<bool> item_enabled(dt::Accessibility& ax, const AxRef& item, const Deadline& d) {
  auto enabled = read_ax_bool_by_name(ax, item, "AXEnabled", d);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (!enabled && enabled.error() != AX_READ_WRONG_TYPE)
    return std::unexpected(key_dispatch_read_error("AXEnabled", enabled.error()));
  return !enabled || enabled->value_or(true);
}

// Queues the element's children, or says why the search gives up.
AdapterResult<std::optional<AdapterError>> queue_children(
    dt::Accessibility& ax, const AxRef& e, std::uint8_t depth,
    std::deque<std::pair<AxRef, std::uint8_t>>& queue, const Deadline& d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const std::int64_t wanted = depth <= kMenuSearchChildDepth ? kMenuSearchChildren : 0;
  ArrayPage page = read_array_attribute_page(ax, e, "AXChildren", wanted, *until);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  const ArrayReadHealth& h = page.health;
  if (h.api_disabled_seen)
    return std::unexpected(key_dispatch_read_error("AXChildren", dt::kAXErrorAPIDisabled));
  if (h.invalid_element_seen)
    return std::unexpected(key_dispatch_read_error("AXChildren", dt::kAXErrorInvalidUIElement));
  if (h.cannot_complete > 0 || h.native_read_failures > 0 || h.deadline_exhausted > 0)
    return std::unexpected(key_dispatch_read_error("AXChildren", dt::kAXErrorCannotComplete));
  if (page.outcome == PageOutcome::Absent) return std::nullopt;
  if (depth > kMenuSearchChildDepth) {
    if (page.total_count > 0) return search_limit_error("depth_limit");
    return std::nullopt;
  }
  if (!page.complete || page.elements.size() < page.total_count)
    return search_limit_error("child_limit", page.total_count, page.elements.size());
  const std::uint8_t next = depth == 255 ? depth : static_cast<std::uint8_t>(depth + 1);
  for (AxRef& child : page.elements) queue.emplace_back(std::move(child), next);
  return std::nullopt;
}

// Breadth first from the menu bar to the first item that shows the character with exactly the
// mask, and its press.
AdapterResult<MenuPath> press_menu_shortcut(dt::Accessibility& ax, const AxRef& app,
                                            const KeyCombo& combo, std::string_view wanted,
                                            const Deadline& d) {
  auto bar = read_dispatch_element_attribute(ax, app, "AXMenuBar", d);
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (!*bar) return MenuPath::NotPressed;
  const std::uint8_t mask = expected_modifier_mask(combo);
  std::deque<std::pair<AxRef, std::uint8_t>> queue;
  queue.emplace_back(std::move(**bar), 0);
  std::uint64_t examined = 0;
  while (!queue.empty()) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
    // A menu too large or too deep for the search still gets its key, posted.
    if (examined >= kMenuSearchNodes) return MenuPath::NotPressed;
    ++examined;
    auto shown = read_ax_string_attribute(ax, element, "AXMenuItemCmdChar", d);
    if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
    if (!shown && shown.error() != AX_READ_WRONG_TYPE && shown.error() != AX_READ_OVER_LIMIT)
      return std::unexpected(key_dispatch_read_error("AXMenuItemCmdChar", shown.error()));
    if (shown && *shown) {
      auto upper = expected_command_char(**shown);
      if (upper && *upper == wanted) {
        auto match = modifiers_match(ax, element, mask, d);
        if (!match) return std::unexpected(std::move(match.error()));
        if (*match) {
          match = item_enabled(ax, element, d);
          if (!match) return std::unexpected(std::move(match.error()));
        }
        if (*match) {
          auto pressed = perform_advertised_ax_action(ax, element, "AXPress", d);
          if (!pressed) return std::unexpected(std::move(pressed.error()));
          return *pressed ? MenuPath::Pressed : MenuPath::NotPressed;
        }
      }
    }
    auto gave_up = queue_children(ax, element, depth, queue, d);
    if (!gave_up) return std::unexpected(std::move(gave_up.error()));
    if (*gave_up) return MenuPath::NotPressed;
  }
  return MenuPath::NotPressed;
}

// "AXCancel" for plain Escape, "AXConfirm" for plain Return.
std::optional<std::string_view> plain_key_action(const KeyCombo& combo) {
  if (!combo.modifiers.empty()) return std::nullopt;
  std::string key = combo.key;
  std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
  if (key == "esc" || key == "escape") return "AXCancel";
  if (key == "enter" || key == "return") return "AXConfirm";
  return std::nullopt;
}

AdapterResult<void> wait_for_focused_element(const Platform& p, const AxRef& app, bool headed,
                                             const Deadline& d) {
  if (auto ok = check_deadline(d); !ok) return ok;
  const Deadline wait = deadline_capped(d, kFocusWait);
  for (;;) {
    auto focused = read_dispatch_element_attribute(p.desktop, app, "AXFocusedUIElement", d);
    if (!focused) return std::unexpected(std::move(focused.error()));
    if (*focused) return {};
    if (auto ok = check_deadline(d); !ok) return ok;
    if (deadline_is_expired(wait)) break;
    sleep_for(std::min(deadline_remaining(wait), kFocusPoll));
  }
  return std::unexpected(with_details(
      with_suggestion(
          adapter_error(ErrorCode::ActionFailed,
                        "Application has no verified focused element for keyboard delivery"),
          headed ? "Ensure the target field has keyboard focus before retrying, or run the menu "
                   "command without keys: find the item with 'snapshot --app <app> --surface "
                   "menubar' and click its ref."
                 : "Retry with --headed so the app can take focus, or run the menu command "
                   "without keys: find the item with 'snapshot --app <app> --surface menubar' "
                   "and click its ref."),
      json{{"physical_delivery_started", false}}));
}

AdapterResult<std::string_view> deliver(const Platform& p, const ProcessTarget& target,
                                        const KeyCombo& combo, bool headed, const Deadline& d) {
  auto resolve = [&]() -> AdapterResult<void> {
    auto identity = resolve_process_target(p.processes, target);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return {};
  };
  if (auto ok = resolve(); !ok) return std::unexpected(std::move(ok.error()));
  const auto pid = static_cast<pid_t>(target.pid);
  const AxRef app = p.desktop.create_application(pid);
  const auto wanted = expected_command_char(combo.key);
  if (headed && !combo.modifiers.empty() && wanted) {
    auto path = press_menu_shortcut(p.desktop, app, combo, *wanted, d);
    if (!path) return std::unexpected(std::move(path.error()));
    if (*path == MenuPath::Pressed) return "AXPress menu item";
  }
  if (auto action = plain_key_action(combo)) {
    auto focused = read_dispatch_element_attribute(p.desktop, app, "AXFocusedUIElement", d);
    if (!focused) return std::unexpected(std::move(focused.error()));
    if (*focused) {
      auto performed = perform_advertised_ax_action(p.desktop, **focused, *action, d);
      if (!performed) return std::unexpected(std::move(performed.error()));
      if (*performed) return *action;
    }
  }
  if (auto code = resolve_key_code(p.desktop, combo.key); !code)
    return std::unexpected(std::move(code.error()));
  if (headed) {
    if (auto ok = resolve(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = verify_target_frontmost_for_input(p, static_cast<std::int32_t>(pid), d); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = resolve(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = wait_for_focused_element(p, app, headed, d); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = resolve(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = post_key_combo_events(p.desktop, combo, true, pid, d); !ok)
    return std::unexpected(std::move(ok.error()));
  return "CGEventPostToPid";
}

}  // namespace

std::optional<std::string> expected_command_char(std::string_view key) {
  if (auto punctuation = named_punctuation_key(key)) return std::string(1, *punctuation);
  if (requested_chars(key) != 1) return std::nullopt;
  std::string upper(key);
  if (upper.size() == 1)
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  return upper;
}

std::uint8_t expected_modifier_mask(const KeyCombo& combo) {
  std::uint8_t mask = 8;
  for (const std::string& m : combo.modifiers) {
    if (m == "shift") mask |= 1;
    if (m == "alt") mask |= 2;
    if (m == "ctrl") mask |= 4;
    if (m == "cmd") mask &= static_cast<std::uint8_t>(~8u);
  }
  return mask;
}

AdapterError key_dispatch_read_error(std::string_view attribute, AxError err) {
  return with_details(
      adapter_error(read_failure_code(err),
                    fmt::format("Accessibility read failed for {} during key dispatch", attribute)),
      json{{"attribute", attribute}, {"ax_error", err}});
}

AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const Platform& p,
                                                       const ProcessTarget& target,
                                                       const KeyCombo& combo, bool headed,
                                                       Deadline d) {
  auto step = deliver(p, target, combo, headed, d);
  if (!step) return std::unexpected(without_delivery_is_not_delivered(std::move(step.error())));
  if (auto identity = resolve_process_target(p.processes, target); !identity)
    return std::unexpected(delivered_unverified(std::move(identity.error())));
  const bool posted = *step == "CGEventPostToPid";
  const OperationStep record{std::string(*step), StepOutcome::Succeeded,
                             posted ? StepMechanism::PhysicalSynthetic : StepMechanism::SemanticApi,
                             false};
  const OperationReport report = report_with_steps(operation_report_new("press_key"), {record});
  return KeyDelivery{serialize_operation_report(report), report.disposition};
}

}  // namespace tendril::macos
