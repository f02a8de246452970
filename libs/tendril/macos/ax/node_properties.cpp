#include "tendril/macos/ax/node_properties.hpp"

#include <algorithm>
#include <array>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/accessors.hpp"
#include "tendril/macos/ax/attribute_batch.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_token.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using Text = TriState<std::string>;
using Names = TriState<std::vector<std::string>>;

namespace {

constexpr int kSearchAttempts = 3;
constexpr std::size_t kLabelChildren = 5;
constexpr Duration kBetweenAttempts{0, 1'000'000};

bool blank(std::string_view s) { return pelto::encoding::trim_unicode_white_space(s).empty(); }
bool filled(const std::optional<std::string>& s) { return s && !blank(*s); }

bool any_of(std::string_view role, std::initializer_list<std::string_view> roles) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}
bool toggle_role(std::string_view role) {
  return any_of(role, {"checkbox", "radiobutton", "switch"});
}
bool interactive_role(std::string_view role) { return is_interactive_node(role, {}); }
bool selectable_item_role(std::string_view role) {
  return any_of(role, {"row", "tab", "cell", "option", "treeitem", "listitem"});
}
bool value_role(std::string_view role) {
  return any_of(role, {"slider", "switch", "handle", "stepper", "combobox", "checkbox", "textfield",
                       "colorwell", "scrollbar", "spinbutton", "incrementor", "radiobutton"});
}
bool value_probe_ax_role(std::string_view ax_role) {
  return any_of(ax_role, {"AXSlider", "AXStepper", "AXTextArea", "AXComboBox", "AXTextField",
                          "AXSearchField", "AXPopUpButton", "AXIncrementor", "AXValueIndicator"});
}
bool is_plain_text_input(std::string_view ax_role, const std::optional<std::string>& subrole) {
  return (ax_role == "AXTextArea" || ax_role == "AXTextField") &&
         subrole.value_or("") != "AXSecureTextField";
}
bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::optional<std::string> window_button_name(const std::optional<std::string>& subrole) {
  if (!subrole) return std::nullopt;
  if (*subrole == "AXCloseButton") return "Close";
  if (*subrole == "AXMinimizeButton") return "Minimize";
  if (*subrole == "AXZoomButton") return "Zoom";
  if (*subrole == "AXFullScreenButton") return "Full Screen";
  return std::nullopt;
}

// What one node read gathers before it fills the node.
struct Gathered {
  NodeAttributeBatch batch;
  std::string ax_role;
  std::optional<std::string> subrole;
  std::string role = "unknown";  // the mapped name the rules decide on
  bool role_failed = false;
  bool secure = false;
  Text value = Text::unknown();
  std::optional<bool> read_only;  // the value-settable probe: not settable
  std::optional<std::string> label;
  SemanticReadOutcome actions_health;
  bool actions_cut = false;
  bool click_from_selection = false;
  std::optional<std::string> child_label;
  bool child_label_complete = true;
};

bool failed(const Gathered& g, unsigned bit) {
  return (g.batch.health.failed_mask & batch_bit(bit)) != 0;
}

// A read candidate for the name, or an incomplete one (its read failed or was cut).
struct Candidate {
  bool applies = true;
  bool complete = true;
  const std::optional<std::string>* text = nullptr;
  bool filled() const { return text && macos::filled(*text); }
};

void merge_health(BatchReadHealth& into, const BatchReadHealth& from) {
  into.failed_mask |= from.failed_mask;
  into.cannot_complete |= from.cannot_complete;
  into.invalid_element |= from.invalid_element;
  into.api_disabled |= from.api_disabled;
  into.native_read_failures += from.native_read_failures;
  into.unreadable_values += from.unreadable_values;
  into.truncated_values += from.truncated_values;
}

// A text read as the child labels take it: absent for the codes that say so, the failure
// recorded (accessibility turned off is the observation's error), a cut text dropped.
AdapterResult<std::optional<std::string>> label_text(ReadContext& c, const AxRef& e,
                                                     std::string_view name, std::string_view phase,
                                                     BatchReadHealth& health) {
  ++c.stats.semantic_reads.child_label_reads;
  auto read = read_string_attribute_with_budget(c.ax, e, name, c.until, c.budget);
  if (!read) {
    if (auto ok = record_semantic_read_failure(read.error(), phase, c.stats); !ok)
      return std::unexpected(std::move(ok.error()));
    return std::optional<std::string>{};
  }
  if (!*read) return std::optional<std::string>{};
  return complete_text_or_none(std::move(**read), health);
}

