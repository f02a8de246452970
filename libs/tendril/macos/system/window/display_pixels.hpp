#pragma once
// A display's pixels read whole through the display services, for a program that scales and
// encodes them itself, and the main display's place and pixels per point.

#include <cstdint>
#include <functional>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// The failures are the display services' own words: a null image (the screen recording
// permission?), a zero-sized one, a pixel format of other than 32 bits, a missing data provider
// or data, and a buffer too small for its rows.
AdapterResult<void> read_display_pixels(dt::DisplayServices& displays, std::uint32_t index,
                                        const std::function<void(const DisplayPixelRows&)>& use);

Rect main_display_bounds(dt::DisplayServices& displays);
double main_display_pixels_per_point(dt::DisplayServices& displays);

}  // namespace tendril::macos
