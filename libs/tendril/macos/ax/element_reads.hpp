#pragma once
// Live reads of one element through its handle: frame, state, selected text range, caret, and
// the focused element.

#include <cstdint>
#include <optional>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

AdapterResult<Rect> element_frame(dt::Accessibility& ax, const NativeHandle& h, Deadline d);
AdapterResult<LiveBounds> live_element_bounds(dt::Accessibility& ax, const NativeHandle& h,
                                              Deadline d);
AdapterResult<LiveElementState> live_element_state(dt::Accessibility& ax, const NativeHandle& h,
                                                   Deadline d);
AdapterResult<TextRange> selected_text_range(dt::Accessibility& ax, const NativeHandle& h,
                                             Deadline d);
// The caret is the empty range at the selection's start.
AdapterResult<Rect> caret_bounds(dt::Accessibility& ax, const NativeHandle& h, Deadline d);
// The focused element of the process, or of the whole system without a pid.
AdapterResult<std::optional<FocusedElement>> focused_element(dt::Accessibility& ax,
                                                             std::optional<std::uint32_t> pid,
                                                             Deadline d);

}  // namespace tendril::macos
