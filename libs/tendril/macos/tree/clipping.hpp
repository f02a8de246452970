#pragma once
// Clipping: an element inside a scroll area, a web area, a popover, a sheet or a window is
// visible only where all of them overlap. The walk carries that overlap down from its root;
// a read that starts at one element rebuilds it by walking up to the element's window. Also
// the two list helpers the surface searches gather candidates with.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Appends the element unless an equal one is listed already.
void push_unique_element(std::vector<dt::AxRef>& list, dt::AxRef element);
// Each child with its path, "<parent>/children/<index>", the indices counting from `first`.
void push_child_paths(std::vector<dt::AxRef> children, std::string_view parent, std::size_t first,
                      std::vector<std::pair<dt::AxRef, std::string>>& out);

}  // namespace tendril::macos
