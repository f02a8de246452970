#pragma once
// What grounding reads of this computer's accessibility side: the main display's size in
// points (which sets the observation's pixel space), whether the tree can be read, the
// target's tree and the direct search of its windows. The live source goes through the input
// engine and the bridge to the automation library; a test puts scripted readers or a scene's
// adapter in its place. Every reader blocks; callers run them on the blocking pool.
//
// Also the find command's last-resort search (`gui_capture_task`), which reads the target's
// windows afresh when no observation answered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

struct DisplayPoints {
  std::size_t width = 0, height = 0;
};

struct AxSource {
  // The main display's size, or the input engine's "Failed to init automation engine: …".
  std::function<NodeResult<DisplayPoints>()> main_display;
  std::function<bool()> available;
  // The target's surfaces (pid or the front window, the window hints, depth, scale).
  std::function<NodeResult<std::vector<AxElement>>(std::optional<std::int32_t>,
                                                   const WindowSelector&, std::uint32_t, double)>
      read_tree;
  // The nodes of the target's windows that match the filter (pid, filter, scale).
  std::function<NodeResult<std::vector<AxElement>>(std::optional<std::int32_t>,
                                                   const ElementFilter&, double)>
      search;
};

// The input engine, accessibility_available, surfaces_to_elements and
// find_elements_in_surfaces over the process's desktop.
std::shared_ptr<const AxSource> live_ax_source();

// The scale that brings a display of width x height points within the long edge and the
// total pixels: min(1, edge / long side, sqrt(pixels / area)); 1 for an empty display.
double observation_scale(const DisplayPoints& display, std::uint32_t max_long_edge,
                         std::uint64_t max_total_pixels);

// Blocking: the nodes of the target's windows that match `filter`, at the scale of the
// observation defaults (1,280 and 1,150,000). Only a failing engine is an error: without
// accessibility, or when the search fails (logged at Warn), there are no nodes.
NodeResult<std::vector<AxElement>> gui_capture(const ElementFilter& filter,
                                               std::optional<std::int32_t> pid,
                                               const AxSource& source);
// The same as one task of the blocking pool (a task that fails is the join error).
pelto::async::Task<NodeResult<std::vector<AxElement>>> gui_capture_task(
    ElementFilter filter, std::optional<std::int32_t> pid,
    std::shared_ptr<const AxSource> source = live_ax_source());

}  // namespace pelto::node_runtime::computer_use
