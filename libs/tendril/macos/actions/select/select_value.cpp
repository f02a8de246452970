#include "tendril/macos/actions/select/select_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/encoding/ascii.hpp"
#include "tendril/macos/actions/ax_helpers.hpp"
#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/actions/toggle_state.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/node_properties.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/system/app/probe.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;
using pelto::encoding::ascii_iequals;

namespace {

constexpr std::uint8_t kLastExpandedDepth = 7;
constexpr int kOwnerSteps = 8;
constexpr std::int64_t kChildLimit = 4096;
constexpr std::uint64_t kPollMs = 25;
constexpr std::uint64_t kWindowMs = 600;

constexpr EvidenceSwitches kCandidateEvidence{.role = true,
                                              .name = true,
                                              .description = true,
                                              .value = true,
                                              .identifiers = false,
                                              .states = false,
                                              .bounds = false,
                                              .actions = true};

void poll_pause(const Deadline& window) {
  sleep_for(std::min(deadline_remaining(window), Duration::from_ms(kPollMs)));
}

AdapterError evidence_error(std::string_view phase, const QueryStats& stats) {
  return not_delivered(with_details(
      adapter_error(ErrorCode::AppUnresponsive, "Selection candidate evidence was incomplete"),
      json{{"kind", "selection_evidence"},
           {"phase", phase},
           {"complete", false},
           {"query_stats", serialize_query_stats(stats)}}));
}

AdapterError unsupported_item_error() {
  return not_delivered(adapter_error(ErrorCode::ActionNotSupported,
                                     "The matching selection item did not support AXSelected or "
                                     "AXPress"));
}

bool known(const TriState<std::string>& field) {
  return field.kind() != TriState<std::string>::Kind::Unknown;
}

bool text_equals(const TriState<std::string>& field, std::string_view text) {
  return field.get() && ascii_iequals(*field.get(), text);
}

// The raw and library roles of an element; a failed read is the read error.
struct Roles {
  std::string ax_role;
  std::string role;
};
AdapterResult<Roles> read_roles(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto role = read_ax_string_attribute(ax, e, "AXRole", d);
  if (!role) return std::unexpected(ax_read_failure("AXRole", role.error()));
  if (!*role) return Roles{};
  auto subrole = read_ax_string_attribute(ax, e, "AXSubrole", d);
  std::optional<std::string_view> sub;
  if (subrole && *subrole) sub = **subrole;
  return Roles{**role, std::string(role_name_for(**role, sub))};
}

// The item a match stands for: the nearest row on its way up to the root, else the nearest
// selectable item (or the matching text input itself); none when the way holds neither.
AdapterResult<std::optional<AxRef>> owning_item(dt::Accessibility& ax, const AxRef& match,
                                                const Roles& own, const AxRef& root,
                                                const QueryStats& stats, const Deadline& d) {
  std::optional<AxRef> row;
  std::optional<AxRef> selectable;
  AxRef current = match;
  for (int step = 0; !(current == root); ++step) {
    if (step == kOwnerSteps) return std::unexpected(evidence_error("owner_depth_limit", stats));
    Roles roles = own;
    if (step > 0) {
      auto read = read_roles(ax, current, d);
      if (!read) return std::unexpected(std::move(read.error()));
      roles = std::move(*read);
    }
    if (!selectable) {
      const bool text_input =
          step == 0 && (roles.ax_role == "AXTextArea" || roles.ax_role == "AXSecureTextField" ||
                        roles.ax_role == "AXTextField");
      if (text_input || is_selectable_item_role(roles.role)) selectable = current;
    }
    if (!row && roles.ax_role == "AXRow") row = current;
    auto parent = read_element_attribute(ax, current, "AXParent", d);
    if (!parent) return std::unexpected(ax_read_failure("AXParent", parent.error()));
    if (!*parent) return std::unexpected(evidence_error("owner_parent_missing", stats));
    current = std::move(**parent);
  }
  if (row) return row;
  return selectable;
}

AdapterResult<bool> collection_path(dt::Accessibility& ax, const AxRef& e, std::string_view text,
                                    const Deadline& d) {
  auto item = find_collection_item(ax, e, text, d, ItemSearch::Collection);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item)
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(ErrorCode::ElementNotFound,
                      fmt::format("No collection item matched the requested value ({} chars)",
                                  requested_chars(text))),
        "Use find to inspect the collection's available items.")));
  std::optional<AdapterError> held;
  auto selected = select_within_container(ax, **item, d);
  if (selected) {
    switch (*selected) {
      case ChainStepOutcome::AlreadySatisfied:
      case ChainStepOutcome::Verified:
        return true;
      case ChainStepOutcome::Performed:
      case ChainStepOutcome::PerformedUnobserved:
        return false;
      case ChainStepOutcome::NotApplicable:
        break;
    }
  } else if (selected.error().delivery == DispatchDisposition::NotDelivered) {
    held = std::move(selected.error());
  } else {
    return std::unexpected(std::move(selected.error()));
  }
  auto pressed = perform_advertised_ax_action(ax, **item, "AXPress", d);
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  if (*pressed) return false;
  if (held) return std::unexpected(std::move(*held));
  return std::unexpected(unsupported_item_error());
}

