#include "tendril/macos/ax/element_reads.hpp"

#include <algorithm>

#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/node_properties.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

// The element a live read reads and the instant that bounds it.
struct LiveRead {
  const AxRef* element;
  Instant until;
};

AdapterResult<LiveRead> begin_live_read(const NativeHandle& h, Deadline d) {
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  return LiveRead{*held, *until};
}

// Whether the state names say all there is to say: a checkbox, radio button or switch whose
// value reads as a boolean, an expandable element whose expansion is known, any other element.
bool states_are_canonical(dt::Accessibility& ax, const AxRef& e, const ElementState& state,
                          Instant until) {
  const std::string_view role = state.role;
  if (role == "checkbox" || role == "radiobutton" || role == "switch")
    return state.value && parse_bool_text(*state.value).has_value();
  if (!is_expandable_role(role)) return true;
  Read expanded = copy_until(ax, e, "AXExpanded", until);
  return expanded.code == 0 && !expanded.absent && std::holds_alternative<bool>(expanded.value.v);
}

}  // namespace

AdapterResult<Rect> element_frame(dt::Accessibility& ax, const NativeHandle& h, Deadline d) {
  auto live = begin_live_read(h, d);
  if (!live) return std::unexpected(std::move(live.error()));
  const AxRef* e = live->element;
  const Instant until = live->until;
  Read position = copy_until(ax, *e, "AXPosition", until);
  Read size = copy_until(ax, *e, "AXSize", until);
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

AdapterResult<LiveBounds> live_element_bounds(dt::Accessibility& ax, const NativeHandle& h,
                                              Deadline d) {
  auto frame = element_frame(ax, h, d);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return LiveBounds{*frame, {}};
}

AdapterResult<LiveElementState> live_element_state(dt::Accessibility& ax, const NativeHandle& h,
                                                   Deadline d) {
  auto live = begin_live_read(h, d);
  if (!live) return std::unexpected(std::move(live.error()));
  const AxRef* e = live->element;
  const Instant until = live->until;
  TreeLimits limits;
  limits.max_depth = 0;
  QueryStats stats;
  ReadContext context{ax, limits, until, stats, std::nullopt};
  auto read = read_node_properties(context, *e, kAllEvidence, 0, 0);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->invalid) {
    return std::unexpected(
        not_delivered(stale_ref_error("The element is no longer a valid accessibility element")));
  }
  NodeProperties& p = read->node.properties;
  if (!read->own_complete || !p.role.get() || !p.states.get() || !p.available_actions.get())
    return std::unexpected(live_evidence_incomplete_error());
  LiveElementState out;
  ElementState& state = out.state;
  state.role = *p.role.get();
  state.states = *p.states.get();
  if (p.value.get()) state.value = *p.value.get();
  const auto& s = state.states;
  state.enabled = std::find(s.begin(), s.end(), "disabled") == s.end();
  state.hidden = std::find(s.begin(), s.end(), "hidden") != s.end();
  out.canonical_states = states_are_canonical(ax, *e, state, until);
  out.node = std::move(p);
  return out;
}

AdapterResult<TextRange> selected_text_range(dt::Accessibility& ax, const NativeHandle& h,
                                             Deadline d) {
  auto live = begin_live_read(h, d);
  if (!live) return std::unexpected(std::move(live.error()));
  const AxRef* e = live->element;
  const Instant until = live->until;
  Read r = copy_until(ax, *e, "AXSelectedTextRange", until);
  if (r.code != 0) return std::unexpected(surface_read_error("AXSelectedTextRange", r.code));
  const auto* range = std::get_if<dt::AxRange>(&r.value.v);
  if (!range || range->location < 0 || range->length < 0) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no selected text range"));
  }
  return TextRange{static_cast<std::uint64_t>(range->location),
                   static_cast<std::uint64_t>(range->length)};
}

AdapterResult<Rect> caret_bounds(dt::Accessibility& ax, const NativeHandle& h, Deadline d) {
  auto range = selected_text_range(ax, h, d);
  if (!range) return std::unexpected(std::move(range.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef* e = element_of(h);
  if (auto armed = arm(ax, *e, *until, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  AxValue bounds;
  const AxError err = ax.copy_parameterized_attribute_value(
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

AdapterResult<std::optional<FocusedElement>> focused_element(dt::Accessibility& ax,
                                                             std::optional<std::uint32_t> pid,
                                                             Deadline d) {
  if (pid && *pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  const AxRef source =
      pid ? ax.create_application(static_cast<pid_t>(*pid)) : ax.create_system_wide();
  Read focused = copy_until(ax, source, "AXFocusedUIElement", *until);
  if (focused.code != 0) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::ActionFailed, "Could not read the focused element"),
                     json{{"ax_error", focused.code}}));
  }
  auto element = as_element(focused.value);
  if (!element) return std::optional<FocusedElement>{};
  FocusedElement out{to_handle(std::move(*element)), std::nullopt};
  if (auto frame = element_frame(ax, out.element, d)) out.bounds = *frame;
  return out;
}

}  // namespace tendril::macos
