#include "tendril/macos/actions/disclosure_menus.hpp"

#include <algorithm>

#include "common/encoding/ascii.hpp"
#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/ax/accessors.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDisclosureWindowMs = 200;
constexpr std::uint64_t kDisclosurePollMs = 20;
constexpr std::uint64_t kMenuWindowMs = 600;
constexpr std::uint64_t kMenuPollMs = 25;
constexpr int kSelectLevels = 4;
constexpr int kWindowClimb = 20;
constexpr std::uint64_t kMenuButtonSearchBudget = 2048;
constexpr std::uint8_t kLastExpandedDepth = 7;
constexpr std::size_t kChildMenus = 5;
constexpr int kAncestorMenus = 3;

Tristate tristate_of(bool b) { return b ? Tristate::True : Tristate::False; }

bool leaves_chain_going(ChainStepOutcome o) {
  return o == ChainStepOutcome::NotApplicable || o == ChainStepOutcome::PerformedUnobserved;
}

AdapterResult<std::optional<AxRef>> parent_of(dt::Accessibility& ax, const AxRef& e,
                                              const Deadline& d) {
  auto parent = read_element_attribute(ax, e, "AXParent", d);
  if (!parent) return std::unexpected(ax_read_failure("AXParent", parent.error()));
  return std::move(*parent);
}

AdapterResult<ChainStepOutcome> await_expanded_state(dt::Accessibility& ax, const AxRef& e,
                                                     bool expanded, const Deadline& d) {
  const Deadline window = deadline_capped(d, Duration::from_ms(kDisclosureWindowMs));
  const Tristate wanted = tristate_of(expanded);
  while (true) {
    auto state = read_expanded_state(ax, e, d);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == wanted) return ChainStepOutcome::Verified;
    if (deadline_is_expired(d))
      return std::unexpected(with_details(deadline_exceeded_error(d),
                                          json{{"verification", "expanded_state_not_observed"}}));
    if (deadline_is_expired(window)) {
      if (*state == Tristate::Unknown) return ChainStepOutcome::Performed;
      return std::unexpected(delivered_unverified(with_suggestion(
          adapter_error(ErrorCode::ActionFailed,
                        "Disclosure action completed but the requested expanded state was not "
                        "observed"),
          "Inspect the expanded state before deciding whether to retry.")));
    }
    sleep_for(std::min(deadline_remaining(window), Duration::from_ms(kDisclosurePollMs)));
  }
}

AdapterResult<ChainStepOutcome> waited(dt::Accessibility& ax, const AxRef& e, bool expanded,
                                       const Deadline& d) {
  auto outcome = await_expanded_state(ax, e, expanded, d);
  if (!outcome) return std::unexpected(at_least_unverified(std::move(outcome.error())));
  return outcome;
}

// Probes every 25 ms for at most 600 ms: verified once a menu of the process is open.
ChainStepOutcome await_menu(dt::Accessibility& ax, std::int32_t pid, const Deadline& d) {
  const Deadline window = deadline_capped(d, Duration::from_ms(kMenuWindowMs));
  while (true) {
    auto open = open_menu_of_process(ax, pid, window);
    if (open && *open) return ChainStepOutcome::Verified;
    if (deadline_is_expired(window)) return ChainStepOutcome::Performed;
    sleep_for(std::min(deadline_remaining(window), Duration::from_ms(kMenuPollMs)));
  }
}

AdapterResult<ChainStepOutcome> open_menu_with(dt::Accessibility& ax, const AxRef& e,
                                               bool press_fallback, const Deadline& d) {
  auto pid = ax_element_pid(ax, e, d);
  if (!pid) return ChainStepOutcome::NotApplicable;
  auto open = open_menu_of_process(ax, *pid, d);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return ChainStepOutcome::NotApplicable;
  auto shown = perform_advertised_ax_action(ax, e, "AXShowMenu", d);
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (!*shown && press_fallback) {
    shown = perform_advertised_ax_action(ax, e, "AXPress", d);
    if (!shown) return std::unexpected(std::move(shown.error()));
  }
  if (!*shown) return ChainStepOutcome::NotApplicable;
  return await_menu(ax, *pid, d);
}

// Whether a menu button speaks of the selected items in its help, description or title.
AdapterResult<bool> acts_on_selected_items(dt::Accessibility& ax, const AxRef& button,
                                           const Deadline& d) {
  for (std::string_view attribute : {"AXHelp", "AXDescription", "AXTitle"}) {
    auto text = read_ax_string_attribute(ax, button, attribute, d);
    if (!text) return std::unexpected(ax_read_failure(attribute, text.error()));
    if (*text && pelto::encoding::ascii_lower(**text).find("selected item") != std::string::npos)
      return true;
  }
  return false;
}

