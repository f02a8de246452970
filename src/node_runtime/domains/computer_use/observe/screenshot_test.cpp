#include "node_runtime/domains/computer_use/observe/screenshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "node_runtime/domains/computer_use/observe/annotation.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;

// A picture with edges, gradients and fine detail, so scaling and compression both show.
desktop::RgbaImage test_picture(std::uint32_t width, std::uint32_t height) {
  desktop::RgbaImage image{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      char* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      const bool check = ((x / 24) + (y / 24)) % 2 == 0;
      p[0] = static_cast<char>(x * 255 / width);
      p[1] = static_cast<char>(check ? 200 : 40);
      p[2] = static_cast<char>((x * 7 + y * 3) % 256 < 128 ? 30 : 220);
      p[3] = static_cast<char>(0xff);
    }
  }
  return image;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double psnr(std::string_view a, std::string_view b) {
  double squared = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = double(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
    squared += d * d;
    ++n;
  }
  const double mse = squared / static_cast<double>(n);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(ScreenshotScale, FitsTheEdgeAndPixelBudgets) {
  const ScreenshotLimits limits{75, 1568, 1'150'000};
  EXPECT_NEAR(screenshot_scale(3000, 2000, limits), 0.4378, 1e-4);
  auto big = screenshot_to_rgba(std::string(3000u * 2000u * 4u, '\x40'), 3000, 2000, limits);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->width, 1313u);
  EXPECT_EQ(big->height, 876u);
  EXPECT_EQ(big->source_width, 3000u);
  EXPECT_EQ(big->source_height, 2000u);
  EXPECT_NEAR(big->scale, 0.4378, 1e-4);
  auto size = desktop::decode_image(big->jpeg);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 1313u);
  EXPECT_EQ(size->height, 876u);

  auto small = screenshot_to_rgba(test_picture(100, 50).pixels, 100, 50, limits);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->scale, 1.0);
  EXPECT_EQ(small->width, 100u);
  EXPECT_EQ(small->height, 50u);

  // A very long strip keeps at least one pixel on its short side.
  auto strip = screenshot_to_rgba(std::string(20000u * 1u * 4u, '\x10'), 20000, 1, limits);
  ASSERT_TRUE(strip.has_value());
  EXPECT_EQ(strip->width, 1568u);
  EXPECT_EQ(strip->height, 1u);
}

TEST(ScreenshotScale, RefusesZeroSidesAndShortBuffers) {
  const ScreenshotLimits limits;
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto shot = screenshot_to_rgba(std::string(400, '\0'), w, h, limits);
    ASSERT_FALSE(shot.has_value());
    EXPECT_EQ(shot.error().kind(), NodeError::Kind::ExecutionFailed);
    EXPECT_EQ(shot.error().message(), "Screenshot has zero dimensions");
  }
  EXPECT_EQ(encode_screenshot_jpeg({}, limits).error().message(), "Screenshot has zero dimensions");
  auto short_by_one = screenshot_to_rgba(std::string(100 * 50 * 4 - 1, '\0'), 100, 50, limits);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(short_by_one.error().message(),
            "RGBA buffer too small: got 19999 bytes, need 20000 for 100x50");
  // Sides whose product overflows 64 bits are still named exactly.
  auto huge = screenshot_to_rgba(std::string(16, '\0'), 4'000'000'000u, 4'000'000'000u, limits);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().message().starts_with("RGBA buffer too small: got 16 bytes, need "))
      << huge.error().message();
}

