#pragma once
// Downscaling of screenshots with a triangle (linear) filter whose support widens with the
// reduction, so every source pixel counts: a horizontal pass into 8-bit rows, then a
// vertical pass.

#include <cstdint>

#include "platform/desktop/image_codec.hpp"

namespace pelto::node_runtime::screen {

desktop::RgbaImage resize_triangle(const desktop::RgbaImage& source, std::uint32_t width,
                                   std::uint32_t height);

}  // namespace pelto::node_runtime::screen
