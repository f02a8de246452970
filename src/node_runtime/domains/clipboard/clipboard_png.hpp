#pragma once
// The clipboard image's PNG: 8-bit RGBA scanlines in stored (uncompressed) deflate blocks,
// so encoding costs one copy and two checksums.

#include <cstdint>
#include <string>
#include <string_view>

#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::clipboard {

// Width x height x 4 bytes of `rgba` (more are ignored) as PNG; ValidationFailed when the
// bytes are too few or a side is zero.
NodeResult<std::string> clipboard_image_png(std::uint32_t width, std::uint32_t height,
                                            std::string_view rgba);

// Appends one chunk: length, type, data and the CRC-32 of type and data.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data);

}  // namespace pelto::node_runtime::clipboard