// The window the element lies in, climbing at most 20 parents from its own.
AdapterResult<std::optional<AxRef>> window_above(dt::Accessibility& ax, const AxRef& e,
                                                 const Deadline& d) {
  AxRef current = e;
  for (int step = 0; step < kWindowClimb; ++step) {
    auto parent = parent_of(ax, current, d);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::optional<AxRef>();
    auto role = read_ax_string_attribute(ax, **parent, "AXRole", d);
    if (!role) return std::unexpected(ax_read_failure("AXRole", role.error()));
    if (*role && **role == "AXWindow") return parent;
    current = std::move(**parent);
  }
  return std::optional<AxRef>();
}

AdapterResult<std::optional<AxRef>> find_selected_items_button(dt::Accessibility& ax,
                                                               const AxRef& window,
                                                               const Deadline& d) {
  struct Entry {
    AxRef element;
    std::uint8_t depth = 0;
  };
  std::vector<Entry> stack{{window, 0}};
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (++visited > kMenuButtonSearchBudget)
      return std::unexpected(not_delivered(with_details(
          adapter_error(ErrorCode::AppUnresponsive,
                        "Selected-items menu search exceeded its accessibility-node budget"),
          json{{"kind", "selected_items_menu_node_limit"},
               {"limit", kMenuButtonSearchBudget},
               {"complete", false}})));
    auto role = read_ax_string_attribute(ax, entry.element, "AXRole", d);
    if (!role) return std::unexpected(ax_read_failure("AXRole", role.error()));
    if (*role && **role == "AXMenuButton") {
      auto acts = acts_on_selected_items(ax, entry.element, d);
      if (!acts) return std::unexpected(std::move(acts.error()));
      if (*acts) return std::optional<AxRef>(std::move(entry.element));
    }
    if (entry.depth > kLastExpandedDepth) continue;
    auto until = ax_deadline_from_budget(d);
    if (!until) return std::unexpected(std::move(until.error()));
    auto children = read_surface_array(ax, entry.element, "AXChildren", *until);
    if (!children) return std::unexpected(std::move(children.error()));
    const auto depth = static_cast<std::uint8_t>(std::min(entry.depth + 1, 255));
    for (auto it = children->rbegin(); it != children->rend(); ++it)
      stack.push_back({std::move(*it), depth});
  }
  return std::optional<AxRef>();
}

template <class Step>
CustomStep custom(dt::Accessibility& ax, std::string label, Step step) {
  return CustomStep{std::move(label),
                    [&ax, step](const AxRef& e, const Deadline& d) { return step(ax, e, d); }};
}

}  // namespace

AdapterResult<std::optional<AxRef>> open_menu_of_process(dt::Accessibility& ax, std::int32_t pid,
                                                         const Deadline& deadline) {
  auto until = ax_deadline_from_budget(deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  return first_open_menu(ax, ax.create_application(pid), *until);
}

AdapterResult<Tristate> read_expanded_state(dt::Accessibility& ax, const AxRef& e,
                                            const Deadline& deadline) {
  auto until = ax_deadline_from_budget(deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  for (std::string_view attribute : {"AXExpanded", "AXDisclosing"}) {
    auto state = read_bool_until(ax, e, attribute, *until);
    if (state && *state) return tristate_of(**state);
  }
  auto role = read_string_attribute(ax, e, "AXRole", *until);
  if (!role || !*role || **role != "AXDisclosureTriangle") return Tristate::Unknown;
  auto value = read_ax_value(ax, e, deadline);
  if (!value) return std::unexpected(observation_read_error(value.error(), "disclosure.value"));
  if (!*value) return Tristate::Unknown;
  auto named = parse_bool_text(**value);
  return named ? tristate_of(*named) : Tristate::Unknown;
}

AdapterResult<ChainStepOutcome> set_disclosure_state(dt::Accessibility& ax, const AxRef& e,
                                                     bool expanded, const Deadline& deadline) {
  auto state = read_expanded_state(ax, e, deadline);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == tristate_of(expanded)) return ChainStepOutcome::AlreadySatisfied;
  auto acted = perform_advertised_ax_action(ax, e, expanded ? "AXExpand" : "AXCollapse", deadline);
  if (!acted) return std::unexpected(std::move(acted.error()));
  if (*acted) return waited(ax, e, expanded, deadline);
  auto settable = is_ax_attribute_settable(ax, e, "AXExpanded", deadline);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (*settable) {
    auto written = set_ax_bool_attribute(ax, e, "AXExpanded", expanded, deadline);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) return waited(ax, e, expanded, deadline);
  }
  if (*state == tristate_of(!expanded)) {
    // A press toggles: it is sent only while the control still reads the other state.
    auto again = read_expanded_state(ax, e, deadline);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again == *state) {
      auto pressed = perform_advertised_ax_action(ax, e, "AXPress", deadline);
      if (!pressed) return std::unexpected(std::move(pressed.error()));
      if (*pressed) return waited(ax, e, expanded, deadline);
    }
  }
  return ChainStepOutcome::NotApplicable;
}