// A label's value: its text, boolean or number; for a plain text input without one, the empty
// text when it holds no characters; else its title.
AdapterResult<std::optional<std::string>> read_child_label(ReadContext& c, const AxRef& child,
                                                           bool plain_text_input,
                                                           BatchReadHealth& health) {
  ++c.stats.semantic_reads.child_label_reads;
  AxCopy copy = copy_ax_attribute_until(c.ax, child, "AXValue", c.until);
  std::optional<std::string> text;
  if (copy.code == dt::kAXErrorNoValue) {
    if (plain_text_input) {
      ++c.stats.reads.fallback_reads;
      AxCopy count = copy_ax_attribute_until(c.ax, child, "AXNumberOfCharacters", c.until);
      auto empty = empty_text_from_character_count(count.code, count.value);
      if (empty) text = std::move(*empty);
    }
  } else if (copy.code == dt::kAXErrorSuccess) {
    auto bounded = batch_value_text(kBitValue, copy.value, c.budget);
    if (bounded) text = complete_text_or_none(std::move(*bounded), health);
  } else if (!in_absent_set(copy.code)) {
    if (auto ok = record_semantic_read_failure(copy.code, "child_label.value", c.stats); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (text) return text;
  return label_text(c, child, "AXTitle", "child_label.text", health);
}

// The title element's label: its title, else a static text's value, else its description.
AdapterResult<void> read_title_element_label(ReadContext& c, Gathered& g) {
  if (!g.batch.title_element) return {};
  const AxRef& t = *g.batch.title_element;
  BatchReadHealth& health = g.batch.health;
  auto title = read_string_attribute_with_budget(c.ax, t, "AXTitle", c.until, c.budget);
  if (title && *title && (*title)->complete && !blank((*title)->text)) {
    record_title_element_label(g.batch, title);
    return {};
  }
  if (!title) {
    record_title_element_label(g.batch, title);
    return {};
  }
  auto role = read_string_attribute(c.ax, t, "AXRole", c.until);
  auto subrole = read_string_attribute(c.ax, t, "AXSubrole", c.until);
  if (!role || !subrole) {
    record_batch_failure(health, batch_bit(kBitTitleElement),
                         !role ? role.error() : subrole.error());
    return {};
  }
  if (*role == "AXStaticText" && *subrole != "AXSecureTextField") {
    auto value = read_child_label(c, t, false, health);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value) g.batch.texts[kBitTitleElement] = std::move(**value);
    return {};
  }
  record_title_element_label(
      g.batch, read_string_attribute_with_budget(c.ax, t, "AXDescription", c.until, c.budget));
  return {};
}

// The value, in a batch of its own, where something asks for it and it may be read.
void read_value(ReadContext& c, Gathered& g, const AxRef& e, const EvidenceSwitches& ev) {
  const bool readable = !g.secure && !g.ax_role.empty() && !g.role_failed;
  const bool wanted = ev.value || (ev.name && g.ax_role == "AXStaticText") ||
                      (ev.states && (toggle_role(g.role) || g.role == "button"));
  if (!readable) {
    g.value = g.secure || g.ax_role.empty() ? Text::absent() : Text::unknown();
    return;
  }
  if (!wanted) return;
  NodeAttributeBatch value =
      read_node_attribute_batch(c.ax, e, kValueBatchMask, c.until, c.budget, c.stats);
  merge_health(g.batch.health, value.health);
  if (value.health.failed_mask & kValueBatchMask) return;
  if (value.texts[kBitValue]) {
    g.value = Text::present(std::move(*value.texts[kBitValue]));
    return;
  }
  g.value = Text::absent();
  if (!is_plain_text_input(g.ax_role, g.subrole)) return;
  ++c.stats.reads.fallback_reads;
  AxCopy count = copy_ax_attribute_until(c.ax, e, "AXNumberOfCharacters", c.until);
  auto empty = empty_text_from_character_count(count.code, count.value);
  if (!empty) {
    record_batch_failure(g.batch.health, kValueBatchMask, empty.error());
    g.value = Text::unknown();
  } else if (*empty) {
    g.value = Text::present(std::move(**empty));
  }
}

// Whether an attribute is settable, as the action rules ask: counted, behind the budget
// check, a failure noted in the action read's health.
bool probe_settable(ReadContext& c, Gathered& g, const AxRef& e, std::string_view name) {
  ++c.stats.semantic_reads.settable_reads;
  if (exhausted(c.until)) {
    g.actions_cut = true;
    return false;
  }
  auto settable = is_attribute_settable_until(c.ax, e, name, c.until);
  if (!settable) {
    note_semantic_read_outcome(g.actions_health, settable.error());
    return false;
  }
  return *settable;
}

// The parent's verdict on whether an item it holds is chosen by a click: cached per parent.
std::optional<bool> parent_selection_verdict(ReadContext& c, Gathered& g, const AxRef& parent) {
  auto& entries = c.selection.entries;
  if (auto hit = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& entry) { return entry.first == parent; });
      hit != entries.end()) {
    std::rotate(hit, hit + 1, entries.end());
    return entries.back().second;
  }
  std::optional<bool> verdict;
  for (std::string_view attribute : {"AXSelectedRows", "AXSelectedChildren", "AXSelectedCells"}) {
    if (!probe_settable(c, g, parent, attribute)) continue;
    auto enabled = read_bool_until(c.ax, parent, "AXEnabled", c.until);
    if (!enabled)
      note_semantic_read_outcome(g.actions_health, enabled.error());
    else
      verdict = enabled->value_or(true);
    break;
  }
  if (entries.size() >= SelectionVerdicts::kCapacity) entries.erase(entries.begin());
  entries.emplace_back(parent, verdict);
  return verdict;
}

