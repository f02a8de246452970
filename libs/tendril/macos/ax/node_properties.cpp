#include "tendril/macos/ax/node_properties.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/encoding/encoding.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_token.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using Text = TriState<std::string>;

namespace {

constexpr std::int64_t kChunk = 128;

// The texts one read gathers before it fills the node's properties.
struct NodeTexts {
  Text role, subrole, title, description, value, placeholder, identifier, dom_identifier,
      role_description;
};

// One text-like field to read: its attribute, where it goes, and whether it is a value (any
// type, in its text form) rather than a text.
struct Field {
  std::string_view attribute;
  Text* out = nullptr;
  bool value = false;
};

bool blank(const std::string& s) { return pelto::encoding::trim_unicode_white_space(s).empty(); }

bool toggle_role(std::string_view role) {
  return role == "checkbox" || role == "radiobutton" || role == "switch";
}

// Reads one text-like field into a tri-state, keeping the per-field and total text budgets.
// Answers false when the element turned out to be invalid.
AdapterResult<bool> read_field(ReadContext& c, NodeRead& r, const AxRef& e, const Field& f) {
  ++c.stats.reads.attributes_requested;
  Read read = copy_until(c.ax, e, f.attribute, c.until);
  if (read.code == dt::kAXErrorInvalidUIElement) return false;
  if (read.code == dt::kAXErrorAPIDisabled)
    return std::unexpected(locator_api_disabled_error("attributes"));
  if (read.code != 0) {
    count_read_failure(c.stats, read.code);
    *f.out = Text::unknown();
    r.own_complete = false;
    return true;
  }
  std::optional<std::string> text;
  if (!read.absent) text = f.value ? std::optional(value_text(read.value)) : as_text(read.value);
  if (!text) {
    *f.out = Text::absent();
    return true;
  }
  if (text->size() > c.limits.max_field_bytes ||
      c.budget.text_bytes_used + text->size() > c.limits.max_text_bytes) {
    ++c.stats.traversal.limits.text_hits;
    *f.out = Text::unknown();
    r.own_complete = false;
    return true;
  }
  c.budget.spend(text->size());
  *f.out = Text::present(std::move(*text));
  return true;
}

// The fields in order, up to the first that finds the element invalid (marked on the read).
AdapterResult<bool> read_fields(ReadContext& c, NodeRead& r, const AxRef& e,
                                std::span<const Field> fields) {
  for (const Field& f : fields) {
    auto ok = read_field(c, r, e, f);
    if (!ok) return ok;
    if (!*ok) {
      r.invalid = true;
      return false;
    }
  }
  return true;
}

// The identity texts after the role: the title, the value where something asks for it, the
// description, the placeholder, the role description and the typed identifiers.
// At most seven fields, kept in place: this runs for every node of every observation.
struct Fields {
  std::array<Field, 7> items;
  std::size_t size = 0;

