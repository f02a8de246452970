#pragma once
// The surfaces a window owns (sheets, popovers, alerts): the window itself or one of its
// children, found through the window or through the surface's own window number.

#include <cstdint>
#include <optional>
#include <string>

#include "tendril/core/model/vocabulary.hpp"
#include "tendril/macos/ax/surface_reads.hpp"

namespace tendril::macos {

// The sheet, popover or alert of a window: the window itself or the first of its children that
// is one; a failed read is returned. Other kinds are not owned by windows.
AdapterResult<std::optional<dt::AxRef>> find_window_owned_surface(dt::Accessibility& ax,
                                                                  const dt::AxRef& window,
                                                                  SurfaceKind kind, Instant until);
// The kind of surface a window owns ("popover", "alert", "sheet"): from the subrole first,
// then the role.
AdapterResult<std::optional<std::string>> window_owned_kind(const SurfaceReader& r,
                                                            const dt::AxRef& e);
// The element itself when it is a surface of the kind, else the first of its children that is.
AdapterResult<std::optional<dt::AxRef>> owned_surface_of(const SurfaceReader& r,
                                                         const dt::AxRef& window, SurfaceKind kind);
// The surface of the kind whose own window number is the given one, among the application's
// windows (the focused one included) and their children; none without a number.
AdapterResult<std::optional<dt::AxRef>> read_application_windows(dt::Accessibility& ax,
                                                                 const dt::AxRef& app,
                                                                 SurfaceKind kind,
                                                                 std::optional<std::int64_t> number,
                                                                 Instant until);

}  // namespace tendril::macos
