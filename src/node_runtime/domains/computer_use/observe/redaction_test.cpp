#include "node_runtime/domains/computer_use/observe/redaction.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/computer_use/observe/screen_capture.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

namespace pd = pelto::desktop;

struct Node {
  bool is_secure = false;
  ScreenRect bounds;
  std::vector<Node> children;
};

pd::RgbaImage white(std::uint32_t w, std::uint32_t h) {
  return {w, h, std::string(std::size_t{w} * h * 4, '\xff')};
}

bool black(const pd::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const char* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

EncodedScreenshot shot_of(std::uint32_t width, std::uint32_t height, CaptureSurface surface) {
  EncodedScreenshot shot;
  shot.jpeg = pd::encode_jpeg(white(width, height), 75).value();
  shot.width = width;
  shot.height = height;
  shot.surface = surface;
  return shot;
}

TEST(Redaction, BlanksEachFieldWithATwoPixelMargin) {
  pd::RgbaImage seen;
  int encodes = 0;
  JpegEncoder keep = [&](const pd::RgbaImage& image, int quality) {
    seen = image;
    ++encodes;
    EXPECT_EQ(quality, 75);
    return pd::encode_jpeg(image, quality);
  };
  const std::string jpeg = pd::encode_jpeg(white(200, 100), 75).value();
  auto out =
      redact_screenshot(jpeg, {{50, 50, 100, 60}, {-10, -10, -3, -3}, {190, 95, 260, 140}}, keep);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(encodes, 1);
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      const bool inside = (x >= 48 && x < 102 && y >= 48 && y < 62) || (x >= 188 && y >= 93);
      ASSERT_EQ(black(seen, x, y), inside) << x << "," << y;
    }
  }
  // What was sent decodes with the field black.
  const pd::RgbaImage sent = pd::decode_image(*out).value();
  EXPECT_LT(static_cast<unsigned char>(sent.pixels[(55 * 200 + 75) * 4]), 20);
  EXPECT_GT(static_cast<unsigned char>(sent.pixels[(20 * 200 + 20) * 4]), 235);
}