// Polls the value for an exact match after a write.
AdapterResult<bool> await_exact_value(dt::Accessibility& ax, const AxRef& e, std::string_view text,
                                      const Deadline& d) {
  const Deadline window = deadline_capped(d, Duration::from_ms(kWindowMs));
  while (true) {
    auto value = read_ax_value(ax, e, d);
    if (!value) return std::unexpected(ax_read_failure("AXValue", value.error()));
    if (*value && **value == text) return true;
    if (deadline_is_expired(d))
      return std::unexpected(with_details(deadline_exceeded_error(d),
                                          json{{"verification", "selected_value_not_observed"}}));
    if (deadline_is_expired(window))
      return std::unexpected(with_details(
          adapter_error(ErrorCode::ActionFailed,
                        "Selection write completed but the exact requested value was not "
                        "observed"),
          json{{"kind", "selected_value_not_observed"}}));
    poll_pause(window);
  }
}

AdapterResult<bool> combobox_path(const Platform& p, const AxRef& e, std::string_view text,
                                  const Deadline& d) {
  dt::Accessibility& ax = p.desktop;
  auto settable = is_ax_attribute_settable(ax, e, "AXValue", d);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return open_menu_for_select(p, e, text, d);
  if (auto written = write_ax_value(ax, e, text, d); !written) {
    if (written.error().delivery == DispatchDisposition::NotDelivered)
      return open_menu_for_select(p, e, text, d);
    return std::unexpected(std::move(written.error()));
  }
  auto exact = await_exact_value(ax, e, text, d);
  if (exact) return true;
  const bool unobserved = exact.error().code == ErrorCode::ActionFailed;
  if (!unobserved) return std::unexpected(at_least_unverified(std::move(exact.error())));
  auto menu = open_menu_for_select(p, e, text, d);
  if (!menu) return std::unexpected(at_least_unverified(std::move(menu.error())));
  return menu;
}

// Whether the process's menu is still open; a probe that fails counts as open.
bool menu_still_open(const Platform& p, std::int32_t pid, const Deadline& d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return true;
  auto open = probe_menu_root(p, pid, *until);
  return !open || *open;
}

// Polls every 25 ms, at most 600 ms, for the process's menu to close.
bool await_menu_closed(const Platform& p, std::int32_t pid, const Deadline& d) {
  const Deadline window = deadline_capped(d, Duration::from_ms(kWindowMs));
  while (true) {
    if (!menu_still_open(p, pid, window)) return true;
    if (deadline_is_expired(window)) return false;
    poll_pause(window);
  }
}

// A select that failed closes the menu it opened, so that the menu does not stand in the way of
// the next one: the menu's own cancel, else Escape to the process, each followed by a wait for
// the menu to close. Nothing is sent to another instance of the process, or while no menu is
// known to be open. The closing has time of its own, since the failure is often the deadline
// itself; a menu still open afterwards is said in the failure's details.
AdapterError close_opened_menu(const Platform& p, std::int32_t pid, const ProcessIdentity& identity,
                               AdapterError failure) {
  const Deadline d = deadline_after_ms(2 * kWindowMs).value();
  for (const bool cancel : {true, false}) {
    auto same = process_instance_unchanged(p.processes, identity);
    if (!same || !*same) return failure;
    auto until = ax_deadline_from_budget(d);
    if (!until) return failure;
    auto menu = reacquire_menu_application_root(p, pid, *until);
    if (!menu || !*menu) return failure;
    bool sent = false;
    if (cancel) {
      auto cancelled = perform_advertised_ax_action(p.desktop, **menu, "AXCancel", d);
      sent = cancelled && *cancelled;
    } else {
      sent = post_key_combo_events(p.desktop, KeyCombo{{}, "escape"}, true, pid, d).has_value();
    }
    if (sent && await_menu_closed(p, pid, d)) return failure;
  }
  if (failure.details && !failure.details->is_object()) return failure;
  json details = failure.details.value_or(json::object());
  details["menu_closed"] = false;
  return with_details(std::move(failure), std::move(details));
}

}  // namespace

