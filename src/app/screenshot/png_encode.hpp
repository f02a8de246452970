#pragma once
// A captured monitor's pixels as RGBA, and their PNG: 8-bit RGBA at zlib's fastest level, each row
// with the filter that leaves the smallest sum of magnitudes (the choice the usual encoders make),
// written straight into one byte string.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/desktop/scene/capture.hpp"

namespace pelto::app::screenshot {

// The capture's pixels as RGBA, the row padding dropped; converted in the capture's own buffer.
desktop::RgbaImage rgba_from_capture(desktop::CapturedImage capture);

// `pixels` holds rows of exactly 4 x width bytes, top to bottom.
std::expected<std::string, std::string> encode_png_rgba(std::string_view pixels,
                                                        std::uint32_t width, std::uint32_t height);

}  // namespace pelto::app::screenshot
