#pragma once
// Hit testing: whether a point inside an element's visible part reaches the element, or what
// covers it there.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

AdapterResult<HitTestOutcome> hit_test(const Platform& p, const NativeHandle& h, double x, double y,
                                       Deadline d);

}  // namespace tendril::macos
