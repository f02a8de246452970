#include "app/screenshot/monitor_capture.hpp"

#include <gtest/gtest.h>

namespace pelto::app::screenshot {
namespace {

desktop::Scene scene_of(std::vector<std::pair<desktop::Rect, double>> displays) {
  desktop::Scene scene;
  std::uint32_t id = 1;
  for (auto [bounds, scale] : displays) scene.displays.push_back({id++, bounds, scale, id == 2});
  return scene;
}

std::expected<desktop::CapturedImage, std::string> real_capture(const desktop::Scene& scene,
                                                                const desktop::Display& d) {
  return desktop::capture_display(scene, d);
}

TEST(CaptureAllMonitors, ScalesOriginsAndPixelsOfEachDisplay) {
  const auto scene = scene_of({{{0, 0, 40, 30}, 2.0}, {{40.7, -10, 20, 10}, 1.0}});
  auto monitors = capture_all_monitors(
      scene, [&](const desktop::Display& d) { return real_capture(scene, d); });
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  const auto& retina = *(*monitors)[0];
  EXPECT_EQ(retina.scale_factor, 2.0);
  EXPECT_EQ(retina.physical_width, 80u);
  EXPECT_EQ(retina.physical_height, 60u);
  EXPECT_EQ(retina.logical_width, 40.0);
  const auto& side = *(*monitors)[1];
  EXPECT_EQ(side.scale_factor, 1.0);
  EXPECT_EQ(side.logical_origin_x, 40.0);  // the origin is truncated to whole points
  EXPECT_EQ(side.logical_origin_y, -10.0);
  // The stored PNG holds exactly the capture's pixels, padding dropped and BGRA swapped.
  const auto expected = desktop::to_rgba(desktop::capture_display(scene, scene.displays[0]));
  ASSERT_TRUE(retina.png);
  auto decoded = desktop::decode_image(*retina.png).value();
  EXPECT_EQ(decoded.width, 80u);
  EXPECT_EQ(decoded.pixels, expected.pixels);
  EXPECT_EQ(retina.pixels.pixels, expected.pixels);
}

TEST(CaptureAllMonitors, KeepsTheFirstSixteenAndRenumbersPastFailedCaptures) {
  std::vector<std::pair<desktop::Rect, double>> many;
  for (int i = 0; i < 17; ++i) many.push_back({{i * 10.0, 0, 10, 5}, 1.0});
  const auto scene = scene_of(many);
  std::vector<std::uint32_t> asked;
  auto monitors = capture_all_monitors(
      scene, [&](const desktop::Display& d) -> std::expected<desktop::CapturedImage, std::string> {
        asked.push_back(d.id);
        if (d.id == 2) return std::unexpected("display asleep");
        return real_capture(scene, d);
      });
  ASSERT_TRUE(monitors) << monitors.error();
  EXPECT_EQ(asked.size(), 16u);
  ASSERT_EQ(monitors->size(), 15u);
  EXPECT_EQ((*monitors)[1]->logical_origin_x, 20.0);  // the third display moved up to index 1

  auto none = capture_all_monitors(
      scene, [](const desktop::Display&) -> std::expected<desktop::CapturedImage, std::string> {
        return std::unexpected("no");
      });
  EXPECT_EQ(none.error().message, "All monitors failed to capture");
  EXPECT_EQ(capture_all_monitors(desktop::Scene{}, {}).error().message, "No monitors detected");
}

}  // namespace
}  // namespace pelto::app::screenshot
