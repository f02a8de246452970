#include "tendril/macos/macos_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <set>
#include <span>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/process_identity.hpp"
#include "tendril/macos/quit_shortcuts.hpp"
#include "tendril/macos/role_mapping.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;
using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

constexpr int kElementKindTag = 0;
constexpr const void* kElementKind = &kElementKindTag;

constexpr std::int32_t kReadWrongType = -2147483647 - 1;
constexpr std::uint64_t kReadPolicyNs = 250'000'000;
constexpr std::int64_t kChunk = 128;

NativeHandle to_handle(AxRef ref) {
  return NativeHandle{std::make_shared<const AxRef>(std::move(ref)), kElementKind};
}

std::uint64_t to_ns(Duration d) { return d.secs * 1'000'000'000ull + d.nanos; }
dt::InputEvent input_event(dt::InputEvent::Type type, dt::AxPoint at = {}) {
  dt::InputEvent event;
  event.type = type;
  event.location = at;
  return event;
}

// ---- The call layer: every call arms the element's messaging time-out first. ----

// An absolute instant on the uptime clock that bounds every call of one operation.
AdapterResult<Instant> ax_deadline_from_budget(const Deadline& deadline) {
  const Duration left = deadline_remaining(deadline);
  if (to_ns(left) == 0) return std::unexpected(deadline_exceeded_error(deadline));
  auto until = checked_add(monotonic_now(), left);
  if (!until) {
    return std::unexpected(
        with_suggestion(adapter_error(ErrorCode::Timeout, "Accessibility deadline overflowed"),
                        "The target application may be busy or unresponsive"));
  }
  return *until;
}

bool exhausted(Instant until) { return to_ns(saturating_sub(until, monotonic_now())) == 0; }

AdapterError messaging_timeout_install_error(AxError err) {
  const ErrorCode code = err == dt::kAXErrorInvalidUIElement ? ErrorCode::ElementNotFound
                         : err == dt::kAXErrorCannotComplete ? ErrorCode::Timeout
                         : err == dt::kAXErrorAPIDisabled    ? ErrorCode::PermDenied
                                                             : ErrorCode::ActionFailed;
  return with_details(
      with_suggestion(adapter_error(code, "Could not install the accessibility messaging timeout"),
                      "Refresh the target and retry before issuing another accessibility call"),
      json{{"ax_error", err}, {"kind", "messaging_timeout_install"}});
}

AxError arming_error_ax_code(const AdapterError& e) {
  switch (e.code) {
    case ErrorCode::PermDenied:
      return dt::kAXErrorAPIDisabled;
    case ErrorCode::ElementNotFound:
    case ErrorCode::StaleRef:
      return dt::kAXErrorInvalidUIElement;
    case ErrorCode::Timeout:
    case ErrorCode::AppUnresponsive:
      return dt::kAXErrorCannotComplete;
    default:
      return dt::kAXErrorFailure;
  }
}

// Read policy: at most 250 ms; write policy: half of what is left, at least 250 ms, never
// more than what is left.
AdapterResult<float> arm(dt::Accessibility& ax, const AxRef& element, Instant until, bool write) {
  if (element.is_null()) {
    return std::unexpected(
        adapter_error(ErrorCode::ElementNotFound, "Cannot address a null accessibility element"));
  }
  const std::uint64_t left = to_ns(saturating_sub(until, monotonic_now()));
  const std::uint64_t timeout =
      write ? std::min(left, std::max(left / 2, kReadPolicyNs)) : std::min(left, kReadPolicyNs);
  if (timeout == 0) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::Timeout, "Accessibility deadline exhausted before IPC"),
        "The target application may be busy or unresponsive"));
  }
  const float seconds = static_cast<float>(timeout / 1'000'000'000ull) +
                        static_cast<float>(timeout % 1'000'000'000ull) / 1e9f;
  if (AxError err = ax.set_messaging_timeout(element, seconds)) {
    return std::unexpected(messaging_timeout_install_error(err));
  }
  return seconds;
}

bool in_absent_set(AxError e) {
  return e == dt::kAXErrorNoValue || e == dt::kAXErrorNotImplemented ||
         e == dt::kAXErrorAttributeUnsupported || e == dt::kAXErrorFailure;
}

// One attribute read: code 0 with a value, absent, or a failure code.
struct Read {
  AxError code = 0;
  bool absent = false;
  AxValue value;
};

Read copy_until(dt::Accessibility& ax, const AxRef& e, std::string_view name, Instant until) {
  Read r;
  if (auto armed = arm(ax, e, until, false); !armed) {
    r.code = arming_error_ax_code(armed.error());
    return r;
  }
  const AxError err = ax.copy_attribute_value(e, name, r.value);
  if (in_absent_set(err) || (err == 0 && r.value.is_null())) {
    r.absent = true;
    r.value = {};
  } else {
    r.code = err;
  }
  return r;
}

std::optional<AxRef> as_element(const AxValue& v) {
  if (const auto* ref = std::get_if<AxRef>(&v.v)) return *ref;
  return std::nullopt;
}

std::optional<std::string> as_text(const AxValue& v) {
  if (const auto* s = std::get_if<std::u16string>(&v.v)) return dt::from_utf16(*s);
  return std::nullopt;
}

std::string value_text(const AxValue& v) {
  if (auto s = as_text(v)) return *s;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return std::to_string(*i);
  if (const auto* f = std::get_if<double>(&v.v)) return fmt::format("{}", *f);
  if (const auto* f = std::get_if<float>(&v.v)) return fmt::format("{}", *f);
  return {};
}

bool parse_bool_text(std::string_view text) {
  std::string lower(pelto::encoding::trim_unicode_white_space(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

AdapterError locator_api_disabled_error(std::string_view phase) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::PermDenied,
                        "Accessibility API is disabled while reading live locator evidence"),
          "Grant Accessibility permission, then retry"),
      json{{"kind", "locator_api_disabled"}, {"phase", phase}});
}

// A write or an action's answer as the outcome the caller reports.
enum class Mutation { Done, ActionUnsupported, AttributeUnsupported };
AdapterResult<Mutation> map_ax_mutation_error(std::string_view subject, std::string_view operation,
                                              AxError err) {
  const std::string_view uncertain =
      "Inspect the target state with a fresh snapshot before deciding whether to retry.";
  auto failure = [&](ErrorCode code, std::string message, DispatchDisposition delivery) {
    AdapterError e =
        with_details(adapter_error(code, message), json{{"ax_error", err}, {"operation", subject}});
    e.delivery = delivery;
    e.retry = retry_for(delivery);
    return std::unexpected(std::move(e));
  };
  switch (err) {
    case dt::kAXErrorSuccess:
      return Mutation::Done;
    case dt::kAXErrorActionUnsupported:
    case dt::kAXErrorNotImplemented:
      return Mutation::ActionUnsupported;
    case dt::kAXErrorAttributeUnsupported:
    case dt::kAXErrorNoValue:
      return Mutation::AttributeUnsupported;
    case dt::kAXErrorInvalidUIElement: {
      AdapterError e = with_details(
          with_suggestion(
              adapter_error(ErrorCode::StaleRef,
                            fmt::format("{} targeted an invalid accessibility element", subject)),
              "Refresh the snapshot and retry with the new element reference."),
          json{{"ax_error", "kAXErrorInvalidUIElement"}, {"operation", subject}});
      return std::unexpected(not_delivered(std::move(e)));
    }
    case dt::kAXErrorIllegalArgument:
      return failure(ErrorCode::InvalidArgs,
                     fmt::format("{} rejected an invalid accessibility argument", subject),
                     DispatchDisposition::NotDelivered);
    case dt::kAXErrorAPIDisabled:
      return std::unexpected(not_delivered(accessibility_permission_error()));
    case dt::kAXErrorFailure: {
      auto e = failure(
          ErrorCode::ActionFailed,
          fmt::format("{} returned kAXErrorFailure; mutation outcome is uncertain", subject),
          DispatchDisposition::DeliveryUncertain);
      e.error() = with_error_cause(with_suggestion(e.error(), uncertain),
                                   fmt::format("{}({}) returned {}", operation, subject, err));
      return e;
    }
    default: {
      const bool stalled = err == dt::kAXErrorCannotComplete;
      auto e = failure(stalled ? ErrorCode::AppUnresponsive : ErrorCode::ActionFailed,
                       fmt::format("{} returned {}; mutation outcome is uncertain", subject,
                                   stalled ? "kAXErrorCannotComplete" : "unclassified AXError"),
                       DispatchDisposition::DeliveryUncertain);
      e.error() = with_error_cause(with_suggestion(e.error(), uncertain),
                                   fmt::format("{}({}) returned {}", operation, subject, err));
      return e;
    }
  }
}

// ---- Node reading. ----

struct ReadContext {
  dt::Accessibility& ax;
  const TreeLimits& limits;
  Instant until;
  QueryStats& stats;
  std::optional<std::uint64_t> focused;  // the application's focused element
  std::uint64_t text_used = 0;
};

struct NodeRead {
  ObservationNode node;
  std::string ax_role;
  std::vector<AxRef> children;
  std::int64_t reported = 0;
  bool children_complete = true;
  bool invalid = false;
  bool web_wrapper = false;
  bool own_complete = true;
};

// The action names, tried up to three times while the application cannot complete.
AxError read_action_names(ReadContext& c, const AxRef& e, std::vector<std::string>& out) {
  for (int attempt = 0;; ++attempt) {
    if (exhausted(c.until)) return dt::kAXErrorCannotComplete;
    if (auto armed = arm(c.ax, e, c.until, false); !armed)
      return arming_error_ax_code(armed.error());
    out.clear();
    AxError err = c.ax.copy_action_names(e, out);
    if (err == 0 && out.size() > 256) err = kReadWrongType + 1;
    if (exhausted(c.until)) return dt::kAXErrorCannotComplete;
    if (err != dt::kAXErrorCannotComplete || attempt == 2) return err;
    sleep_for(std::min(Duration{0, 1'000'000}, saturating_sub(c.until, monotonic_now())));
  }
}