std::optional<bool> read_selection_verdict(ReadContext& c, Gathered& g, const AxRef& e) {
  AxRef current = e;
  for (int level = 0; level < 2; ++level) {
    if (!g.actions_health.complete) return std::nullopt;
    auto parent = read_element_until(c.ax, current, "AXParent", c.until);
    if (!parent) {
      note_semantic_read_outcome(g.actions_health, parent.error());
      return std::nullopt;
    }
    if (!*parent) return std::nullopt;
    if (auto verdict = parent_selection_verdict(c, g, **parent)) return verdict;
    current = std::move(**parent);
  }
  return std::nullopt;
}

// The capabilities the element's action names and settable attributes give it, in the order
// of the rules.
std::vector<std::string> map_actions(ReadContext& c, Gathered& g, const AxRef& e,
                                     const std::vector<std::string>& names) {
  const std::string_view role = g.role;
  std::vector<std::string> out;
  auto add = [&](Capability capability) {
    std::string name(capability_name(capability));
    if (!has(out, name)) out.push_back(std::move(name));
  };
  bool value_settable_known = false, value_settable = false;
  auto value_is_settable = [&] {
    if (g.read_only) return !*g.read_only;
    if (!value_settable_known) {
      value_settable = probe_settable(c, g, e, "AXValue");
      value_settable_known = true;
    }
    return value_settable;
  };
  const bool listed_click =
      has(names, "AXPress") || has(names, "AXOpen") || has(names, "AXConfirm");
  if (listed_click) {
    add(Capability::Click);
    if (toggle_role(role)) add(Capability::Toggle);
  } else if (selectable_item_role(role)) {
    if (probe_settable(c, g, e, "AXSelected")) {
      add(Capability::Click);
    } else if (read_selection_verdict(c, g, e) == true) {
      add(Capability::Click);
      g.click_from_selection = true;
    }
  }
  if (has(names, "AXShowMenu") && role != "menubutton" && role != "combobox")
    add(Capability::RightClick);
  if (has(names, "AXScrollToVisible")) add(Capability::ScrollTo);
  if (has(names, "AXScrollDownByPage") || has(names, "AXScrollUpByPage") ||
      has(names, "AXScrollLeftByPage") || has(names, "AXScrollRightByPage") ||
      g.batch.vertical_scroll_bar || g.batch.horizontal_scroll_bar) {
    add(Capability::Scroll);
  }
  if (has(names, "AXIncrement") || has(names, "AXDecrement") ||
      (value_role(role) && value_is_settable())) {
    add(Capability::SetValue);
  }
  if (any_of(role, {"list", "table", "outline"}) || (role == "combobox" && value_is_settable()))
    add(Capability::Select);
  if ((interactive_role(role) || any_of(role, {"row", "list", "table", "group", "outline",
                                               "browser", "webarea", "scrollarea"})) &&
      probe_settable(c, g, e, "AXFocused")) {
    add(Capability::SetFocus);
  }
  if ((role == "combobox" || role == "textfield") && probe_settable(c, g, e, "AXSelectedText"))
    add(Capability::TypeText);
  const bool expandable = is_expandable_role(role);
  const bool expansion_role =
      expandable || any_of(role, {"row", "list", "cell", "group", "table", "outline", "browser"});
  if ((expansion_role && probe_settable(c, g, e, "AXExpanded")) ||
      (expandable && has(names, "AXPress"))) {
    add(Capability::Expand);
    add(Capability::Collapse);
  }
  return out;
}

