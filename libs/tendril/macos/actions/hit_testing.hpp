#pragma once
// Hit testing: whether a point inside an element's visible part reaches the element, or what
// covers it there.

#include <optional>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

// The element's frame clipped by its clipping ancestors up to the application; none when the
// frame is missing or empty, the walk cannot tell, or nothing is left.
AdapterResult<std::optional<Rect>> visible_area(dt::Accessibility& ax, const dt::AxRef& e,
                                                Deadline d);

AdapterResult<HitTestOutcome> hit_test(const Platform& p, const NativeHandle& h, double x, double y,
                                       Deadline d);

}  // namespace tendril::macos