// Reads one text-like field into a tri-state, keeping the per-field and total text budgets.
// Answers false when the element turned out to be invalid.
template <class Convert>
AdapterResult<bool> read_field(ReadContext& c, NodeRead& r, const AxRef& e, std::string_view name,
                               TriState<std::string>& field, Convert convert) {
  ++c.stats.reads.attributes_requested;
  Read read = copy_until(c.ax, e, name, c.until);
  if (read.code == dt::kAXErrorInvalidUIElement) return false;
  if (read.code == dt::kAXErrorAPIDisabled)
    return std::unexpected(locator_api_disabled_error("attributes"));
  if (read.code != 0) {
    if (read.code == dt::kAXErrorCannotComplete)
      ++c.stats.reads.cannot_complete;
    else
      ++c.stats.reads.native_read_failures;
    field = TriState<std::string>::unknown();
    r.own_complete = false;
    return true;
  }
  if (read.absent) {
    field = TriState<std::string>::absent();
    return true;
  }
  std::optional<std::string> text = convert(read.value);
  if (!text) {
    field = TriState<std::string>::absent();
    return true;
  }
  if (text->size() > c.limits.max_field_bytes ||
      c.text_used + text->size() > c.limits.max_text_bytes) {
    ++c.stats.traversal.limits.text_hits;
    field = TriState<std::string>::unknown();
    r.own_complete = false;
    return true;
  }
  c.text_used += text->size();
  field = TriState<std::string>::present(std::move(*text));
  return true;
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

bool settable(ReadContext& c, const AxRef& e, std::string_view name) {
  ++c.stats.semantic_reads.settable_reads;
  if (!arm(c.ax, e, c.until, false)) return false;
  bool out = false;
  return c.ax.is_attribute_settable(e, name, out) == 0 && out;
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> map_actions(ReadContext& c, const AxRef& e, std::string_view role,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto add = [&](ActionKind kind) {
    const std::string name(action_name(kind));
    if (!has(out, name)) out.push_back(name);
  };
  const bool click = has(names, "AXPress") || has(names, "AXOpen") || has(names, "AXConfirm");
  if (click) add(ActionKind::Click);
  if (click && (role == "checkbox" || role == "radiobutton" || role == "switch"))
    add(ActionKind::Toggle);
  if (has(names, "AXShowMenu") && role != "menubutton" && role != "combobox")
    add(ActionKind::RightClick);
  if (has(names, "AXScrollToVisible")) add(ActionKind::ScrollTo);
  if (has(names, "AXScrollDownByPage") || has(names, "AXScrollUpByPage") ||
      has(names, "AXScrollLeftByPage") || has(names, "AXScrollRightByPage")) {
    add(ActionKind::Scroll);
  }
  if (has(names, "AXIncrement") || has(names, "AXDecrement") ||
      (is_value_bearing_role(role) && settable(c, e, "AXValue"))) {
    add(ActionKind::SetValue);
  }
  if (role == "list" || role == "table" || role == "outline") add(ActionKind::Select);
  if (settable(c, e, "AXFocused")) add(ActionKind::Focus);
  if ((role == "textfield" || role == "combobox") && settable(c, e, "AXValue"))
    add(ActionKind::Type);
  if (is_expandable_role(role) && (has(names, "AXPress") || settable(c, e, "AXExpanded"))) {
    add(ActionKind::Expand);
    add(ActionKind::Collapse);
  }
  return out;
}

AdapterResult<NodeRead> read_node_properties(ReadContext& c, const AxRef& e,
                                             const EvidenceSwitches& ev, std::size_t child_cap,
                                             std::uint8_t depth) {
  NodeRead r;
  auto value_text_opt = [](const AxValue& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    return value_text(v);
  };
  NodeProperties& p = r.node.properties;
  ++c.stats.reads.attribute_batches;
  auto text = [](const AxValue& v) { return as_text(v); };
  TriState<std::string> role_text, subrole_text;
  auto step = [&](AdapterResult<bool> ok) -> AdapterResult<bool> {
    if (!ok) return ok;
    if (!*ok) r.invalid = true;
    return !r.invalid;
  };
#define TENDRIL_READ(name, field, convert)                     \
  do {                                                         \
    auto ok = step(read_field(c, r, e, name, field, convert)); \
    if (!ok) return std::unexpected(std::move(ok.error()));    \
    if (!*ok) return r;                                        \
  } while (false)
  TENDRIL_READ("AXRole", role_text, text);
  TENDRIL_READ("AXSubrole", subrole_text, text);
  r.ax_role = role_text.get() ? *role_text.get() : "";
  const std::optional<std::string_view> subrole =
      subrole_text.get() ? std::optional<std::string_view>(*subrole_text.get()) : std::nullopt;
  const std::string role(role_name_for(r.ax_role, subrole));
  if (role_text.kind() == TriState<std::string>::Kind::Unknown)
    p.role = TriState<std::string>::unknown();
  else
    p.role = TriState<std::string>::present(role);
  if (subrole) p.subrole = std::string(*subrole);

  TriState<std::string> title, description, value, placeholder, identifier, dom_identifier,
      role_description;
  TENDRIL_READ("AXTitle", title, text);
  const bool value_wanted = ev.value || (ev.name && r.ax_role == "AXStaticText") ||
                            (ev.states && (role == "checkbox" || role == "radiobutton" ||
                                           role == "switch" || role == "button"));
  if (value_wanted) TENDRIL_READ("AXValue", value, value_text_opt);
  if (ev.name || ev.description) TENDRIL_READ("AXDescription", description, text);
  TENDRIL_READ("AXPlaceholderValue", placeholder, text);
  TENDRIL_READ("AXRoleDescription", role_description, text);
  if (ev.identifiers) {
    TENDRIL_READ("AXIdentifier", identifier, text);
    TENDRIL_READ("AXDOMIdentifier", dom_identifier, text);
  }
#undef TENDRIL_READ
  if (placeholder.get()) p.placeholder = *placeholder.get();
  if (role_description.get()) p.role_description = *role_description.get();

  // The name: the first non-blank candidate; an unreadable candidate before it leaves it unknown.
  auto blank = [](const std::string& s) {
    return pelto::encoding::trim_unicode_white_space(s).empty();
  };
  if (ev.name) {
    p.name = TriState<std::string>::absent();
    const TriState<std::string>* candidates[] = {
        &title, r.ax_role == "AXStaticText" ? &value : nullptr, &description, &placeholder};
    for (const auto* candidate : candidates) {
      if (!candidate) continue;
      if (candidate->kind() == TriState<std::string>::Kind::Unknown) {
        p.name = TriState<std::string>::unknown();
        break;
      }
      if (candidate->get() && !blank(*candidate->get())) {
        p.name = *candidate;
        break;
      }
    }
  }
  if (ev.description) p.description = description;
  if (ev.value) p.value = value;
  if (ev.identifiers) {
    if (identifier.get() && !identifier.get()->empty()) {
      p.identifiers.push_back({IdentifierKind::AxIdentifier, *identifier.get()});
    }
    if (dom_identifier.get() && !dom_identifier.get()->empty()) {
      p.identifiers.push_back({IdentifierKind::AxDomIdentifier, *dom_identifier.get()});
    }
    p.identifiers_complete = identifier.kind() != TriState<std::string>::Kind::Unknown &&
                             dom_identifier.kind() != TriState<std::string>::Kind::Unknown;
    if (!p.identifiers.empty()) p.preferred_identifier = 0;
    c.stats.identifiers.values_observed += p.identifiers.size();
    if (!p.identifiers.empty()) ++c.stats.identifiers.nodes_with_identifiers;
    if (p.identifiers.size() > 1) ++c.stats.identifiers.nodes_with_multiple_identifiers;
  }

  // States, in their fixed order.
  if (ev.states) {
    bool failed = false;
    std::vector<std::string> states;
    const auto focused = read_flag(c, e, "AXFocused", failed);
    const auto enabled = read_flag(c, e, "AXEnabled", failed);
    const auto expanded = read_flag(c, e, "AXExpanded", failed);
    const auto selected = read_flag(c, e, "AXSelected", failed);
    const auto hidden = read_flag(c, e, "AXHidden", failed);
    const std::string v = value.get() ? *value.get() : "";
    if ((c.focused && *c.focused == e.id()) || focused.value_or(false)) states.push_back("focused");
    if (!enabled.value_or(true)) states.push_back("disabled");
    if (r.ax_role == "AXSecureTextField" || (subrole && *subrole == "AXSecureTextField")) {
      states.push_back("secure");
    }
    if (expanded.value_or(false)) states.push_back("expanded");
    if ((role == "checkbox" || role == "radiobutton" || role == "switch") && parse_bool_text(v)) {
      states.push_back("checked");
    }
    if (selected.value_or(false)) states.push_back("selected");
    if (hidden.value_or(false)) states.push_back("hidden");
    if (role == "button" && parse_bool_text(v)) states.push_back("pressed");
    if (failed || value.kind() == TriState<std::string>::Kind::Unknown) {
      p.states = TriState<std::vector<std::string>>::unknown();
      r.own_complete = false;
    } else {
      p.states = TriState<std::vector<std::string>>::present(std::move(states));
    }
  }

  if (ev.bounds) {
    Read position = copy_until(c.ax, e, "AXPosition", c.until);
    Read size = copy_until(c.ax, e, "AXSize", c.until);
    c.stats.reads.attributes_requested += 2;
    const auto* pt = std::get_if<dt::AxPoint>(&position.value.v);
    const auto* sz = std::get_if<dt::AxSize>(&size.value.v);
    if (position.code != 0 || size.code != 0) {
      p.bounds = TriState<Rect>::unknown();
      r.own_complete = false;
    } else if (pt && sz && is_valid_rect({pt->x, pt->y, sz->width, sz->height})) {
      p.bounds = TriState<Rect>::present({pt->x, pt->y, sz->width, sz->height});
    } else {
      p.bounds = TriState<Rect>::absent();
    }
  }

  std::vector<std::string> action_names;
  bool actions_known = false;
  if (ev.actions) {
    ++c.stats.reads.action_reads;
    const AxError err = read_action_names(c, e, action_names);
    if (err == dt::kAXErrorInvalidUIElement) {
      r.invalid = true;
      return r;
    }
    if (err == dt::kAXErrorAPIDisabled)
      return std::unexpected(locator_api_disabled_error("actions"));
    if (err == 0 || in_absent_set(err) || err == dt::kAXErrorActionUnsupported) {
      if (err != 0) action_names.clear();
      p.available_actions =
          TriState<std::vector<std::string>>::present(map_actions(c, e, role, action_names));
      actions_known = true;
    } else {
      if (err == dt::kAXErrorCannotComplete)
        ++c.stats.reads.cannot_complete;
      else
        ++c.stats.reads.native_read_failures;
      p.available_actions = TriState<std::vector<std::string>>::unknown();
      r.own_complete = false;
    }
  }

  // A group that names nothing, identifies nothing and offers nothing but scrolling and focus
  // is a web-content wrapper, not a level of its own.
  if (role == "group" && ev.identifiers && p.identifiers_complete && p.identifiers.empty() &&
      actions_known) {
    bool empty = true;
    for (const auto* t : {&title, &value, &description, &placeholder}) {
      if (t->kind() == TriState<std::string>::Kind::Unknown || (t->get() && !blank(*t->get())))
        empty = false;
    }
    bool plain = true;
    for (const auto& a : *p.available_actions.get()) {
      if (a != action_name(ActionKind::ScrollTo) && a != action_name(ActionKind::Focus) &&
          a != action_name(ActionKind::RightClick)) {
        plain = false;
      }
    }
    r.web_wrapper = empty && plain;
  }

  if (c.ax.remote_token_calls_available()) {
    if (auto token = c.ax.remote_token_create(e)) {
      std::string hex;
      for (std::uint8_t b : *token) hex += fmt::format("{:02x}", b);
      p.retained_object = std::string(kElementTokenPrefix) + hex;
    }
  }
  p.element = to_handle(e);

  // Children, from the first attribute that has any.
  std::vector<std::string_view> attributes;
  if (r.ax_role == "AXApplication")
    attributes = {"AXWindows", "AXChildren"};
  else if (r.ax_role == "AXBrowser")
    attributes = {"AXColumns", "AXContents"};
  else
    attributes = {"AXChildren", "AXChildrenInNavigationOrder", "AXContents"};
  // Children past the logical depth are counted, not read.
  const bool beyond = (r.web_wrapper ? depth : depth + 1) > c.limits.max_depth;
  const std::size_t wanted = beyond ? 0 : child_cap;
  for (std::string_view attribute : attributes) {
    if (auto armed = arm(c.ax, e, c.until, false); !armed) {
      r.children_complete = false;
      break;
    }
    ++c.stats.reads.child_reads;
    std::int64_t count = 0;
    const AxError err = c.ax.get_attribute_value_count(e, attribute, count);
    if (err == dt::kAXErrorInvalidUIElement) {
      r.invalid = true;
      return r;
    }
    if (err == dt::kAXErrorAPIDisabled)
      return std::unexpected(locator_api_disabled_error("children"));
    if (in_absent_set(err)) continue;
    if (err != 0) {
      if (err == dt::kAXErrorCannotComplete)
        ++c.stats.reads.cannot_complete;
      else
        ++c.stats.reads.native_read_failures;
      r.children_complete = false;
      break;
    }
    r.reported = std::max(r.reported, count);
    const std::int64_t to_read = std::min<std::int64_t>(count, static_cast<std::int64_t>(wanted));
    while (static_cast<std::int64_t>(r.children.size()) < to_read) {
      if (exhausted(c.until) || !arm(c.ax, e, c.until, false)) {
        r.children_complete = false;
        break;
      }
      ++c.stats.reads.child_reads;
      dt::AxArray chunk;
      const std::int64_t first = static_cast<std::int64_t>(r.children.size());
      const AxError range_err =
          c.ax.copy_attribute_values(e, attribute, first, std::min(kChunk, to_read - first), chunk);
      if (range_err == dt::kAXErrorInvalidUIElement) {
        r.invalid = true;
        return r;
      }
      if (range_err != 0) {
        if (range_err == dt::kAXErrorCannotComplete)
          ++c.stats.reads.cannot_complete;
        else
          ++c.stats.reads.native_read_failures;
        r.children.clear();
        r.children_complete = false;
        break;
      }
      if (chunk.items.empty()) {
        r.children_complete = false;  // the list shrank while it was read
        break;
      }
      for (auto& item : chunk.items) {
        auto child = as_element(item);
        if (!child) {
          r.children.clear();
          r.children_complete = false;
          ++c.stats.reads.native_read_failures;
          break;
        }
        r.children.push_back(std::move(*child));
      }
      if (!r.children_complete) break;
    }
    if (count > 0 || attribute == "AXChildren") break;
  }
  return r;
}

// ---- The walk. ----

struct Traversal {
  ReadContext& read;
  const TreeLimits& limits;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::set<std::uint64_t> ancestors;
  std::uint64_t handles = 1;
  bool complete = true;
  bool web_area_seen = false;

  void release(std::uint64_t n) { handles = n > handles ? 0 : handles - n; }
  QueryStats& stats() { return read.stats; }
};

using Visit = AdapterResult<std::optional<ObservationNode>>;

AdapterResult<std::pair<std::vector<ObservationNode>, bool>> visit_children(
    Traversal& t, std::vector<AxRef> children, std::int64_t reported, bool list_complete,
    std::uint8_t child_depth, std::uint8_t raw_depth);

Visit visit_node(Traversal& t, AxRef e, std::uint8_t depth, std::uint8_t raw_depth) {
  auto& stats = t.stats();
  if (exhausted(t.read.until)) {
    ++stats.reads.deadline_exhausted;
    t.complete = false;
    t.release(1);
    return std::nullopt;
  }
  if (t.ancestors.contains(e.id())) {
    ++stats.traversal.cycles_skipped;
    t.complete = false;
    t.release(1);
    return std::nullopt;
  }
  t.ancestors.insert(e.id());
  if (t.nodes >= t.limits.max_nodes) {
    ++stats.traversal.limits.node_hits;
    t.complete = false;
    t.ancestors.erase(e.id());
    t.release(1);
    return std::nullopt;
  }
  ++t.nodes;
  ++stats.traversal.nodes_visited;
  stats.traversal.max_logical_depth = std::max(stats.traversal.max_logical_depth, depth);
  stats.traversal.max_raw_depth = std::max(stats.traversal.max_raw_depth, raw_depth);

  const std::uint64_t cap = std::min({t.limits.max_children_per_node,
                                      t.limits.max_edges - std::min(t.edges, t.limits.max_edges),
                                      t.limits.max_nodes - std::min(t.nodes, t.limits.max_nodes)});
  auto read = read_node_properties(
      t.read, e, raw_depth == 0 ? t.limits.root_evidence : t.limits.descendant_evidence,
      static_cast<std::size_t>(cap), depth);
  if (!read) {
    t.ancestors.erase(e.id());
    return std::unexpected(std::move(read.error()));
  }
  NodeRead& r = *read;
  const auto* role = r.node.properties.role.get();
  if (role && *role == "webarea") t.web_area_seen = true;
  if (r.invalid) {
    t.ancestors.erase(e.id());
    t.release(1);
    if (raw_depth > 0) {
      t.complete = false;
      return std::nullopt;
    }
    return std::unexpected(with_details(
        with_suggestion(
            stale_ref_error("Live locator root is no longer a valid accessibility element"),
            "Refresh the source snapshot and retry the locator"),
        json{{"ax_error", dt::kAXErrorInvalidUIElement},
             {"complete", false},
             {"kind", "locator_root_invalid"}}));
  }
  const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(r.reported, 0));
  const std::uint64_t n = r.children.size();
  if (r.web_wrapper) ++stats.traversal.web_wrapper_nodes;
  if (count > t.limits.max_children_per_node) ++stats.traversal.limits.child_hits;
  if (count > t.limits.max_edges - std::min(t.edges, t.limits.max_edges))
    ++stats.traversal.limits.edge_hits;
  if (count > t.limits.max_nodes - std::min(t.nodes, t.limits.max_nodes))
    ++stats.traversal.limits.node_hits;
  t.handles += n;
  stats.traversal.peak_handles_owned = std::max(stats.traversal.peak_handles_owned, t.handles);
  const std::uint8_t child_depth =
      r.web_wrapper ? depth : static_cast<std::uint8_t>(std::min(depth + 1, 255));

  ObservationNode node = std::move(r.node);
  node.children_listed = true;
  node.transparent = r.web_wrapper;
  bool subtree_complete = false;
  if (child_depth > t.limits.max_depth) {
    t.release(n);
    r.children.clear();
    if (count >= 1 && count <= 0xFFFFFFFFull)
      node.children_count = static_cast<std::uint32_t>(count);
    node.complete = r.own_complete && r.children_complete;
    subtree_complete = node.complete;
  } else {
    t.edges = std::min(t.edges + n, t.limits.max_edges);
    auto kids = visit_children(t, std::move(r.children), r.reported, r.children_complete,
                               child_depth, raw_depth);
    if (!kids) {
      t.ancestors.erase(e.id());
      return std::unexpected(std::move(kids.error()));
    }
    node.children = std::move(kids->first);
    node.complete = r.own_complete && kids->second;
    subtree_complete = node.complete;
  }
  t.ancestors.erase(e.id());
  t.release(1);
  if (!subtree_complete) t.complete = false;
  return node;
}

AdapterResult<std::pair<std::vector<ObservationNode>, bool>> visit_children(
    Traversal& t, std::vector<AxRef> children, std::int64_t reported, bool list_complete,
    std::uint8_t child_depth, std::uint8_t raw_depth) {
  auto& stats = t.stats();
  bool complete = list_complete && static_cast<std::int64_t>(children.size()) >= reported;
  if (!complete) t.complete = false;
  std::vector<ObservationNode> out;
  if (raw_depth >= t.limits.max_raw_depth && !children.empty()) {
    ++stats.traversal.limits.depth_hits;
    t.release(children.size());
    t.complete = false;
    return std::pair{std::move(out), false};
  }
  bool skipped = false;
  for (std::size_t j = 0; j < children.size(); ++j) {
    if (exhausted(t.read.until)) {
      ++stats.reads.deadline_exhausted;
      t.complete = false;
      t.release(children.size() - j);
      return std::pair{std::move(out), false};
    }
    auto child = visit_node(t, std::move(children[j]), child_depth,
                            static_cast<std::uint8_t>(std::min(raw_depth + 1, 255)));
    if (!child) {
      t.release(children.size() - j - 1);
      return std::unexpected(std::move(child.error()));
    }
    if (!*child) {
      skipped = true;
      complete = false;
      continue;
    }
    // After a skipped sibling, positions no longer give the native index.
    if (skipped) (*child)->native_index = j;
    out.push_back(std::move(**child));
  }
  if (!complete) t.complete = false;
  return std::pair{std::move(out), complete};
}

bool role_or_subrole_is(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                        Instant until) {
  Read role = copy_until(ax, e, "AXRole", until);
  if (role.code == 0 && as_text(role.value) == name) return true;
  Read subrole = copy_until(ax, e, "AXSubrole", until);
  return subrole.code == 0 && as_text(subrole.value) == name;
}

bool is_surface(dt::Accessibility& ax, const AxRef& e, SurfaceKind kind, Instant until) {
  if (kind == SurfaceKind::Sheet) return role_or_subrole_is(ax, e, "AXSheet", until);
  if (kind == SurfaceKind::Popover) return role_or_subrole_is(ax, e, "AXPopover", until);
  Read role = copy_until(ax, e, "AXRole", until);
  if (role.code == 0 && as_text(role.value) == "AXSheet") return true;
  Read subrole = copy_until(ax, e, "AXSubrole", until);
  const auto s = subrole.code == 0 ? as_text(subrole.value) : std::nullopt;
  return s == "AXAlert" || s == "AXSheet" || s == "AXDialog";
}

std::vector<AxRef> element_list(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                Instant until) {
  std::vector<AxRef> out;
  Read list = copy_until(ax, e, name, until);
  if (const auto* array = std::get_if<dt::AxArray>(&list.value.v)) {
    for (const auto& item : array->items) {
      if (auto el = as_element(item)) out.push_back(std::move(*el));
    }
  }
  return out;
}

// The sheet, popover or alert of a window: the window itself or one of its children.
std::optional<AxRef> find_window_owned_surface(dt::Accessibility& ax, const AxRef& window,
                                               SurfaceKind kind, Instant until) {
  if (is_surface(ax, window, kind, until)) return window;
  for (auto& child : element_list(ax, window, "AXChildren", until)) {
    if (is_surface(ax, child, kind, until)) return child;
  }
  return std::nullopt;
}

AdapterError window_not_exposed(std::string_view id) {
  return with_details(
      with_suggestion(
          adapter_error(
              ErrorCode::ActionNotSupported,
              fmt::format("Window '{}' exists but is not exposed through accessibility", id)),
          "This window supports screenshots and coordinate input only. Bring it on screen, or "
          "target "
          "another window from 'list-windows'."),
      json{{"kind", "window_without_accessibility_element"}, {"window_id", id}});
}

AdapterError ambiguous_title(std::string message, json details) {
  return not_delivered(with_details(
      with_suggestion(adapter_error(ErrorCode::AmbiguousTarget, message),
                      "Re-run a snapshot to refresh refs, then retry with a more specific ref"),
      std::move(details)));
}

// The surface searches, defined with the surface reader further down.
AdapterResult<std::optional<AxRef>> first_open_menu(dt::Accessibility& ax, const AxRef& app,
                                                    Instant until);
AdapterResult<std::optional<AxRef>> read_menu_bar_root(dt::Accessibility& ax, const AxRef& app,
                                                       Instant until);
AdapterResult<std::optional<AxRef>> surface_by_window_number(dt::Accessibility& ax,
                                                             const AxRef& app, SurfaceKind kind,
                                                             std::uint32_t number, Instant until);

// ---- Saved-reference re-identification. ----

bool has_element_token(const RefEntry& entry) {
  return entry.retained_object && entry.retained_object->size() >= kElementTokenPrefix.size() &&
         entry.retained_object->starts_with(kElementTokenPrefix);
}

// "macos-proc-v1:<seconds>:<micros>" as numbers; none when malformed.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_process_token(std::string_view token) {
  if (!token.starts_with(kProcessTokenPrefix)) return std::nullopt;
  token.remove_prefix(kProcessTokenPrefix.size());
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size())
    return std::nullopt;
  std::int64_t secs = 0;
  std::uint32_t micros = 0;
  const auto a = token.substr(0, colon), b = token.substr(colon + 1);
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), secs);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), micros);
  if (r1.ec != std::errc() || r1.ptr != a.data() + a.size() || r2.ec != std::errc() ||
      r2.ptr != b.data() + b.size() || micros >= 1'000'000) {
    return std::nullopt;
  }
  return std::pair{secs, micros};
}