TEST(PixelHelpers, ClippedWritesAndNumberFields) {
  desktop::RgbaImage image = test_picture(8, 6);
  const std::string before = image.pixels;
  for (auto [x, y] : {std::pair<std::int64_t, std::int64_t>{-1, 5}, {8, 2}, {3, 6}, {2, -1}}) {
    put_pixel_clipped(image, x, y, {1, 2, 3, 4});
  }
  EXPECT_EQ(image.pixels, before);
  put_pixel_clipped(image, 7, 5, {1, 2, 3, 4});
  EXPECT_EQ(image.pixels.substr((5 * 8 + 7) * 4), std::string("\x01\x02\x03\x04", 4));

  const json value = {{"x", 3.5}, {"y", "4"}, {"z", nullptr}};
  EXPECT_TRUE(has_number_field(value, "x"));
  EXPECT_FALSE(has_number_field(value, "y"));
  EXPECT_FALSE(has_number_field(value, "z"));
  EXPECT_FALSE(has_number_field(value, "w"));
  EXPECT_FALSE(has_number_field(json::array({1}), "x"));
}

// Pillow saves the same source resized with its BILINEAR filter at each quality; its tables,
// ours (read back by Pillow) and both decodings are compared.
TEST(ScreenshotJpeg, MatchesPillowsTablesAndResize) {
  PELTO_REQUIRE_PEER(pelto::test::run_command("/usr/bin/python3 -c 'import PIL' 2>&1").status == 0,
                     "python3-pil");
  pelto::test::TempDir dir;
  const desktop::RgbaImage source = test_picture(900, 600);
  write_file(dir.path() / "source.rgba", source.pixels);
  write_file(dir.path() / "compare.py", R"(
import json, sys
from PIL import Image
src, ours, quality, w, h, raw_out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
im = Image.frombytes('RGBA', (900, 600), open(src, 'rb').read()).convert('RGB')
scaled = im.resize((w, h), Image.BILINEAR)
scaled.save(raw_out + '.jpg', 'JPEG', quality=quality)
theirs = Image.open(raw_out + '.jpg')
mine = Image.open(ours)
open(raw_out + '.theirs', 'wb').write(theirs.convert('RGBA').tobytes())
open(raw_out + '.mine', 'wb').write(mine.convert('RGBA').tobytes())
open(raw_out + '.scaled', 'wb').write(scaled.convert('RGBA').tobytes())
print(json.dumps({'ours': {str(k): list(v) for k, v in mine.quantization.items()},
                  'theirs': {str(k): list(v) for k, v in theirs.quantization.items()},
                  'size': list(mine.size)}))
)");
  const ScreenshotLimits base{75, 400, 4'000'000};
  struct Case {
    int asked;
    int used;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{75, 75}, Case{100, 100}, Case{255, 100}}) {
    ScreenshotLimits limits = base;
    limits.quality = static_cast<std::uint8_t>(c.asked);
    auto shot = encode_screenshot_jpeg(source, limits);
    ASSERT_TRUE(shot.has_value()) << shot.error().message();
    ASSERT_EQ(shot->width, 400u);
    ASSERT_EQ(shot->height, 267u);
    const auto ours = dir.path() / ("ours" + std::to_string(c.asked) + ".jpg");
    write_file(ours, shot->jpeg);
    const auto out = dir.path() / ("out" + std::to_string(c.asked));
    auto run =
        pelto::test::run_command("/usr/bin/python3 " + (dir.path() / "compare.py").string() + " " +
                                 (dir.path() / "source.rgba").string() + " " + ours.string() + " " +
                                 std::to_string(c.used) + " 400 267 " + out.string());
    ASSERT_EQ(run.status, 0) << run.out;
    const json answer = json::parse(run.out);
    EXPECT_EQ(answer["ours"], answer["theirs"]) << "quality " << c.asked;
    EXPECT_EQ(answer["size"], json::array({400, 267}));
    const std::string mine = read_file(out.string() + ".mine");
    EXPECT_GE(psnr(mine, read_file(out.string() + ".theirs")), 40.0) << "quality " << c.asked;
    if (c.used == 100) {
      // Before compression the two resizes agree closely.
      const auto resized = desktop::resize_triangle(source, 400, 267);
      EXPECT_GE(psnr(resized.pixels, read_file(out.string() + ".scaled")), 45.0);
    }
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
