#pragma once
// The surfaces a window owns (sheets, popovers, alerts): the window itself or one of its
// children, found through the window or through the surface's own window number.

#include <cstdint>
#include <optional>
#include <string>

#include "tendril/core/model/vocabulary.hpp"
#include "tendril/macos/ax/surface_reads.hpp"

namespace tendril::macos {

// The sheet, popover or alert of a window, read leniently: a failed read is no match.
std::optional<dt::AxRef> find_window_owned_surface(dt::Accessibility& ax, const dt::AxRef& window,
                                                   SurfaceKind kind, Instant until);
// The kind of surface a window owns ("popover", "alert", "sheet"): from the subrole first,
// then the role.
AdapterResult<std::optional<std::string>> window_owned_kind(const SurfaceReader& r,
                                                            const dt::AxRef& e);
// The element itself when it is a surface of the kind, else the first of its children that is.
AdapterResult<std::optional<dt::AxRef>> owned_surface_of(const SurfaceReader& r,
                                                         const dt::AxRef& window, SurfaceKind kind);
// The surface of the kind whose own window number is the given one, among the application's
// windows (the focused one included) and their children.
AdapterResult<std::optional<dt::AxRef>> surface_by_window_number(dt::Accessibility& ax,
                                                                 const dt::AxRef& app,
                                                                 SurfaceKind kind,
                                                                 std::uint32_t number,
                                                                 Instant until);

}  // namespace tendril::macos
