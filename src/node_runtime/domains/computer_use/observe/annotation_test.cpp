#include "node_runtime/domains/computer_use/observe/annotation.hpp"

#include <gtest/gtest.h>

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
namespace pd = pelto::desktop;

constexpr Rgba kGrey{128, 128, 128, 255};

pd::RgbaImage grey(std::uint32_t w, std::uint32_t h) {
  pd::RgbaImage image{w, h, {}};
  image.pixels.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels += "\x80\x80\x80\xff";
  return image;
}

Rgba at(const pd::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) +
                  (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

json box(double x, double y, double w, double h, const char* source = "accessibility") {
  return {{"bounds", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}, {"source", source}};
}

bool near(Rgba a, Rgba b, int tolerance = 30) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

TEST(Annotator, OutlinesInTheSourceColourAndLabelsDarker) {
  json elements = json::array();
  for (int i = 0; i < 6; ++i) elements.push_back(json::object());  // skipped, but counted
  elements.push_back(box(40, 40, 60, 40));
  pd::RgbaImage image = grey(160, 120);
  EXPECT_EQ(draw_annotations(image, elements), 7u);
  const Rgba outline{40, 227, 80, 220}, label{28, 158, 56, 255};
  for (auto [x, y] : {std::pair{40u, 40u}, {41u, 41u}, {100u, 80u}, {99u, 79u}, {70u, 40u}}) {
    EXPECT_EQ(at(image, x, y), outline) << x << "," << y;
  }
  EXPECT_EQ(at(image, 42, 42), kGrey);  // two pixels thick, inside the box
  EXPECT_EQ(at(image, 40, 29), label);  // label box: 11 rows from y - 11
  EXPECT_EQ(at(image, 48, 39), label);  // 6 x 1 + 3 columns
  EXPECT_EQ(at(image, 49, 35), kGrey);
  EXPECT_EQ(at(image, 40, 28), kGrey);

  // Through JPEG the outline stays near its colour.
  auto result = annotate_screenshot(pd::encode_png(grey(160, 120)).value(), elements);
  EXPECT_EQ(result.element_count, 7u);
  EXPECT_EQ(result.media_type, "image/jpeg");
  const pd::RgbaImage decoded = pd::decode_image(result.jpeg).value();
  EXPECT_EQ(decoded.width, 160u);
  EXPECT_TRUE(near(at(decoded, 70, 40), outline)) << int(at(decoded, 70, 40).g);

  const std::pair<const char*, Rgba> sources[] = {{"ocr", {240, 200, 60, 220}},
                                                  {"vision", {200, 60, 200, 220}},
                                                  {"other", {90, 130, 230, 220}}};
  for (const auto& [source, colour] : sources) {
    pd::RgbaImage one = grey(60, 60);
    draw_annotations(one, json::array({box(20, 20, 20, 20, source)}));
    EXPECT_EQ(at(one, 30, 20), colour) << source;
  }
}

TEST(Annotator, ClipsAtTheEdgesAndDrawsTheDigits) {
  // x = -30: the outline starts at column 0, the label box at -30 and is clipped away.
  pd::RgbaImage image = grey(100, 60);
  draw_annotations(image, json::array({box(-30, 20, 50, 20)}));
  EXPECT_EQ(at(image, 0, 30), (Rgba{40, 200, 80, 220}));
  EXPECT_EQ(at(image, 1, 30), (Rgba{40, 200, 80, 220}));
  EXPECT_EQ(at(image, 20, 30), (Rgba{40, 200, 80, 220}));
  for (std::uint32_t x = 0; x < 100; ++x) EXPECT_EQ(at(image, x, 12), kGrey) << x;

  // A bounds object without x is drawn from column 0.
  pd::RgbaImage no_x = grey(100, 60);
  draw_annotations(no_x,
                   json::array({json{{"bounds", {{"y", 20}, {"width", 30}, {"height", 20}}}}}));
  EXPECT_EQ(at(no_x, 0, 30), (Rgba{90, 130, 230, 220}));

  // Label 12: each lit bit of the font's rows is one white pixel.
  json elements = json::array();
  for (int i = 0; i < 11; ++i) elements.push_back(json::object());
  elements.push_back(box(20, 30, 40, 20, "ocr"));
  pd::RgbaImage digits = grey(100, 60);
  draw_annotations(digits, elements);
  const std::uint8_t rows[2][7] = {{0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
                                   {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}};
  const Rgba label{168, 140, 42, 255};  // (240, 200, 60) x 0.7
  for (int m = 0; m < 2; ++m) {
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 5; ++c) {
        const bool lit = rows[m][r] & (0x10 >> c);
        EXPECT_EQ(at(digits, 20 + 2 + 6 * m + c, 19 + 2 + r),
                  (lit ? Rgba{255, 255, 255, 255} : label))
            << m << " " << r << " " << c;
      }
    }
  }
}

TEST(Annotator, DrawsAtMostTwoHundredAndKeepsUndecodableBytes) {
  json elements = json::array();
  for (int i = 0; i < 250; ++i) elements.push_back(box(4 * (i % 50), 20 + 12 * (i / 50), 3, 8));
  pd::RgbaImage image = grey(210, 90);
  EXPECT_EQ(draw_annotations(image, elements), 200u);
  // Element 150 is outlined at its place, in 200 + ((37 x 150) mod 256) div 8 = 221.
  EXPECT_EQ(at(image, 0, 20 + 12 * 3 + 4), (Rgba{40, 221, 80, 220}));
  EXPECT_EQ(at(image, 3, 20 + 12 * 4 + 4), kGrey);  // element 200 and on are not

  auto junk = annotate_screenshot("definitely not a JPEG", elements);
  EXPECT_EQ(junk.jpeg, "definitely not a JPEG");
  EXPECT_EQ(junk.element_count, 0u);
  EXPECT_EQ(junk.media_type, "image/jpeg");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
