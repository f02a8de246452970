#pragma once
// Live reads of one element through its handle: its frame read strictly; its state with the
// clip of its ancestry, read whole as one node and tried again while the application cannot
// complete; its selected text range and the caret at the selection's end; and the focused
// element with its caret.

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
// The caret: 2 points wide and at least 10 high, beside the character before the selection's
// end, or on the next line after a newline.
AdapterResult<Rect> caret_bounds(dt::Accessibility& ax, const NativeHandle& h, Deadline d);
// The focused element of the process, or of the whole system without a pid.
AdapterResult<std::optional<FocusedElement>> focused_element(dt::Accessibility& ax,
                                                             std::optional<std::uint32_t> pid,
                                                             Deadline d);

}  // namespace tendril::macos