// The available actions: the names the element lists and what its settable attributes add.
AdapterResult<void> read_actions(ReadContext& c, Gathered& g, NodeRead& r, const AxRef& e) {
  ++c.stats.reads.action_reads;
  std::vector<std::string> names;
  if (exhausted(c.until)) {
    g.actions_cut = true;
  } else if (auto read = read_action_names(c.ax, e, c.until, c.budget)) {
    names = std::move(*read);
  } else if (!in_not_advertised_set(read.error())) {
    note_semantic_read_outcome(g.actions_health, read.error());
    g.actions_health.complete = false;
    if (read.error() != dt::kAXErrorCannotComplete && read.error() != dt::kAXErrorAPIDisabled &&
        read.error() != dt::kAXErrorInvalidUIElement) {
      ++c.stats.reads.native_read_failures;
    }
  }
  std::vector<std::string> actions;
  if (g.actions_health.complete && !g.actions_cut) actions = map_actions(c, g, e, names);
  if (g.actions_health.cannot_complete) ++c.stats.reads.cannot_complete;
  if (g.actions_cut) ++c.stats.reads.deadline_exhausted;
  if (g.actions_health.api_disabled) return std::unexpected(locator_api_disabled_error("actions"));
  if (g.actions_health.invalid_element) r.invalid = true;
  NodeProperties& p = r.node.properties;
  const bool scroll_bars_failed =
      failed(g, kBitVerticalScrollBar) || failed(g, kBitHorizontalScrollBar);
  if (!g.actions_health.complete || g.actions_cut || scroll_bars_failed) {
    p.available_actions = Names::unknown();
    r.own_complete = false;
  } else {
    p.available_actions = Names::present(std::move(actions));
  }
  return {};
}

// The children, from the first attribute that has any: each read as a page (a count, the
// values, a second count), the whole search tried up to three times until it holds still.
AdapterResult<void> read_children(ReadContext& c, NodeRead& r, const AxRef& e, std::size_t wanted,
                                  bool beyond) {
  ArrayReadHealth sums;
  const auto n = static_cast<std::int64_t>(wanted);
  for (int attempt = 1;; ++attempt) {
    r.children.clear();
    r.reported = 0;
    r.children_complete = false;
    r.children_ordered = true;
    bool stopped = false;
    for (std::string_view attribute : child_attributes(r.ax_role)) {
      const Instant count_until =
          page_count_deadline(beyond ? 0 : std::max<std::int64_t>(n, 1), c.until);
      ArrayPage page = read_array_page_counted_by(c.ax, e, attribute, n, c.until, count_until);
      sums.reads += page.health.reads;
      sums.cannot_complete += page.health.cannot_complete;
      sums.native_read_failures += page.health.native_read_failures;
      sums.deadline_exhausted = std::max(sums.deadline_exhausted, page.health.deadline_exhausted);
      sums.count_changed |= page.health.count_changed || page.health.short_read;
      r.children_ordered = r.children_ordered && page.complete;
      r.reported = std::max(r.reported, static_cast<std::int64_t>(page.total_count));
      r.children_complete = page.complete;
      if (page.health.invalid_element_seen || page.health.api_disabled_seen) {
        sums.invalid_element_seen |= page.health.invalid_element_seen;
        sums.api_disabled_seen |= page.health.api_disabled_seen;
        stopped = true;
        break;
      }
      if (page.outcome == PageOutcome::Read) r.children = std::move(page.elements);
      if ((page.outcome == PageOutcome::Read && page.total_count > 0) || attribute == "AXChildren")
        break;
    }
    if (r.children_complete || stopped || attempt == kSearchAttempts || exhausted(c.until)) break;
    pause_within(c.until, kBetweenAttempts);
  }
  c.stats.reads.child_reads += sums.reads;
  c.stats.reads.cannot_complete += sums.cannot_complete;
  c.stats.reads.native_read_failures += sums.native_read_failures;
  c.stats.reads.deadline_exhausted += sums.deadline_exhausted;
  // A list that grew or shrank while it was read tells the caller the tree is moving.
  if (sums.count_changed) ++c.stats.traversal.limits.child_count_changes;
  if (sums.api_disabled_seen) return std::unexpected(locator_api_disabled_error("children"));
  if (sums.invalid_element_seen) {
    r.invalid = true;
    r.children.clear();
  }
  return {};
}

