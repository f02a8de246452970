#pragma once
// The active displays as the display face lists them, in the system's order and in the caller's,
// and the display a window stands on.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// A display as the active list gives it: its place in that list and its id beside what the
// adapter reports.
struct RawDisplay {
  DisplayInfo info;
  std::size_t position = 0;
  std::uint32_t display_id = 0;
};

// The active displays in the system's list order.
AdapterResult<std::vector<RawDisplay>> active_displays(dt::DisplayServices& displays,
                                                       const Deadline& deadline);
// In caller order, the main display first, then by ascending id.
AdapterResult<std::vector<DisplayInfo>> list_displays(const Platform& p, const Deadline& deadline);
// The index into `displays` of the display that holds the larger part of `window`, else the
// main one, else the first.
AdapterResult<std::size_t> window_display(const std::vector<DisplayInfo>& displays,
                                          const WindowRecord& window);

}  // namespace tendril::macos