AdapterError saved_identity_error(std::string_view message) {
  return not_delivered(stale_ref_error(message));
}

std::string saved_target_summary(const RefEntry& entry) {
  auto chars = [](const std::optional<std::string>& text) {
    std::size_t n = 0;
    if (!text) return n;
    for (std::size_t i = 0; i < text->size();) {
      char32_t cp = 0;
      const std::size_t len = pelto::encoding::decode_utf8_at(*text, i, cp);
      i += len == 0 ? 1 : len;
      ++n;
    }
    return n;
  };
  return fmt::format("role={}, name_chars={}, description_chars={}", entry.role, chars(entry.name),
                     chars(entry.description));
}

AdapterError element_token_required_error(std::string_view role) {
  return not_delivered(with_details(
      with_suggestion(
          adapter_error(ErrorCode::ElementNotFound,
                        "A saved ref on macOS is re-identified only through the element token "
                        "captured with it, and this ref carries none"),
          "Run 'snapshot' to take a ref that carries an element token, then retry with the new "
          "ref"),
      json{{"kind", "element_token_required"}, {"retryable", false}, {"role", role}}));
}

AdapterError retained_object_stale_error(const RefEntry& entry, std::string_view reason) {
  return not_delivered(with_details(
      with_suggestion(adapter_error(ErrorCode::StaleRef,
                                    "The saved element no longer exists or no longer matches: " +
                                        saved_target_summary(entry)),
                      "Run 'snapshot' to refresh, then retry with the updated ref."),
      json{{"kind", "retained_object_stale"}, {"pid", entry.pid}, {"reason", reason}}));
}

AdapterError complete_absence_error(const RefEntry& entry, const AdapterError& not_found) {
  json details{
      {"cause", not_found.details ? *not_found.details : json(nullptr)},
      {"complete", true},
      {"kind", "resolution_complete_absence"},
      {"pid", entry.pid},
      {"retryable", not_found.retry != RetryDisposition::Unsafe},
      {"source_window_id", entry.source_window_id ? json(*entry.source_window_id) : json(nullptr)}};
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::StaleRef, "Element not found: " + saved_target_summary(entry)),
          "Run 'snapshot' to refresh, then retry with the updated ref."),
      std::move(details));
}

// Adds entries to an error's details: absent details become an object, an object is extended,
// any other value moves under "error_details".
AdapterError add_details(AdapterError e, const json& extra) {
  json details = e.details.value_or(json::object());
  if (!details.is_object()) details = json{{"error_details", details}};
  for (auto it = extra.begin(); it != extra.end(); ++it) details[it.key()] = it.value();
  return with_details(std::move(e), std::move(details));
}

// A resolution error with the phase it ended in and the reads it made; details that are not
// an object stay as they are.
AdapterError finish_resolution_phase(AdapterError e, QueryStats& stats, Instant start,
                                     std::string_view phase) {
  stats.elapsed_us = to_ns(saturating_sub(monotonic_now(), start)) / 1000;
  if (e.details && !e.details->is_object()) return e;
  return add_details(std::move(e), json{{"path_fast", true},
                                        {"query_stats", serialize_query_stats(stats)},
                                        {"resolution_phase", phase}});
}

AdapterError deadline_elapsed(AdapterError e) {
  return add_details(std::move(e), json{{"deadline_elapsed", true}});
}

AdapterError surface_read_error(std::string_view attribute, AxError code) {
  const bool stalled = code == dt::kAXErrorCannotComplete;
  return with_details(
      adapter_error(stalled ? ErrorCode::AppUnresponsive : ErrorCode::ActionFailed,
                    fmt::format("Could not read {} through accessibility", attribute)),
      json{{"attribute", attribute}, {"ax_error", code}, {"retryable", stalled}});
}

// ---- Renderer readiness. ----

inline constexpr std::string_view kManualAccessibility = "AXManualAccessibility";
inline constexpr std::string_view kEnhancedUserInterface = "AXEnhancedUserInterface";

AdapterError locator_budget_exhausted_error() {
  return with_details(
      with_suggestion(adapter_error(ErrorCode::Timeout, "Live locator deadline exhausted"),
                      "The target application may be busy or unresponsive"),
      json{{"kind", "locator_deadline_exhausted"}, {"retryable", true}});
}

// Whether the application element's attribute is settable: up to three asks while the
// application cannot complete, each answer taken only while the deadline holds.
AdapterResult<bool> probe_renderer_attribute(dt::Accessibility& ax, const AxRef& app,
                                             std::string_view attribute, Instant until) {
  if (auto armed = arm(ax, app, until, false); !armed)
    return std::unexpected(std::move(armed.error()));
  bool settable = false;
  AxError err = dt::kAXErrorCannotComplete;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (exhausted(until)) break;
    if (auto armed = arm(ax, app, until, false); !armed) {
      err = arming_error_ax_code(armed.error());
      break;
    }
    err = ax.is_attribute_settable(app, attribute, settable);
    if (exhausted(until)) err = dt::kAXErrorCannotComplete;
    if (err != dt::kAXErrorCannotComplete || attempt == 2) break;
    sleep_for(std::min(Duration{0, 1'000'000}, saturating_sub(until, monotonic_now())));
  }
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (err == 0) return settable;
  if (err == dt::kAXErrorNoValue || err == dt::kAXErrorNotImplemented ||
      err == dt::kAXErrorAttributeUnsupported) {
    return false;
  }
  if (err == dt::kAXErrorAPIDisabled) {
    return std::unexpected(adapter_error(
        ErrorCode::PermDenied, "Accessibility API is disabled while probing renderer support"));
  }
  const ErrorCode code = err == dt::kAXErrorCannotComplete     ? ErrorCode::Timeout
                         : err == dt::kAXErrorInvalidUIElement ? ErrorCode::StaleRef
                                                               : ErrorCode::AppUnresponsive;
  return std::unexpected(with_details(
      with_suggestion(
          adapter_error(code, "Renderer accessibility capability probe was inconclusive"),
          "Retry after the renderer accessibility tree finishes updating"),
      json{{"ax_error", err},
           {"complete", false},
           {"kind", "renderer_capability_probe"},
           {"retryable", true}}));
}

AdapterResult<std::optional<bool>> read_bool(dt::Accessibility& ax, const AxRef& e,
                                             std::string_view name, Instant until) {
  Read r = copy_until(ax, e, name, until);
  if (r.code != 0) return std::unexpected(surface_read_error(name, r.code));
  if (const auto* b = std::get_if<bool>(&r.value.v)) return std::optional<bool>(*b);
  return std::optional<bool>{};
}

// Whether the tree just read looks like a renderer's before its accessibility was switched on.
AdapterResult<bool> renderer_activation_verdict(dt::Accessibility& ax, const AxRef& app,
                                                Instant until, bool web_area_seen, bool shallow) {
  auto manual = probe_renderer_attribute(ax, app, kManualAccessibility, until);
  if (!manual) return std::unexpected(std::move(manual.error()));
  if (*manual) return shallow && !web_area_seen;
  auto enhanced = probe_renderer_attribute(ax, app, kEnhancedUserInterface, until);
  if (!enhanced) return std::unexpected(std::move(enhanced.error()));
  if (!*enhanced) return false;
  auto value = read_bool(ax, app, kEnhancedUserInterface, until);
  if (!value) return std::unexpected(std::move(value.error()));
  return web_area_seen ? *value != true : *value == false;
}

AdapterError renderer_activation_required_error() {
  return with_details(
      adapter_error(
          ErrorCode::ActionNotSupported,
          "The application requires accessibility activation before its surface is ready"),
      json{{"renderer_accessibility_activation_required", true}});
}

bool is_invalid_element_error(const AdapterError& e) {
  return e.details && e.details->is_object() && e.details->contains("ax_error") &&
         e.details->at("ax_error") == dt::kAXErrorInvalidUIElement;
}

// A root that vanished under the read is sought again at once, one time: true when the attempt
// runs again. The second time the failure is final and says so.
bool reacquire_vanished_root(AdapterError& e, bool& reacquired) {
  if (!is_invalid_element_error(e)) return false;
  if (!reacquired) {
    reacquired = true;
    return true;
  }
  e.code = ErrorCode::AppUnresponsive;
  e = add_details(std::move(e),
                  json{{"complete", false}, {"menu_root_reacquired", true}, {"retryable", false}});
  return false;
}

// Runs an attempt on a surface that vanishes and reappears as it is read, under the process
// identity: a root that vanished is reacquired once at once, transient failures are retried
// 25 ms apart until the deadline, and a changed process instance ends it.
template <class T, class Attempt>
AdapterResult<T> under_process_identity(dt::ProcessTable& processes, std::int32_t pid,
                                        const std::string& token, Instant until, Attempt&& run) {
  auto unchanged = [&]() -> AdapterResult<void> {
    auto same = check_process_instance_token(processes, pid, token);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same)
      return std::unexpected(
          stale_ref_error("Application process instance changed during observation"));
    return {};
  };
  if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<AdapterError> kept;
  bool reacquired = false;
  for (;;) {
    if (exhausted(until)) {
      if (kept) return std::unexpected(deadline_elapsed(std::move(*kept)));
      return std::unexpected(locator_budget_exhausted_error());
    }
    auto attempt = [&]() -> AdapterResult<T> {
      if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
      auto result = run();
      if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
      return result;
    }();
    if (attempt) return attempt;
    AdapterError e = std::move(attempt.error());
    if (reacquire_vanished_root(e, reacquired)) continue;
    if ((e.code == ErrorCode::AppUnresponsive || e.code == ErrorCode::Timeout) &&
        e.retry == RetryDisposition::Safe) {
      kept = std::move(e);
      sleep_for(std::min(Duration{0, 25'000'000}, saturating_sub(until, monotonic_now())));
      continue;
    }
    if (e.code == ErrorCode::Timeout && kept)
      return std::unexpected(deadline_elapsed(std::move(*kept)));
    return std::unexpected(std::move(e));
  }
}

json window_json(const WindowRecord& w) {
  json j{{"app_name", w.app_name}, {"id", w.id}, {"pid", w.pid}, {"title", w.title}};
  if (w.process_instance) j["process_instance"] = *w.process_instance;
  return j;
}

std::optional<std::uint32_t> parse_window_id(std::string_view id) {
  if (!id.starts_with("w-")) return std::nullopt;
  std::uint32_t n = 0;
  const auto* end = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(id.data() + 2, end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

AdapterError app_not_running(std::string_view name) {
  return not_delivered(
      adapter_error(ErrorCode::AppNotFound, fmt::format("Application '{}' is not running", name)));
}

}  // namespace

MacosAdapter::MacosAdapter(std::shared_ptr<dt::Desktop> desktop,
                           std::shared_ptr<dt::ProcessTable> processes)
    : desktop_(std::move(desktop)), processes_(std::move(processes)) {}

const AxRef* MacosAdapter::element_of(const NativeHandle& handle) {
  if (handle.kind != kElementKind || !handle.object) return nullptr;
  return static_cast<const AxRef*>(handle.object.get());
}

AdapterResult<std::optional<std::string>> MacosAdapter::token_of(pid_t pid) const {
  return read_process_token(*processes_, pid);
}

AdapterResult<AppRecord> MacosAdapter::app_record(const dt::RunningApplication& app) const {
  auto token = token_of(app.pid);
  if (!token) return std::unexpected(std::move(token.error()));
  AppRecord record;
  record.name = app.name;
  record.bundle_id = app.bundle_id;
  record.process_instance = *token;
  record.pid = app.pid;
  record.targetable_without_windows = app.regular ? TriFlag::True : TriFlag::False;
  return record;
}

AdapterResult<AxRef> MacosAdapter::resolve_window_by_title(const WindowRecord& record,
                                                           Instant until) const {
  dt::Accessibility& ax = *desktop_;
  const AxRef app = ax.create_application(record.pid);
  auto titled = [&](const std::vector<AxRef>& windows, const std::string& title) {
    std::vector<AxRef> matches;
    for (const auto& w : windows) {
      Read role = copy_until(ax, w, "AXRole", until);
      Read t = copy_until(ax, w, "AXTitle", until);
      if (role.code == 0 && as_text(role.value) == "AXWindow" && t.code == 0 &&
          as_text(t.value) == title) {
        matches.push_back(w);
      }
    }
    return matches;
  };
  if (record.id.empty()) {
    if (record.title.empty()) {
      return std::unexpected(adapter_error(
          ErrorCode::WindowNotFound,
          fmt::format("Application '{}' is running but has no matching window", record.app_name)));
    }
    auto matches = titled(element_list(ax, app, "AXWindows", until), record.title);
    if (matches.size() > 1) {
      return std::unexpected(
          ambiguous_title(fmt::format("Multiple windows have the exact title '{}'", record.title),
                          json{{"candidate_count", matches.size()},
                               {"kind", "window_title_ambiguous"},
                               {"title", record.title}}));
    }
    if (matches.empty()) {
      return std::unexpected(
          with_suggestion(adapter_error(ErrorCode::WindowNotFound,
                                        fmt::format("Window '{}' not found", record.title)),
                          "Run 'list-windows' to see available windows and their IDs."));
    }
    return matches.front();
  }
  const auto number = parse_window_id(record.id);
  if (!number)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Window id is malformed"));
  // The window server verifies the number and gives the title the window has now.
  std::optional<std::string> verified_title;
  bool listed = false;
  for (const auto& w : desktop_->window_list()) {
    if (w.number != *number || w.pid != record.pid) continue;
    listed = true;
    if (!w.title.empty()) verified_title = w.title;
  }
  if (!listed) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::WindowNotFound, fmt::format("Window '{}' not found", record.id)),
        "Run 'list-windows' to see available windows and their IDs."));
  }
  const auto windows = element_list(ax, app, "AXWindows", until);
  if (ax.window_number_call_available()) {
    for (const auto& w : windows) {
      std::uint32_t got = 0;
      if (!arm(ax, w, until, false)) continue;
      if (ax.get_window_number(w, got) == 0 && got == *number) return w;
    }
  }
  if (verified_title) {
    auto matches = titled(windows, *verified_title);
    if (matches.size() > 1) {
      return std::unexpected(ambiguous_title(
          fmt::format("Multiple AX windows matched the verified CoreGraphics title '{}'",
                      *verified_title),
          json{{"kind", "verified_window_title_ambiguous"}, {"title", *verified_title}}));
    }
    if (matches.size() == 1) return matches.front();
  }
  return std::unexpected(window_not_exposed(record.id));
}

AdapterResult<AxRef> MacosAdapter::observation_root(const ObservationRequest& request,
                                                    Instant until) const {
  dt::Accessibility& ax = *desktop_;
  const WindowRecord& target = request.target;
  const AxRef app = ax.create_application(target.pid);
  auto app_element = [&](std::string_view attribute) -> std::optional<AxRef> {
    Read r = copy_until(ax, app, attribute, until);
    return r.code == 0 ? as_element(r.value) : std::nullopt;
  };
  const SurfaceKind surface = request.surface;
  if (surface == SurfaceKind::Menu) {
    auto menu = first_open_menu(ax, app, until);
    if (!menu) return std::unexpected(std::move(menu.error()));
    if (*menu) return std::move(**menu);
    return std::unexpected(surface_absent_error(
        surface_kind_name(surface), request.scope == 0 ? "No open menu" : "No open context menu"));
  }
  if (surface == SurfaceKind::Menubar) {
    auto bar = read_menu_bar_root(ax, app, until);
    if (!bar) return std::unexpected(std::move(bar.error()));
    if (*bar) return std::move(**bar);
    return std::unexpected(surface_absent_error(surface_kind_name(surface), "No menu bar found"));
  }
  if (request.scope == 0)
    return std::unexpected(platform_unsupported_error("application snapshot surface"));
  switch (surface) {
    case SurfaceKind::Window:
      if (target.id.empty()) return app;
      return resolve_window_by_title(target, until);
    case SurfaceKind::Focused:
      if (auto w = app_element("AXFocusedWindow")) return *w;
      return std::unexpected(adapter_error(ErrorCode::ElementNotFound, "No focused surface found"));
    case SurfaceKind::Sheet:
    case SurfaceKind::Popover:
    case SurfaceKind::Alert: {
      auto window = resolve_window_by_title(target, until);
      if (!window) {
        // A window accessibility does not expose may still own a surface with its number.
        const json* details = window.error().details ? &*window.error().details : nullptr;
        const auto number = parse_window_id(target.id);
        if (!number || !details || !details->is_object() ||
            details->value("kind", "") != "window_without_accessibility_element") {
          return std::unexpected(std::move(window.error()));
        }
        auto found = surface_by_window_number(ax, app, surface, *number, until);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) return std::move(**found);
      } else if (auto found = find_window_owned_surface(ax, *window, surface, until)) {
        return *found;
      }
      return std::unexpected(adapter_error(
          ErrorCode::ElementNotFound,
          fmt::format("No open {} in window {}", surface_kind_name(surface), target.id)));
    }
    case SurfaceKind::Dock:
      if (target.id.empty()) return app;
      break;
    case SurfaceKind::MenuBarExtras:
      if (auto extras = app_element("AXExtrasMenuBar")) return *extras;
      return std::unexpected(adapter_error(ErrorCode::ElementNotFound, "No menu bar extras found"));
    default:
      break;
  }
  return std::unexpected(platform_unsupported_error("snapshot surface"));
}