  void add(Field f) { items[size++] = f; }
  std::span<const Field> view() const { return std::span<const Field>(items.data(), size); }
};

Fields identity_fields(NodeTexts& t, const EvidenceSwitches& ev, std::string_view ax_role,
                       std::string_view role) {
  Fields fields;
  fields.add({"AXTitle", &t.title});
  const bool value_wanted = ev.value || (ev.name && ax_role == "AXStaticText") ||
                            (ev.states && (toggle_role(role) || role == "button"));
  if (value_wanted) fields.add({"AXValue", &t.value, true});
  if (ev.name || ev.description) fields.add({"AXDescription", &t.description});
  fields.add({"AXPlaceholderValue", &t.placeholder});
  fields.add({"AXRoleDescription", &t.role_description});
  if (ev.identifiers) {
    fields.add({"AXIdentifier", &t.identifier});
    fields.add({"AXDOMIdentifier", &t.dom_identifier});
  }
  return fields;
}

// The name: the first non-blank candidate; an unreadable candidate before it leaves it unknown.
Text node_name(const NodeTexts& t, std::string_view ax_role) {
  const Text* candidates[] = {&t.title, ax_role == "AXStaticText" ? &t.value : nullptr,
                              &t.description, &t.placeholder};
  for (const Text* candidate : candidates) {
    if (!candidate) continue;
    if (candidate->kind() == Text::Kind::Unknown) return Text::unknown();
    if (candidate->get() && !blank(*candidate->get())) return *candidate;
  }
  return Text::absent();
}

void fill_identifiers(ReadContext& c, NodeProperties& p, const NodeTexts& t) {
  if (t.identifier.get() && !t.identifier.get()->empty()) {
    p.identifiers.push_back({IdentifierKind::AxIdentifier, *t.identifier.get()});
  }
  if (t.dom_identifier.get() && !t.dom_identifier.get()->empty()) {
    p.identifiers.push_back({IdentifierKind::AxDomIdentifier, *t.dom_identifier.get()});
  }
  p.identifiers_complete =
      t.identifier.kind() != Text::Kind::Unknown && t.dom_identifier.kind() != Text::Kind::Unknown;
  if (!p.identifiers.empty()) p.preferred_identifier = 0;
  c.stats.identifiers.values_observed += p.identifiers.size();
  if (!p.identifiers.empty()) ++c.stats.identifiers.nodes_with_identifiers;
  if (p.identifiers.size() > 1) ++c.stats.identifiers.nodes_with_multiple_identifiers;
}

void fill_texts(ReadContext& c, NodeProperties& p, const NodeTexts& t, const EvidenceSwitches& ev,
                std::string_view ax_role) {
  if (t.placeholder.get()) p.placeholder = *t.placeholder.get();
  if (t.role_description.get()) p.role_description = *t.role_description.get();
  if (ev.name) p.name = node_name(t, ax_role);
  if (ev.description) p.description = t.description;
  if (ev.value) p.value = t.value;
  if (ev.identifiers) fill_identifiers(c, p, t);
}

std::optional<bool> read_flag(ReadContext& c, const AxRef& e, std::string_view name, bool& failed) {
  ++c.stats.reads.attributes_requested;
  Read read = copy_until(c.ax, e, name, c.until);
  if (read.code != 0) {
    failed = true;
    return std::nullopt;
  }
  if (read.absent) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&read.value.v)) return *b;
  return std::nullopt;
}

// The states, in their fixed order.
void read_states(ReadContext& c, NodeRead& r, const AxRef& e, const NodeTexts& t,
                 std::string_view role) {
  bool failed = false;
  std::vector<std::string> states;
  const auto focused = read_flag(c, e, "AXFocused", failed);
  const auto enabled = read_flag(c, e, "AXEnabled", failed);
  const auto expanded = read_flag(c, e, "AXExpanded", failed);
  const auto selected = read_flag(c, e, "AXSelected", failed);
  const auto hidden = read_flag(c, e, "AXHidden", failed);
  const std::string v = t.value.get() ? *t.value.get() : "";
  const bool secure = r.ax_role == "AXSecureTextField" ||
                      (t.subrole.get() && *t.subrole.get() == "AXSecureTextField");
  if ((c.focused && *c.focused == e.id()) || focused.value_or(false)) states.push_back("focused");
  if (!enabled.value_or(true)) states.push_back("disabled");
  if (secure) states.push_back("secure");
  if (expanded.value_or(false)) states.push_back("expanded");
  if (toggle_role(role) && parse_bool_text(v).value_or(false)) states.push_back("checked");
  if (selected.value_or(false)) states.push_back("selected");
  if (hidden.value_or(false)) states.push_back("hidden");
  if (role == "button" && parse_bool_text(v).value_or(false)) states.push_back("pressed");
  NodeProperties& p = r.node.properties;
  if (failed || t.value.kind() == Text::Kind::Unknown) {
    p.states = TriState<std::vector<std::string>>::unknown();
    r.own_complete = false;
  } else {
    p.states = TriState<std::vector<std::string>>::present(std::move(states));
  }
}

void read_bounds(ReadContext& c, NodeRead& r, const AxRef& e) {
  Read position = copy_until(c.ax, e, "AXPosition", c.until);
  Read size = copy_until(c.ax, e, "AXSize", c.until);
  c.stats.reads.attributes_requested += 2;
  const auto* pt = std::get_if<dt::AxPoint>(&position.value.v);
  const auto* sz = std::get_if<dt::AxSize>(&size.value.v);
  NodeProperties& p = r.node.properties;
  if (position.code != 0 || size.code != 0) {
    p.bounds = TriState<Rect>::unknown();
    r.own_complete = false;
  } else if (pt && sz && is_valid_rect({pt->x, pt->y, sz->width, sz->height})) {
    p.bounds = TriState<Rect>::present({pt->x, pt->y, sz->width, sz->height});
  } else {
    p.bounds = TriState<Rect>::absent();
  }
}