// The static texts among a list's first children, joined; an element that needs more than its
// list gives its title first.
AdapterResult<void> gather_labels(ReadContext& c, Gathered& g, std::span<const AxRef> children,
                                  std::vector<std::string>& labels, bool descend) {
  BatchReadHealth& health = g.batch.health;
  for (std::size_t i = 0; i < std::min(children.size(), kLabelChildren); ++i) {
    const AxRef& child = children[i];
    auto role = label_text(c, child, "AXRole", "child_label.text", health);
    if (!role) return std::unexpected(std::move(role.error()));
    if (!*role) continue;
    if (**role == "AXStaticText") {
      auto subrole = label_text(c, child, "AXSubrole", "child_label.text", health);
      if (!subrole) return std::unexpected(std::move(subrole.error()));
      if (*subrole == "AXSecureTextField") continue;
      auto label = read_child_label(c, child, false, health);
      if (!label) return std::unexpected(std::move(label.error()));
      if (filled(*label)) labels.push_back(std::move(**label));
    } else if (descend && (**role == "AXGroup" || **role == "AXCell")) {
      auto title = label_text(c, child, "AXTitle", "child_label.text", health);
      if (!title) return std::unexpected(std::move(title.error()));
      if (filled(*title)) labels.push_back(std::move(**title));
      NodeRead grand;
      grand.ax_role = **role;
      auto listed = read_children(c, grand, child, kLabelChildren, false);
      if (!listed) {
        return std::unexpected(
            observation_read_error(dt::kAXErrorAPIDisabled, "child_label.children"));
      }
      if (!grand.children_complete) g.child_label_complete = false;
      auto inner = gather_labels(c, g, grand.children, labels, false);
      if (!inner) return inner;
    }
  }
  return {};
}

// A name's candidates in order: label value (or the window button's name), title element,
// title, a static text's value, description, child label, placeholder.
std::array<Candidate, 7> name_candidates(const Gathered& g,
                                         const std::optional<std::string>& value) {
  const auto& texts = g.batch.texts;
  return {Candidate{true, !failed(g, kBitLabelValue), &g.label},
          Candidate{true, !failed(g, kBitTitleElement), &texts[kBitTitleElement]},
          Candidate{true, !failed(g, kBitTitle), &texts[kBitTitle]},
          Candidate{g.ax_role == "AXStaticText", g.value.kind() != Text::Kind::Unknown, &value},
          Candidate{true, !failed(g, kBitDescription), &texts[kBitDescription]},
          Candidate{true, g.child_label_complete, &g.child_label},
          Candidate{true, !failed(g, kBitPlaceholderValue), &texts[kBitPlaceholderValue]}};
}

Text node_name(std::span<const Candidate> candidates) {
  bool passed_incomplete = false;
  for (const Candidate& candidate : candidates) {
    if (!candidate.applies) continue;
    if (!candidate.complete) {
      if (candidate.filled()) return Text::unknown();
      passed_incomplete = true;
      continue;
    }
    if (candidate.filled())
      return passed_incomplete ? Text::unknown() : Text::present(**candidate.text);
  }
  return passed_incomplete ? Text::unknown() : Text::absent();
}

Text node_description(std::span<const Candidate> candidates) {
  bool e = false, f = false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!candidates[i].applies) continue;
    e = e || (candidates[i].complete && candidates[i].filled());
    f = f || !candidates[i].complete;
  }
  const Candidate& d = candidates[4];
  if (!d.complete) return e || f ? Text::unknown() : Text::absent();
  if (!d.filled()) return Text::absent();
  if (e) return Text::present(**d.text);
  return f ? Text::unknown() : Text::absent();
}