AdapterResult<std::optional<AppRecord>> MacosAdapter::frontmost_application(Deadline d) const {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  const auto before = desktop_->frontmost_pid();
  if (!before) return std::optional<AppRecord>{};
  std::optional<AppRecord> record;
  for (const auto& app : desktop_->running_applications()) {
    if (app.pid != *before) continue;
    auto r = app_record(app);
    if (!r) return std::unexpected(std::move(r.error()));
    record = std::move(*r);
  }
  // The answer holds only if nothing changed while it was read.
  if (desktop_->frontmost_pid() != before || !record || !record->process_instance) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::AppUnresponsive,
                                   "Frontmost application changed during observation"),
                     json{{"retryable", true}}));
  }
  return record;
}

AdapterResult<std::vector<WindowRecord>> MacosAdapter::list_windows(const WindowQuery& query,
                                                                    Deadline d) const {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  const auto apps = desktop_->running_applications();
  if (query.app_name) {
    const bool running = std::any_of(
        apps.begin(), apps.end(),
        [&](const dt::RunningApplication& a) { return app_name_matches(a.name, *query.app_name); });
    if (!running) return std::unexpected(app_not_running(*query.app_name));
  }
  const auto front = desktop_->frontmost_pid();
  std::vector<WindowRecord> out;
  std::set<pid_t> seen;
  for (const auto& w : desktop_->window_list()) {
    if (w.layer != 0) continue;
    if (query.app_name && !app_name_matches(w.owner, *query.app_name)) continue;
    const bool first = seen.insert(w.pid).second;
    WindowRecord r;
    r.bounds = Rect{w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height};
    r.id = fmt::format("w-{}", w.number);
    r.title = w.title;
    r.app_name = w.owner;
    auto token = token_of(w.pid);
    if (!token) return std::unexpected(std::move(token.error()));
    r.process_instance = *token;
    r.is_focused = first && front == w.pid;
    r.is_main = first;
    r.minimized = TriFlag::False;
    r.visible = w.on_screen ? TriFlag::True : TriFlag::False;
    r.pid = w.pid;
    if (query.focused_only && !r.is_focused) continue;
    out.push_back(std::move(r));
  }
  return out;
}

AdapterResult<std::vector<AppRecord>> MacosAdapter::list_apps(Deadline d) const {
  auto inventory = application_inventory(d);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  return std::move(inventory->applications);
}

AdapterResult<ApplicationInventory> MacosAdapter::application_inventory(Deadline d) const {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  ApplicationInventory inventory;
  for (const auto& app : desktop_->running_applications()) {
    if (!app.regular) continue;
    auto record = app_record(app);
    if (!record || !record->process_instance) {
      inventory.skipped.push_back(
          json{{"name", app.name},
               {"pid", app.pid},
               {"reason", record ? "process ended" : record.error().message}});
      continue;
    }
    inventory.applications.push_back(std::move(*record));
  }
  return inventory;
}

AdapterResult<std::vector<AppRecord>> MacosAdapter::find_applications(
    const std::optional<std::string>& name, const std::optional<std::string>& bundle_id,
    Deadline d) const {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<AppRecord> out;
  for (const auto& app : desktop_->running_applications()) {
    if (name && !app_name_matches(app.name, *name)) continue;
    if (bundle_id && app.bundle_id != bundle_id) continue;
    auto record = app_record(app);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->process_instance) out.push_back(std::move(*record));
  }
  return out;
}

AdapterResult<RawObservation> MacosAdapter::observe_target(const ObservationRequest& request,
                                                           const TreeLimits& limits) const {
  auto valid = validate_tree_limits(limits);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (!limits.deadline) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, "An observation needs a deadline"));
  }
  auto until = ax_deadline_from_budget(*limits.deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  const WindowRecord& target = request.target;
  if (target.pid <= 0)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  if (target.process_instance && !target.process_instance->empty()) {
    auto same = check_process_instance_token(*processes_, target.pid, *target.process_instance);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same)
      return std::unexpected(
          stale_ref_error("Application process instance changed during observation"));
  }
  // Menus, menu bars and whole-application roots vanish and reappear as they are read: they
  // are observed under the process identity, with one immediate reacquisition of a root that
  // vanished and back-off retries of transient failures until the deadline.
  const bool guarded =
      ((request.surface == SurfaceKind::Menu || request.surface == SurfaceKind::Menubar)) ||
      (request.scope == 1 && target.id.empty() &&
       (request.surface == SurfaceKind::Window || request.surface == SurfaceKind::MenuBarExtras));
  if (!guarded) return query_tree_surface(request, limits, *until);
  if (!target.process_instance || target.process_instance->empty()) {
    return std::unexpected(stale_ref_error("Application has no process instance identity"));
  }
  return under_process_identity<RawObservation>(
      *processes_, target.pid, *target.process_instance, *until,
      [&] { return query_tree_surface(request, limits, *until); });
}

AdapterResult<RawObservation> MacosAdapter::query_tree_surface(const ObservationRequest& request,
                                                               const TreeLimits& limits,
                                                               Instant until_instant) const {
  const WindowRecord& target = request.target;
  const std::optional<Instant> until = until_instant;
  dt::Accessibility& ax = *desktop_;
  const AxRef app = ax.create_application(target.pid);
  auto found = observation_root(request, *until);
  if (!found) return std::unexpected(std::move(found.error()));
  AxRef root = std::move(*found);

  RawObservation out;
  out.source =
      ObservationSource{request.scope == 0 ? "application" : "window", window_json(target)};
  const auto started = monotonic_now();
  std::optional<std::uint64_t> focused_id;
  if (Read f = copy_until(ax, app, "AXFocusedUIElement", *until); f.code == 0) {
    if (auto el = as_element(f.value)) focused_id = el->id();
  }
  ReadContext context{ax, limits, *until, out.stats, focused_id};
  Traversal t{context, limits, 0, 0, {}, 1, true, false};
  out.stats.traversal.peak_handles_owned = 1;
  auto node = visit_node(t, std::move(root), 0, 0);
  if (!node) return std::unexpected(std::move(node.error()));
  if (t.handles != 0) {
    return std::unexpected(adapter_error(
        ErrorCode::Internal, fmt::format("observation retained {} native handles", t.handles)));
  }
  if (!*node) {
    const ErrorCode code =
        out.stats.reads.deadline_exhausted > 0 ? ErrorCode::Timeout : ErrorCode::AppUnresponsive;
    return std::unexpected(
        with_details(adapter_error(code, "Accessibility observation ended before reading its root"),
                     json{{"complete", false},
                          {"kind", "observation_root_incomplete"},
                          {"query_stats", serialize_query_stats(out.stats)}}));
  }
  out.roots.push_back(std::move(**node));
  out.complete = t.complete;
  out.stats.reads.observation_attempts = 1;
  out.stats.elapsed_us = to_ns(saturating_sub(monotonic_now(), started)) / 1000;

  // A renderer that builds its tree only on request answers with a shallow tree and no web
  // area until its accessibility is switched on; the engine activates it and reads again.
  const bool token = target.process_instance && !target.process_instance->empty();
  const bool plain_window = request.scope == 1 && request.surface == SurfaceKind::Window;
  if (token && (t.web_area_seen || (plain_window && out.complete))) {
    auto same = check_process_instance_token(*processes_, target.pid, *target.process_instance);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) {
      return std::unexpected(
          stale_ref_error("Renderer process instance changed before activation probing"));
    }
    auto required = renderer_activation_verdict(
        ax, app, *until, t.web_area_seen, out.stats.traversal.max_logical_depth < limits.max_depth);
    if (!required) return std::unexpected(std::move(required.error()));
    if (*required) {
      return std::unexpected(add_details(renderer_activation_required_error(),
                                         json{{"complete", true},
                                              {"pid", target.pid},
                                              {"query_stats", serialize_query_stats(out.stats)},
                                              {"renderer_ready", false}}));
    }
  }
  return out;
}

AdapterResult<ObservedSnapshot> MacosAdapter::observe_tree(const WindowRecord& window,
                                                           const SnapshotOptions& options,
                                                           Deadline d) const {
  TreeLimits limits;
  limits.deadline = d;
  limits.skeleton = options.skeleton;
  limits.renderer_accessibility_forced = options.renderer_accessibility_forced;
  limits.surface = options.surface;
  limits.max_raw_depth = kMaxRawDepth;
  limits.max_depth =
      options.skeleton ? std::min<std::uint8_t>(options.max_depth, 3) : options.max_depth;
  auto raw = observe_target(ObservationRequest{1, options.surface, window}, limits);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const QueryStats stats = raw->stats;
  auto tree =
      build_observed_tree(std::move(raw->roots), std::move(raw->source), stats, raw->complete);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!tree->complete) {
    return std::unexpected(with_details(
        with_suggestion(
            adapter_error(ErrorCode::Timeout, "Accessibility observation was incomplete"),
            "Retry with a larger timeout or a narrower tree depth"),
        json{{"kind", "observation_incomplete"},
             {"nodes_observed", tree->nodes.size()},
             {"query_stats", serialize_query_stats(stats)}}));
  }
  const std::size_t count = tree->nodes.size();
  auto projected = project_single_root(*tree);
  if (!projected) return std::unexpected(std::move(projected.error()));
  return ObservedSnapshot{std::move(projected->root), false, count, stats};
}

bool MacosAdapter::element_tokens_available() const {
  return desktop_->remote_token_calls_available();
}

AdapterResult<NativeHandle> MacosAdapter::resolve_element_token(const RefEntry& entry,
                                                                Deadline d) const {
  return resolve_saved(entry, d, true);
}

AdapterResult<void> MacosAdapter::check_saved_process_identity(const RefEntry& entry) const {
  if (!entry.process_instance)
    return std::unexpected(saved_identity_error("Saved target has no process instance identity"));
  if (entry.pid == 0 || entry.pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  const auto saved = parse_process_token(*entry.process_instance);
  if (!saved)
    return std::unexpected(
        saved_identity_error("Saved target carries a malformed process instance identity"));
  auto live = token_of(static_cast<pid_t>(entry.pid));
  if (!live) return std::unexpected(std::move(live.error()));
  const auto current = *live ? parse_process_token(**live) : std::nullopt;
  if (!current || *current != *saved) {
    return std::unexpected(saved_identity_error(
        "Saved target belongs to a process instance that is no longer running"));
  }
  // Equal numbers written differently (leading zeros) are not the token this process has.
  if (**live != *entry.process_instance) {
    return std::unexpected(
        saved_identity_error("Saved target process instance changed during resolution"));
  }
  return {};
}

AdapterResult<std::optional<NativeHandle>> MacosAdapter::resolve_by_token(const RefEntry& entry,
                                                                          Instant until) const {
  if (!has_element_token(entry)) return std::optional<NativeHandle>{};
  const Instant start = monotonic_now();
  QueryStats stats;
  auto finish = [&](AdapterError e) {
    return std::unexpected(finish_resolution_phase(std::move(e), stats, start, "remote_token"));
  };
  dt::Accessibility& ax = *desktop_;
  const std::string_view hex =
      std::string_view(*entry.retained_object).substr(kElementTokenPrefix.size());
  auto bytes = pelto::encoding::hex_decode(hex);
  if (!ax.remote_token_calls_available() || hex.empty() || hex.size() % 2 != 0 || !bytes) {
    return finish(retained_object_stale_error(entry, "dead"));
  }
  AxRef element =
      ax.create_with_remote_token(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  if (element.is_null()) return finish(retained_object_stale_error(entry, "dead"));
  pid_t pid = 0;
  AxError pid_err = dt::kAXErrorCannotComplete;
  if (auto armed = arm(ax, element, until, false); armed) pid_err = ax.get_pid(element, pid);
  if (pid_err == dt::kAXErrorInvalidUIElement)
    return finish(retained_object_stale_error(entry, "dead"));
  if (pid_err != 0) return finish(surface_read_error("AXPid", pid_err));
  auto text = [&](std::string_view name) -> AdapterResult<std::optional<std::string>> {
    Read r = copy_until(ax, element, name, until);
    if (r.code == dt::kAXErrorInvalidUIElement)
      return std::unexpected(retained_object_stale_error(entry, "dead"));
    if (r.code != 0) return std::unexpected(surface_read_error(name, r.code));
    return r.absent ? std::nullopt : as_text(r.value);
  };
  auto role = text("AXRole");
  if (!role) return finish(std::move(role.error()));
  auto subrole = text("AXSubrole");
  if (!subrole) return finish(std::move(subrole.error()));
  std::optional<std::string> identifier;
  const bool typed = entry.native_id && (entry.native_id->kind == IdentifierKind::AxIdentifier ||
                                         entry.native_id->kind == IdentifierKind::AxDomIdentifier);
  if (typed) {
    auto id = text(entry.native_id->kind == IdentifierKind::AxIdentifier ? "AXIdentifier"
                                                                         : "AXDOMIdentifier");
    if (!id) return finish(std::move(id.error()));
    identifier = *id;
  }
  if (static_cast<std::uint32_t>(pid) != entry.pid)
    return finish(retained_object_stale_error(entry, "pid"));
  if (!*role || role_name_for(**role, *subrole ? std::optional<std::string_view>(**subrole)
                                               : std::nullopt) != entry.role) {
    return finish(retained_object_stale_error(entry, "role"));
  }
  if (typed && !pelto::encoding::trim_unicode_white_space(entry.native_id->value).empty() &&
      identifier != entry.native_id->value) {
    return finish(retained_object_stale_error(entry, "native_identifier"));
  }
  return std::optional<NativeHandle>{to_handle(std::move(element))};
}

// The default tree limits and what one attempt has used of them: a node per path step and end
// node, an edge per child taken and per root loaded.
struct PathBudget {
  TreeLimits limits;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;

  std::uint64_t nodes_left() const { return limits.max_nodes - std::min(nodes, limits.max_nodes); }
  std::uint64_t edges_left() const { return limits.max_edges - std::min(edges, limits.max_edges); }
  void spend_edges(std::uint64_t n) { edges += std::min(n, edges_left()); }
};

namespace {

AdapterError incomplete_tree_error(std::string_view phase) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::AppUnresponsive,
                        fmt::format("Strict element resolution observed an incomplete "
                                    "accessibility tree during {}",
                                    phase)),
          "Retry after the target application finishes updating its accessibility tree"),
      json{{"complete", false},
           {"depth", 0},
           {"kind", "resolution_traversal_incomplete"},
           {"phase", phase},
           {"retryable", true}});
}

AdapterError identity_unknown_error(std::string_view role) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::Timeout,
                        "Strict resolution could not determine candidate identity "
                        "from the live accessibility evidence"),
          "Retry after the target application finishes updating its accessibility tree"),
      json{{"complete", false},
           {"kind", "resolution_identity_unknown"},
           {"retryable", true},
           {"role", role}});
}

// One step along a saved path: the child at the index, through the child attributes the
// node's role uses. Each attribute is counted, read at the index and counted again; a list
// that changes meanwhile is read again after at most 1 ms, three passes at most.
AdapterResult<std::optional<AxRef>> path_step(dt::Accessibility& ax, const AxRef& node,
                                              std::uint64_t index, Instant until, QueryStats& stats,
                                              PathBudget& budget) {
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (budget.nodes_left() == 0) {
    ++stats.traversal.limits.node_hits;
    return std::unexpected(incomplete_tree_error("path_node_budget"));
  }
  ++budget.nodes;
  ++stats.traversal.nodes_visited;
  ++stats.reads.attribute_batches;
  ++stats.reads.attributes_requested;
  Read role = copy_until(ax, node, "AXRole", until);
  if (role.code != 0) return std::unexpected(surface_read_error("AXRole", role.code));
  const auto r = as_text(role.value);
  static constexpr std::array<std::string_view, 2> kApplication{"AXWindows", "AXChildren"};
  static constexpr std::array<std::string_view, 2> kBrowser{"AXColumns", "AXContents"};
  static constexpr std::array<std::string_view, 3> kOther{
      "AXChildren", "AXChildrenInNavigationOrder", "AXContents"};
  const std::span<const std::string_view> attributes =
      r == "AXApplication" ? std::span<const std::string_view>(kApplication)
      : r == "AXBrowser"   ? std::span<const std::string_view>(kBrowser)
                           : std::span<const std::string_view>(kOther);
  const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(index, INT64_MAX));
  bool changed = false, short_read = false;
  const auto tally = [&] {
    if (changed) ++stats.traversal.limits.child_count_changes;
    if (short_read) ++stats.traversal.limits.child_hits;
  };
  for (int pass = 0; pass < 3; ++pass) {
    bool consistent = true, invalid = false, disabled = false;
    std::optional<AxRef> value;
    for (std::string_view a : attributes) {
      value.reset();
      if (exhausted(until)) {
        consistent = false;
        break;
      }
      auto count = [&](std::int64_t& n) -> AxError {
        if (!arm(ax, node, until, false)) return dt::kAXErrorCannotComplete;
        return ax.get_attribute_value_count(node, a, n);
      };
      auto note = [&](AxError e) {
        ++stats.reads.child_reads;
        if (e == dt::kAXErrorCannotComplete) ++stats.reads.cannot_complete;
        if (e != 0 && e != dt::kAXErrorCannotComplete && !in_absent_set(e))
          ++stats.reads.native_read_failures;
        invalid |= e == dt::kAXErrorInvalidUIElement;
        disabled |= e == dt::kAXErrorAPIDisabled;
      };
      std::int64_t first = 0;
      const AxError e1 = count(first);
      note(e1);
      if (e1 == dt::kAXErrorNoValue || e1 == dt::kAXErrorAttributeUnsupported) continue;
      if (e1 != 0) {
        consistent = false;
        if (invalid || disabled) break;
        continue;
      }
      if (at < first) {
        dt::AxArray one;
        AxError e = dt::kAXErrorCannotComplete;
        if (arm(ax, node, until, false)) e = ax.copy_attribute_values(node, a, at, 1, one);
        note(e);
        if (e == 0 && !one.items.empty()) value = as_element(one.items[0]);
        short_read |= e == 0 && one.items.empty();
      }
      std::int64_t second = 0;
      const AxError e2 = count(second);
      note(e2);
      changed |= e2 == 0 && second != first;
      if (e2 != 0 || second != first || (at < first && !value)) consistent = false;
      if ((e2 == 0 && second != 0) || a == "AXChildren" || invalid || disabled) break;
    }
    if (disabled) {
      tally();
      return std::unexpected(accessibility_permission_error());
    }
    if (consistent) {
      tally();
      if (value) budget.spend_edges(1);
      return value;
    }
    if (invalid || exhausted(until)) break;
    sleep_for(std::min(Duration{0, 1'000'000}, saturating_sub(until, monotonic_now())));
  }
  tally();
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  return std::unexpected(incomplete_tree_error("path_children"));
}

