#pragma once
// The typed attribute accessors under the locator deadline that surface reads, node reads and
// probes stand on: counts, element ranges read in chunks of at most 128 (never one unbounded
// call), single elements and booleans, the settable probe, and the read-health accounting of
// array reads; with two text helpers and the ancestor test. Each accessor arms the element's
// messaging time-out before each call; an arming failure is the code it stands for.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// What the accessibility calls of one array read met.
struct ArrayReadHealth {
  std::uint64_t reads = 0;  // counts and value chunks asked for
  std::uint64_t cannot_complete = 0;
  std::uint64_t native_read_failures = 0;  // codes other than the expected ones below
  std::uint64_t deadline_exhausted = 0;    // 1 once the budget ran out before a call
  bool invalid_element_seen = false;
  bool api_disabled_seen = false;
  bool count_changed = false;  // the second count differed from the first
  bool short_read = false;     // a chunk came back empty before the read was done
};

// kAXErrorCannotComplete counts, an invalid element and a disabled interface are flagged, and
// every other code outside kAXErrorNoValue and kAXErrorAttributeUnsupported is a native failure.
void record_read_failure(ArrayReadHealth& health, dt::AxError code);
// True, and recorded, once nothing is left of the deadline.
bool array_budget_exhausted(Instant until, ArrayReadHealth& health);

// The array count of an attribute; a negative count is AX_READ_WRONG_TYPE.
std::expected<std::int64_t, dt::AxError> read_attribute_count(dt::Accessibility& ax,
                                                              const dt::AxRef& e,
                                                              std::string_view name, Instant until);
// The same, counted as one read, and kAXErrorCannotComplete without a call once the deadline
// is gone.
std::expected<std::int64_t, dt::AxError> read_attribute_count_budgeted(dt::Accessibility& ax,
                                                                       const dt::AxRef& e,
                                                                       std::string_view name,
                                                                       Instant until,
                                                                       ArrayReadHealth& health);
// The elements of one range; an entry that is not an element makes it AX_READ_WRONG_TYPE.
std::expected<std::vector<dt::AxRef>, dt::AxError> read_element_range(
    dt::Accessibility& ax, const dt::AxRef& e, std::string_view name, std::int64_t first,
    std::int64_t max_count, Instant until);
// Up to `n` elements from index 0 in chunks of at most 128, each after a budget check and
// counted; an empty chunk ends the read early (short_read), a longer one than asked is
// AX_READ_WRONG_TYPE. Appends to `out`, which holds nothing of this read after a failure.
std::expected<void, dt::AxError> read_element_chunks(dt::Accessibility& ax, const dt::AxRef& e,
                                                     std::string_view name, std::int64_t n,
                                                     Instant until, ArrayReadHealth& health,
                                                     std::vector<dt::AxRef>& out);

// The fallback once a count failed: up to `n` elements without one. The total is one more
// than read when exactly `n` came back (more may exist); complete when fewer came back.
struct UncountedElements {
  std::vector<dt::AxRef> elements;
  std::uint64_t total = 0;
  bool complete = false;
  bool unread = false;  // the read failed: its code is recorded
};
UncountedElements read_elements_uncounted(dt::Accessibility& ax, const dt::AxRef& e,
                                          std::string_view name, std::int64_t n, Instant until,
                                          ArrayReadHealth& health);

// A single element or boolean: absent (the absent set, or no value), the value, or a failure
// code (AX_READ_WRONG_TYPE for a value of another type).
AxReadResult<dt::AxRef> read_element_until(dt::Accessibility& ax, const dt::AxRef& e,
                                           std::string_view name, Instant until);
AxReadResult<bool> read_bool_until(dt::Accessibility& ax, const dt::AxRef& e, std::string_view name,
                                   Instant until);
// Whether the attribute is settable: up to three asks while the application cannot complete,
// each answer taken only while the deadline holds (kAXErrorCannotComplete past it).
std::expected<bool, dt::AxError> is_attribute_settable_until(dt::Accessibility& ax,
                                                             const dt::AxRef& e,
                                                             std::string_view name, Instant until);

// What the node reader's budgeted boolean and selection reads met.
struct SemanticReadOutcome {
  bool complete = true;
  bool cannot_complete = false;
  bool invalid_element = false;
  bool api_disabled = false;
};
// The codes that mean "not there" change nothing; any other clears the complete flag.
void note_semantic_read_outcome(SemanticReadOutcome& outcome, dt::AxError code);

// Keeps the first `length` elements, releasing the rest.
void truncate_elements(std::vector<dt::AxRef>& elements, std::size_t length);
// The text when something other than Unicode white space is left of it.
const std::string* non_blank_text(const std::optional<std::string>& text);
// What a text's AXNumberOfCharacters says of an absent value: the empty text for exactly 0,
// nothing for any other answer or an attribute the element lacks, the code of a failure.
std::expected<std::optional<std::string>, dt::AxError> empty_text_from_character_count(
    dt::AxError code, const dt::AxValue& count);

// Whether `ancestor` lies on the element's parent chain (read strictly): none when a read
// fails, the chain loops or it runs past 50 steps.
std::optional<bool> is_descendant_of(dt::Accessibility& ax, const dt::AxRef& element,
                                     const dt::AxRef& ancestor, Instant until);

}  // namespace tendril::macos
