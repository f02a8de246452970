#pragma once
// Clipping: an element inside a scroll area, a web area, a popover, a sheet or a window is
// visible only where all of them overlap. The walk carries that overlap down from its root;
// a read that starts at one element rebuilds it by walking up to the element's window.

#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// The clip for a node's descendants: a clipping role narrows it to the node's frame (the empty
// clip (0, 0, 0, 0) when nothing is left; a NaN edge gives way to the other operand); any other
// role leaves it; a clipping role without a clip or a frame leaves none.
std::optional<Rect> update_clip(const std::optional<Rect>& clip, std::string_view ax_role,
                                const std::optional<Rect>& frame);

// The element's clip from its window's frame narrowed by its clipping ancestors, within 50
// steps; none without a window, a window frame, or an ancestor's role.
AdapterResult<std::optional<Rect>> read_clip_ancestry(dt::Accessibility& ax, const dt::AxRef& e,
                                                      const Deadline& d);

}  // namespace tendril::macos