// A root list read whole: counted, read in one page, counted again. A list that grows, shrinks
// or is cut by the page size (what the budget has left) is an incomplete read the caller
// retries.
AdapterResult<std::vector<AxRef>> read_root_array(dt::Accessibility& ax, const AxRef& e,
                                                  std::string_view attribute, Instant until,
                                                  PathBudget& budget) {
  const auto page_size = static_cast<std::int64_t>(std::min<std::uint64_t>(
      {budget.nodes_left(), budget.edges_left(), budget.limits.max_children_per_node,
       static_cast<std::uint64_t>(INT64_MAX)}));
  auto count = [&](std::int64_t& n) -> AxError {
    if (!arm(ax, e, until, false)) return dt::kAXErrorCannotComplete;
    return ax.get_attribute_value_count(e, attribute, n);
  };
  std::int64_t total = 0;
  AxError err = count(total);
  if (err == dt::kAXErrorAPIDisabled) return std::unexpected(accessibility_permission_error());
  if (in_absent_set(err) || (err == 0 && total == 0)) return std::vector<AxRef>{};
  if (err != 0) return std::unexpected(surface_read_error(attribute, err));
  dt::AxArray page;
  err = dt::kAXErrorCannotComplete;
  if (page_size == 0)
    err = 0;
  else if (arm(ax, e, until, false))
    err = ax.copy_attribute_values(e, attribute, 0, std::min(total, page_size), page);
  if (err == dt::kAXErrorAPIDisabled) return std::unexpected(accessibility_permission_error());
  std::vector<AxRef> loaded;
  for (const auto& item : page.items) {
    if (auto el = as_element(item)) loaded.push_back(std::move(*el));
  }
  budget.spend_edges(loaded.size());
  std::int64_t again = 0;
  const AxError err2 = count(again);
  const bool changed = err2 == 0 && again != total;
  if (err == 0 && err2 == 0 && !changed && static_cast<std::int64_t>(loaded.size()) >= total)
    return loaded;
  return std::unexpected(with_details(
      adapter_error(ErrorCode::AppUnresponsive,
                    fmt::format("Strict resolution could not read {} completely", attribute)),
      json{{"attribute", attribute},
           {"complete", false},
           {"count_changed", changed},
           {"kind", "resolution_root_array_incomplete"},
           {"loaded_count", loaded.size()},
           {"retryable", true},
           {"total_count", total}}));
}

// The window-server number of an accessibility window, through the optional bridge call;
// none when the window has no number.
AdapterResult<std::optional<std::uint32_t>> bridge_ax_window_to_cg(dt::Accessibility& ax,
                                                                   const AxRef& window,
                                                                   Instant until) {
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (auto armed = arm(ax, window, until, false); !armed)
    return std::unexpected(std::move(armed.error()));
  if (!ax.window_number_call_available()) {
    return std::unexpected(with_details(
        with_suggestion(adapter_error(ErrorCode::ActionNotSupported,
                                      "The optional AX-to-CG window bridge is unavailable on "
                                      "this macOS version"),
                        "Target the uniquely titled verified window, or refresh the window "
                        "inventory"),
        json{{"complete", false},
             {"kind", "resolution_window_bridge_unavailable"},
             {"retryable", false},
             {"symbol", "_AXUIElementGetWindow"}}));
  }
  std::uint32_t number = 0;
  const AxError err = ax.get_window_number(window, number);
  std::optional<std::uint32_t> answer;
  if (err == 0) {
    answer = number;
  } else if (err == dt::kAXErrorAPIDisabled) {
    return std::unexpected(
        with_details(accessibility_permission_error(), json{{"ax_error", err},
                                                            {"complete", false},
                                                            {"kind", "resolution_window_bridge"},
                                                            {"retryable", false}}));
  } else if (err != dt::kAXErrorNoValue && err != dt::kAXErrorAttributeUnsupported &&
             err != dt::kAXErrorIllegalArgument) {
    const std::string_view name = err == dt::kAXErrorCannotComplete     ? "kAXErrorCannotComplete"
                                  : err == dt::kAXErrorInvalidUIElement ? "kAXErrorInvalidUIElement"
                                                                        : "unclassified AXError";
    return std::unexpected(with_details(
        with_suggestion(
            adapter_error(ErrorCode::AppUnresponsive,
                          fmt::format("Could not bridge AXWindow to CGWindow: {}", name)),
            "Retry after the application finishes updating its window inventory"),
        json{{"ax_error", err},
             {"complete", false},
             {"kind", "resolution_window_bridge"},
             {"retryable", true}}));
  }
  // The answer counts only while the deadline holds.
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  return answer;
}

}  // namespace

AdapterResult<void> MacosAdapter::verify_source_application(const RefEntry& entry,
                                                            Instant until) const {
  if (!entry.source_app || entry.source_app->empty()) return {};
  if (!entry.source_window_id && entry.source_window_title && entry.source_window_title->empty())
    return {};
  const auto pid = static_cast<pid_t>(entry.pid);
  Read title = copy_until(*desktop_, desktop_->create_application(pid), "AXTitle", until);
  if (title.code != 0) return std::unexpected(surface_read_error("AXTitle", title.code));
  const auto name = as_text(title.value);
  bool matches = false;
  if (name && !pelto::encoding::trim_unicode_white_space(*name).empty()) {
    matches = app_name_matches(*name, *entry.source_app);
  } else {
    // Without a title the owner names of the application's windows tell.
    for (const auto& w : desktop_->window_list())
      matches = matches || (w.pid == pid && app_name_matches(w.owner, *entry.source_app));
  }
  if (matches) return {};
  return std::unexpected(with_details(element_not_found_error("source application"),
                                      json{{"actual_app", name ? json(*name) : json(nullptr)},
                                           {"complete", true},
                                           {"expected_app", *entry.source_app},
                                           {"kind", "source_process_identity"},
                                           {"pid", entry.pid},
                                           {"retryable", false}}));
}

AdapterResult<void> MacosAdapter::verify_source_window_record(const RefEntry& entry) const {
  const std::string& id = *entry.source_window_id;
  // "w-" and a decimal number above 0 that fits 64 signed bits, an optional plus sign first.
  std::string_view digits = std::string_view(id).substr(std::min<std::size_t>(2, id.size()));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!id.starts_with("w-") || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || number <= 0) {
    return std::unexpected(with_details(element_not_found_error("saved source window"),
                                        json{{"complete", true},
                                             {"kind", "source_window_identity_invalid"},
                                             {"retryable", false},
                                             {"source_window_id", id}}));
  }
  std::optional<dt::WindowInfo> record;
  for (auto& w : desktop_->window_list()) {
    if (w.number == static_cast<std::uint64_t>(number)) record = std::move(w);
  }
  if (!record) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::WindowNotFound, fmt::format("Window '{}' not found", id)),
        "Run 'list-windows' to see available windows and their IDs."));
  }
  const auto mismatch = [&] {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::WindowNotFound, fmt::format("Window '{}' identity mismatch", id)),
        "Run 'list-windows' to refresh window IDs, then retry."));
  };
  if (record->pid != static_cast<pid_t>(entry.pid)) return mismatch();
  if (entry.source_app && !entry.source_app->empty() && record->owner != *entry.source_app)
    return mismatch();
  auto live = token_of(record->pid);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!entry.process_instance || !*live || **live != *entry.process_instance) return mismatch();
  auto same = check_process_instance_token(*processes_, record->pid, *entry.process_instance);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return mismatch();
  return {};
}

AdapterResult<std::vector<AxRef>> MacosAdapter::resolve_source_window(const RefEntry& entry,
                                                                      Instant until,
                                                                      PathBudget& budget) const {
  if (auto ok = verify_source_window_record(entry); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string& id = *entry.source_window_id;
  const auto pid = static_cast<pid_t>(entry.pid);
  const auto number = parse_window_id(id);
  if (!number) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs, fmt::format("Invalid window id: '{}'", id)),
        "Window ids come from 'list-windows' (format w-<number>)."));
  }
  // The verified number must name exactly one of the application's accessibility windows.
  dt::Accessibility& ax = *desktop_;
  std::vector<AxRef> matched;
  auto windows = read_root_array(ax, ax.create_application(pid), "AXWindows", until, budget);
  if (!windows) return std::unexpected(std::move(windows.error()));
  for (auto& w : *windows) {
    auto got = bridge_ax_window_to_cg(ax, w, until);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == *number) matched.push_back(std::move(w));
  }
  if (matched.size() > 1) {
    return std::unexpected(
        add_details(ambiguous_target_error_from(fmt::format(
                        "Multiple AX windows matched verified CoreGraphics window w-{}", *number)),
                    json{{"candidate_count", matched.size()},
                         {"kind", "source_window_number_ambiguous"},
                         {"source_window_id", fmt::format("w-{}", *number)}}));
  }
  if (matched.empty()) {
    return std::unexpected(with_details(
        with_suggestion(
            adapter_error(ErrorCode::AppUnresponsive,
                          "The verified CoreGraphics window could not be matched to one live "
                          "AXWindow"),
            "Retry after the application finishes updating its accessibility windows"),
        json{{"complete", false},
             {"kind", "resolution_window_bridge_miss"},
             {"retryable", true},
             {"source_window_id", id}}));
  }
  return matched;
}

AdapterResult<std::vector<AxRef>> MacosAdapter::anchor_roots(const RefEntry& entry, Instant until,
                                                             PathBudget& budget) const {
  WindowRecord source;
  source.id = entry.source_window_id.value_or("");
  source.title = entry.source_window_title.value_or("");
  source.app_name = entry.source_app.value_or("");
  source.pid = static_cast<std::int32_t>(entry.pid);
  source.process_instance = entry.process_instance;
  if (entry.source_surface != SurfaceKind::Window || source.id.empty()) {
    if (auto ok = verify_source_application(entry, until); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (entry.source_surface != SurfaceKind::Window) {
    auto root = saved_surface_root(entry, until, budget);
    if (!root) return std::unexpected(std::move(root.error()));
    if (*root) return std::vector<AxRef>{std::move(**root)};
    return std::unexpected(
        with_details(element_not_found_error("saved source surface"),
                     json{{"complete", true},
                          {"kind", "source_surface_absent"},
                          {"retryable", true},
                          {"surface", surface_kind_name(entry.source_surface)}}));
  }
  if (!source.id.empty()) return resolve_source_window(entry, until, budget);
  // A title saved empty anchors the path at the application itself.
  if (source.title.empty()) return std::vector<AxRef>{desktop_->create_application(source.pid)};
  auto window = resolve_window_by_title(source, until);
  if (window) return std::vector<AxRef>{std::move(*window)};
  if (window.error().code == ErrorCode::WindowNotFound) return std::vector<AxRef>{};
  return std::unexpected(std::move(window.error()));
}

AdapterResult<NativeHandle> MacosAdapter::resolve_by_path(const RefEntry& entry,
                                                          Instant until) const {
  const bool anchored = entry.source_surface != SurfaceKind::Window || entry.source_window_id ||
                        entry.source_window_title;
  const Instant start = monotonic_now();
  QueryStats stats;
  auto finish = [&](AdapterError e, std::string_view phase) {
    return std::unexpected(finish_resolution_phase(std::move(e), stats, start, phase));
  };
  if (!anchored || (entry.root_ref && !entry.path_is_absolute))
    return finish(element_not_found_error("locator anchor"), "locator_anchor_insufficient");
  PathBudget budget;
  auto roots = anchor_roots(entry, until, budget);
  if (!roots) return finish(std::move(roots.error()), "locator_anchor_roots");
  constexpr std::string_view kPath = "locator_anchor_path";
  dt::Accessibility& ax = *desktop_;
  // The saved anchor names one root at most, so one candidate at most is found.
  std::vector<AxRef> candidates;
  std::optional<AdapterError> held;
  for (const AxRef& root : *roots) {
    if (exhausted(until)) return finish(locator_budget_exhausted_error(), kPath);
    std::optional<AxRef> current = root;
    for (std::uint64_t index : entry.path) {
      auto child = path_step(ax, *current, index, until, stats, budget);
      if (!child) return finish(std::move(child.error()), kPath);
      current = std::move(*child);
      if (!current) break;
    }
    if (!current) continue;
    if (budget.nodes_left() == 0) {
      ++stats.traversal.limits.node_hits;
      return finish(incomplete_tree_error("node_budget"), kPath);
    }
    ++budget.nodes;
    ++stats.traversal.nodes_visited;
    // The end node's own evidence only: its children are counted, not read.
    TreeLimits limits = budget.limits;
    limits.max_depth = 0;
    const std::uint64_t nodes_left = budget.nodes_left(), edges_left = budget.edges_left();
    const std::uint64_t cap = std::min({nodes_left, edges_left, limits.max_children_per_node});
    ReadContext context{ax, limits, until, stats, std::nullopt};
    auto read =
        read_node_properties(context, *current, kAllEvidence, static_cast<std::size_t>(cap), 0);
    if (!read) return finish(std::move(read.error()), kPath);
    const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(read->reported, 0));
    if (count > limits.max_children_per_node) ++stats.traversal.limits.child_hits;
    if (count > edges_left) ++stats.traversal.limits.edge_hits;
    if (count > nodes_left) ++stats.traversal.limits.node_hits;
    budget.spend_edges(read->children.size());
    const NodeProperties& p = read->node.properties;
    if (read->invalid) continue;
    if (p.role.kind() == TriState<std::string>::Kind::Unknown) {
      if (!held) held = identity_unknown_error(entry.role);
      continue;
    }
    if (!p.role.get() || *p.role.get() != entry.role) continue;
    candidates.push_back(std::move(*current));
  }
  if (held) return finish(std::move(*held), kPath);
  if (candidates.size() == 1) return to_handle(std::move(candidates.front()));
  return finish(element_not_found_error("element"), kPath);
}

AdapterResult<NativeHandle> MacosAdapter::resolve_saved(const RefEntry& entry, Deadline d,
                                                        bool token_only) const {
  if (auto ok = check_saved_process_identity(entry); !ok)
    return std::unexpected(std::move(ok.error()));
  if (token_only && !has_element_token(entry))
    return std::unexpected(element_token_required_error(entry.role));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto unchanged = [&]() -> AdapterResult<void> {
    auto live = token_of(static_cast<pid_t>(entry.pid));
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live != entry.process_instance) {
      return std::unexpected(
          saved_identity_error("Saved target process instance changed during resolution"));
    }
    return {};
  };
  auto attempt = [&]() -> AdapterResult<NativeHandle> {
    if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
    auto token = resolve_by_token(entry, *until);
    AdapterResult<NativeHandle> result =
        !token   ? AdapterResult<NativeHandle>(std::unexpected(std::move(token.error())))
        : *token ? AdapterResult<NativeHandle>(std::move(**token))
                 : resolve_by_path(entry, *until);
    if (auto ok = unchanged(); !ok) return std::unexpected(std::move(ok.error()));
    return result;
  };
  auto finish = [&](AdapterError e) {
    return std::unexpected(e.code == ErrorCode::ElementNotFound ? complete_absence_error(entry, e)
                                                                : std::move(e));
  };
  const bool guarded =
      entry.source_surface == SurfaceKind::Menu || entry.source_surface == SurfaceKind::Menubar;
  bool reacquired = false;
  std::optional<AdapterError> kept;
  for (;;) {
    if (exhausted(*until)) {
      if (kept) return finish(deadline_elapsed(std::move(*kept)));
      return std::unexpected(with_details(
          with_suggestion(adapter_error(ErrorCode::Timeout, "Live locator deadline exhausted"),
                          "The target application may be busy or unresponsive"),
          json{{"kind", "locator_deadline_exhausted"}, {"retryable", true}}));
    }
    auto result = attempt();
    if (result) return result;
    AdapterError e = std::move(result.error());
    // A menu that closed under the read is sought again at once, one time.
    if (guarded && reacquire_vanished_root(e, reacquired)) continue;
    if (e.code != ErrorCode::AppUnresponsive && e.code != ErrorCode::Timeout)
      return finish(std::move(e));
    if (e.retry == RetryDisposition::Safe) {
      kept = std::move(e);
      sleep_for(std::min(Duration{0, 25'000'000}, saturating_sub(*until, monotonic_now())));
      continue;
    }
    if (e.code == ErrorCode::Timeout && kept) return finish(deadline_elapsed(std::move(*kept)));
    return finish(std::move(e));
  }
}

