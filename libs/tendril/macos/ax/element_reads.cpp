#include "tendril/macos/ax/element_reads.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/clipping.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/node_properties.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

constexpr int kLiveReadAttempts = 3;
constexpr std::size_t kLiveChildren = 4096;
constexpr std::int64_t kCaretLookBack = 4096;
constexpr Duration kBetweenLiveReads{0, 1'000'000};

AdapterError became_invalid_error() {
  return not_delivered(stale_ref_error("Element became invalid while reading live state"));
}

AdapterError incomplete_read_error(const QueryStats& stats) {
  AdapterError e = with_details(
      adapter_error(ErrorCode::AppUnresponsive, "Live element evidence was incomplete"),
      json{{"complete", false},
           {"kind", "live_element_evidence"},
           {"query_stats", serialize_query_stats(stats)}});
  e.retry = RetryDisposition::Safe;
  return e;
}

// A read ends incomplete only when its five fields are known: the role, value, bounds, action
// names and states.
bool live_read_complete(const NodeProperties& p) {
  return p.role.kind() != TriState<std::string>::Kind::Unknown &&
         p.value.kind() != TriState<std::string>::Kind::Unknown &&
         p.bounds.kind() != TriState<Rect>::Kind::Unknown &&
         p.available_actions.kind() != TriState<std::vector<std::string>>::Kind::Unknown &&
         p.states.kind() != TriState<std::vector<std::string>>::Kind::Unknown;
}

// The node as one node of an observation counts it: itself, and its reported children against
// the budgets.
void count_live_node(QueryStats& stats, const TreeLimits& limits, const NodeRead& read) {
  const auto reported = static_cast<std::uint64_t>(std::max<std::int64_t>(read.reported, 0));
  ++stats.traversal.nodes_visited;
  if (reported > limits.max_children_per_node) ++stats.traversal.limits.child_hits;
  if (reported > limits.max_edges) ++stats.traversal.limits.edge_hits;
  if (reported > limits.max_nodes - 1) ++stats.traversal.limits.node_hits;
}

// Whether a failure is the incomplete read that cannot-complete answers caused, which a pause
// may cure.
bool cannot_complete_incomplete(const AdapterError& e) {
  if (e.code != ErrorCode::AppUnresponsive || e.retry == RetryDisposition::Unsafe) return false;
  if (!e.details || !e.details->is_object() ||
      e.details->value("kind", "") != "live_element_evidence")
    return false;
  const json* count = &*e.details;
  for (const char* key : {"query_stats", "reads", "cannot_complete"}) {
    if (!count->is_object() || !count->contains(key)) return false;
    count = &count->at(key);
  }
  return count->is_number_integer() && count->get<std::int64_t>() > 0;
}