// Every text is absent or blank, nothing identifies it and it offers nothing but scrolling,
// focus and a menu: a wrapper the page put around its content, not a level of its own.
bool is_web_wrapper(const Gathered& g, const NodeProperties& p, const EvidenceSwitches& ev,
                    std::span<const Candidate> candidates) {
  if (g.role != "group" || !ev.identifiers || !p.identifiers_complete || !p.identifiers.empty())
    return false;
  for (const Candidate& candidate : candidates) {
    if (candidate.applies && (!candidate.complete || candidate.filled())) return false;
  }
  if (g.value.kind() == Text::Kind::Unknown || (g.value.get() && !blank(*g.value.get())))
    return false;
  const auto* actions = p.available_actions.get();
  if (!ev.actions || !actions) return false;
  return std::all_of(actions->begin(), actions->end(), [](const std::string& a) {
    return a == capability_name(Capability::ScrollTo) ||
           a == capability_name(Capability::SetFocus) ||
           a == capability_name(Capability::RightClick);
  });
}

void fill_identifiers(ReadContext& c, NodeProperties& p, const Gathered& g) {
  auto add = [&](IdentifierKind kind, const std::optional<std::string>& text) {
    if (!text || blank(*text)) return;
    const bool listed = std::any_of(p.identifiers.begin(), p.identifiers.end(), [&](const auto& i) {
      return i.kind == kind && i.value == *text;
    });
    if (!listed) p.identifiers.push_back({kind, *text});
  };
  add(IdentifierKind::AxIdentifier, g.batch.texts[kBitIdentifier]);
  add(IdentifierKind::AxDomIdentifier, g.batch.texts[kBitDomIdentifier]);
  p.identifiers_complete = !failed(g, kBitIdentifier) && !failed(g, kBitDomIdentifier);
  for (std::size_t i = 0; i < p.identifiers.size(); ++i) {
    if (!p.preferred_identifier || p.identifiers[i].kind == IdentifierKind::AxDomIdentifier)
      p.preferred_identifier = i;
  }
  c.stats.identifiers.values_observed += p.identifiers.size();
  if (!p.identifiers.empty()) ++c.stats.identifiers.nodes_with_identifiers;
  if (p.identifiers.size() > 1) ++c.stats.identifiers.nodes_with_multiple_identifiers;
}

// AXExpanded, else AXDisclosing, else a disclosure triangle's value read as a boolean.
std::optional<bool> expanded_reading(const Gathered& g) {
  std::optional<bool> expanded = g.batch.state(kBitExpanded);
  if (!expanded) expanded = g.batch.state(kBitDisclosing);
  if (!expanded && g.ax_role == "AXDisclosureTriangle" && g.value.get())
    expanded = parse_bool_text(*g.value.get());
  return expanded;
}

// The states, in their fixed order; unknown when a read they rest on failed.
Names node_states(const ReadContext& c, const Gathered& g, const AxRef& e,
                  const std::optional<Rect>& bounds) {
  std::uint32_t rests_on = batch_bit(kBitRole) | batch_bit(kBitSubrole) | batch_bit(kBitValue) |
                           batch_bit(kBitPosition) | batch_bit(kBitSize) | kValueSettableProbeBit;
  for (unsigned bit = kBitEnabled; bit <= kBitRequired; ++bit) rests_on |= batch_bit(bit);
  if ((g.batch.health.failed_mask & rests_on) || g.batch.failed ||
      g.value.kind() == Text::Kind::Unknown) {
    return Names::unknown();
  }
  const NodeAttributeBatch& b = g.batch;
  auto yes = [&](unsigned bit) { return b.state(bit).value_or(false); };
  const std::string v = g.value.get() ? *g.value.get() : "";
  const std::optional<bool> v_bool = parse_bool_text(v);
  std::vector<std::string> states;
  if ((c.focused && *c.focused == e.id()) || yes(kBitFocused)) states.push_back("focused");
  if (!b.state(kBitEnabled).value_or(true) && !g.click_from_selection) states.push_back("disabled");
  if (g.secure) states.push_back("secure");
  if (expanded_reading(g).value_or(false)) states.push_back("expanded");
  if (toggle_role(g.role)) {
    if (v_bool.value_or(false)) {
      states.push_back("checked");
    } else {
      std::string lower(pelto::encoding::trim_unicode_white_space(v));
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (lower == "2" || lower == "mixed" || lower == "indeterminate")
        states.push_back("indeterminate");
    }
  }
  if (yes(kBitSelected)) states.push_back("selected");
  if (yes(kBitHidden)) states.push_back("hidden");
  if (yes(kBitElementBusy)) states.push_back("busy");
  if (yes(kBitModal)) states.push_back("modal");
  if (yes(kBitRequired)) states.push_back("required");
  if (g.role == "button" && v_bool.value_or(false)) states.push_back("pressed");
  if (g.read_only.value_or(false)) states.push_back("readonly");
  if (offscreen_verdict(bounds, c.clip) == Offscreen::Offscreen) states.push_back("offscreen");
  return Names::present(std::move(states));
}