AdapterResult<NativeHandle> MacosAdapter::resolve_saved_target(const RefEntry& entry,
                                                               Deadline d) const {
  return resolve_saved(entry, d, false);
}

AdapterResult<Rect> MacosAdapter::element_frame(const NativeHandle& h, Deadline d) const {
  const AxRef* e = element_of(h);
  if (!e) return std::unexpected(stale_ref_error("The element handle is null or no longer valid"));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  Read position = copy_until(*desktop_, *e, "AXPosition", *until);
  Read size = copy_until(*desktop_, *e, "AXSize", *until);
  for (const Read* r : {&position, &size}) {
    if (r->code == dt::kAXErrorInvalidUIElement) {
      return std::unexpected(
          not_delivered(stale_ref_error("The element is no longer a valid accessibility element")));
    }
    if (r->code != 0) {
      return std::unexpected(
          with_details(adapter_error(ErrorCode::ActionFailed, "Could not read the element frame"),
                       json{{"ax_error", r->code}}));
    }
  }
  const auto* pt = std::get_if<dt::AxPoint>(&position.value.v);
  const auto* sz = std::get_if<dt::AxSize>(&size.value.v);
  if (!pt || !sz)
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no frame"));
  return Rect{pt->x, pt->y, sz->width, sz->height};
}

AdapterResult<LiveBounds> MacosAdapter::live_element_bounds(const NativeHandle& h,
                                                            Deadline d) const {
  auto frame = element_frame(h, d);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return LiveBounds{*frame, {}};
}

AdapterResult<DispatchOutcome> MacosAdapter::perform_element_action(const DispatchRequest& request,
                                                                    Deadline d) const {
  if (request.target) {
    auto same = check_process_instance_token(
        *processes_, static_cast<std::int32_t>(request.target->pid), request.target->instance);
    if (!same) return std::unexpected(not_delivered(std::move(same.error())));
    if (!*same) {
      return std::unexpected(
          not_delivered(stale_ref_error("The target process instance is no longer running")));
    }
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  const AxRef* element = request.element ? element_of(*request.element) : nullptr;
  if (request.element && !element) {
    return std::unexpected(
        not_delivered(stale_ref_error("The element handle is null or no longer valid")));
  }
  const ActionKind kind = request.action.kind;
  const bool pointer_action = kind == ActionKind::Click || kind == ActionKind::DoubleClick ||
                              kind == ActionKind::RightClick || kind == ActionKind::TripleClick ||
                              kind == ActionKind::Hover;
  const bool headed = request.allow_focus_change && request.allow_cursor_move;

  if (pointer_action && (headed || !element)) {
    if (!headed) {
      return std::unexpected(not_delivered(policy_denied_error(
          "Pointer input needs both focus-change and cursor-move permission", true, false)));
    }
    std::optional<Point> at = request.point;
    if (!at && element) {
      auto frame = element_frame(*request.element, d);
      if (!frame) return std::unexpected(not_delivered(std::move(frame.error())));
      at = Point{frame->x + frame->width / 2, frame->y + frame->height / 2};
    }
    if (!at)
      return std::unexpected(
          not_delivered(adapter_error(ErrorCode::InvalidArgs, "Pointer input needs a point")));
    const dt::AxPoint p{at->x, at->y};
    using T = dt::InputEvent::Type;
    desktop_->post(input_event(T::MouseMoved, p));
    const int clicks = kind == ActionKind::DoubleClick   ? 2
                       : kind == ActionKind::TripleClick ? 3
                       : kind == ActionKind::Hover       ? 0
                                                         : 1;
    const bool right = kind == ActionKind::RightClick;
    for (int i = 1; i <= clicks; ++i) {
      dt::InputEvent down = input_event(right ? T::RightMouseDown : T::LeftMouseDown, p);
      down.click_state = i;
      dt::InputEvent up = down;
      up.type = right ? T::RightMouseUp : T::LeftMouseUp;
      desktop_->post(down);
      desktop_->post(up);
    }
    if (deadline_is_expired(d)) {
      AdapterError e = deadline_exceeded_error(d);
      e.delivery = DispatchDisposition::DeliveredUnverified;
      e.retry = RetryDisposition::Unsafe;
      return std::unexpected(std::move(e));
    }
    return DispatchOutcome{
        DispatchDisposition::DeliveredUnverified, "input",
        json{{"action", action_name(kind)}, {"point", point_to_json(at->x, at->y)}}};
  }
  if (!element) {
    return std::unexpected(
        not_delivered(adapter_error(ErrorCode::InvalidArgs, "The action needs an element")));
  }

  // Semantic delivery through the element's own accessibility action or attribute.
  std::string subject;
  std::string operation = "AXUIElementPerformAction";
  AxError err = 0;
  auto write_armed = [&]() -> AdapterResult<void> {
    if (auto armed = arm(*desktop_, *element, *until, true); !armed) {
      return std::unexpected(not_delivered(std::move(armed.error())));
    }
    return {};
  };
  switch (kind) {
    case ActionKind::Click:
    case ActionKind::Press:
    case ActionKind::Toggle:
    case ActionKind::Check:
    case ActionKind::Uncheck:
    case ActionKind::Expand:
    case ActionKind::Collapse:
    case ActionKind::Select:
    case ActionKind::ScrollTo:
    case ActionKind::RightClick: {
      subject = kind == ActionKind::ScrollTo     ? "AXScrollToVisible"
                : kind == ActionKind::RightClick ? "AXShowMenu"
                                                 : "AXPress";
      if (auto ok = write_armed(); !ok) return std::unexpected(std::move(ok.error()));
      err = desktop_->perform_action(*element, subject);
      break;
    }
    case ActionKind::SetValue:
    case ActionKind::Type:
    case ActionKind::Clear: {
      subject = "AXValue";
      operation = "AXUIElementSetAttributeValue";
      if (auto ok = write_armed(); !ok) return std::unexpected(std::move(ok.error()));
      std::string text = kind == ActionKind::Clear ? "" : request.action.text;
      err = desktop_->set_attribute_value(*element, subject, AxValue{dt::to_utf16(text)});
      break;
    }
    case ActionKind::Focus: {
      subject = "AXFocused";
      operation = "AXUIElementSetAttributeValue";
      if (auto ok = write_armed(); !ok) return std::unexpected(std::move(ok.error()));
      err = desktop_->set_attribute_value(*element, subject, AxValue{true});
      break;
    }
    default:
      return std::unexpected(not_delivered(platform_unsupported_error(
          fmt::format("The action '{}' without pointer input", action_name(kind)))));
  }
  auto outcome = map_ax_mutation_error(subject, operation, err);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome != Mutation::Done) {
    return std::unexpected(not_delivered(
        with_details(adapter_error(ErrorCode::ActionNotSupported,
                                   fmt::format("The element does not support {}", subject)),
                     json{{"ax_error", err}, {"operation", subject}})));
  }
  if (deadline_is_expired(d)) {
    AdapterError e = deadline_exceeded_error(d);
    e.delivery = DispatchDisposition::DeliveredUnverified;
    e.retry = RetryDisposition::Unsafe;
    return std::unexpected(std::move(e));
  }
  return DispatchOutcome{DispatchDisposition::DeliveredUnverified, "accessibility",
                         json{{"action", action_name(kind)}, {"operation", subject}}};
}

AdapterResult<ScrollOutcome> MacosAdapter::scroll_element_into_view(const NativeHandle& h,
                                                                    Deadline d) const {
  DispatchRequest request;
  request.element = h;
  request.action.kind = ActionKind::ScrollTo;
  auto done = perform_element_action(request, d);
  if (!done) return std::unexpected(std::move(done.error()));
  return ScrollOutcome{};
}

AdapterResult<bool> MacosAdapter::control_cursor_overlay(
    const CursorOverlayControl& control) const {
  json message{{"action", "present"},
               {"instruction", control.instruction},
               {"motion", control.motion},
               {"session_id", control.session_id},
               {"style", control.style}};
  if (control.agent_id) message["agent_id"] = *control.agent_id;
  return desktop_->send_overlay_control(message.dump());
}

AdapterResult<InteractionLease> MacosAdapter::inherited_interaction_lease(Deadline d) const {
  return acquire_interaction_lease(d);
}

AdapterResult<ElementState> MacosAdapter::live_element_state(const NativeHandle& h,
                                                             Deadline d) const {
  const AxRef* e = element_of(h);
  if (!e) return std::unexpected(stale_ref_error("The element handle is null or no longer valid"));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  TreeLimits limits;
  limits.max_depth = 0;
  QueryStats stats;
  ReadContext context{*desktop_, limits, *until, stats, std::nullopt};
  auto read = read_node_properties(context, *e, kAllEvidence, 0, 0);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->invalid) {
    return std::unexpected(
        not_delivered(stale_ref_error("The element is no longer a valid accessibility element")));
  }
  const NodeProperties& p = read->node.properties;
  if (!read->own_complete || !p.role.get() || !p.states.get())
    return std::unexpected(live_evidence_incomplete_error());
  ElementState state;
  state.role = *p.role.get();
  state.states = *p.states.get();
  if (p.value.get()) state.value = *p.value.get();
  const auto& s = state.states;
  state.enabled = std::find(s.begin(), s.end(), "disabled") == s.end();
  state.hidden = std::find(s.begin(), s.end(), "hidden") != s.end();
  return state;
}

AdapterResult<WindowRecord> MacosAdapter::shell_surface_owner(SurfaceKind surface,
                                                              Deadline d) const {
  const std::string_view kind = surface_kind_name(surface);
  std::vector<std::string_view> owners;
  if (surface == SurfaceKind::Dock) owners = {"com.apple.dock"};
  if (surface == SurfaceKind::MenuBarExtras) {
    owners = {"com.apple.MenuBarAgent", "com.apple.controlcenter", "com.apple.systemuiserver"};
  }
  if (owners.empty()) {
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs,
                      fmt::format("'{}' is not a macOS shell surface", kind)),
        "Use dock or menu-bar-extras; open Control Center or Notification Center by clicking its "
        "menu-bar-extras item")));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const auto apps = desktop_->running_applications();
  for (std::string_view bundle : owners) {
    for (const auto& app : apps) {
      if (app.bundle_id != bundle) continue;
      if (surface == SurfaceKind::MenuBarExtras) {
        Read extras =
            copy_until(*desktop_, desktop_->create_application(app.pid), "AXExtrasMenuBar", *until);
        if (extras.code != 0)
          return std::unexpected(surface_read_error("AXExtrasMenuBar", extras.code));
        if (!as_element(extras.value)) continue;
      }
      auto token = token_of(app.pid);
      if (!token) return std::unexpected(std::move(token.error()));
      WindowRecord owner;
      owner.app_name = app.name;
      owner.process_instance = *token;
      owner.pid = app.pid;
      return owner;
    }
  }
  return std::unexpected(
      adapter_error(ErrorCode::WindowNotFound,
                    fmt::format("No running process presents the '{}' surface", kind)));
}

AdapterResult<std::vector<NativeHandle>> MacosAdapter::native_menu_ancestry(const NativeHandle& h,
                                                                            Deadline d) const {
  const AxRef* e = element_of(h);
  if (!e) return std::unexpected(stale_ref_error("The element handle is null or no longer valid"));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  std::vector<NativeHandle> menus;
  std::set<std::uint64_t> seen{e->id()};
  AxRef current = *e;
  // At most 50 steps up; a parent chain that loops ends the walk.
  for (int step = 0; step < 50; ++step) {
    Read parent = copy_until(*desktop_, current, "AXParent", *until);
    if (parent.code == dt::kAXErrorInvalidUIElement) {
      return std::unexpected(
          not_delivered(stale_ref_error("The element is no longer a valid accessibility element")));
    }
    if (parent.code != 0) return std::unexpected(surface_read_error("AXParent", parent.code));
    auto next = as_element(parent.value);
    if (!next || !seen.insert(next->id()).second) break;
    Read role = copy_until(*desktop_, *next, "AXRole", *until);
    if (role.code == 0 && as_text(role.value) == "AXMenu") menus.push_back(to_handle(*next));
    current = std::move(*next);
  }
  return menus;
}

AdapterResult<TextRange> MacosAdapter::selected_text_range(const NativeHandle& h,
                                                           Deadline d) const {
  const AxRef* e = element_of(h);
  if (!e) return std::unexpected(stale_ref_error("The element handle is null or no longer valid"));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  Read r = copy_until(*desktop_, *e, "AXSelectedTextRange", *until);
  if (r.code != 0) return std::unexpected(surface_read_error("AXSelectedTextRange", r.code));
  const auto* range = std::get_if<dt::AxRange>(&r.value.v);
  if (!range || range->location < 0 || range->length < 0) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no selected text range"));
  }
  return TextRange{static_cast<std::uint64_t>(range->location),
                   static_cast<std::uint64_t>(range->length)};
}

AdapterResult<Rect> MacosAdapter::caret_bounds(const NativeHandle& h, Deadline d) const {
  auto range = selected_text_range(h, d);
  if (!range) return std::unexpected(std::move(range.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef* e = element_of(h);
  if (auto armed = arm(*desktop_, *e, *until, false); !armed)
    return std::unexpected(std::move(armed.error()));
  // The caret is the empty range at the selection's start.
  AxValue bounds;
  const AxError err = desktop_->copy_parameterized_attribute_value(
      *e, "AXBoundsForRange", AxValue{dt::AxRange{static_cast<std::int64_t>(range->location), 0}},
      bounds);
  const auto* rect = std::get_if<dt::AxRect>(&bounds.v);
  if (err != 0 && !in_absent_set(err))
    return std::unexpected(surface_read_error("AXBoundsForRange", err));
  if (!rect || !is_valid_rect({rect->x, rect->y, rect->width, rect->height})) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no caret bounds"));
  }
  return Rect{rect->x, rect->y, rect->width, rect->height};
}

AdapterResult<std::optional<FocusedElement>> MacosAdapter::focused_element(
    std::optional<std::uint32_t> pid, Deadline d) const {
  if (pid && *pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef source =
      pid ? desktop_->create_application(static_cast<pid_t>(*pid)) : desktop_->create_system_wide();
  Read focused = copy_until(*desktop_, source, "AXFocusedUIElement", *until);
  if (focused.code != 0) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::ActionFailed, "Could not read the focused element"),
                     json{{"ax_error", focused.code}}));
  }
  auto element = as_element(focused.value);
  if (!element) return std::optional<FocusedElement>{};
  FocusedElement out{to_handle(std::move(*element)), std::nullopt};
  if (auto frame = element_frame(out.element, d)) out.bounds = *frame;
  return out;
}

AdapterResult<WindowRecord> MacosAdapter::resolve_window_element(const HeadedTarget& expected,
                                                                 Deadline d) const {
  auto windows = list_windows(WindowQuery{}, d);
  if (!windows) return std::unexpected(std::move(windows.error()));
  for (auto& w : *windows) {
    if (w.id != expected.window_id || w.pid != expected.pid) continue;
    if (expected.process_instance && w.process_instance != expected.process_instance) break;
    auto until = ax_deadline_from_budget(d);
    if (!until) return std::unexpected(std::move(until.error()));
    auto element = resolve_window_by_title(w, *until);
    if (!element) return std::unexpected(std::move(element.error()));
    return std::move(w);
  }
  return std::unexpected(not_delivered(
      with_suggestion(adapter_error(ErrorCode::WindowNotFound,
                                    fmt::format("Window '{}' not found", expected.window_id)),
                      "Run 'list-windows' to see available windows and their IDs.")));
}

AdapterResult<void> MacosAdapter::raise_window(const WindowRecord& window, Deadline d) const {
  if (window.process_instance) {
    auto same = check_process_instance_token(*processes_, window.pid, *window.process_instance);
    if (!same) return std::unexpected(not_delivered(std::move(same.error())));
    if (!*same)
      return std::unexpected(
          not_delivered(stale_ref_error("The window's process instance is no longer running")));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  auto element = resolve_window_by_title(window, *until);
  if (!element) return std::unexpected(not_delivered(std::move(element.error())));
  if (auto armed = arm(*desktop_, *element, *until, true); !armed) {
    return std::unexpected(not_delivered(std::move(armed.error())));
  }
  auto raised = map_ax_mutation_error("AXRaise", "AXUIElementPerformAction",
                                      desktop_->perform_action(*element, "AXRaise"));
  if (!raised) return std::unexpected(std::move(raised.error()));
  if (!desktop_->activate(window.pid)) {
    return std::unexpected(adapter_error(
        ErrorCode::AppNotFound, fmt::format("Application '{}' is not running", window.app_name)));
  }
  return {};
}

AdapterResult<void> MacosAdapter::focus_application_window(const ProcessTarget& target,
                                                           Deadline d) const {
  auto same = check_process_instance_token(*processes_, static_cast<std::int32_t>(target.pid),
                                           target.instance);
  if (!same) return std::unexpected(not_delivered(std::move(same.error())));
  if (!*same)
    return std::unexpected(
        not_delivered(stale_ref_error("The target process instance is no longer running")));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  const AxRef app = desktop_->create_application(static_cast<pid_t>(target.pid));
  std::optional<AxRef> window;
  for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"}) {
    Read r = copy_until(*desktop_, app, attribute, *until);
    if (r.code == 0 && (window = as_element(r.value))) break;
  }
  if (!window) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::WindowNotFound,
                      "The application has no focused or main window to bring forward")));
  }
  if (auto armed = arm(*desktop_, *window, *until, true); !armed) {
    return std::unexpected(not_delivered(std::move(armed.error())));
  }
  auto raised = map_ax_mutation_error("AXRaise", "AXUIElementPerformAction",
                                      desktop_->perform_action(*window, "AXRaise"));
  if (!raised) return std::unexpected(std::move(raised.error()));
  if (!desktop_->activate(static_cast<pid_t>(target.pid))) {
    return std::unexpected(
        adapter_error(ErrorCode::AppNotFound, "The application is no longer running"));
  }
  return {};
}

