#pragma once
// Texts read from other applications, within the observation's byte budgets: at most
// max_field_bytes per field and max_text_bytes in all, cut only between characters; the text
// forms of numbers; and the tolerant reading of boolean-like texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/faces/accessibility.hpp"
#include "tendril/core/adapter/tree_limits.hpp"

namespace tendril::macos {

// The text budget of one observation, or a fresh one (the default limits, nothing used) for a
// single read.
struct NodeReadBudget {
  std::uint64_t max_field_bytes = kMaxFieldBytes;
  std::uint64_t max_text_bytes = kMaxTextBytes;
  std::uint64_t text_bytes_used = 0;  // never above max_text_bytes

  static NodeReadBudget for_limits(const TreeLimits& limits);
  // What the next text may take: the field limit, or what is left of the total when less.
  std::uint64_t allowance() const;
  void spend(std::uint64_t bytes);
};

// A text and whether it is whole; an incomplete one was cut by the budget.
struct BoundedText {
  std::string text;
  bool complete = true;
  bool operator==(const BoundedText&) const = default;
};

// The string's UTF-8 bytes up to the allowance, converted straight into a buffer of that size;
// none when it cannot be converted.
std::optional<BoundedText> read_bounded_cf_string(std::u16string_view string,
                                                  NodeReadBudget& budget);
// A text kept whole when it fits the allowance, else cut at the last character boundary
// within it.
BoundedText truncate_to_text_budget(std::string text, NodeReadBudget& budget);

// A number's text: integers in decimal, floats (single or double precision as they are held)
// in the shortest decimal form that reads back the same, without an exponent; none for a value
// that is not a number or not finite.
std::optional<std::string> cf_number_text(const pelto::desktop::AxValue& number);

}  // namespace tendril::macos
