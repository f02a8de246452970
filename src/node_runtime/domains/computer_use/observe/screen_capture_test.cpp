#include "node_runtime/domains/computer_use/observe/screen_capture.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/displays_adapter.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

namespace pd = pelto::desktop;

// Two displays whose images are made from a recipe; each fault of the platform can be asked
// for.
class FakeDisplays final : public pd::DisplayServices {
 public:
  struct Screen {
    pd::DisplayId id;
    pd::Rect bounds;
    std::uint32_t width, height;  // pixels
  };
  std::vector<Screen> screens = {{7, {0, 0, 40, 30}, 80, 60}, {9, {40, -10, 20, 16}, 20, 16}};
  pd::DisplayImageBody recipe;  // the fields a fault changes
  bool refuse = false;
  pd::CgError list_error = pd::kCGErrorSuccess;
  std::shared_ptr<std::atomic<std::int64_t>> alive = std::make_shared<std::atomic<std::int64_t>>(0);

  pd::DisplayId main_display_id() override { return screens[0].id; }
  pd::CgError active_display_list(std::uint32_t max, std::vector<pd::DisplayId>& out) override {
    out.clear();
    for (const auto& s : screens) {
      if (out.size() < max) out.push_back(s.id);
    }
    return list_error;
  }
  const Screen* find(pd::DisplayId id) const {
    for (const auto& s : screens) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  pd::Rect display_bounds(pd::DisplayId id) override {
    const Screen* s = find(id);
    return s ? s->bounds : pd::Rect{};
  }
  std::size_t display_pixels_wide(pd::DisplayId id) override {
    return static_cast<std::size_t>(display_bounds(id).width);
  }
  std::size_t display_pixels_high(pd::DisplayId id) override {
    return static_cast<std::size_t>(display_bounds(id).height);
  }
  std::size_t display_mode_pixel_width(pd::DisplayId id) override {
    const Screen* s = find(id);
    return s ? s->width : 0;
  }
  pd::DisplayImageRef display_create_image(pd::DisplayId id) override {
    const Screen* s = find(id);
    if (refuse || !s) return {};
    auto body = std::make_shared<pd::DisplayImageBody>(recipe);
    if (body->width == 0 && body->height == 0 && !zero_size) {
      body->width = s->width;
      body->height = s->height;
    }
    if (body->bytes_per_row == 0) body->bytes_per_row = body->width * 4 + 24;  // padded
    if (body->pixels.empty()) {
      body->pixels.resize(std::size_t{body->bytes_per_row} * body->height - short_by);
      for (std::size_t i = 0; i < body->pixels.size(); ++i) {
        body->pixels[i] = static_cast<char>((i * 7 + id) % 251);
      }
    }
    return {alive, body};
  }
  bool zero_size = false;
  std::size_t short_by = 0;
};

// The adapter whose display pixels are the fake's; the fake outlives it.
std::shared_ptr<const tendril::macos::MacosAdapter> over(FakeDisplays& displays) {
  return std::make_shared<const testing::DisplaysAdapter>(
      pd::SimulatedDesktop::parse("{}").value(),
      std::shared_ptr<pd::DisplayServices>(std::shared_ptr<pd::DisplayServices>(), &displays));
}

// The RGBA the platform's BGRA rows stand for.
std::string expected_rgba(const pd::DisplayImageRef& image) {
  const auto& body = image.body();
  std::string out;
  for (std::uint32_t y = 0; y < body.height; ++y) {
    for (std::uint32_t x = 0; x < body.width; ++x) {
      const char* p = body.pixels.data() + std::size_t{y} * body.bytes_per_row + x * 4;
      out += {p[2], p[1], p[0], static_cast<char>(0xff)};
    }
  }
  return out;
}

TEST(DisplayCapture, ChoosesTheDisplayAndUnpadsItsRows) {
  FakeDisplays displays;
  struct Case {
    std::uint32_t index;
    pd::DisplayId display;
  };
  for (const Case c : {Case{0, 7}, Case{1, 9}, Case{2, 7}, Case{3, 7}}) {
    auto pixels = capture_display_pixels(*over(displays), c.index);
    ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
    const auto* screen = displays.find(c.display);
    EXPECT_EQ(pixels->image.width, screen->width) << c.index;
    EXPECT_EQ(pixels->image.height, screen->height) << c.index;
    auto reference = displays.display_create_image(c.display);
    EXPECT_EQ(pixels->image.pixels, expected_rgba(reference)) << c.index;
    EXPECT_EQ(pixels->surface, (CaptureSurface{screen->bounds.x, screen->bounds.y,
                                               screen->bounds.width, screen->bounds.height}));
  }
  // A failing list falls back to the main display.
  displays.list_error = pd::kCGErrorFailure;
  EXPECT_EQ(capture_display_pixels(*over(displays), 1)->image.width, 80u);
  EXPECT_EQ(displays.alive->load(), 0);
}

TEST(DisplayCapture, EachPlatformFaultHasItsTextAndReleasesWhatItTook) {
  struct Case {
    const char* name;
    std::function<void(FakeDisplays&)> fault;
    std::string text;
  };
  const Case cases[] = {
      {"refused", [](FakeDisplays& d) { d.refuse = true; },
       "CGDisplayCreateImage returned null (screen recording permission?)"},
      {"zero", [](FakeDisplays& d) { d.zero_size = true; },
       "CGDisplayCreateImage produced zero-sized image"},
      {"24 bits", [](FakeDisplays& d) { d.recipe.bits_per_pixel = 24; },
       "unexpected screenshot pixel format: 24 bits/pixel (expected 32)"},
      {"no provider", [](FakeDisplays& d) { d.recipe.has_provider = false; },
       "CGImage has no data provider"},
      {"copy fails", [](FakeDisplays& d) { d.recipe.copy_fails = true; },
       "CGDataProviderCopyData returned null"},
      {"short", [](FakeDisplays& d) { d.short_by = 1; },
       "screenshot pixel buffer too small: 20639 bytes for 80x60 stride 344"},
      {"null bytes", [](FakeDisplays& d) { d.recipe.null_bytes = true; },
       "screenshot pixel buffer too small: 20640 bytes for 80x60 stride 344"},
      {"narrow rows",
       [](FakeDisplays& d) {
         d.recipe.width = 80;
         d.recipe.height = 60;
         d.recipe.bytes_per_row = 300;
       },
       "screenshot pixel buffer too small: 18000 bytes for 80x60 stride 300"},
  };
  for (const auto& c : cases) {
    FakeDisplays displays;
    c.fault(displays);
    auto shot = capture_display(*over(displays), {});
    ASSERT_FALSE(shot.has_value()) << c.name;
    EXPECT_EQ(shot.error().kind(), NodeError::Kind::ExecutionFailed) << c.name;
    EXPECT_EQ(shot.error().message(), c.text) << c.name;
    EXPECT_EQ(displays.alive->load(), 0) << c.name;
  }
}

TEST(DisplayCapture, EncodesAtTheLimitsAndLogsItsTiming) {
  FakeDisplays displays;
  pelto::log::Capture log;
  auto shot = capture_display(*over(displays), {0, {75, 40, 1'000'000}});
  ASSERT_TRUE(shot.has_value()) << shot.error().message();
  EXPECT_EQ(shot->source_width, 80u);
  EXPECT_EQ(shot->width, 40u);
  EXPECT_EQ(shot->height, 30u);
  EXPECT_DOUBLE_EQ(shot->scale, 0.5);
  EXPECT_EQ(shot->surface, (CaptureSurface{0, 0, 40, 30}));
  EXPECT_EQ(pd::image_kind(shot->jpeg), pd::ImageKind::Jpeg);
  EXPECT_EQ(log.count("[cu-timing] cg capture="), 1u);
  EXPECT_TRUE(log.contains("(80x60 -> 40x30)"));
  // Equal pixels, equal bytes.
  EXPECT_EQ(capture_display(*over(displays), {0, {75, 40, 1'000'000}})->jpeg, shot->jpeg);
  // Scaled straight from the padded rows, it is the unpadded copy scaled, byte for byte.
  auto pixels = capture_display_pixels(*over(displays), 0);
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(encode_screenshot_jpeg(std::move(pixels->image), {75, 40, 1'000'000})->jpeg,
            shot->jpeg);
}

TEST(ScreenshotTasks, DecodeAndRgbaRunOnTheBlockingPool) {
  pelto::async::Runtime rt(2);
  pelto::log::Capture log;
  const CaptureSurface region{100, 50, 30, 20};

  auto junk = rt.block_on(screenshot_decode_task("not an image", {}, region));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(junk.error().message(), "Image decode failed: unsupported image format");

  const pd::RgbaImage image{30, 20, std::string(30 * 20 * 4, '\x55')};
  auto png = pd::encode_png(image).value();
  auto decoded = rt.block_on(screenshot_decode_task(png, {}, region));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->width, 30u);
  EXPECT_EQ(decoded->surface, region);