TEST(Redaction, PlacesPointsOnTheScreenshotThroughItsSurface) {
  const std::vector<Node> tree = {
      {false,
       {0, 0, 1440, 900},
       {{true, {100, 100, 200, 120}, {}},
        {false,
         {0, 0, 10, 10},
         {{true, {1500, 90, 1600, 130}, {}}, {true, {300, 300, 300, 320}, {}}}}}},
      {true, {20, 30, 40, 50}, {}}};
  struct Case {
    const char* name;
    EncodedScreenshot shot;
    std::vector<ScreenRect> rects;
  };
  // The main display at 2x, 2880 pixels encoded at 1280: 1280 / 1440 per point.
  const double f = 1280.0 / 1440.0;
  // Display 2 to the right, 1920 points encoded at 1280.
  const double g = 1280.0 / 1920.0;
  const Case cases[] = {
      {"main",
       shot_of(1280, 800, {0, 0, 1440, 900}),
       {{100 * f, 100 * f, 200 * f, 120 * f},
        {1500 * f, 90 * f, 1600 * f, 130 * f},
        {20 * f, 30 * f, 40 * f, 50 * f}}},
      {"display 2",
       shot_of(1280, 720, {1440, 0, 1920, 1080}),
       {{(100 - 1440) * g, 100 * g, (200 - 1440) * g, 120 * g},
        {60 * g, 90 * g, 160 * g, 130 * g},
        {(20 - 1440) * g, 30 * g, (40 - 1440) * g, 50 * g}}},
      {"region",
       shot_of(400, 300, {1400, 80, 400, 300}),
       {{-1300, 20, -1200, 40}, {100, 10, 200, 50}, {-1380, -50, -1360, -30}}},
  };
  for (const auto& c : cases) {
    auto rects = secure_element_rects(tree, c.shot);
    ASSERT_TRUE(rects.has_value()) << c.name;
    ASSERT_EQ(rects->size(), c.rects.size()) << c.name;
    for (std::size_t i = 0; i < c.rects.size(); ++i) {
      EXPECT_NEAR((*rects)[i].left, c.rects[i].left, 1e-9) << c.name << i;
      EXPECT_NEAR((*rects)[i].top, c.rects[i].top, 1e-9) << c.name << i;
      EXPECT_NEAR((*rects)[i].right, c.rects[i].right, 1e-9) << c.name << i;
      EXPECT_NEAR((*rects)[i].bottom, c.rects[i].bottom, 1e-9) << c.name << i;
    }
  }
  // Without a surface a secure field cannot be placed, so nothing is sent.
  auto unplaced = secure_element_rects(tree, shot_of(10, 10, {}));
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_EQ(unplaced.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_TRUE(unplaced.error().message().starts_with("Screenshot redaction failed: "));
  const std::vector<Node> plain = {{false, {0, 0, 5, 5}, {{false, {1, 1, 2, 2}, {}}}}};
  EXPECT_TRUE(secure_element_rects(plain, shot_of(10, 10, {}))->empty());
}

TEST(Redaction, FailsClosedAndLeavesScreenshotsWithoutFieldsAlone) {
  pelto::async::Runtime rt(2);
  int encodes = 0;
  JpegEncoder counting = [&](const pd::RgbaImage& image, int quality) {
    ++encodes;
    return pd::encode_jpeg(image, quality);
  };
  EncodedScreenshot shot = shot_of(64, 48, {0, 0, 64, 48});
  const std::string original = shot.jpeg;

  auto untouched = rt.block_on(redact_rects(shot, {}, counting));
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->jpeg, original);
  EXPECT_EQ(encodes, 0);
  const std::vector<Node> plain = {{false, {0, 0, 5, 5}, {}}};
  EXPECT_EQ(rt.block_on(redact_secure_elements(shot, plain))->jpeg, original);

  const std::vector<Node> secret = {{true, {10, 10, 30, 20}, {}}};
  auto redacted = rt.block_on(redact_secure_elements(shot, secret));
  ASSERT_TRUE(redacted.has_value());
  EXPECT_NE(redacted->jpeg, original);
  EXPECT_EQ(redacted->width, 64u);
  EXPECT_EQ(redacted->surface, shot.surface);

  JpegEncoder broken = [](const pd::RgbaImage&, int) -> std::expected<std::string, std::string> {
    return std::unexpected("Output file write failed");
  };
  auto not_encoded = rt.block_on(redact_rects(shot, {{10, 10, 30, 20}}, broken));
  ASSERT_FALSE(not_encoded.has_value());
  EXPECT_EQ(not_encoded.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(not_encoded.error().message(), "Screenshot redaction failed: Output file write failed");

  EncodedScreenshot junk = shot;
  junk.jpeg = "\xFF\xD8\xFF not really";
  auto not_decoded = rt.block_on(redact_secure_elements(junk, secret));
  ASSERT_FALSE(not_decoded.has_value());
  EXPECT_TRUE(not_decoded.error().message().starts_with("Screenshot redaction failed: "))
      << not_decoded.error().message();
}

// The secure fields of the desktop, as the accessibility tree reports them: in points.
std::vector<Node> secure_nodes(const pd::Scene& scene) {
  std::vector<Node> nodes;
  for (const auto& w : scene.windows) {
    Node window{false,
                {w.bounds.x, w.bounds.y, w.bounds.x + w.bounds.width, w.bounds.y + w.bounds.height},
                {}};
    for (const auto& e : w.elements) {
      window.children.push_back(
          {e.secure,
           {e.frame.x, e.frame.y, e.frame.x + e.frame.width, e.frame.y + e.frame.height},
           {}});
    }
    nodes.push_back(std::move(window));
  }
  return nodes;
}

// A password shown in clear is read by OCR in the screenshot and not once it is redacted, on
// the main display at 2x, on the second display and in a region, scaled or not.
TEST(Redaction, BlanksTheFieldWhereTheScreenshotShowsIt) {
  PELTO_REQUIRE_PEER(std::filesystem::exists(testing::kTesseract), "tesseract-ocr");
  pelto::async::Runtime rt(2);
  testing::LiveTwoDisplays live;
  const auto& dir = live.dir;
  const auto& d = live.desktop;
  const std::vector<Node> nodes = secure_nodes(d->scene());

  const auto region = dir.path() / "region.png";
  ASSERT_EQ(pelto::test::run_command(testing::screencapture_tool() + " -x -R 20,60,340,80 " +
                                     region.string())
                .status,
            0);
  struct Case {
    const char* name;
    EncodedScreenshot shot;
    const char* password;
    ScreenRect field;  // points
  };
  const ScreenshotLimits limits{75, 1280, 1'150'000};
  Case cases[] = {
      {"main display at 2x",
       capture_display(*testing::adapter_over(d), {0, limits}).value(),
       "hunter2",
       {40, 80, 340, 116}},
      {"display 2",
       capture_display(*testing::adapter_over(d), {1, limits}).value(),
       "swordfish",
       {440, 80, 660, 116}},
      {"region",
       rt.block_on(screenshot_decode_task(dir.read("region.png"), limits, {20, 60, 340, 80}))
           .value(),
       "hunter2",
       {40, 80, 340, 116}},
      {"scaled region",
       rt.block_on(screenshot_decode_task(dir.read("region.png"), {75, 400, 1'150'000},
                                          {20, 60, 340, 80}))
           .value(),
       "hunter2",
       {40, 80, 340, 116}},
  };
  EXPECT_EQ(cases[0].shot.width, 800u);  // the main display's points fit the limits
  EXPECT_EQ(cases[3].shot.width, 400u);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dir.write("before.jpg", c.shot.jpeg);
    EXPECT_NE(testing::ocr(before).find(c.password), std::string::npos) << testing::ocr(before);
    auto redacted = rt.block_on(redact_secure_elements(c.shot, nodes));
    ASSERT_TRUE(redacted.has_value()) << redacted.error().message();
    const auto after = dir.write("after.jpg", redacted->jpeg);
    EXPECT_EQ(testing::ocr(after).find(c.password), std::string::npos) << testing::ocr(after);
    // The whole field is black where the screenshot shows it.
    const pd::RgbaImage image = pd::decode_image(redacted->jpeg).value();
    const ScreenRect px = to_screenshot_pixels(c.field, c.shot);
    for (double fx : {0.02, 0.5, 0.98}) {
      for (double fy : {0.05, 0.5, 0.95}) {
        const auto x = static_cast<std::uint32_t>(px.left + fx * (px.right - px.left));
        const auto y = static_cast<std::uint32_t>(px.top + fy * (px.bottom - px.top));
        const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) +
                        (std::size_t{y} * image.width + x) * 4;
        EXPECT_LT(p[0] + p[1] + p[2], 60) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
