// Screenshots of named surfaces over a live desktop of three displays, the platform's
// stand-in screencapture for a region, and the quality a request asks for.

#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using testing::Permitted;

json three_displays() {
  return {{"displays",
           {{{"id", 1}, {"bounds", {0, 0, 400, 250}}, {"scale", 2}},
            {{"id", 2}, {"bounds", {400, 0, 300, 200}}, {"scale", 1}},
            {{"id", 3}, {"bounds", {700, 0, 160, 100}}, {"scale", 1}}}},
          {"applications",
           {{{"name", "Notes"},
             {"frontmost", true},
             {"windows",
              {{{"number", 4},
                {"title", "Untitled"},
                {"bounds", {20, 20, 300, 200}},
                {"tree",
                 {{"children",
                   {{{"role", "AXStaticText"},
                     {"value", "Ready"},
                     {"frame", {40, 60, 120, 30}}}}}}}}}}}}}};
}

struct Capture {
  explicit Capture(const json& scene) { desktop = live.start(scene); }
  NodeResult<EncodedScreenshot> take(std::string target, std::uint8_t quality = 75) {
    return runtime.block_on(
        capture_surface(std::move(target), 4'000'000, capture_faces(platform), 1'568, quality));
  }
  Permitted permitted{false};
  pelto::test::TempDir data;
  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
  std::shared_ptr<const platform::NodePlatform> platform = [this] {
    platform::PlatformOptions options;
    options.data_dir = data.path();
    return platform::MacosPlatform::create(options);
  }();
  pelto::async::Runtime runtime{2};
};

TEST(SurfaceCapture, TargetsNameTheMainScreenADisplayOrWhatTheScreenshotToolTakes) {
  Capture c(three_displays());
  struct Row {
    const char* target;
    std::uint32_t width, height;
    CaptureSurface surface;
  };
  const Row rows[] = {
      {"screen", 800, 500, {0, 0, 400, 250}},
      {"", 800, 500, {0, 0, 400, 250}},
      {"display:abc", 800, 500, {0, 0, 400, 250}},
      {"display: +2 ", 160, 100, {700, 0, 160, 100}},
      {"display:1", 300, 200, {400, 0, 300, 200}},
      // The stand-in screencapture at the main display's 2x, decoded and encoded again.
      {"region:10,20,300,200", 600, 400, {10, 20, 300, 200}},
  };
  for (const auto& row : rows) {
    auto shot = c.take(row.target);
    ASSERT_TRUE(shot) << row.target << ": " << shot.error().message();
    EXPECT_EQ(shot->source_width, row.width) << row.target;
    EXPECT_EQ(shot->source_height, row.height) << row.target;
    EXPECT_EQ(shot->surface, row.surface) << row.target;
    EXPECT_TRUE(shot->jpeg.starts_with("\xff\xd8")) << row.target;
  }
  EXPECT_EQ(c.live.runs("screencapture").size(), 1u);

  // One state captured twice: the same bytes, and the hash sha256sum gives them.
  auto first = c.take("screen", 60), second = c.take("screen", 60);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->jpeg, second->jpeg);
  const auto file = c.data.write("shot.jpg", first->jpeg);
  const auto sum = pelto::test::run_command("sha256sum '" + file.string() + "'").out;
  EXPECT_EQ(screenshot_hash(first->jpeg), sum.substr(0, 64));
  EXPECT_NE(c.take("screen", 30)->jpeg, first->jpeg);
}

TEST(SurfaceCapture, BytesTheToolWroteThatDoNotDecodeAreRefused) {
  Capture c(three_displays());
  desktop::ToolFaults faults;
  faults.screencapture_output = "junk";
  c.desktop->set_tool_faults(faults);
  auto shot = c.take("region:10,20,300,200");
  ASSERT_FALSE(shot);
  EXPECT_TRUE(shot.error().message().starts_with("Image decode failed: "))
      << shot.error().message();
}

TEST(SurfaceCapture, QualityOfARequest) {
  const std::pair<json, int> rows[] = {
      {{{"quality", 5}}, 30},
      {{{"quality", 101}}, 100},
      {{{"quality", "high"}, {"screenshotQuality", 60}}, 60},
      {{{"quality", -3}, {"screenshotQuality", 2.5}}, 75},
      {{{"screenshotQuality", 90}}, 90},
      {json::object(), 75},
      {json::array(), 75},
  };
  for (const auto& [params, want] : rows)
    EXPECT_EQ(screenshot_quality(MethodParams(params)), want) << params;
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
