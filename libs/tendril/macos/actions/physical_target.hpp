#pragma once
// A physical click on an element: allowed by the interaction policy, aimed inside the element's
// live bounds, at an element whose owning process and window are verified, and preceded before
// every mouse-down by a fresh check that the target is still frontmost, still in its main
// window and not covered by another element at the point.

#include <cstdint>
#include <optional>

#include "tendril/macos/input/mouse.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

struct PhysicalClickRequest {
  std::optional<Point> point;  // the element's centre when absent
  std::int32_t count = 1;
  MouseButton button = MouseButton::Left;
};

struct PhysicalInputTarget {
  std::optional<dt::AxRef> window;  // absent for targets that need no window check
  ProcessIdentity process;
  bool require_frontmost = false;
};

AdapterResult<void> prepare_physical_click(const Platform& p, const dt::AxRef& element,
                                           const PhysicalClickRequest& request, bool headed,
                                           bool allow_cursor_move, const Deadline& deadline);
// The element's process and window as input needs them: an item of a native menu needs its
// application frontmost, an element of a non-regular application or a menu-bar status item
// neither that nor a window; anything else its window, which must be main.
AdapterResult<PhysicalInputTarget> verify_physical_input_target(const Platform& p,
                                                                const dt::AxRef& element,
                                                                const Deadline& deadline);
AdapterResult<void> check_physical_preconditions(const Platform& p,
                                                 const PhysicalInputTarget& target,
                                                 const Deadline& deadline);
AdapterResult<void> verify_target_frontmost_for_input(const Platform& p, std::int32_t pid,
                                                      const Deadline& deadline);
AdapterResult<void> require_main_window(const Platform& p, const dt::AxRef& window,
                                        const Deadline& deadline);
// Before every mouse-down: the preconditions again, then the point must reach the element.
AdapterResult<void> check_input_point_occlusion(const Platform& p,
                                                const PhysicalInputTarget& target,
                                                const dt::AxRef& element, const Deadline& deadline,
                                                double x, double y);

}  // namespace tendril::macos