// One element read whole as a node of its own, tried again twice, 1 ms apart, while reads that
// could not complete left it incomplete.
AdapterResult<NodeRead> read_live_properties(dt::Accessibility& ax, const AxRef& e,
                                             const Deadline& d) {
  for (int attempt = 0;; ++attempt) {
    if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
    TreeLimits limits;
    limits.max_depth = std::numeric_limits<std::uint8_t>::max();
    QueryStats stats;
    auto until = ax_deadline_from_budget(d);
    if (!until) return std::unexpected(std::move(until.error()));
    ReadContext context{ax, limits, *until, stats, std::nullopt};
    auto read = read_node_properties(context, e, kAllEvidence, kLiveChildren,
                                     std::numeric_limits<std::uint8_t>::max(), kLiveChildren);
    if (!read) return std::unexpected(std::move(read.error()));
    count_live_node(stats, limits, *read);
    if (read->invalid) return std::unexpected(became_invalid_error());
    if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
    if (live_read_complete(read->node.properties)) return read;
    AdapterError failure = incomplete_read_error(stats);
    if (attempt + 1 >= kLiveReadAttempts || !cannot_complete_incomplete(failure))
      return std::unexpected(std::move(failure));
    if (deadline_is_expired(d)) return std::unexpected(std::move(failure));
    pause_within(*until, kBetweenLiveReads);
  }
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_secure(const NodeRead& read) {
  const auto& subrole = read.node.properties.subrole;
  return read.ax_role == "AXSecureTextField" || subrole == "AXSecureTextField";
}

// Whether the state names say all there is to say: a checkbox, radio button or switch whose
// value reads as a boolean, an expandable element whose expansion is known, any other element.
bool states_are_canonical(const ElementState& state, const NodeRead& read) {
  const std::string_view role = state.role;
  if (role == "checkbox" || role == "radiobutton" || role == "switch")
    return state.value && parse_bool_text(*state.value).has_value();
  return !is_expandable_role(role) || read.expanded.has_value();
}

// The parameterised reads of a text: a rectangle of positive height (a width of 0 counts), or
// a text; none for a negative location or any failure.
std::optional<AxValue> copy_for_range(dt::Accessibility& ax, const AxRef& e,
                                      std::string_view attribute, std::int64_t location,
                                      std::int64_t length, const Deadline& d) {
  if (location < 0) return std::nullopt;
  if (!set_ax_messaging_deadline(ax, e, d, CallPolicy::Read)) return std::nullopt;
  AxValue out;
  if (ax.copy_parameterized_attribute_value(e, attribute, AxValue{dt::AxRange{location, length}},
                                            out) != dt::kAXErrorSuccess ||
      out.is_null()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Rect> bounds_for_range(dt::Accessibility& ax, const AxRef& e, std::int64_t location,
                                     std::int64_t length, const Deadline& d) {
  auto value = copy_for_range(ax, e, "AXBoundsForRange", location, length, d);
  const auto* r = value ? std::get_if<dt::AxRect>(&value->v) : nullptr;
  if (!r || !(r->height > 0)) return std::nullopt;
  return Rect{r->x, r->y, r->width, r->height};
}

std::optional<std::u16string> string_for_range(dt::Accessibility& ax, const AxRef& e,
                                               std::int64_t location, std::int64_t length,
                                               const Deadline& d) {
  auto value = copy_for_range(ax, e, "AXStringForRange", location, length, d);
  auto* text = value ? std::get_if<std::u16string>(&value->v) : nullptr;
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The selection as the element reports it; none for any failure, a negative part, or an end
// past what a signed 64-bit offset holds.
std::optional<dt::AxRange> read_selected_range(dt::Accessibility& ax, const AxRef& e,
                                               const Deadline& d) {
  AxCopy copy = copy_ax_attribute_within_deadline(ax, e, "AXSelectedTextRange", d);
  const auto* range =
      copy.code == dt::kAXErrorSuccess ? std::get_if<dt::AxRange>(&copy.value.v) : nullptr;
  if (!range || range->location < 0 || range->length < 0 ||
      range->length > std::numeric_limits<std::int64_t>::max() - range->location) {
    return std::nullopt;
  }
  return *range;
}

Rect caret_at(double x, double y, double height) { return Rect{x, y, 2.0, std::max(height, 10.0)}; }

// The caret after a newline: on the next line's first character when there is one; else below
// the line the newline ends, at its start, unless the empty range at the caret says lower.
std::optional<Rect> caret_after_newline(dt::Accessibility& ax, const AxRef& e, std::int64_t p,
                                        const Rect& before, const Deadline& d) {
  std::optional<Rect> line_start, line_end;
  const std::int64_t m = std::min(p - 1, kCaretLookBack);
  const std::int64_t look_back = p - 1 - m;
  if (auto text = string_for_range(ax, e, look_back, m, d)) {
    const auto newline = text->rfind(u'\n');
    const std::size_t start = newline == std::u16string::npos ? 0 : newline + 1;
    if (start < text->size()) {
      line_start = bounds_for_range(ax, e, look_back + static_cast<std::int64_t>(start), 1, d);
      line_end = bounds_for_range(ax, e, p - 2, 1, d);
    }
  } else {
    line_start = bounds_for_range(ax, e, 0, 1, d);
    if (!line_start) line_start = before;
    line_end = before;
  }
  const auto next = bounds_for_range(ax, e, p, 1, d);
  const auto empty = bounds_for_range(ax, e, p, 0, d);
  if (next) return caret_at(next->x, next->y, next->height);
  if (!line_start || !line_end) return std::nullopt;
  if (empty && empty->y >= line_end->y + 0.5 * line_end->height)
    return caret_at(line_start->x, empty->y, empty->height);
  return caret_at(line_start->x, line_end->y + line_end->height, line_end->height);
}

// The caret at the end of the selection, from the bounds of the characters around it.
std::optional<Rect> caret_rect_from_selection(dt::Accessibility& ax, const AxRef& e,
                                              const Deadline& d) {
  const auto range = read_selected_range(ax, e, d);
  if (!range) return std::nullopt;
  const std::int64_t p = range->location + range->length;
  if (p == 0) {
    auto first = bounds_for_range(ax, e, 0, 1, d);
    if (!first) first = bounds_for_range(ax, e, 0, 0, d);
    if (!first) return std::nullopt;
    return caret_at(first->x, first->y, first->height);
  }
  const auto before = bounds_for_range(ax, e, p - 1, 1, d);
  if (!before) return std::nullopt;
  if (string_for_range(ax, e, p - 1, 1, d) != u"\n")
    return caret_at(before->x + before->width, before->y, before->height);
  return caret_after_newline(ax, e, p, *before, d);
}

}  // namespace

AdapterResult<Rect> element_frame(dt::Accessibility& ax, const NativeHandle& h, Deadline d) {
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto frame = read_element_frame_strict(ax, **held, *until);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame)
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no frame"));
  return **frame;
}

AdapterResult<LiveBounds> live_element_bounds(dt::Accessibility& ax, const NativeHandle& h,
                                              Deadline d) {
  auto frame = element_frame(ax, h, d);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return LiveBounds{*frame, {}};
}

AdapterResult<LiveElementState> live_element_state(dt::Accessibility& ax, const NativeHandle& h,
                                                   Deadline d) {
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  const AxRef& e = **held;
  auto read = read_live_properties(ax, e, d);
  if (!read) return std::unexpected(std::move(read.error()));
  NodeProperties& p = read->node.properties;
  const std::string* role = p.role.get();
  if (!role) return std::unexpected(live_evidence_incomplete_error());
  auto clip = read_clip_ancestry(ax, e, d);
  if (!clip) return std::unexpected(std::move(clip.error()));

  LiveElementState out;
  ElementState& state = out.state;
  state.role = *role;
  state.states = *p.states.get();
  const Offscreen offscreen = offscreen_verdict(read->frame, *clip);
  // The offscreen state is the last of the fixed order, so the live clip's verdict is added at
  // the end.
  if (offscreen == Offscreen::Offscreen && !has(state.states, "offscreen"))
    state.states.push_back("offscreen");
  if (offscreen != Offscreen::Unknown) state.offscreen = offscreen == Offscreen::Offscreen;
  if (p.value.get() && !is_secure(*read)) state.value = *p.value.get();
  if (is_secure(*read)) p.value = TriState<std::string>::absent();
  state.enabled = read->enabled;
  state.hidden = read->hidden ? read->hidden : std::optional<bool>(has(state.states, "hidden"));
  out.canonical_states = states_are_canonical(state, *read);
  if (!p.available_actions.get())
    p.available_actions = TriState<std::vector<std::string>>::present({});
  out.node = std::move(p);
  return out;
}

AdapterResult<TextRange> selected_text_range(dt::Accessibility& ax, const NativeHandle& h,
                                             Deadline d) {
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  const auto range = read_selected_range(ax, **held, d);
  if (!range) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no selected text range"));
  }
  return TextRange{static_cast<std::uint64_t>(range->location),
                   static_cast<std::uint64_t>(range->length)};
}

AdapterResult<Rect> caret_bounds(dt::Accessibility& ax, const NativeHandle& h, Deadline d) {
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  auto caret = caret_rect_from_selection(ax, **held, d);
  if (!caret) {
    return std::unexpected(
        adapter_error(ErrorCode::ActionNotSupported, "The element reports no caret bounds"));
  }
  return *caret;
}

AdapterResult<std::optional<FocusedElement>> focused_element(dt::Accessibility& ax,
                                                             std::optional<std::uint32_t> pid,
                                                             Deadline d) {
  if (pid && *pid > 2'147'483'647u) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Process id is out of range"));
  }
  const AxRef source =
      pid ? ax.create_application(static_cast<pid_t>(*pid)) : ax.create_system_wide();
  auto focused = read_element_attribute(ax, source, "AXFocusedUIElement", d);
  if (!focused) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::ActionFailed, "Could not read the focused element"),
                     json{{"ax_error", focused.error()}}));
  }
  if (!*focused) return std::optional<FocusedElement>{};
  auto caret = caret_rect_from_selection(ax, **focused, d);
  return FocusedElement{to_handle(std::move(**focused)), caret};
}

}  // namespace tendril::macos