void count_batch_health(ReadContext& c, const Gathered& g) {
  const BatchReadHealth& h = g.batch.health;
  if (h.cannot_complete) ++c.stats.reads.cannot_complete;
  c.stats.reads.native_read_failures += h.native_read_failures;
  if (g.batch.deadline_cut) ++c.stats.reads.deadline_exhausted;
}

}  // namespace

void count_read_failure(QueryStats& stats, AxError err) {
  if (err == dt::kAXErrorCannotComplete)
    ++stats.reads.cannot_complete;
  else
    ++stats.reads.native_read_failures;
}

std::span<const std::string_view> child_attributes(std::string_view ax_role) {
  static constexpr std::array<std::string_view, 2> kApplication{"AXWindows", "AXChildren"};
  static constexpr std::array<std::string_view, 2> kBrowser{"AXColumns", "AXContents"};
  static constexpr std::array<std::string_view, 3> kOther{
      "AXChildren", "AXChildrenInNavigationOrder", "AXContents"};
  if (ax_role == "AXApplication") return kApplication;
  if (ax_role == "AXBrowser") return kBrowser;
  return kOther;
}

Offscreen offscreen_verdict(const std::optional<Rect>& bounds, const std::optional<Rect>& clip) {
  if (!bounds || !clip) return Offscreen::Unknown;
  const Rect& a = *bounds;
  const Rect& b = *clip;
  const bool on = b.y < a.y + a.height && a.x < b.x + b.width && b.x < a.x + a.width &&
                  b.width > 0 && b.height > 0 && a.y < b.y + b.height;
  return on ? Offscreen::OnScreen : Offscreen::Offscreen;
}

