#pragma once
// Image bytes in and out of the desktop's faces: PNG and JPEG decoded to 8-bit RGBA by
// their signature, RGBA encoded as PNG or baseline JPEG, and the one downscale every
// screenshot goes through. The size is checked from the header before any pixel memory is
// taken, so a forged header cannot make a large allocation.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelto::desktop {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width * height * 4 bytes, rows top to bottom
};

// The largest image decoded: 64 Mi pixels.
inline constexpr std::uint64_t kMaxDecodedPixels = 67'108'864;

enum class ImageKind { Png, Jpeg, Unknown };
ImageKind image_kind(std::string_view bytes);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The size from the header alone, without decoding the pixels.
std::expected<ImageSize, std::string> image_dimensions(std::string_view bytes);

// PNG or JPEG by content; the error names what went wrong ("image too large",
// "unsupported image format", the codec's own text).
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes,
                                                   std::uint64_t max_pixels = kMaxDecodedPixels);

struct PngOptions {
  int compression_level = 1;  // zlib level
  bool adaptive_filter = true;
};
std::expected<std::string, std::string> encode_png(const RgbaImage& image, PngOptions options = {});

// Baseline JPEG (4:2:0, alpha dropped) with the standard tables scaled for `quality`, taken in
// 1 to 100, so the bytes match what other libjpeg users write at the same quality. The error
// is the encoder's own text.
std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality);

// `source` scaled to width x height with a triangle (bilinear) filter whose support widens
// with the reduction, so every source pixel counts: a vertical pass over whole source rows into
// sums finer than a byte, then a horizontal pass over the output's rows, rounded once. Each
// channel lands within one unit of the exact filter's. Both sizes must be above 0.
RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height);
// The same from a capture's BGRA rows `row_bytes` apart (at least 4 x source width), read as
// opaque, without first copying the whole capture into RGBA.
RgbaImage resize_triangle_bgra(const char* bgra, std::size_t row_bytes, std::uint32_t source_width,
                               std::uint32_t source_height, std::uint32_t width,
                               std::uint32_t height);

}  // namespace pelto::desktop
