#include "platform/desktop/scene/capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

constexpr const char* kTesseract = "/usr/bin/tesseract";

// What Tesseract reads in the image, with its lines joined by blanks.
std::string recognised(const RgbaImage& image, const pelto::test::TempDir& dir) {
  const auto file = dir.write("ocr.png", encode_png(image).value());
  // One thread: Tesseract's own threads only wait on each other when the machine is busy.
  auto run = pelto::test::run_command("OMP_THREAD_LIMIT=1 " + std::string(kTesseract) + " " +
                                      file.string() + " stdout 2>/dev/null");
  std::string text = run.out;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string pixels_of(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                      std::uint32_t h) {
  std::string out;
  for (std::uint32_t row = y; row < y + h; ++row) {
    out.append(image.pixels, (std::size_t{row} * image.width + x) * 4, std::size_t{w} * 4);
  }
  return out;
}

const char* kForm = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 400, 200], "scale": 2}],
  "windows": [{"number": 7, "owner": "Notes", "title": "Quarterly Report",
               "bounds": [20, 10, 360, 180], "color": "#f2f2f2",
               "elements": [
                 {"frame": [40, 60, 100, 30], "role": "AXButton", "title": "Submit"},
                 {"frame": [160, 60, 200, 30], "role": "AXTextField", "title": "Name",
                  "value": "hello world"},
                 {"frame": [40, 120, 200, 30], "role": "AXTextField", "value": "hunter2",
                  "secure": true}]}]})";

TEST(SceneRenderer, SetsTitlesAndElementTextsThatOcrReadsBack) {
  PELTO_REQUIRE_PEER(std::filesystem::exists(kTesseract), "tesseract-ocr");
  pelto::test::TempDir dir;
  const Scene scene = parse_scene(kForm).value();
  const RgbaImage image = to_rgba(capture_display(scene, scene.displays[0]));
  const std::string text = recognised(image, dir);
  EXPECT_NE(text.find("Quarterly Report"), std::string::npos) << text;
  EXPECT_NE(text.find("Submit"), std::string::npos) << text;
  EXPECT_NE(text.find("hello world"), std::string::npos) << text;
  // A secure value is drawn as bullets, one per character.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(shown_text(scene.windows[0].elements[2]), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  SceneElement clear = scene.windows[0].elements[2];
  clear.clear_text = true;
  EXPECT_EQ(shown_text(clear), "hunter2");
  EXPECT_EQ(shown_text(scene.windows[0].elements[0]), "Submit");
}

TEST(SceneRenderer, ReportsTheBoxEachTextInked) {
  const Scene scene = parse_scene(kForm).value();
  Scene plain = scene;
  plain.windows[0].title.clear();
  for (auto& e : plain.windows[0].elements) e.title = e.value = "";
  std::vector<DrawnText> texts;
  const RgbaImage image = to_rgba(capture_display(scene, scene.displays[0], &texts));
  const RgbaImage without = to_rgba(capture_display(plain, plain.displays[0]));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].text, "Quarterly Report");
  EXPECT_EQ(texts[1].text, "Submit");
  EXPECT_EQ(texts[3].text, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  // Every pixel the texts changed lies in a box, and each box is tight around its pixels.
  std::vector<std::array<bool, 4>> touched(texts.size());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t at = (std::size_t{y} * image.width + x) * 4;
      if (image.pixels.compare(at, 4, without.pixels, at, 4) == 0) continue;
      bool inside = false;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const DrawnText& t = texts[i];
        if (x < t.x || y < t.y || x >= t.x + t.width || y >= t.y + t.height) continue;
        inside = true;
        touched[i][0] |= x == t.x;
        touched[i][1] |= y == t.y;
        touched[i][2] |= x == t.x + t.width - 1;
        touched[i][3] |= y == t.y + t.height - 1;
      }
      ASSERT_TRUE(inside) << x << "," << y;
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(touched[i], (std::array<bool, 4>{true, true, true, true})) << texts[i].text;
  }
  // In a region's own pixels.
  std::vector<DrawnText> part;
  render_points(scene, {10, 0, 200, 100}, 2, &part);
  ASSERT_GE(part.size(), 2u);
  EXPECT_EQ(part[0].x, texts[0].x - 20);
  EXPECT_EQ(part[0].y, texts[0].y);
}

TEST(SceneRenderer, ARegionEqualsTheSameCropOfItsDisplay) {
  for (double scale : {2.0, 1.5, 1.0}) {
    Scene scene = parse_scene(kForm).value();
    scene.displays[0].scale = scale;
    const RgbaImage display = to_rgba(capture_display(scene, scene.displays[0]));
    // A region whose edges cut through the title, a frame and a text.
    const Rect region{33, 17, 151, 93};
    const RgbaImage part = to_rgba(render_points(scene, region, scale));
    const auto x = static_cast<std::uint32_t>(std::llround(region.x * scale));
    const auto y = static_cast<std::uint32_t>(std::llround(region.y * scale));
    ASSERT_EQ(part.width, static_cast<std::uint32_t>(std::round(region.width * scale)));
    EXPECT_TRUE(pixels_of(display, x, y, part.width, part.height) == part.pixels) << scale;
  }
}