AdapterResult<HeadedTarget> MacosAdapter::prepare_headed_input(const RefEntry& entry,
                                                               Deadline d) const {
  if (!entry.source_window_id || !parse_window_id(*entry.source_window_id)) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::InvalidArgs, "Headed input requires an exact source window id")));
  }
  if (!entry.process_instance || entry.process_instance->empty()) {
    return std::unexpected(
        not_delivered(stale_ref_error("Headed input requires the target's process instance")));
  }
  HeadedTarget target{*entry.source_window_id, static_cast<std::int32_t>(entry.pid),
                      entry.process_instance};
  auto live = resolve_window_element(target, d);
  if (!live) return std::unexpected(std::move(live.error()));
  return target;
}

AdapterResult<void> MacosAdapter::activate_renderer_accessibility(
    const ProcessTarget& target, const InteractionLease& lease) const {
  const Deadline& d = lease.deadline;
  auto live = check_process_instance_token(*processes_, static_cast<std::int32_t>(target.pid),
                                           target.instance);
  if (!live) return std::unexpected(not_delivered(std::move(live.error())));
  if (!*live)
    return std::unexpected(
        not_delivered(stale_ref_error("The target process instance is no longer running")));
  dt::Accessibility& ax = *desktop_;
  const AxRef app = ax.create_application(static_cast<pid_t>(target.pid));
  // Each probe gets at most 250 ms of what is left.
  auto probe_deadline = [&]() -> AdapterResult<Instant> {
    auto step = remaining_budget(d, Duration{0, 250'000'000});
    if (!step) return std::unexpected(std::move(step.error()));
    auto until = checked_add(monotonic_now(), *step);
    if (!until)
      return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Deadline is out of range"));
    return *until;
  };
  auto until = probe_deadline();
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  std::optional<std::string_view> chosen;
  for (std::string_view attribute : {kManualAccessibility, kEnhancedUserInterface}) {
    auto supported = probe_renderer_attribute(ax, app, attribute, *until);
    if (!supported) return std::unexpected(not_delivered(std::move(supported.error())));
    if (*supported) {
      chosen = attribute;
      break;
    }
  }
  if (!chosen)
    return std::unexpected(platform_unsupported_error("\"renderer accessibility activation\""));
  until = probe_deadline();
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  auto before = read_bool(ax, app, *chosen, *until);
  if (!before) return std::unexpected(not_delivered(std::move(before.error())));
  if (*before == true) return {};

  const Duration settle = *chosen == kManualAccessibility ? Duration{} : Duration{2, 0};
  if (deadline_remaining(d) <= settle)
    return std::unexpected(not_delivered(deadline_exceeded_error(d)));
  auto write_until = ax_deadline_from_budget(d);
  if (!write_until) return std::unexpected(not_delivered(std::move(write_until.error())));
  if (auto armed = arm(ax, app, *write_until, true); !armed) {
    return std::unexpected(not_delivered(std::move(armed.error())));
  }
  const AxError written = ax.set_attribute_value(app, *chosen, AxValue{true});
  auto uncertain = [](AdapterError e) {
    e.delivery = DispatchDisposition::DeliveryUncertain;
    e.retry = RetryDisposition::Unsafe;
    return e;
  };
  until = probe_deadline();
  if (!until) return std::unexpected(uncertain(std::move(until.error())));
  auto after = read_bool(ax, app, *chosen, *until);
  if (!after) return std::unexpected(uncertain(std::move(after.error())));
  if (*after != true) {
    auto mapped = map_ax_mutation_error(*chosen, "AXUIElementSetAttributeValue", written);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    if (*mapped != Mutation::Done) {
      return std::unexpected(not_delivered(adapter_error(
          ErrorCode::ActionNotSupported, "Renderer did not enable accessibility activation")));
    }
    if (*chosen == kEnhancedUserInterface && *after == false) {
      AdapterError e = adapter_error(
          ErrorCode::ActionFailed,
          "Renderer accessibility activation was not reflected in the attribute value");
      e.delivery = DispatchDisposition::DeliveredUnverified;
      e.retry = RetryDisposition::Unsafe;
      return std::unexpected(std::move(e));
    }
  }
  // The renderer needs a moment to build its tree after the enhanced-interface switch.
  sleep_for(std::min(settle, deadline_remaining(d)));
  if (deadline_is_expired(d)) {
    AdapterError e = deadline_exceeded_error(d);
    e.delivery = DispatchDisposition::DeliveredUnverified;
    e.retry = RetryDisposition::Unsafe;
    return std::unexpected(std::move(e));
  }
  return {};
}

AdapterResult<ProcessProbe> MacosAdapter::probe_application(const ProcessTarget& target,
                                                            Deadline d) const {
  if (target.pid == 0 || target.pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  const auto pid = static_cast<std::int32_t>(target.pid);
  auto live = check_process_instance_token(*processes_, pid, target.instance);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return ProcessProbe{ProcessState::Exited, std::nullopt};
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef app = desktop_->create_application(pid);
  auto stalled = [&]() -> AdapterResult<bool> {
    auto armed = arm(*desktop_, app, *until, false);
    if (!armed) return std::unexpected(std::move(armed.error()));
    AxValue v;
    return desktop_->copy_attribute_value(app, "AXRole", v) == dt::kAXErrorCannotComplete;
  };
  auto first = stalled();
  if (!first) return std::unexpected(std::move(first.error()));
  bool unresponsive = false;
  if (*first) {
    auto second = stalled();
    if (!second) return std::unexpected(std::move(second.error()));
    unresponsive = *second;
  }
  auto again = check_process_instance_token(*processes_, pid, target.instance);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return ProcessProbe{ProcessState::Exited, std::nullopt};
  return ProcessProbe{unresponsive ? ProcessState::Unresponsive : ProcessState::Running,
                      std::nullopt};
}

std::vector<SurfaceKind> MacosAdapter::supported_snapshot_surfaces() const {
  return {SurfaceKind::Window,  SurfaceKind::Focused, SurfaceKind::Menu,
          SurfaceKind::Menubar, SurfaceKind::Sheet,   SurfaceKind::Popover,
          SurfaceKind::Alert,   SurfaceKind::Dock,    SurfaceKind::MenuBarExtras};
}

bool MacosAdapter::is_quit_shortcut(const KeyCombo& combo) const {
  return macos::is_quit_shortcut(combo);
}

AdapterResult<std::optional<FocusedWindow>> MacosAdapter::verify_window_focus(Deadline d) const {
  auto windows = list_windows(WindowQuery{std::nullopt, true}, d);
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (windows->empty()) return std::optional<FocusedWindow>{};
  const WindowRecord& w = windows->front();
  return FocusedWindow{w.id, w.pid, w.process_instance};
}

AdapterResult<KeyDelivery> MacosAdapter::press_key_via_menu_shortcut(const ProcessTarget& target,
                                                                     const KeyCombo& combo, bool,
                                                                     bool, Deadline d) const {
  auto live = check_process_instance_token(*processes_, static_cast<std::int32_t>(target.pid),
                                           target.instance);
  if (!live) return std::unexpected(not_delivered(std::move(live.error())));
  if (!*live)
    return std::unexpected(
        not_delivered(stale_ref_error("The target process instance is no longer running")));
  if (auto ok = check_deadline(d); !ok)
    return std::unexpected(not_delivered(std::move(ok.error())));
  std::uint64_t flags = 0;
  for (const auto& m : combo.modifiers) {
    if (m == "cmd")
      flags |= dt::kFlagCommand;
    else if (m == "ctrl")
      flags |= dt::kFlagControl;
    else if (m == "alt")
      flags |= dt::kFlagOption;
    else if (m == "shift")
      flags |= dt::kFlagShift;
  }
  using T = dt::InputEvent::Type;
  dt::InputEvent down = input_event(T::KeyDown);
  down.flags = flags;
  down.key = combo.key;
  down.target_pid = static_cast<pid_t>(target.pid);
  dt::InputEvent up = down;
  up.type = T::KeyUp;
  desktop_->post(down);
  desktop_->post(up);
  return KeyDelivery{json{{"key", combo.key}, {"route", "keyboard"}},
                     DispatchDisposition::DeliveredUnverified};
}

namespace {

// The route of an action that the native-menu rule does not decide, in action order: pointer
// for the click kinds, scroll, hover and drag; keyboard or focus input for the others.
constexpr std::array<ActionRoute, kActionCount> kHeadedRoutes{
    ActionRoute::HeadedPointer,  ActionRoute::HeadedPointer,  ActionRoute::HeadedPointer,
    ActionRoute::HeadedPointer,  ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedPointer,  ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard, ActionRoute::HeadedKeyboard,
    ActionRoute::HeadedKeyboard, ActionRoute::HeadedPointer,  ActionRoute::HeadedPointer,
};

bool physical_permitted(const RefActionRequest& r) {
  return r.allow_focus_change && r.allow_cursor_move;
}

bool is_click_kind(ActionKind kind) {
  return kind == ActionKind::Click || kind == ActionKind::DoubleClick ||
         kind == ActionKind::RightClick || kind == ActionKind::TripleClick;
}

bool is_clipping_role(std::string_view role) {
  return role == "AXSheet" || role == "AXWindow" || role == "AXWebArea" || role == "AXPopover" ||
         role == "AXScrollArea";
}

enum class Relation : std::uint8_t { SameOrInside, Ancestor, Unrelated, Undetermined };

// Whether `ancestor` lies on the element's parent chain; a read error or a chain that loops
// or runs past 50 steps cannot tell.
std::optional<bool> is_descendant_of(dt::Accessibility& ax, const AxRef& element,
                                     const AxRef& ancestor, Instant until) {
  std::set<std::uint64_t> seen{element.id()};
  AxRef current = element;
  for (int step = 0; step < 50; ++step) {
    Read parent = copy_until(ax, current, "AXParent", until);
    if (parent.code != 0) return std::nullopt;
    auto next = as_element(parent.value);
    if (!next) return false;
    if (next->id() == ancestor.id()) return true;
    if (!seen.insert(next->id()).second) return std::nullopt;
    current = std::move(*next);
  }
  return std::nullopt;
}

Relation relate_hit_element(dt::Accessibility& ax, const AxRef& target, const AxRef& hit,
                            Instant until) {
  if (target.id() == hit.id()) return Relation::SameOrInside;
  auto inside = is_descendant_of(ax, hit, target, until);
  if (!inside) return Relation::Undetermined;
  if (*inside) return Relation::SameOrInside;
  auto above = is_descendant_of(ax, target, hit, until);
  if (!above) return Relation::Undetermined;
  return *above ? Relation::Ancestor : Relation::Unrelated;
}

std::optional<AxRef> element_at_position(dt::Accessibility& ax, const AxRef& asked, double x,
                                         double y, Instant until) {
  if (!arm(ax, asked, until, false)) return std::nullopt;
  AxRef out;
  if (ax.copy_element_at_position(asked, static_cast<float>(x), static_cast<float>(y), out) != 0 ||
      out.is_null()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_text(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                     Instant until, bool& failed) {
  Read r = copy_until(ax, e, name, until);
  if (r.code != 0) failed = true;
  return r.code == 0 ? as_text(r.value) : std::nullopt;
}

}  // namespace

AdapterResult<ActionRoute> MacosAdapter::route_on_element(const NativeHandle& h,
                                                          const RefActionRequest& request,
                                                          Deadline d) const {
  auto menus = native_menu_ancestry(h, d);
  if (!menus) return std::unexpected(std::move(menus.error()));
  if (menus->empty()) return kHeadedRoutes[static_cast<std::size_t>(request.action.kind)];
  return request.action.kind == ActionKind::Click ? ActionRoute::NativeMenuPress
                                                  : ActionRoute::NativeMenuGesture;
}

AdapterResult<std::optional<ActionRoute>> MacosAdapter::element_action_route(
    const NativeHandle& h, const RefActionRequest& request, Deadline d) const {
  if (!physical_permitted(request)) return ActionRoute::AccessibilityOnly;
  if (!is_click_kind(request.action.kind))
    return kHeadedRoutes[static_cast<std::size_t>(request.action.kind)];
  auto route = route_on_element(h, request, d);
  if (!route) return std::unexpected(std::move(route.error()));
  return *route;
}

AdapterResult<ActionRoute> MacosAdapter::target_action_route(const RefEntry& entry,
                                                             const RefActionRequest& request,
                                                             Deadline d) const {
  if (!physical_permitted(request)) return ActionRoute::AccessibilityOnly;
  if (!is_click_kind(request.action.kind))
    return kHeadedRoutes[static_cast<std::size_t>(request.action.kind)];
  // The saved target is found again through its element token alone.
  auto live = resolve_element_token(entry, d);
  if (!live) return std::unexpected(std::move(live.error()));
  return route_on_element(*live, request, d);
}

AdapterResult<HitTestOutcome> MacosAdapter::hit_test(const NativeHandle& h, double x, double y,
                                                     Deadline d) const {
  using Kind = HitTestOutcome::Kind;
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef* t = element_of(h);
  if (!t) return std::unexpected(stale_ref_error("The element handle is null or no longer valid"));
  const HitTestOutcome unknown{Kind::Unknown, std::nullopt};
  // A frame the element does not report leaves the test undecided; a failed read is an error.
  auto strict_frame = [&](const AxRef& e) -> AdapterResult<std::optional<Rect>> {
    auto frame = element_frame(to_handle(e), d);
    if (frame) return std::optional<Rect>(*frame);
    if (frame.error().code == ErrorCode::ActionNotSupported) return std::optional<Rect>();
    return std::unexpected(std::move(frame.error()));
  };
  auto frame = strict_frame(*t);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame || (*frame)->width <= 0 || (*frame)->height <= 0) return unknown;

  // The part of the frame visible through the clipping ancestors, up to the application.
  Rect clip = **frame;
  bool clipped = false;
  std::set<std::uint64_t> seen;
  AxRef current = *t;
  for (int step = 0; step < 50 && !clipped; ++step) {
    if (!seen.insert(current.id()).second) return unknown;
    bool failed = false;
    const std::string role = read_text(*desktop_, current, "AXRole", *until, failed).value_or("");
    if (failed) return unknown;
    if (role == "AXApplication") {
      clipped = true;
      break;
    }
    if (is_clipping_role(role)) {
      auto outer = strict_frame(current);
      if (!outer) return std::unexpected(std::move(outer.error()));
      if (!*outer) return unknown;
      const double left = std::max(clip.x, (*outer)->x);
      const double top = std::max(clip.y, (*outer)->y);
      const double right = std::min(clip.x + clip.width, (*outer)->x + (*outer)->width);
      const double bottom = std::min(clip.y + clip.height, (*outer)->y + (*outer)->height);
      if (!(right - left > 0) || !(bottom - top > 0)) return unknown;
      clip = Rect{left, top, right - left, bottom - top};
    }
    Read parent = copy_until(*desktop_, current, "AXParent", *until);
    if (parent.code != 0) return unknown;
    auto next = as_element(parent.value);
    if (!next) {
      clipped = true;
      break;
    }
    current = std::move(*next);
    if (step == 49) return unknown;
  }
  if (!(x >= clip.x && x <= clip.x + clip.width && y >= clip.y && y <= clip.y + clip.height))
    return unknown;

  auto hit = element_at_position(*desktop_, desktop_->create_system_wide(), x, y, *until);
  if (!hit) return unknown;
  switch (relate_hit_element(*desktop_, *t, *hit, *until)) {
    case Relation::SameOrInside:
      return HitTestOutcome{Kind::ReceivesEvents, std::nullopt};
    case Relation::Undetermined:
      return unknown;
    case Relation::Ancestor: {
      // The system-wide answer stopped at a container; the application itself may look deeper.
      pid_t pid = 0;
      if (desktop_->get_pid(*t, pid) != 0) return unknown;
      auto inner = element_at_position(*desktop_, desktop_->create_application(pid), x, y, *until);
      if (inner && relate_hit_element(*desktop_, *t, *inner, *until) == Relation::SameOrInside)
        return HitTestOutcome{Kind::ReceivesEvents, std::nullopt};
      return unknown;
    }
    case Relation::Unrelated:
      break;
  }
  bool failed = false;
  const auto role = read_text(*desktop_, *hit, "AXRole", *until, failed);
  const auto subrole = read_text(*desktop_, *hit, "AXSubrole", *until, failed);
  auto name = read_text(*desktop_, *hit, "AXTitle", *until, failed);
  if (!name || name->empty()) name = read_text(*desktop_, *hit, "AXDescription", *until, failed);
  if (failed) return unknown;
  auto bounds = strict_frame(*hit);
  if (!bounds) return unknown;
  Occluder occluder;
  occluder.role =
      std::string(role ? role_name_for(*role, subrole ? std::optional<std::string_view>(*subrole)
                                                      : std::nullopt)
                       : std::string_view("unknown"));
  if (name && !name->empty()) occluder.name = std::move(*name);
  occluder.bounds = *bounds;
  return HitTestOutcome{Kind::Occluded, std::move(occluder)};
}

namespace {

// The reads of the open-surface listing: a failed read ends it with the failure; an attribute
// the element does not expose is nothing.
struct SurfaceReader {
  dt::Accessibility& ax;
  Instant until;

  AdapterResult<std::optional<AxValue>> read(const AxRef& e, std::string_view name) const {
    if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
    Read r = copy_until(ax, e, name, until);
    if (r.code != 0) return std::unexpected(surface_read_error(name, r.code));
    if (r.absent) return std::optional<AxValue>();
    return std::optional<AxValue>(std::move(r.value));
  }
  AdapterResult<std::optional<std::string>> text(const AxRef& e, std::string_view name) const {
    auto v = read(e, name);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v ? as_text(**v) : std::nullopt;
  }
  AdapterResult<bool> yes(const AxRef& e, std::string_view name) const {
    auto v = read(e, name);
    if (!v) return std::unexpected(std::move(v.error()));
    const bool* b = *v ? std::get_if<bool>(&(*v)->v) : nullptr;
    return b && *b;
  }
  AdapterResult<bool> has_role(const AxRef& e, std::string_view role) const {
    auto r = text(e, "AXRole");
    if (!r) return std::unexpected(std::move(r.error()));
    return *r == role;
  }
  AdapterResult<std::optional<AxRef>> element(const AxRef& e, std::string_view name) const {
    auto v = read(e, name);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v ? as_element(**v) : std::nullopt;
  }
  AdapterResult<std::vector<AxRef>> elements(const AxRef& e, std::string_view name) const {
    auto v = read(e, name);
    if (!v) return std::unexpected(std::move(v.error()));
    std::vector<AxRef> out;
    if (const auto* array = *v ? std::get_if<dt::AxArray>(&(*v)->v) : nullptr) {
      for (const auto& item : array->items) {
        if (auto el = as_element(item)) out.push_back(std::move(*el));
      }
    }
    return out;
  }
  // "AXTitle", else "AXDescription"; an empty title is a title.
  AdapterResult<std::optional<std::string>> title(const AxRef& e) const {
    auto t = text(e, "AXTitle");
    if (!t || *t) return t;
    return text(e, "AXDescription");
  }
};

struct MenuCandidate {
  std::string label;
  std::string kind;  // "menu" below the menu bar, "context_menu" otherwise
  AxRef element;
};

constexpr std::size_t kMenuSearchBudget = 2048;

AdapterError invalid_menu_bar_root_error() {
  return with_details(
      adapter_error(ErrorCode::AppUnresponsive, "Application returned an invalid menu bar root"),
      json{{"kind", "surface_root_invalid"},
           {"surface", "menubar"},
           {"complete", false},
           {"retryable", false}});
}

// The first visible menu below the start element, breadth first; the menu bar's subtree is
// not searched. A transient failure skips its entry and is returned only when nothing is found.
AdapterResult<std::optional<MenuCandidate>> find_visible_menu(const SurfaceReader& r, AxRef start,
                                                              std::string label) {
  std::deque<std::pair<std::string, AxRef>> queue;
  queue.emplace_back(std::move(label), std::move(start));
  std::optional<AdapterError> remembered;
  std::size_t taken = 0;
  auto fatal = [](const AdapterError& e) {
    return e.code != ErrorCode::AppUnresponsive || is_invalid_element_error(e);
  };
  while (!queue.empty()) {
    auto [at, e] = std::move(queue.front());
    queue.pop_front();
    if (exhausted(r.until)) return std::unexpected(locator_budget_exhausted_error());
    if (taken++ == kMenuSearchBudget) {
      return std::unexpected(with_details(
          with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                        "Accessibility surface search exceeded its node budget"),
                          "Retry with the target application in a more stable UI state"),
          json{{"kind", "surface_search_limit"},
               {"limit", kMenuSearchBudget},
               {"complete", false},
               {"retryable", true}}));
    }
    auto role = r.text(e, "AXRole");
    if (role && *role == "AXMenu") {
      auto visible = r.yes(e, "AXVisible");
      if (visible && *visible) return MenuCandidate{at, "context_menu", e};
      if (!visible) {
        if (fatal(visible.error())) return std::unexpected(std::move(visible.error()));
        if (!remembered) remembered = std::move(visible.error());
        continue;
      }
    }
    if (!role) {
      if (fatal(role.error())) return std::unexpected(std::move(role.error()));
      if (!remembered) remembered = std::move(role.error());
      continue;
    }
    if (*role == "AXMenuBar") continue;
    auto children = r.elements(e, "AXChildren");
    if (!children) {
      if (fatal(children.error())) return std::unexpected(std::move(children.error()));
      if (!remembered) remembered = std::move(children.error());
      continue;
    }
    for (std::size_t i = 0; i < children->size(); ++i)
      queue.emplace_back(fmt::format("{}/children/{}", at, i), std::move((*children)[i]));
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::nullopt;
}

// The open menus: every menu below a selected menu-bar item, else the first visible menu of
// the application, else one found below the focused element or the application's children.
AdapterResult<std::vector<MenuCandidate>> open_menu_candidates(const SurfaceReader& r,
                                                               const AxRef& app) {
  std::vector<MenuCandidate> found;
  auto bar = r.element(app, "AXMenuBar");
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (*bar) {
    auto is_bar = r.has_role(**bar, "AXMenuBar");
    if (!is_bar) return std::unexpected(std::move(is_bar.error()));
    if (!*is_bar) {
      return std::unexpected(invalid_menu_bar_root_error());
    }
    auto items = r.elements(**bar, "AXChildren");
    if (!items) return std::unexpected(std::move(items.error()));
    for (std::size_t i = 0; i < items->size(); ++i) {
      const AxRef& item = (*items)[i];
      auto is_item = r.has_role(item, "AXMenuBarItem");
      if (!is_item) return std::unexpected(std::move(is_item.error()));
      if (!*is_item) continue;
      auto selected = r.yes(item, "AXSelected");
      if (!selected) return std::unexpected(std::move(selected.error()));
      if (!*selected) continue;
      auto menus = r.elements(item, "AXChildren");
      if (!menus) return std::unexpected(std::move(menus.error()));
      for (std::size_t j = 0; j < menus->size(); ++j) {
        auto is_menu = r.has_role((*menus)[j], "AXMenu");
        if (!is_menu) return std::unexpected(std::move(is_menu.error()));
        if (*is_menu) {
          found.push_back(MenuCandidate{fmt::format("app/menubar/children/{}/children/{}", i, j),
                                        "menu", (*menus)[j]});
        }
      }
    }
    if (!found.empty()) return found;
  }
  auto menus = r.elements(app, "AXMenus");
  if (!menus) return std::unexpected(std::move(menus.error()));
  for (std::size_t i = 0; i < menus->size(); ++i) {
    auto is_menu = r.has_role((*menus)[i], "AXMenu");
    if (!is_menu) return std::unexpected(std::move(is_menu.error()));
    if (!*is_menu) continue;
    auto visible = r.yes((*menus)[i], "AXVisible");
    if (!visible) return std::unexpected(std::move(visible.error()));
    if (*visible) {
      found.push_back(MenuCandidate{fmt::format("app/menus/{}", i), "context_menu", (*menus)[i]});
      return found;
    }
  }
  auto focused = r.element(app, "AXFocusedUIElement");
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (*focused) {
    auto hit = find_visible_menu(r, **focused, "app/focused-element");
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) {
      found.push_back(std::move(**hit));
      return found;
    }
  }
  auto children = r.elements(app, "AXChildren");
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::size_t k = 0; k < children->size(); ++k) {
    auto hit = find_visible_menu(r, (*children)[k], fmt::format("app/children/{}", k));
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) {
      found.push_back(std::move(**hit));
      return found;
    }
  }
  return found;
}