  auto short_one =
      rt.block_on(rgba_encode_task(std::string(30 * 20 * 4 - 4, '\0'), 30, 20, {}, region));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().message(),
            "RGBA buffer too small: got 2396 bytes, need 2400 for 30x20");
  EXPECT_EQ(log.count("[cu-timing] rgba"), 0u);

  auto encoded = rt.block_on(rgba_encode_task(image.pixels, 30, 20, {75, 15, 1'000'000}, region));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->width, 15u);
  EXPECT_EQ(encoded->surface, region);
  EXPECT_EQ(log.count("[cu-timing] rgba scale+jpeg="), 1u);
  EXPECT_TRUE(log.contains("(30x20 -> 15x10)"));
}

TEST(ScreenshotTasks, AThrowingTaskIsAJoinError) {
  pelto::async::Runtime rt(2);
  auto failed = rt.block_on(
      run_cu_task([]() -> NodeResult<int> { throw std::runtime_error("worker died"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), NodeError::Kind::Internal);
  EXPECT_EQ(failed.error().message(), "Computer use task join error: worker died");
}

// Over the simulated desktop: the display calls, its rendered pixels, its faults.
TEST(LiveDisplayCapture, ChoosesAmongTheSceneDisplays) {
  auto d = testing::two_display_desktop();
  const ScreenshotLimits roomy{75, 4000, 40'000'000};
  struct Case {
    std::uint32_t index;
    std::uint32_t width, height;
    CaptureSurface surface;
  };
  for (const Case c : {Case{0, 800, 500, {0, 0, 400, 250}}, Case{1, 300, 200, {400, 0, 300, 200}},
                       Case{3, 800, 500, {0, 0, 400, 250}}}) {
    auto shot = capture_display(*testing::adapter_over(d), {c.index, roomy});
    ASSERT_TRUE(shot.has_value()) << shot.error().message();
    EXPECT_EQ(shot->source_width, c.width) << c.index;
    EXPECT_EQ(shot->source_height, c.height) << c.index;
    EXPECT_EQ(shot->surface, c.surface) << c.index;
  }
  // As a task, on the blocking pool.
  pelto::async::Runtime rt(2);
  auto task = rt.block_on(capture_display_task(testing::adapter_over(d), {1, roomy}));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->source_width, 300u);

  // The padded BGRA rows come out as the rendered RGBA.
  auto pixels = capture_display_pixels(*testing::adapter_over(d), 1);
  ASSERT_TRUE(pixels.has_value());
  const pd::Scene scene = d->scene();
  EXPECT_TRUE(pixels->image.pixels ==
              pd::to_rgba(pd::capture_display(scene, scene.displays[1])).pixels);
  EXPECT_EQ(d->display_objects(), 0);

  // Equal state, equal bytes; a changed label, other bytes.
  const auto first = capture_display(*testing::adapter_over(d), {0, {}}).value().jpeg;
  EXPECT_EQ(capture_display(*testing::adapter_over(d), {0, {}}).value().jpeg, first);
  d->set_attribute("status", "AXValue", {pd::to_utf16("Changed")});
  EXPECT_NE(capture_display(*testing::adapter_over(d), {0, {}}).value().jpeg, first);
}

TEST(LiveDisplayCapture, EachScriptedFaultAndTheRefusedPermissionHaveTheirTexts) {
  struct Case {
    pd::DisplayFault fault;
    std::string text;
  };
  const Case cases[] = {
      {pd::DisplayFault::NullImage,
       "CGDisplayCreateImage returned null (screen recording permission?)"},
      {pd::DisplayFault::ZeroSize, "CGDisplayCreateImage produced zero-sized image"},
      {pd::DisplayFault::Bits24, "unexpected screenshot pixel format: 24 bits/pixel (expected 32)"},
      {pd::DisplayFault::NoProvider, "CGImage has no data provider"},
      {pd::DisplayFault::CopyFails, "CGDataProviderCopyData returned null"},
      {pd::DisplayFault::NullBytes,
       "screenshot pixel buffer too small: 1632000 bytes for 800x500 stride 3264"},
      {pd::DisplayFault::ShortData,
       "screenshot pixel buffer too small: 1631999 bytes for 800x500 stride 3264"},
  };
  auto d = testing::two_display_desktop();
  for (const auto& c : cases) {
    d->set_display_fault(c.fault);
    auto shot = capture_display(*testing::adapter_over(d), {});
    ASSERT_FALSE(shot.has_value());
    EXPECT_EQ(shot.error().message(), c.text);
    EXPECT_EQ(d->display_objects(), 0);
  }
  auto refused = testing::two_display_desktop(false);
  EXPECT_EQ(capture_display(*testing::adapter_over(refused), {}).error().message(),
            "CGDisplayCreateImage returned null (screen recording permission?)");
}

// The stand-in screencapture renders the live desktop from the scene file it publishes, so a
// region it writes equals the same crop of the in-process capture, before and after a click.
TEST(LiveDisplayCapture, AScreencaptureRegionEqualsTheInProcessCrop) {
  testing::LiveTwoDisplays live;
  const auto& dir = live.dir;
  const auto& d = live.desktop;

  auto region = [&](const std::string& name) {
    const auto out = dir.path() / name;
    auto run = pelto::test::run_command(testing::screencapture_tool() + " -x -R 30,140,300,50 " +
                                        out.string() + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    return pd::decode_image(dir.read(name)).value();
  };
  auto crop = [&] {
    auto pixels = capture_display_pixels(*testing::adapter_over(d), 0).value().image;
    std::string out;
    for (std::uint32_t y = 280; y < 380; ++y)
      out.append(pixels.pixels, (y * 800 + 60) * 4, 600 * 4);
    return out;
  };
  const pd::RgbaImage before = region("before.png");
  ASSERT_EQ(before.width, 600u);
  ASSERT_EQ(before.height, 100u);
  EXPECT_TRUE(before.pixels == crop());

  pd::InputEvent click;
  click.location = {100, 165};
  click.type = pd::InputEvent::Type::LeftMouseDown;
  d->post(click);
  click.type = pd::InputEvent::Type::LeftMouseUp;
  d->post(click);
  ASSERT_EQ(d->attribute("status", "AXValue"), (pd::AxValue{pd::to_utf16("Signed in")}));
  const pd::RgbaImage after = region("after.png");
  EXPECT_TRUE(after.pixels == crop());
  EXPECT_FALSE(after.pixels == before.pixels);
}

TEST(GuiEngine, NeedsACapturableMainDisplay) {
  pelto::log::Capture log;
  auto refused = testing::two_display_desktop(false);
  auto none = new_gui_engine(*testing::adapter_over(refused));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(none.error().message(),
            "Failed to init automation engine: Failed to create CGImage from display");
  EXPECT_EQ(refused->display_objects(), 0);

  auto d = testing::two_display_desktop();
  const auto adapter = testing::adapter_over(d);
  auto engine = new_gui_engine(*adapter);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ((*engine)->width_points(), 400u);
  EXPECT_EQ((*engine)->height_points(), 250u);
  EXPECT_DOUBLE_EQ((*engine)->pixels_per_point(), 2.0);
  EXPECT_EQ((*engine)->key_for("return"), "return");
  EXPECT_EQ((*engine)->key_for("a"), "a");
  EXPECT_EQ((*engine)->key_for("no such key"), std::nullopt);
  EXPECT_EQ(d->display_objects(), 0);
  EXPECT_TRUE(log.contains("[cu] InputEngine::create built in "));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