bool settable(ReadContext& c, const AxRef& e, std::string_view name) {
  ++c.stats.semantic_reads.settable_reads;
  if (!arm(c.ax, e, c.until, CallPolicy::Read)) return false;
  bool out = false;
  return c.ax.is_attribute_settable(e, name, out) == 0 && out;
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The capabilities the element's action names and settable attributes give it.
std::vector<std::string> map_actions(ReadContext& c, const AxRef& e, std::string_view role,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto add = [&](Capability capability) {
    const std::string name(capability_name(capability));
    if (!has(out, name)) out.push_back(name);
  };
  const bool click = has(names, "AXPress") || has(names, "AXOpen") || has(names, "AXConfirm");
  if (click) add(Capability::Click);
  if (click && toggle_role(role)) add(Capability::Toggle);
  if (has(names, "AXShowMenu") && role != "menubutton" && role != "combobox")
    add(Capability::RightClick);
  if (has(names, "AXScrollToVisible")) add(Capability::ScrollTo);
  if (has(names, "AXScrollDownByPage") || has(names, "AXScrollUpByPage") ||
      has(names, "AXScrollLeftByPage") || has(names, "AXScrollRightByPage")) {
    add(Capability::Scroll);
  }
  if (has(names, "AXIncrement") || has(names, "AXDecrement") ||
      (is_value_bearing_role(role) && settable(c, e, "AXValue"))) {
    add(Capability::SetValue);
  }
  if (role == "list" || role == "table" || role == "outline") add(Capability::Select);
  if (settable(c, e, "AXFocused")) add(Capability::SetFocus);
  if ((role == "textfield" || role == "combobox") && settable(c, e, "AXValue"))
    add(Capability::TypeText);
  if (is_expandable_role(role) && (has(names, "AXPress") || settable(c, e, "AXExpanded"))) {
    add(Capability::Expand);
    add(Capability::Collapse);
  }
  return out;
}

// The available actions; answers whether they are known (the read may also find the element
// invalid, marked on the read).
AdapterResult<bool> read_actions(ReadContext& c, NodeRead& r, const AxRef& e,
                                 std::string_view role) {
  ++c.stats.reads.action_reads;
  auto read = read_action_names(c.ax, e, c.until, c.budget);
  NodeProperties& p = r.node.properties;
  if (read) {
    p.available_actions =
        TriState<std::vector<std::string>>::present(map_actions(c, e, role, *read));
    return true;
  }
  const AxError err = read.error();
  if (err == dt::kAXErrorInvalidUIElement) {
    r.invalid = true;
    return false;
  }
  if (err == dt::kAXErrorAPIDisabled) return std::unexpected(locator_api_disabled_error("actions"));
  if (in_not_advertised_set(err)) {
    p.available_actions = TriState<std::vector<std::string>>::present(map_actions(c, e, role, {}));
    return true;
  }
  count_read_failure(c.stats, err);
  p.available_actions = TriState<std::vector<std::string>>::unknown();
  r.own_complete = false;
  return false;
}

// A group that names nothing, identifies nothing and offers nothing but scrolling and focus
// is a web-content wrapper, not a level of its own.
bool is_web_wrapper(const NodeProperties& p, const NodeTexts& t, std::string_view role) {
  if (role != "group" || !p.identifiers_complete || !p.identifiers.empty()) return false;
  for (const Text* text : {&t.title, &t.value, &t.description, &t.placeholder}) {
    if (text->kind() == Text::Kind::Unknown || (text->get() && !blank(*text->get()))) return false;
  }
  for (const auto& a : *p.available_actions.get()) {
    if (a != capability_name(Capability::ScrollTo) && a != capability_name(Capability::SetFocus) &&
        a != capability_name(Capability::RightClick)) {
      return false;
    }
  }
  return true;
}

void attach_element(ReadContext& c, NodeProperties& p, const AxRef& e) {
  if (auto token = element_token(c.ax, e)) p.retained_object = std::move(*token);
  p.element = to_handle(e);
}

// Reads up to `to_read` children of the attribute in chunks; false when the element turned
// out to be invalid.
bool read_child_chunks(ReadContext& c, NodeRead& r, const AxRef& e, std::string_view attribute,
                       std::int64_t to_read) {
  while (static_cast<std::int64_t>(r.children.size()) < to_read) {
    if (exhausted(c.until) || !arm(c.ax, e, c.until, CallPolicy::Read)) {
      r.children_complete = false;
      return true;
    }
    ++c.stats.reads.child_reads;
    dt::AxArray chunk;
    const std::int64_t first = static_cast<std::int64_t>(r.children.size());
    const AxError err =
        c.ax.copy_attribute_values(e, attribute, first, std::min(kChunk, to_read - first), chunk);
    if (err == dt::kAXErrorInvalidUIElement) return false;
    if (err != 0) {
      count_read_failure(c.stats, err);
      r.children.clear();
      r.children_complete = false;
      return true;
    }
    if (chunk.items.empty()) {
      r.children_complete = false;  // the list shrank while it was read
      ++c.stats.traversal.limits.child_count_changes;
      return true;
    }
    for (auto& item : chunk.items) {
      auto child = as_element(item);
      if (!child) {
        r.children.clear();
        r.children_complete = false;
        ++c.stats.reads.native_read_failures;
        return true;
      }
      r.children.push_back(std::move(*child));
    }
  }
  return true;
}

// Children, from the first attribute that has any (the element may turn out invalid, marked
// on the read).
AdapterResult<void> read_children(ReadContext& c, NodeRead& r, const AxRef& e, std::size_t wanted) {
  for (std::string_view attribute : child_attributes(r.ax_role)) {
    if (auto armed = arm(c.ax, e, c.until, CallPolicy::Read); !armed) {
      r.children_complete = false;
      return {};
    }
    ++c.stats.reads.child_reads;
    std::int64_t count = 0;
    const AxError err = c.ax.get_attribute_value_count(e, attribute, count);
    if (err == dt::kAXErrorInvalidUIElement) {
      r.invalid = true;
      return {};
    }
    if (err == dt::kAXErrorAPIDisabled)
      return std::unexpected(locator_api_disabled_error("children"));
    if (in_absent_set(err)) continue;
    if (err != 0) {
      count_read_failure(c.stats, err);
      r.children_complete = false;
      return {};
    }
    r.reported = std::max(r.reported, count);
    const std::int64_t to_read = std::min<std::int64_t>(count, static_cast<std::int64_t>(wanted));
    if (!read_child_chunks(c, r, e, attribute, to_read)) {
      r.invalid = true;
      return {};
    }
    if (count > 0 || attribute == "AXChildren") return {};
  }
  return {};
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

AdapterResult<NodeRead> read_node_properties(ReadContext& c, const AxRef& e,
                                             const EvidenceSwitches& ev, std::size_t child_cap,
                                             std::uint8_t depth) {
  NodeRead r;
  NodeProperties& p = r.node.properties;
  ++c.stats.reads.attribute_batches;
  NodeTexts t;
  const Field role_fields[] = {{"AXRole", &t.role}, {"AXSubrole", &t.subrole}};
  auto ok = read_fields(c, r, e, role_fields);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return r;
  r.ax_role = t.role.get() ? *t.role.get() : "";
  const std::optional<std::string_view> subrole =
      t.subrole.get() ? std::optional<std::string_view>(*t.subrole.get()) : std::nullopt;
  const std::string role(role_name_for(r.ax_role, subrole));
  p.role = t.role.kind() == Text::Kind::Unknown ? Text::unknown() : Text::present(role);
  if (subrole) p.subrole = std::string(*subrole);

  ok = read_fields(c, r, e, identity_fields(t, ev, r.ax_role, role).view());
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return r;
  fill_texts(c, p, t, ev, r.ax_role);
  if (ev.states) read_states(c, r, e, t, role);
  if (ev.bounds) read_bounds(c, r, e);
  bool actions_known = false;
  if (ev.actions) {
    auto known = read_actions(c, r, e, role);
    if (!known) return std::unexpected(std::move(known.error()));
    if (r.invalid) return r;
    actions_known = *known;
  }
  r.web_wrapper = ev.identifiers && actions_known && is_web_wrapper(p, t, role);
  attach_element(c, p, e);
  // Children past the logical depth are counted, not read.
  const bool beyond = (r.web_wrapper ? depth : depth + 1) > c.limits.max_depth;
  if (auto read = read_children(c, r, e, beyond ? 0 : child_cap); !read)
    return std::unexpected(std::move(read.error()));
  return r;
}

}  // namespace tendril::macos
