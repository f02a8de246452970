#pragma once
// One node's attributes in one message to the application: up to 23 names asked with the
// multiple-values call, the names chosen by the evidence the read needs, and the answer taken
// apart value by value within the observation's text budget. A value that failed is counted
// in the read's health; one the element does not have is absent; the node read (ax/
// node_properties) builds the node from what comes back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// The attributes of the batch, by their bit in a request mask.
enum BatchBit : unsigned {
  kBitRole,
  kBitTitle,
  kBitDescription,
  kBitValue,
  kBitEnabled,
  kBitFocused,
  kBitExpanded,
  kBitDisclosing,
  kBitSelected,
  kBitHidden,
  kBitElementBusy,
  kBitModal,
  kBitRequired,
  kBitIdentifier,
  kBitDomIdentifier,
  kBitLabelValue,
  kBitPlaceholderValue,
  kBitTitleElement,
  kBitPosition,
  kBitSize,
  kBitVerticalScrollBar,
  kBitHorizontalScrollBar,
  kBitSubrole,
  kBatchAttributeCount,
};
constexpr std::uint32_t batch_bit(unsigned bit) { return std::uint32_t{1} << bit; }
inline constexpr std::uint32_t kAllBatchBits = batch_bit(kBatchAttributeCount) - 1;
// The bit after the batch's own: the value-settable probe of the node read.
inline constexpr std::uint32_t kValueSettableProbeBit = batch_bit(kBatchAttributeCount);
// The value is read in a batch of its own, when the node read needs it.
inline constexpr std::uint32_t kValueBatchMask = batch_bit(kBitValue);

std::string_view batch_attribute_name(unsigned bit);
// This thread's 23 names, made into strings on its first batch.
const dt::AxArray& node_attribute_names();
// The names a node read asks for first: role and subrole always, then what the evidence needs
// (AXValue never: it has its own batch).
std::uint32_t node_attribute_request_mask(const EvidenceSwitches& evidence);
unsigned requested_name_count(std::uint32_t mask);

// The multiple-values call for the mask's names in bit order, armed with the read time-out; a
// failing attribute answers an error value in its place. An arming failure is its code.
AxCopy copy_node_attribute_batch(dt::Accessibility& ax, const dt::AxRef& e, std::uint32_t mask,
                                 Instant until);

struct BatchReadHealth {
  std::uint32_t failed_mask = 0;  // request bits whose values failed, and the settable probe's
  bool cannot_complete = false;
  bool invalid_element = false;
  bool api_disabled = false;
  std::uint64_t native_read_failures = 0;
  std::uint64_t unreadable_values = 0;  // of a type the attribute cannot hold
  std::uint64_t truncated_values = 0;   // texts cut by the budget
};
// A failure of the mask's values: kAXErrorNoValue and kAXErrorAttributeUnsupported mean the
// values are absent and change nothing.
void record_batch_failure(BatchReadHealth& health, std::uint32_t mask, dt::AxError code);

// The text when it is whole; a cut one is dropped and counted as a truncated value.
std::optional<std::string> complete_text_or_none(BoundedText text, BatchReadHealth& health);

// The text of a value of bits 0 to 16 and 22: a string within the budget; for AXValue a
// boolean or number too; for the boolean states a boolean, or a number (0 is false).
std::optional<BoundedText> batch_value_text(unsigned bit, const dt::AxValue& value,
                                            NodeReadBudget& budget);

// What one batch read found.
struct NodeAttributeBatch {
  std::uint32_t requested = 0;
  bool failed = false;        // the call failed as a whole: every value is absent
  bool deadline_cut = false;  // no time was left to make it
  std::array<std::optional<std::string>, kBatchAttributeCount> texts;
  std::optional<dt::AxRef> title_element;
  std::optional<dt::AxPoint> position;
  std::optional<dt::AxSize> size;
  bool vertical_scroll_bar = false;
  bool horizontal_scroll_bar = false;
  BatchReadHealth health;

  // Both halves of the frame, when both were read.
  std::optional<Rect> bounds() const;
  // A boolean state (bits 4 to 12): "true" is true, any other text false, none unknown; a
  // failed batch leaves the element enabled and every other state unknown.
  std::optional<bool> state(unsigned bit) const;
};

// One batch of the mask's names, counted in the statistics (one batch and its names). With no
// time left no call is made and the node is cut by the deadline.
NodeAttributeBatch read_node_attribute_batch(dt::Accessibility& ax, const dt::AxRef& e,
                                             std::uint32_t mask, Instant until,
                                             NodeReadBudget& budget, QueryStats& stats);
// The title element's label, once the node read has read it.
void record_title_element_label(NodeAttributeBatch& batch, const AxReadResult<BoundedText>& label);

// A semantic read that failed: absent, counted as cannot-complete or a native failure (an
// invalid element is not counted), or the observation's error when accessibility was turned off.
AdapterResult<void> record_semantic_read_failure(dt::AxError code, std::string_view phase,
                                                 QueryStats& stats);

}  // namespace tendril::macos