AdapterResult<std::optional<AxRef>> find_collection_item(dt::Accessibility& ax, const AxRef& root,
                                                         std::string_view text,
                                                         const Deadline& deadline,
                                                         ItemSearch mode) {
  struct Entry {
    AxRef element;
    std::uint8_t depth = 0;
  };
  std::vector<Entry> stack{{root, 0}};
  std::uint64_t visited = 0;
  std::optional<AxRef> found;
  const TreeLimits limits;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (++visited > kSelectNodeBudget)
      return std::unexpected(not_delivered(with_details(
          adapter_error(ErrorCode::AppUnresponsive,
                        "Select search exceeded its accessibility-node budget"),
          json{{"kind", "select_node_limit"}, {"limit", kSelectNodeBudget}, {"complete", false}})));
    auto until = ax_deadline_from_budget(deadline);
    if (!until) return std::unexpected(not_delivered(std::move(until.error())));
    QueryStats stats;
    ReadContext context(ax, limits, *until, stats, std::nullopt);
    auto read = read_node_properties(context, entry.element, kCandidateEvidence, 0, 0);
    if (!read) return std::unexpected(not_delivered(std::move(read.error())));
    if (read->invalid)
      return std::unexpected(not_delivered(stale_ref_error("Selection candidate became invalid")));
    const NodeProperties& props = read->node.properties;
    if (props.available_actions.kind() == TriState<std::vector<std::string>>::Kind::Unknown)
      return std::unexpected(evidence_error("actions_unknown", stats));
    if (!known(props.name)) return std::unexpected(evidence_error("name_unknown", stats));
    if (!known(props.description))
      return std::unexpected(evidence_error("description_unknown", stats));
    const auto* actions = props.available_actions.get();
    const bool clickable =
        actions && std::find(actions->begin(), actions->end(), "Click") != actions->end();
    bool matched =
        clickable && (text_equals(props.name, text) || text_equals(props.description, text));
    if (!matched && mode == ItemSearch::Collection && read->ax_role == "AXTextField" &&
        props.subrole != "AXSecureTextField")
      matched = text_equals(props.value, text);
    if (matched) {
      if (mode == ItemSearch::Menu) return std::optional<AxRef>(entry.element);
      const Roles own{read->ax_role, props.role.get() ? *props.role.get() : std::string()};
      auto item = owning_item(ax, entry.element, own, root, stats, deadline);
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) {
        if (found && !(*found == **item))
          return std::unexpected(not_delivered(ambiguous_target_error_from(
              "More than one collection item matched the requested value")));
        found = std::move(**item);
      }
    }
    if (entry.depth <= kLastExpandedDepth) {
      auto children = read_ax_element_array(ax, entry.element, "AXChildren", kChildLimit, deadline);
      if (!children) return std::unexpected(ax_read_failure("AXChildren", children.error()));
      if (*children) {
        const auto depth = static_cast<std::uint8_t>(std::min(entry.depth + 1, 255));
        for (auto it = (*children)->rbegin(); it != (*children)->rend(); ++it)
          stack.push_back({std::move(*it), depth});
      }
    } else if (mode == ItemSearch::Collection) {
      auto children = read_ax_element_array(ax, entry.element, "AXChildren", 1, deadline);
      if (!children) return std::unexpected(ax_read_failure("AXChildren", children.error()));
      if (*children && !(*children)->empty())
        return std::unexpected(not_delivered(adapter_error(
            ErrorCode::AppUnresponsive, "Collection selection search exceeded its depth budget")));
    }
  }
  return found;
}

AdapterResult<bool> select_value(const Platform& p, const AxRef& e, std::string_view text,
                                 const Deadline& deadline) {
  dt::Accessibility& ax = p.desktop;
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  auto role = read_role_name(ax, e, deadline);
  if (!role) return std::unexpected(std::move(role.error()));
  const std::string name = role->value_or("unknown");
  if (name == "list" || name == "table" || name == "outline")
    return collection_path(ax, e, text, deadline);
  if (name == "combobox") return combobox_path(p, e, text, deadline);
  if (name == "menubutton" || name == "popupbutton")
    return open_menu_for_select(p, e, text, deadline);
  return std::unexpected(not_delivered(with_suggestion(
      adapter_error(ErrorCode::ActionNotSupported,
                    fmt::format("Select is not supported on role '{}'", name)),
      "Target a combobox, popup button, menu button, list, table, or outline; otherwise use "
      "click.")));
}

