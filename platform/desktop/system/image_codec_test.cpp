#include "platform/desktop/system/image_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

// Gradients, hard edges and noise, so every weight of every tap shows in the result.
std::string test_pixels(std::uint32_t width, std::uint32_t height, std::size_t row_bytes) {
  std::string pixels(row_bytes * height, '\x7f');
  std::uint32_t noise = width * 31 + height;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < std::size_t{width} * 4; ++x) {
      int v = static_cast<int>((x * 7 + y * 3) % 256);
      if ((x / 64 + y / 64) % 2) v = 255 - v;
      noise = noise * 1664525u + 1013904223u;
      if (noise >> 29 == 0) v = static_cast<int>(noise >> 21) & 0xff;
      pixels[y * row_bytes + x] = static_cast<char>(v);
    }
  }
  return pixels;
}

// The triangle filter in doubles: radius one source pixel widened by the reduction, the taps
// the source pixels whose centres fall inside it, their weights normalised.
std::vector<std::vector<std::pair<std::size_t, double>>> exact_taps(std::uint32_t in,
                                                                    std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out, support = std::max(ratio, 1.0);
  std::vector<std::vector<std::pair<std::size_t, double>>> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi =
        static_cast<std::int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
    double sum = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double d = std::abs((i + 0.5 - center) / support);
      if (d < 1) {
        taps[o].emplace_back(static_cast<std::size_t>(i), 1 - d);
        sum += 1 - d;
      }
    }
    for (auto& [i, w] : taps[o]) w /= sum;
  }
  return taps;
}

// Every channel scaled exactly from RGBA rows and rounded once.
std::string exact_resize(const std::string& rgba, std::uint32_t sw, std::uint32_t sh,
                         std::uint32_t w, std::uint32_t h) {
  const auto across = exact_taps(sw, w), down = exact_taps(sh, h);
  std::vector<double> rows(std::size_t{h} * sw * 4, 0.0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (const auto& [r, weight] : down[y]) {
      for (std::size_t i = 0; i < std::size_t{sw} * 4; ++i) {
        rows[std::size_t{y} * sw * 4 + i] +=
            weight * static_cast<unsigned char>(rgba[r * std::size_t{sw} * 4 + i]);
      }
    }
  }
  std::string out(std::size_t{w} * h * 4, '\0');
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (const auto& [i, weight] : across[x])
          v += weight * rows[(std::size_t{y} * sw + i) * 4 + c];
        out[(std::size_t{y} * w + x) * 4 + c] =
            static_cast<char>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
      }
    }
  }
  return out;
}

int largest_difference(const std::string& a, const std::string& b) {
  int most = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    most = std::max(most,
                    std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])));
  }
  return most;
}

TEST(ImageScale, BothLayoutsStayWithinOneOfTheExactTriangleFilter) {
  struct Case {
    std::uint32_t sw, sh, w, h;
  };
  // A display's 4x and 2.25x reductions, odd ratios either way, upscaling, a single row and
  // column, and reductions so deep that the vertical sums change kind.
  for (const Case c :
       {Case{1280, 720, 320, 180}, Case{1440, 900, 640, 400}, Case{300, 200, 131, 87},
        Case{41, 39, 40, 38}, Case{33, 17, 65, 40}, Case{7, 3, 2, 1}, Case{2000, 1, 128, 1},
        Case{1, 3000, 1, 3}, Case{60, 1000, 20, 10}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    const std::string rgba = test_pixels(c.sw, c.sh, std::size_t{c.sw} * 4);
    const std::string exact = exact_resize(rgba, c.sw, c.sh, c.w, c.h);
    const RgbaImage scaled = resize_triangle({c.sw, c.sh, rgba}, c.w, c.h);
    ASSERT_EQ(scaled.width, c.w);
    ASSERT_EQ(scaled.height, c.h);
    ASSERT_EQ(scaled.pixels.size(), exact.size());
    EXPECT_LE(largest_difference(scaled.pixels, exact), 1);

    // The same pixels as padded BGRA rows with no alpha: the same result, opaque.
    const std::size_t row_bytes = std::size_t{c.sw} * 4 + 12;
    std::string bgra = test_pixels(c.sw, c.sh, row_bytes);
    std::string opaque = rgba;
    for (std::size_t y = 0; y < c.sh; ++y) {
      for (std::size_t x = 0; x < c.sw; ++x) {
        char* p = &bgra[y * row_bytes + x * 4];
        const char* q = &rgba[(y * c.sw + x) * 4];
        p[0] = q[2];
        p[1] = q[1];
        p[2] = q[0];
        p[3] = '\x11';
        opaque[(y * c.sw + x) * 4 + 3] = '\xff';
      }
    }
    const RgbaImage from_bgra = resize_triangle_bgra(bgra.data(), row_bytes, c.sw, c.sh, c.w, c.h);
    EXPECT_EQ(from_bgra.pixels, resize_triangle({c.sw, c.sh, opaque}, c.w, c.h).pixels);
  }
}

TEST(ImageScale, AFlatImageStaysFlat) {
  for (const unsigned char v : {0, 1, 128, 254, 255}) {
    // A ratio whose weights have no exact binary form.
    const RgbaImage flat{3000, 71, std::string(std::size_t{3000} * 71 * 4, static_cast<char>(v))};
    const RgbaImage scaled = resize_triangle(flat, 1313, 31);
    EXPECT_EQ(scaled.pixels, std::string(std::size_t{1313} * 31 * 4, static_cast<char>(v)))
        << int{v};
  }
}

TEST(ImageCodec, DecodesByContentAndRefusesForgedSizesBeforeDecoding) {
  pelto::test::TempDir dir;
  RgbaImage image{16, 8, std::string(16 * 8 * 4, '\x7f')};
  auto png = encode_png(image);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(image_kind(*png), ImageKind::Png);
  EXPECT_EQ(decode_image(*png)->pixels, image.pixels);
  std::string forged = *png;
  forged[16] = forged[17] = forged[20] = forged[21] = '\x7f';  // about 2 G x 2 G pixels
  EXPECT_EQ(decode_image(forged).error(), "image too large");
  EXPECT_EQ(decode_image("GIF89a").error(), "unsupported image format");

  // A JPEG made by the system's own encoder decodes to its size.
  const auto jpeg = dir.path() / "x.jpg";
  if (std::system(("/usr/bin/ffmpeg -v error -f lavfi -i color=c=red:size=40x24 -frames:v 1 -y " +
                   jpeg.string())
                      .c_str()) == 0) {
    std::ifstream in(jpeg, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 40u);
    EXPECT_EQ(decoded->height, 24u);
    EXPECT_GT(static_cast<unsigned char>(decoded->pixels[0]), 200);
  }
}

}  // namespace
}  // namespace pelto::desktop
