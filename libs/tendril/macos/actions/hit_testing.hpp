#pragma once
// Hit testing: whether a point inside an element's visible part reaches the element, or what
// covers it there.

#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

// The roles whose frame clips what lies inside them.
bool is_clipping_role(std::string_view role);

AdapterResult<HitTestOutcome> hit_test(const Platform& p, const NativeHandle& h, double x, double y,
                                       Deadline d);

}  // namespace tendril::macos
