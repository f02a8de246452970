#include "tendril/macos/ax/accessors.hpp"

#include <algorithm>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/strict_reads.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;

namespace {

constexpr std::int64_t kChunk = 128;
constexpr int kMaxAncestors = 50;

// The elements of one range appended to `out`; on a failure `out` is as it was.
std::expected<std::size_t, AxError> append_element_range(dt::Accessibility& ax, const AxRef& e,
                                                         std::string_view name, std::int64_t first,
                                                         std::int64_t max_count, Instant until,
                                                         std::vector<AxRef>& out) {
  AxCopy copy = copy_attribute_value_range(ax, e, name, first, max_count, until);
  if (copy.code != dt::kAXErrorSuccess) return std::unexpected(copy.code);
  if (copy.value.is_null()) return 0;
  auto* array = std::get_if<dt::AxArray>(&copy.value.v);
  if (!array) return std::unexpected(AX_READ_WRONG_TYPE);
  for (const auto& item : array->items) {
    if (!std::holds_alternative<AxRef>(item.v)) return std::unexpected(AX_READ_WRONG_TYPE);
  }
  for (auto& item : array->items) out.push_back(std::move(std::get<AxRef>(item.v)));
  return array->items.size();
}

// A copy as the single-value accessors take it: the value, absent, or the failure code.
AxReadResult<AxValue> classify_copy(AxCopy copy) {
  if (in_absent_set(copy.code)) return std::optional<AxValue>{};
  if (copy.code != dt::kAXErrorSuccess) return std::unexpected(copy.code);
  if (copy.value.is_null()) return std::optional<AxValue>{};
  return std::optional<AxValue>(std::move(copy.value));
}

template <class T>
AxReadResult<T> typed_until(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                            Instant until) {
  auto value = classify_copy(copy_ax_attribute_until(ax, e, name, until));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<T>{};
  T* held = std::get_if<T>(&(*value)->v);
  if (!held) return std::unexpected(AX_READ_WRONG_TYPE);
  return std::optional<T>(std::move(*held));
}

}  // namespace

void record_read_failure(ArrayReadHealth& health, AxError code) {
  switch (code) {
    case dt::kAXErrorCannotComplete:
      ++health.cannot_complete;
      return;
    case dt::kAXErrorInvalidUIElement:
      health.invalid_element_seen = true;
      return;
    case dt::kAXErrorAPIDisabled:
      health.api_disabled_seen = true;
      return;
    case dt::kAXErrorSuccess:
    case dt::kAXErrorNoValue:
    case dt::kAXErrorAttributeUnsupported:
      return;
    default:
      ++health.native_read_failures;
  }
}

bool array_budget_exhausted(Instant until, ArrayReadHealth& health) {
  if (!exhausted(until)) return false;
  health.deadline_exhausted = 1;
  return true;
}

std::expected<std::int64_t, AxError> read_attribute_count(dt::Accessibility& ax, const AxRef& e,
                                                          std::string_view name, Instant until) {
  if (auto armed = arm_ax_messaging_timeout(ax, e, until); !armed)
    return std::unexpected(arming_error_ax_code(armed.error()));
  std::int64_t count = 0;
  if (AxError err = ax.get_attribute_value_count(e, name, count)) return std::unexpected(err);
  if (count < 0) return std::unexpected(AX_READ_WRONG_TYPE);
  return count;
}

std::expected<std::int64_t, AxError> read_attribute_count_budgeted(dt::Accessibility& ax,
                                                                   const AxRef& e,
                                                                   std::string_view name,
                                                                   Instant until,
                                                                   ArrayReadHealth& health) {
  if (array_budget_exhausted(until, health)) return std::unexpected(dt::kAXErrorCannotComplete);
  ++health.reads;
  return read_attribute_count(ax, e, name, until);
}