// The kind of surface a window owns: from the subrole first, then the role.
AdapterResult<std::optional<std::string>> window_owned_kind(const SurfaceReader& r,
                                                            const AxRef& e) {
  auto subrole = r.text(e, "AXSubrole");
  if (!subrole) return std::unexpected(std::move(subrole.error()));
  auto role = r.text(e, "AXRole");
  if (!role) return std::unexpected(std::move(role.error()));
  if (*subrole == "AXPopover") return "popover";
  if (*subrole == "AXDialog" || *subrole == "AXAlert") return "alert";
  if (*subrole == "AXSheet") return "sheet";
  if (*role == "AXPopover") return "popover";
  if (*role == "AXSheet") return "sheet";
  return std::nullopt;
}

// Whether an element is a surface of the kind a window owns; a failed read is returned, even
// when the role alone would decide.
AdapterResult<bool> is_owned_surface(const SurfaceReader& r, const AxRef& e, SurfaceKind kind) {
  auto role = r.text(e, "AXRole");
  if (!role) return std::unexpected(std::move(role.error()));
  if (kind != SurfaceKind::Alert) {
    const std::string_view wanted = kind == SurfaceKind::Sheet ? "AXSheet" : "AXPopover";
    if (*role == wanted) return true;
    auto subrole = r.text(e, "AXSubrole");
    if (!subrole) return std::unexpected(std::move(subrole.error()));
    return *subrole == wanted;
  }
  auto subrole = r.text(e, "AXSubrole");
  if (!subrole) return std::unexpected(std::move(subrole.error()));
  return *role == "AXSheet" || *subrole == "AXAlert" || *subrole == "AXSheet" ||
         *subrole == "AXDialog";
}

// The element itself when it is a surface of the kind, else the first of its children that is.
AdapterResult<std::optional<AxRef>> owned_surface_of(const SurfaceReader& r, const AxRef& window,
                                                     SurfaceKind kind) {
  auto self = is_owned_surface(r, window, kind);
  if (!self) return std::unexpected(std::move(self.error()));
  if (*self) return window;
  auto children = r.elements(window, "AXChildren");
  if (!children) return std::unexpected(std::move(children.error()));
  for (auto& child : *children) {
    auto is = is_owned_surface(r, child, kind);
    if (!is) return std::unexpected(std::move(is.error()));
    if (*is) return std::move(child);
  }
  return std::nullopt;
}

// The surface of the kind whose own window number is the given one, among the application's
// windows (the focused one included) and their children.
AdapterResult<std::optional<AxRef>> surface_by_window_number(dt::Accessibility& ax,
                                                             const AxRef& app, SurfaceKind kind,
                                                             std::uint32_t number, Instant until) {
  const SurfaceReader r{ax, until};
  auto windows = r.elements(app, "AXWindows");
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto focused = r.element(app, "AXFocusedWindow");
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (*focused && std::none_of(windows->begin(), windows->end(),
                               [&](const AxRef& w) { return w.id() == (*focused)->id(); })) {
    windows->push_back(std::move(**focused));
  }
  if (number < 1) return std::nullopt;
  auto matches = [&](const AxRef& e) -> AdapterResult<bool> {
    auto is = is_owned_surface(r, e, kind);
    if (!is || !*is) return is;
    auto got = bridge_ax_window_to_cg(r.ax, e, r.until);
    if (!got) return std::unexpected(std::move(got.error()));
    return *got == number;
  };
  std::optional<AdapterError> remembered;
  for (auto& w : *windows) {
    auto hit = matches(w);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return std::move(w);
    auto children = r.elements(w, "AXChildren");
    if (!children) {
      if (!remembered) remembered = std::move(children.error());
      continue;
    }
    for (auto& child : *children) {
      auto child_hit = matches(child);
      if (!child_hit) return std::unexpected(std::move(child_hit.error()));
      if (*child_hit) return std::move(child);
    }
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::nullopt;
}

// The first of the open menus.
AdapterResult<std::optional<AxRef>> first_open_menu(dt::Accessibility& ax, const AxRef& app,
                                                    Instant until) {
  auto menus = open_menu_candidates(SurfaceReader{ax, until}, app);
  if (!menus) return std::unexpected(std::move(menus.error()));
  if (menus->empty()) return std::nullopt;
  return std::move(menus->front().element);
}

// The application's menu bar, which must say it is one.
AdapterResult<std::optional<AxRef>> read_menu_bar_root(dt::Accessibility& ax, const AxRef& app,
                                                       Instant until) {
  const SurfaceReader r{ax, until};
  auto bar = r.element(app, "AXMenuBar");
  if (!bar || !*bar) return bar;
  auto is_bar = r.has_role(**bar, "AXMenuBar");
  if (!is_bar) return std::unexpected(std::move(is_bar.error()));
  if (!*is_bar) return std::unexpected(invalid_menu_bar_root_error());
  return bar;
}

AdapterResult<std::vector<ReportSurface>> list_open_surfaces(const SurfaceReader& r,
                                                             const AxRef& app) {
  std::vector<ReportSurface> out;
  auto menus = open_menu_candidates(r, app);
  if (!menus) return std::unexpected(std::move(menus.error()));
  for (const MenuCandidate& m : *menus) {
    auto title = r.title(m.element);
    if (!title) return std::unexpected(std::move(title.error()));
    auto items = r.elements(m.element, "AXChildren");
    if (!items) return std::unexpected(std::move(items.error()));
    out.push_back(ReportSurface{m.label, m.kind, std::move(*title), items->size(), {}});
  }
  auto window = r.element(app, "AXFocusedWindow");
  if (!window) return std::unexpected(std::move(window.error()));
  if (*window) {
    auto kind = window_owned_kind(r, **window);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind) {
      auto title = r.text(**window, "AXTitle");
      if (!title) return std::unexpected(std::move(title.error()));
      out.push_back(ReportSurface{"focused-window", **kind, std::move(*title), std::nullopt, {}});
    }
    auto children = r.elements(**window, "AXChildren");
    if (!children) return std::unexpected(std::move(children.error()));
    for (std::size_t i = 0; i < children->size(); ++i) {
      auto child_kind = window_owned_kind(r, (*children)[i]);
      if (!child_kind) return std::unexpected(std::move(child_kind.error()));
      if (!*child_kind) continue;
      auto title = r.title((*children)[i]);
      if (!title) return std::unexpected(std::move(title.error()));
      out.push_back(ReportSurface{fmt::format("focused-window/children/{}", i),
                                  **child_kind,
                                  std::move(*title),
                                  std::nullopt,
                                  {}});
    }
  }
  if (exhausted(r.until)) return std::unexpected(locator_budget_exhausted_error());
  return out;
}

}  // namespace

AdapterResult<std::optional<AxRef>> MacosAdapter::saved_surface_root(const RefEntry& entry,
                                                                     Instant until,
                                                                     PathBudget& budget) const {
  const SurfaceReader r{*desktop_, until};
  const AxRef app = desktop_->create_application(static_cast<pid_t>(entry.pid));
  const SurfaceKind kind = entry.source_surface;
  switch (kind) {
    case SurfaceKind::Focused:
      return r.element(app, "AXFocusedWindow");
    case SurfaceKind::Menu:
      return first_open_menu(*desktop_, app, until);
    case SurfaceKind::Menubar:
      return read_menu_bar_root(*desktop_, app, until);
    case SurfaceKind::Sheet:
    case SurfaceKind::Popover:
    case SurfaceKind::Alert: {
      if (entry.source_window_id) {
        auto windows = resolve_source_window(entry, until, budget);
        if (windows) return owned_surface_of(r, windows->front(), kind);
        const auto number = parse_window_id(*entry.source_window_id);
        const json* details = windows.error().details ? &*windows.error().details : nullptr;
        // A window the bridge cannot name may still own a surface that carries its number.
        if (number && details && details->is_object() &&
            details->value("kind", "") == "resolution_window_bridge_miss") {
          auto found = surface_by_window_number(*desktop_, app, kind, *number, until);
          if (!found || *found) return found;
        }
        return std::unexpected(std::move(windows.error()));
      }
      auto focused = r.element(app, "AXFocusedWindow");
      if (!focused) return std::unexpected(std::move(focused.error()));
      if (kind != SurfaceKind::Alert) {
        if (!*focused) return std::nullopt;
        return owned_surface_of(r, **focused, kind);
      }
      // An alert is sought through every window, the focused one first.
      auto windows = r.elements(app, "AXWindows");
      if (!windows) return std::unexpected(std::move(windows.error()));
      if (*focused) {
        std::erase_if(*windows, [&](const AxRef& w) { return w.id() == (*focused)->id(); });
        windows->insert(windows->begin(), std::move(**focused));
      }
      for (const AxRef& w : *windows) {
        auto found = owned_surface_of(r, w, kind);
        if (!found || *found) return found;
      }
      return std::nullopt;
    }
    case SurfaceKind::Dock:
      return app;
    case SurfaceKind::MenuBarExtras:
      return r.element(app, "AXExtrasMenuBar");
    default:
      return std::nullopt;
  }
}

AdapterResult<std::vector<ReportSurface>> MacosAdapter::focused_window_surface(
    const ProcessTarget& target, Deadline d) const {
  if (target.pid == 0 || target.pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  const auto pid = static_cast<std::int32_t>(target.pid);
  auto live = check_process_instance_token(*processes_, pid, target.instance);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) {
    return std::unexpected(
        stale_ref_error("Application process instance changed during observation"));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const SurfaceReader reader{*desktop_, *until};
  return under_process_identity<std::vector<ReportSurface>>(
      *processes_, pid, target.instance, *until,
      [&] { return list_open_surfaces(reader, desktop_->create_application(pid)); });
}

}  // namespace tendril::macos