CustomStep disclosure_step(dt::Accessibility& ax, bool expanded) {
  return CustomStep{expanded ? "expand_verified" : "collapse_verified",
                    [&ax, expanded](const AxRef& e, const Deadline& d) {
                      return set_disclosure_state(ax, e, expanded, d);
                    }};
}

AdapterResult<bool> select_for_menu(dt::Accessibility& ax, const AxRef& e,
                                    const Deadline& deadline) {
  AxRef current = e;
  for (int level = 0; level < kSelectLevels; ++level) {
    auto settable = is_ax_attribute_settable(ax, current, "AXSelected", deadline);
    if (!settable) return std::unexpected(std::move(settable.error()));
    if (*settable) {
      auto written = set_ax_bool_attribute(ax, current, "AXSelected", true, deadline);
      if (!written) return std::unexpected(std::move(written.error()));
      if (*written) {
        auto back = read_ax_bool_by_name(ax, current, "AXSelected", deadline);
        return back && *back && **back;
      }
    }
    auto parent = parent_of(ax, current, deadline);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return false;
    current = std::move(**parent);
  }
  return false;
}

AdapterResult<ChainStepOutcome> show_menu(dt::Accessibility& ax, const AxRef& e,
                                          const Deadline& deadline) {
  return open_menu_with(ax, e, false, deadline);
}

AdapterResult<ChainStepOutcome> show_menu_or_press(dt::Accessibility& ax, const AxRef& e,
                                                   const Deadline& deadline) {
  return open_menu_with(ax, e, true, deadline);
}

AdapterResult<ChainStepOutcome> select_then_show_menu(dt::Accessibility& ax, const AxRef& e,
                                                      const Deadline& deadline) {
  auto selected = select_for_menu(ax, e, deadline);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (!*selected) return ChainStepOutcome::NotApplicable;
  return show_menu(ax, e, deadline);
}

AdapterResult<ChainStepOutcome> selected_items_menu(dt::Accessibility& ax, const AxRef& e,
                                                    const Deadline& deadline) {
  auto selected = select_for_menu(ax, e, deadline);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (!*selected) return ChainStepOutcome::NotApplicable;
  auto window = window_above(ax, e, deadline);
  if (!window) return std::unexpected(std::move(window.error()));
  if (!*window) return ChainStepOutcome::NotApplicable;
  auto button = find_selected_items_button(ax, **window, deadline);
  if (!button) return std::unexpected(std::move(button.error()));
  if (!*button) return ChainStepOutcome::NotApplicable;
  return show_menu_or_press(ax, **button, deadline);
}

AdapterResult<ChainStepOutcome> child_show_menu(dt::Accessibility& ax, const AxRef& e,
                                                const Deadline& deadline) {
  auto until = ax_deadline_from_budget(deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  auto children = read_surface_array(ax, e, "AXChildren", *until);
  if (!children) return std::unexpected(std::move(children.error()));
  const std::size_t n = std::min(children->size(), kChildMenus);
  for (std::size_t i = 0; i < n; ++i) {
    auto outcome = show_menu(ax, (*children)[i], deadline);
    if (!outcome || !leaves_chain_going(*outcome)) return outcome;
  }
  return ChainStepOutcome::NotApplicable;
}

AdapterResult<ChainStepOutcome> ancestor_show_menu(dt::Accessibility& ax, const AxRef& e,
                                                   const Deadline& deadline) {
  AxRef current = e;
  for (int level = 0; level < kAncestorMenus; ++level) {
    auto parent = parent_of(ax, current, deadline);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) break;
    auto outcome = show_menu(ax, **parent, deadline);
    if (!outcome || !leaves_chain_going(*outcome)) return outcome;
    current = std::move(**parent);
  }
  return ChainStepOutcome::NotApplicable;
}

std::vector<ChainStep> context_menu_steps(dt::Accessibility& ax) {
  return {custom(ax, "show_menu", show_menu),
          custom(ax, "select_then_show_menu", select_then_show_menu),
          custom(ax, "selected_items_menu", selected_items_menu),
          custom(ax, "child_show_menu", child_show_menu),
          custom(ax, "ancestor_show_menu", ancestor_show_menu)};
}

}  // namespace tendril::macos
