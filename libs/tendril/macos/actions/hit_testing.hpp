#pragma once
// Hit testing: whether a point inside an element's visible part reaches the element, or what
// covers it there. Only the deadline, the handle and the strict frame reads fail the test;
// every other trouble leaves it unknown, so the engine falls back to its other evidence.

#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// The element's frame clipped by its clipping ancestors up to the application; none when the
// frame is missing or empty, the walk cannot tell, or nothing is left.
AdapterResult<std::optional<Rect>> visible_area(dt::Accessibility& ax, const dt::AxRef& e,
                                                Deadline d);

// A text the test reads within its budget: none when absent, the observation's read error
// for the phase when the read fails, and a failure of its own when the budget cut it.
AdapterResult<std::optional<std::string>> read_hit_test_text(dt::Accessibility& ax,
                                                             const dt::AxRef& e,
                                                             std::string_view attribute,
                                                             Instant until, NodeReadBudget& budget,
                                                             std::string_view phase);

AdapterResult<HitTestOutcome> hit_test(const Platform& p, const NativeHandle& h, double x, double y,
                                       Deadline d);

}  // namespace tendril::macos