std::expected<std::vector<AxRef>, AxError> read_element_range(dt::Accessibility& ax, const AxRef& e,
                                                              std::string_view name,
                                                              std::int64_t first,
                                                              std::int64_t max_count,
                                                              Instant until) {
  std::vector<AxRef> out;
  auto read = append_element_range(ax, e, name, first, max_count, until, out);
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, AxError> read_element_chunks(dt::Accessibility& ax, const AxRef& e,
                                                 std::string_view name, std::int64_t n,
                                                 Instant until, ArrayReadHealth& health,
                                                 std::vector<AxRef>& out) {
  const std::size_t start = out.size();
  auto fail = [&](AxError code) {
    truncate_elements(out, start);
    return std::unexpected(code);
  };
  std::int64_t got = 0;
  while (got < n) {
    if (array_budget_exhausted(until, health)) return fail(dt::kAXErrorCannotComplete);
    ++health.reads;
    const std::int64_t want = std::min(kChunk, n - got);
    auto read = append_element_range(ax, e, name, got, want, until, out);
    if (!read) return fail(read.error());
    if (static_cast<std::int64_t>(*read) > want) return fail(AX_READ_WRONG_TYPE);
    if (*read == 0) {
      health.short_read = true;
      return {};
    }
    got += static_cast<std::int64_t>(*read);
  }
  return {};
}

UncountedElements read_elements_uncounted(dt::Accessibility& ax, const AxRef& e,
                                          std::string_view name, std::int64_t n, Instant until,
                                          ArrayReadHealth& health) {
  UncountedElements out;
  if (auto read = read_element_chunks(ax, e, name, n, until, health, out.elements); !read) {
    record_read_failure(health, read.error());
    out.unread = true;
    return out;
  }
  const auto got = static_cast<std::int64_t>(out.elements.size());
  out.total = static_cast<std::uint64_t>(got) + (got == n ? 1 : 0);
  out.complete = got < n;
  return out;
}

AxReadResult<AxRef> read_element_until(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                       Instant until) {
  return typed_until<AxRef>(ax, e, name, until);
}

AxReadResult<bool> read_bool_until(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                   Instant until) {
  return typed_until<bool>(ax, e, name, until);
}

std::expected<bool, AxError> is_attribute_settable_until(dt::Accessibility& ax, const AxRef& e,
                                                         std::string_view name, Instant until) {
  for (int attempt = 0;; ++attempt) {
    if (exhausted(until)) return std::unexpected(dt::kAXErrorCannotComplete);
    if (auto armed = arm_ax_messaging_timeout(ax, e, until); !armed)
      return std::unexpected(arming_error_ax_code(armed.error()));
    bool settable = false;
    const AxError err = ax.is_attribute_settable(e, name, settable);
    // An answer that arrives after the deadline is not taken.
    if (exhausted(until)) return std::unexpected(dt::kAXErrorCannotComplete);
    if (err == dt::kAXErrorSuccess) return settable;
    if (err != dt::kAXErrorCannotComplete || attempt == 2) return std::unexpected(err);
    pause_within(until, Duration{0, 1'000'000});
  }
}

void note_semantic_read_outcome(SemanticReadOutcome& outcome, AxError code) {
  switch (code) {
    case dt::kAXErrorNoValue:
    case dt::kAXErrorNotImplemented:
    case dt::kAXErrorActionUnsupported:
    case dt::kAXErrorAttributeUnsupported:
    case dt::kAXErrorFailure:
      return;
    default:
      outcome.complete = false;
      outcome.cannot_complete |= code == dt::kAXErrorCannotComplete;
      outcome.invalid_element |= code == dt::kAXErrorInvalidUIElement;
      outcome.api_disabled |= code == dt::kAXErrorAPIDisabled;
  }
}

void truncate_elements(std::vector<AxRef>& elements, std::size_t length) {
  if (elements.size() > length)
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(length), elements.end());
}

const std::string* non_blank_text(const std::optional<std::string>& text) {
  if (!text || pelto::encoding::trim_unicode_white_space(*text).empty()) return nullptr;
  return &*text;
}

std::expected<std::optional<std::string>, AxError> empty_text_from_character_count(
    AxError code, const AxValue& count) {
  if (code == dt::kAXErrorNoValue || code == dt::kAXErrorAttributeUnsupported)
    return std::optional<std::string>{};
  if (code != dt::kAXErrorSuccess) return std::unexpected(code);
  double value = -1;
  if (const auto* i = std::get_if<std::int64_t>(&count.v))
    value = static_cast<double>(*i);
  else if (const auto* d = std::get_if<double>(&count.v))
    value = *d;
  else if (const auto* f = std::get_if<float>(&count.v))
    value = *f;
  if (value == 0) return std::optional<std::string>(std::string());
  return std::optional<std::string>{};
}

std::optional<bool> is_descendant_of(dt::Accessibility& ax, const AxRef& element,
                                     const AxRef& ancestor, Instant until) {
  std::vector<AxRef> seen{element};
  for (int step = 0; step < kMaxAncestors; ++step) {
    auto parent = read_element_attribute_strict(ax, seen.back(), "AXParent", until);
    if (!parent) return std::nullopt;
    if (!*parent) return false;
    if (**parent == ancestor) return true;
    if (std::find(seen.begin(), seen.end(), **parent) != seen.end()) return std::nullopt;
    seen.push_back(std::move(**parent));
  }
  return std::nullopt;
}

}  // namespace tendril::macos