AdapterResult<bool> open_menu_for_select(const Platform& p, const AxRef& e, std::string_view text,
                                         const Deadline& deadline) {
  dt::Accessibility& ax = p.desktop;
  auto pid = ax_element_pid(ax, e, deadline);
  if (!pid)
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::AppUnresponsive, "Could not determine the target process for menu selection")));
  auto identity = read_process_identity(p.processes, *pid);
  if (!identity) return std::unexpected(not_delivered(std::move(identity.error())));
  if (!*identity)
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::AppUnresponsive, "The target process exited before menu selection")));
  auto until = ax_deadline_from_budget(deadline);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  auto open = probe_menu_root(p, *pid, *until);
  if (!open) return std::unexpected(not_delivered(std::move(open.error())));
  if (*open)
    return std::unexpected(not_delivered(
        with_suggestion(adapter_error(ErrorCode::ActionFailed,
                                      "Select refused to reuse a menu that was already open"),
                        "Dismiss the open menu and retry select.")));
  auto before = read_ax_value(ax, e, deadline);
  const bool readable = before && *before;

  auto shown = perform_advertised_ax_action(ax, e, "AXShowMenu", deadline);
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (!*shown) {
    auto pressed = perform_advertised_ax_action(ax, e, "AXPress", deadline);
    if (!pressed) return std::unexpected(std::move(pressed.error()));
    if (!*pressed)
      return std::unexpected(not_delivered(
          with_suggestion(adapter_error(ErrorCode::ActionNotSupported,
                                        "The target did not support AXShowMenu or AXPress"),
                          "Use click to open the control, then snapshot the menu.")));
  }
  auto chosen = select_menu_item(p, *pid, **identity, text, deadline);
  if (!chosen)
    return std::unexpected(
        delivered_unverified(close_opened_menu(p, *pid, **identity, std::move(chosen.error()))));
  if (!readable) return chosen;
  auto verified = verify_select_value(ax, e, text, deadline);
  if (!verified) return std::unexpected(at_least_unverified(std::move(verified.error())));
  return verified;
}

AdapterResult<bool> select_menu_item(const Platform& p, std::int32_t pid,
                                     const ProcessIdentity& identity, std::string_view text,
                                     const Deadline& deadline) {
  dt::Accessibility& ax = p.desktop;
  auto not_found = [&] {
    return with_details(deadline_exceeded_error(deadline),
                        json{{"kind", "select_menu_item_not_found"},
                             {"requested_chars", requested_chars(text)},
                             {"complete", false}});
  };
  // A read cut short by the deadline ends the search as the deadline itself would.
  auto failed = [&](AdapterError e) {
    if (e.code == ErrorCode::Timeout && deadline_is_expired(deadline)) return not_found();
    return e;
  };
  while (true) {
    auto same = process_instance_unchanged(p.processes, identity);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same)
      return std::unexpected(adapter_error(
          ErrorCode::AppUnresponsive, "The target process changed while selecting a menu item"));
    auto until = ax_deadline_from_budget(deadline);
    if (!until) return std::unexpected(failed(std::move(until.error())));
    auto menu = reacquire_menu_application_root(p, pid, *until);
    if (!menu) return std::unexpected(failed(std::move(menu.error())));
    if (*menu) {
      auto item = find_collection_item(ax, **menu, text, deadline, ItemSearch::Menu);
      if (!item) return std::unexpected(failed(std::move(item.error())));
      if (*item) {
        auto pressed = perform_advertised_ax_action(ax, **item, "AXPress", deadline);
        if (!pressed) return std::unexpected(std::move(pressed.error()));
        if (!*pressed) return std::unexpected(unsupported_item_error());
        const Deadline window = deadline_capped(deadline, Duration::from_ms(kWindowMs));
        while (true) {
          if (!menu_still_open(p, pid, deadline)) return true;
          if (deadline_is_expired(window)) return false;
          poll_pause(window);
        }
      }
    }
    if (deadline_is_expired(deadline)) return std::unexpected(not_found());
    poll_pause(deadline);
  }
}

AdapterResult<bool> verify_select_value(dt::Accessibility& ax, const AxRef& e,
                                        std::string_view text, const Deadline& deadline) {
  const Deadline window = deadline_capped(deadline, Duration::from_ms(kWindowMs));
  while (true) {
    auto value = read_ax_value(ax, e, deadline);
    if (value && *value && ascii_iequals(**value, text)) return true;
    if (deadline_is_expired(deadline))
      return std::unexpected(
          with_details(deadline_exceeded_error(deadline),
                       json{{"kind", "select_value_not_observed"}, {"complete", false}}));
    if (deadline_is_expired(window))
      return std::unexpected(
          adapter_error(ErrorCode::ActionFailed,
                        "The menu item was activated but the control value did not "
                        "change"));
    poll_pause(window);
  }
}

}  // namespace tendril::macos
