#include "tendril/core/adapter/adapter_helpers.hpp"

#include <cstring>

namespace tendril {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool valid_depth(unsigned colour, unsigned depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

}  // namespace

std::optional<PngSize> png_dimensions(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() <= 32 || bytes.size() > kMaxPngBytes) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kSignature, 8) != 0) return std::nullopt;
  if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return std::nullopt;
  const std::uint32_t width = be32(p + 16), height = be32(p + 20);
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxPngPixels) {
    return std::nullopt;
  }
  const unsigned depth = p[24], colour = p[25];
  if (!valid_depth(colour, depth)) return std::nullopt;
  if (p[26] != 0 || p[27] != 0 || p[28] > 1) return std::nullopt;
  return PngSize{width, height};
}

AdapterResult<std::string> require_nonempty(const std::optional<std::string>& token,
                                            std::string_view what) {
  if (token && !token->empty()) return *token;
  return std::unexpected(not_delivered(adapter_error(
      ErrorCode::Internal,
      "The " + std::string(what) + " has no process instance token to report as the target")));
}

}  // namespace tendril
