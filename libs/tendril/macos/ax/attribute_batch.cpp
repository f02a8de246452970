#include "tendril/macos/ax/attribute_batch.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;

namespace {

constexpr std::array<std::string_view, kBatchAttributeCount> kNames{"AXRole",
                                                                    "AXTitle",
                                                                    "AXDescription",
                                                                    "AXValue",
                                                                    "AXEnabled",
                                                                    "AXFocused",
                                                                    "AXExpanded",
                                                                    "AXDisclosing",
                                                                    "AXSelected",
                                                                    "AXHidden",
                                                                    "AXElementBusy",
                                                                    "AXModal",
                                                                    "AXRequired",
                                                                    "AXIdentifier",
                                                                    "AXDOMIdentifier",
                                                                    "AXLabelValue",
                                                                    "AXPlaceholderValue",
                                                                    "AXTitleUIElement",
                                                                    "AXPosition",
                                                                    "AXSize",
                                                                    "AXVerticalScrollBar",
                                                                    "AXHorizontalScrollBar",
                                                                    "AXSubrole"};

// Masks come from a handful of evidence combinations; past this many the array is built for
// the one call and not kept.
constexpr std::size_t kMaxCachedMasks = 256;

// The names of one thread, and the arrays of names each mask asks for, kept for its life.
struct NameCache {
  dt::AxArray all;
  std::unordered_map<std::uint32_t, dt::AxArray> by_mask;
  dt::AxArray uncached;
};

NameCache& name_cache() {
  thread_local NameCache cache = [] {
    NameCache c;
    for (std::string_view name : kNames) c.all.items.push_back({dt::to_utf16(name)});
    return c;
  }();
  return cache;
}

const dt::AxArray& names_for(std::uint32_t mask) {
  NameCache& cache = name_cache();
  if (auto it = cache.by_mask.find(mask); it != cache.by_mask.end()) return it->second;
  dt::AxArray names;
  for (unsigned bit = 0; bit < kBatchAttributeCount; ++bit) {
    if (mask & batch_bit(bit)) names.items.push_back(cache.all.items[bit]);
  }
  if (cache.by_mask.size() >= kMaxCachedMasks) {
    cache.uncached = std::move(names);
    return cache.uncached;
  }
  return cache.by_mask.emplace(mask, std::move(names)).first->second;
}

constexpr std::uint32_t bits(std::initializer_list<unsigned> list) {
  std::uint32_t mask = 0;
  for (unsigned b : list) mask |= batch_bit(b);
  return mask;
}

bool is_number(const AxValue& v) {
  return std::holds_alternative<std::int64_t>(v.v) || std::holds_alternative<double>(v.v) ||
         std::holds_alternative<float>(v.v);
}

// A number as a signed 64-bit integer, as Core Foundation converts it; none when it has none.
std::optional<std::int64_t> number_as_int64(const AxValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  double d = 0;
  if (const auto* f = std::get_if<float>(&v.v))
    d = *f;
  else if (const auto* x = std::get_if<double>(&v.v))
    d = *x;
  else
    return std::nullopt;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

BoundedText boolean_text(bool b) { return BoundedText{b ? "true" : "false", true}; }

void mark(BatchReadHealth& h, unsigned bit, std::uint64_t& counter) {
  h.failed_mask |= batch_bit(bit);
  ++counter;
}

void note_failure_code(BatchReadHealth& h, AxError code) {
  h.cannot_complete |= code == dt::kAXErrorCannotComplete;
  h.invalid_element |= code == dt::kAXErrorInvalidUIElement;
  h.api_disabled |= code == dt::kAXErrorAPIDisabled;
  if (code != dt::kAXErrorAPIDisabled && code != dt::kAXErrorCannotComplete &&
      code != dt::kAXErrorInvalidUIElement) {
    ++h.native_read_failures;
  }
}

// The whole call failed: every bit fails, whatever the code; only an error value in place of
// one attribute can mean that attribute is absent.
void record_failed_batch(NodeAttributeBatch& b, AxError code) {
  b.failed = true;
  b.health.failed_mask |= kAllBatchBits;
  note_failure_code(b.health, code);
}

void take_text(NodeAttributeBatch& b, unsigned bit, const AxValue& v, NodeReadBudget& budget) {
  // A number where a label is expected is not a label, and not a fault either.
  if (bit == kBitLabelValue && is_number(v)) return;
  auto text = batch_value_text(bit, v, budget);
  if (!text) return mark(b.health, bit, b.health.unreadable_values);
  if (!text->complete) return mark(b.health, bit, b.health.truncated_values);
  b.texts[bit] = std::move(text->text);
}

void take_value(NodeAttributeBatch& b, unsigned bit, const AxValue& v, NodeReadBudget& budget) {
  if (v.is_null()) return;
  if (const auto* err = std::get_if<dt::AxErrorValue>(&v.v)) {
    if (!in_absent_set(err->code)) record_batch_failure(b.health, batch_bit(bit), err->code);
    return;
  }
  const auto* element = std::get_if<AxRef>(&v.v);
  switch (bit) {
    case kBitTitleElement:
      if (!element) return mark(b.health, bit, b.health.unreadable_values);
      b.title_element = *element;
      return;
    case kBitPosition:
      if (const auto* p = std::get_if<dt::AxPoint>(&v.v)) {
        b.position = *p;
        return;
      }
      return mark(b.health, bit, b.health.unreadable_values);
    case kBitSize:
      if (const auto* s = std::get_if<dt::AxSize>(&v.v)) {
        b.size = *s;
        return;
      }
      return mark(b.health, bit, b.health.unreadable_values);
    case kBitVerticalScrollBar:
    case kBitHorizontalScrollBar:
      if (!element) return mark(b.health, bit, b.health.unreadable_values);
      (bit == kBitVerticalScrollBar ? b.vertical_scroll_bar : b.horizontal_scroll_bar) = true;
      return;
    default:
      return take_text(b, bit, v, budget);
  }
}

}  // namespace

std::string_view batch_attribute_name(unsigned bit) { return kNames.at(bit); }

const dt::AxArray& node_attribute_names() { return name_cache().all; }

std::uint32_t node_attribute_request_mask(const EvidenceSwitches& ev) {
  std::uint32_t mask = bits({kBitRole, kBitSubrole});
  if (ev.name || ev.description) {
    mask |= bits({kBitTitle, kBitDescription, kBitValue, kBitLabelValue, kBitPlaceholderValue,
                  kBitTitleElement});
  }
  if (ev.identifiers) mask |= bits({kBitIdentifier, kBitDomIdentifier});
  if (ev.states) {
    mask |= bits({kBitValue, kBitEnabled, kBitFocused, kBitExpanded, kBitDisclosing, kBitSelected,
                  kBitHidden, kBitElementBusy, kBitModal, kBitRequired, kBitPosition, kBitSize});
  }
  if (ev.bounds) mask |= bits({kBitPosition, kBitSize});
  if (ev.actions) mask |= bits({kBitVerticalScrollBar, kBitHorizontalScrollBar});
  return mask & ~kValueBatchMask;
}

unsigned requested_name_count(std::uint32_t mask) {
  return static_cast<unsigned>(std::popcount(mask & kAllBatchBits));
}

AxCopy copy_node_attribute_batch(dt::Accessibility& ax, const AxRef& e, std::uint32_t mask,
                                 Instant until) {
  return copy_when_armed(arm_ax_messaging_timeout(ax, e, until), [&] {
    AxCopy out;
    dt::AxArray values;
    out.code = ax.copy_multiple_attribute_values(e, names_for(mask & kAllBatchBits), 0, values);
    if (out.code == dt::kAXErrorSuccess) out.value = AxValue{std::move(values)};
    return out;
  });
}

void record_batch_failure(BatchReadHealth& h, std::uint32_t mask, AxError code) {
  if (code == dt::kAXErrorNoValue || code == dt::kAXErrorAttributeUnsupported) return;
  h.failed_mask |= mask;
  note_failure_code(h, code);
}

std::optional<std::string> complete_text_or_none(BoundedText text, BatchReadHealth& health) {
  if (text.complete) return std::move(text.text);
  ++health.truncated_values;
  return std::nullopt;
}

std::optional<BoundedText> batch_value_text(unsigned bit, const AxValue& v,
                                            NodeReadBudget& budget) {
  if (const auto* s = std::get_if<std::u16string>(&v.v)) return read_bounded_cf_string(*s, budget);
  const bool state = bit >= kBitEnabled && bit <= kBitRequired;
  if (bit != kBitValue && !state) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&v.v)) return boolean_text(*b);
  if (bit == kBitValue) {
    auto number = cf_number_text(v);
    if (!number) return std::nullopt;
    return truncate_to_text_budget(std::move(*number), budget);
  }
  auto number = number_as_int64(v);
  if (!number) return std::nullopt;
  return boolean_text(*number != 0);
}

