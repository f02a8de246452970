#include "app/screenshot/png_encode.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/desktop/system/image_codec.hpp"

namespace pelto::app::screenshot {
namespace {

// Pixels that exercise every row filter: noise, flat runs, ramps and sharp edges.
std::string pixels_of(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(std::size_t{width} * height * 4, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &out[(std::size_t{y} * width + x) * 4];
      switch ((y / 3) % 4) {
        case 0:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<char>(random());
          break;
        case 1:
          p[0] = p[1] = p[2] = '\x40', p[3] = '\xff';
          break;
        case 2:
          p[0] = static_cast<char>(x * 7), p[1] = static_cast<char>(y * 5),
          p[2] = static_cast<char>(x + y), p[3] = static_cast<char>(255 - x);
          break;
        default:
          p[0] = p[1] = p[2] = ((x / 2 + y) % 2) ? '\xff' : '\0', p[3] = '\x80';
      }
    }
  }
  return out;
}

TEST(EncodePngRgba, DecodesToExactlyThePixelsAtEverySize) {
  struct Size {
    std::uint32_t width, height;
  };
  for (auto [width, height] : std::vector<Size>{{1, 1}, {1, 9}, {3, 2}, {17, 13}, {300, 40}}) {
    const auto pixels = pixels_of(width, height, width * 31 + height);
    auto png = encode_png_rgba(pixels, width, height);
    ASSERT_TRUE(png) << png.error();
    auto decoded = desktop::decode_image(*png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    EXPECT_EQ(decoded->pixels, pixels) << width << "x" << height;
  }
  EXPECT_EQ(encode_png_rgba("", 0, 4).error(), "image has no pixels");
  EXPECT_EQ(encode_png_rgba(std::string(15, 'x'), 2, 2).error(), "pixel data too short");
}

TEST(RgbaFromCapture, DropsRowPaddingAndSwapsToRgba) {
  // Two rows of two pixels, each row padded to 12 bytes.
  desktop::CapturedImage capture{2, 2, 12,
                                 std::string("\x01\x02\x03\x04\x05\x06\x07\x08PADD"
                                             "\x11\x12\x13\x14\x15\x16\x17\x18PADD",
                                             24)};
  auto rgba = rgba_from_capture(capture);
  EXPECT_EQ(rgba.width, 2u);
  EXPECT_EQ(rgba.pixels, std::string("\x03\x02\x01\x04\x07\x06\x05\x08"
                                     "\x13\x12\x11\x14\x17\x16\x15\x18",
                                     16));
  EXPECT_EQ(rgba.pixels, desktop::to_rgba(capture).pixels);
  // A capture short of its last row leaves that row transparent black rather than reading on.
  capture.bgra.resize(12);
  rgba = rgba_from_capture(capture);
  EXPECT_EQ(rgba.pixels.substr(8), std::string(8, '\0'));
  EXPECT_EQ(rgba.pixels.substr(0, 8), std::string("\x03\x02\x01\x04\x07\x06\x05\x08", 8));
}

}  // namespace
}  // namespace pelto::app::screenshot