AdapterResult<NodeRead> read_node_properties(ReadContext& c, const AxRef& e,
                                             const EvidenceSwitches& ev, std::size_t child_cap,
                                             std::uint8_t depth, std::size_t boundary_budget) {
  if (auto left = locator_remaining_budget(c.until); !left)
    return std::unexpected(std::move(left.error()));
  NodeRead r;
  NodeProperties& p = r.node.properties;
  Gathered g;
  g.batch = read_node_attribute_batch(c.ax, e, node_attribute_request_mask(ev), c.until, c.budget,
                                      c.stats);
  auto finish_health = [&]() -> AdapterResult<void> {
    count_batch_health(c, g);
    if (g.batch.health.api_disabled)
      return std::unexpected(locator_api_disabled_error("attributes"));
    if (g.batch.health.invalid_element) r.invalid = true;
    return {};
  };
  if (g.batch.health.api_disabled || g.batch.health.invalid_element) {
    if (auto ok = finish_health(); !ok) return std::unexpected(std::move(ok.error()));
    return r;
  }
  auto& texts = g.batch.texts;
  g.ax_role = texts[kBitRole].value_or("");
  g.subrole = texts[kBitSubrole];
  g.role_failed = failed(g, kBitRole) || failed(g, kBitSubrole);
  if (texts[kBitRole]) {
    g.role = std::string(role_name_for(
        g.ax_role, g.subrole ? std::optional<std::string_view>(*g.subrole) : std::nullopt));
  }
  g.secure = g.ax_role == "AXSecureTextField" || g.subrole == "AXSecureTextField";
  r.ax_role = g.ax_role;

  read_value(c, g, e, ev);
  if (ev.states && value_probe_ax_role(g.ax_role)) {
    ++c.stats.semantic_reads.settable_reads;
    if (!exhausted(c.until)) {
      auto settable = is_attribute_settable_until(c.ax, e, "AXValue", c.until);
      if (settable)
        g.read_only = !*settable;
      else
        record_batch_failure(g.batch.health, kValueSettableProbeBit, settable.error());
    }
  }
  g.label = texts[kBitLabelValue];
  if (!g.label && !failed(g, kBitLabelValue)) g.label = window_button_name(g.subrole);
  if (ev.identifiers) fill_identifiers(c, p, g);
  if (ev.name || ev.description) {
    if (auto ok = read_title_element_label(c, g); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (g.batch.health.api_disabled || g.batch.health.invalid_element) {
    if (auto ok = finish_health(); !ok) return std::unexpected(std::move(ok.error()));
    return r;
  }

  if (ev.actions) {
    if (auto ok = read_actions(c, g, r, e); !ok) return std::unexpected(std::move(ok.error()));
    if (r.invalid) {
      if (auto ok = finish_health(); !ok) return std::unexpected(std::move(ok.error()));
      return r;
    }
  }
  const std::optional<std::string> value_text =
      g.value.get() ? std::optional<std::string>(*g.value.get()) : std::nullopt;
  auto candidates = name_candidates(g, value_text);
  r.web_wrapper = is_web_wrapper(g, p, ev, candidates);

  // An interactive element that names itself nowhere may be named by its children.
  const bool unnamed_interactive =
      (interactive_role(g.role) || g.role == "row") &&
      std::all_of(candidates.begin(), candidates.begin() + 5, [](const Candidate& candidate) {
        return !candidate.applies || (candidate.complete && !candidate.filled());
      });
  const bool named_asked = ev.name || ev.description;
  const unsigned child_depth = std::min(r.web_wrapper ? depth : depth + 1u, 255u);
  const bool beyond = child_depth > c.limits.max_depth;
  const std::size_t to_read =
      beyond ? (named_asked && unnamed_interactive ? std::min(boundary_budget, child_cap) : 0)
             : child_cap;
  if (auto ok = read_children(c, r, e, to_read, beyond); !ok)
    return std::unexpected(std::move(ok.error()));
  if (r.invalid) {
    if (auto ok = finish_health(); !ok) return std::unexpected(std::move(ok.error()));
    return r;
  }
  if (named_asked && unnamed_interactive) {
    std::vector<std::string> labels;
    g.child_label_complete = r.children_complete;
    if (auto ok = gather_labels(c, g, r.children, labels, true); !ok)
      return std::unexpected(std::move(ok.error()));
    if (!labels.empty()) {
      std::string joined;
      for (const auto& label : labels) joined += (joined.empty() ? "" : " ") + label;
      g.child_label = std::move(joined);
    }
    candidates = name_candidates(g, value_text);
  }

  p.name = ev.name ? node_name(candidates) : Text::unknown();
  p.description = ev.description ? node_description(candidates) : Text::unknown();
  if (texts[kBitPlaceholderValue]) p.placeholder = *texts[kBitPlaceholderValue];
  if (g.subrole) p.subrole = *g.subrole;

  const std::optional<Rect> frame = g.batch.bounds();
  const bool frame_failed = failed(g, kBitPosition) || failed(g, kBitSize);
  const std::optional<Rect> bounds =
      frame && is_valid_rect(*frame) && !frame_failed ? frame : std::nullopt;
  p.states = ev.states ? node_states(c, g, e, bounds) : Names::unknown();
  if (!frame_failed) r.frame = frame;
  if (!failed(g, kBitEnabled))
    r.enabled = g.batch.state(kBitEnabled).value_or(true) || g.click_from_selection;
  if (!failed(g, kBitHidden)) r.hidden = g.batch.state(kBitHidden);
  r.expanded = expanded_reading(g);
  p.role = g.role_failed     ? Text::unknown()
           : texts[kBitRole] ? Text::present(g.role)
                             : Text::absent();
  if (auto token = element_token(c.ax, e)) p.retained_object = std::move(*token);
  p.element = to_handle(e);
  if (!ev.bounds || frame_failed)
    p.bounds = TriState<Rect>::unknown();
  else
    p.bounds = bounds ? TriState<Rect>::present(*bounds) : TriState<Rect>::absent();
  p.value = ev.value ? g.value : Text::unknown();

  if (auto ok = finish_health(); !ok) return std::unexpected(std::move(ok.error()));
  const auto unknown = [](const auto& field) { return field.kind() == Text::Kind::Unknown; };
  if (unknown(p.role) || (ev.name && unknown(p.name)) || (ev.value && unknown(p.value)) ||
      (ev.states && p.states.kind() == Names::Kind::Unknown) ||
      (ev.bounds && p.bounds.kind() == TriState<Rect>::Kind::Unknown) ||
      (ev.identifiers && !p.identifiers_complete)) {
    r.own_complete = false;
  }
  return r;
}

}  // namespace tendril::macos