TEST(SceneRenderer, AWindowShowsItsContentImage) {
  pelto::test::TempDir dir;
  RgbaImage content{50, 20, {}};
  for (int i = 0; i < 50 * 20; ++i) {
    content.pixels += {static_cast<char>(i % 251), static_cast<char>(i / 7), '\x40', '\xff'};
  }
  dir.write("content.png", encode_png(content).value());
  const auto file = dir.write("scene.json", R"({
    "displays": [{"id": 1, "bounds": [0, 0, 80, 60], "scale": 1}],
    "windows": [{"number": 1, "owner": "Viewer", "bounds": [10, 10, 50, 42],
                 "image": "content.png"}]})");
  const Scene scene = load_scene(file).value();
  EXPECT_EQ(scene.windows[0].image, (dir.path() / "content.png").string());
  const RgbaImage image = to_rgba(capture_display(scene, scene.displays[0]));
  // Below the 22-point title bar, the content area is the picture pixel for pixel.
  EXPECT_TRUE(pixels_of(image, 10, 32, 50, 20) == content.pixels);

  // A picture that does not load leaves the window's colour.
  Scene missing = scene;
  missing.windows[0].image = (dir.path() / "gone.png").string();
  const RgbaImage plain = to_rgba(capture_display(missing, missing.displays[0]));
  EXPECT_EQ(pixels_of(plain, 30, 40, 1, 1), std::string("\x80\x80\x80\xff", 4));
}

TEST(SceneRenderer, TheSceneFormReadsBackEqual) {
  const Scene scene = parse_scene(kForm).value();
  ASSERT_EQ(scene.windows.at(0).elements.size(), 3u);
  const Scene again = parse_scene(scene_json(scene)).value();
  ASSERT_EQ(again.windows.size(), 1u);
  EXPECT_EQ(again.windows[0].elements, scene.windows[0].elements);
  EXPECT_EQ(again.windows[0].title, "Quarterly Report");
  EXPECT_EQ(again.windows[0].color, 0xf2f2f2u);
  EXPECT_EQ(again.displays[0].bounds, scene.displays[0].bounds);
  EXPECT_FALSE(parse_scene(R"({"windows": [{"number": 1, "bounds": [0, 0, 5, 5],
      "elements": [{"frame": [0, 0, 1, 1], "font_size": 0}]}]})")
                   .has_value());
}

std::uint32_t pixel_at(const CapturedImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.bgra.data()) +
                  std::size_t{y} * image.bytes_per_row + std::size_t{x} * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(Capture, RendersWindowsOverTheDisplaysAtTheirScale) {
  auto scene = parse_scene(R"({
    "displays": [{"id": 1, "bounds": [0, 0, 200, 100], "scale": 2},
                 {"id": 2, "bounds": [200, 0, 100, 100], "scale": 1, "main": true}],
    "windows": [{"number": 3, "owner": "A", "bounds": [10, 10, 50, 40], "color": "#ff0000"},
                {"number": 4, "owner": "B", "bounds": [0, 0, 100, 100], "color": "#00ff00"}],
    "frontmost": "B"})");
  ASSERT_TRUE(scene.has_value()) << scene.error();
  EXPECT_EQ(scene->main_display()->id, 2u);
  EXPECT_EQ(scene->frontmost_window()->number, 4u);
  auto first = capture_display(*scene, scene->displays[0]);
  EXPECT_EQ(first.width, 400u);
  EXPECT_EQ(first.height, 200u);
  EXPECT_GT(first.bytes_per_row, first.width * 4);
  // The front window covers the one behind it; below the title bar it has its own colour.
  EXPECT_EQ(pixel_at(first, 2 * 30, 2 * 45), 0xff0000u);
  EXPECT_EQ(pixel_at(first, 2 * 80, 2 * 60), 0x00ff00u);
  // Its title bar is a shade darker.
  EXPECT_EQ(pixel_at(first, 2 * 80, 2 * 5), 0x00ef00u);
  auto window = capture_window(*scene, 3);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->width, 100u);
  EXPECT_EQ(window->height, 80u);
  EXPECT_FALSE(capture_window(*scene, 9).has_value());

  EXPECT_FALSE(parse_scene(R"({"displays": [{"id": 1, "bounds": [0, 0]}]})").has_value());
  EXPECT_EQ(default_scene().displays.at(0).bounds, (Rect{0, 0, 1440, 900}));
}

}  // namespace
}  // namespace pelto::desktop