std::optional<Rect> NodeAttributeBatch::bounds() const {
  if (!position || !size) return std::nullopt;
  return Rect{position->x, position->y, size->width, size->height};
}

std::optional<bool> NodeAttributeBatch::state(unsigned bit) const {
  if (failed) return bit == kBitEnabled ? std::optional<bool>(true) : std::nullopt;
  if (!texts[bit]) return std::nullopt;
  return *texts[bit] == "true";
}

NodeAttributeBatch read_node_attribute_batch(dt::Accessibility& ax, const AxRef& e,
                                             std::uint32_t mask, Instant until,
                                             NodeReadBudget& budget, QueryStats& stats) {
  NodeAttributeBatch b;
  b.requested = mask & kAllBatchBits;
  const unsigned count = requested_name_count(b.requested);
  ++stats.reads.attribute_batches;
  stats.reads.attributes_requested += count;
  if (!locator_remaining_budget(until)) {
    b.deadline_cut = true;
    record_failed_batch(b, dt::kAXErrorCannotComplete);
    return b;
  }
  AxCopy answer = copy_node_attribute_batch(ax, e, b.requested, until);
  if (answer.code != dt::kAXErrorSuccess) {
    record_failed_batch(b, answer.code);
    return b;
  }
  const auto* values = std::get_if<dt::AxArray>(&answer.value.v);
  if (!values || values->items.size() != count) {
    record_failed_batch(b, dt::kAXErrorFailure);
    return b;
  }
  std::size_t next = 0;
  for (unsigned bit = 0; bit < kBatchAttributeCount; ++bit) {
    if (b.requested & batch_bit(bit)) take_value(b, bit, values->items[next++], budget);
  }
  return b;
}

void record_title_element_label(NodeAttributeBatch& b, const AxReadResult<BoundedText>& label) {
  if (!label) return record_batch_failure(b.health, batch_bit(kBitTitleElement), label.error());
  if (!*label) return;
  if (!(*label)->complete) return mark(b.health, kBitTitleElement, b.health.truncated_values);
  b.texts[kBitTitleElement] = (*label)->text;
}

AdapterResult<void> record_semantic_read_failure(AxError code, std::string_view phase,
                                                 QueryStats& stats) {
  if (code == dt::kAXErrorAPIDisabled) return std::unexpected(observation_read_error(code, phase));
  if (code == dt::kAXErrorCannotComplete) ++stats.reads.cannot_complete;
  if (code != dt::kAXErrorCannotComplete && code != dt::kAXErrorInvalidUIElement)
    ++stats.reads.native_read_failures;
  return {};
}

}  // namespace tendril::macos
