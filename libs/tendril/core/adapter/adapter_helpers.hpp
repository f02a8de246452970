#pragma once
// Helpers the core offers to adapter implementations: the size of a PNG held in memory,
// checked from its header alone, and the owned copy of a process token a report needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/response/error.hpp"

namespace tendril {

inline constexpr std::size_t kMaxPngBytes = 67'108'864;
inline constexpr std::uint64_t kMaxPngPixels = 67'108'864;

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PngSize&) const = default;
};

// Width and height of a well-formed PNG header (signature, IHDR of length 13, non-zero
// sides of at most 64 Mi pixels, a valid depth and colour type, methods 0, interlace 0 or
// 1); nothing otherwise. No checksum is read.
std::optional<PngSize> png_dimensions(std::string_view bytes);

// The token, or INTERNAL "The <what> has no process instance token to report as the
// target" (not delivered) when it is absent or empty.
AdapterResult<std::string> require_nonempty(const std::optional<std::string>& token,
                                            std::string_view what);

}  // namespace tendril
