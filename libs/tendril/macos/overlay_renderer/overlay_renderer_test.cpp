#include "tendril/macos/overlay_renderer/overlay_renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tendril/macos/overlay_renderer/overlay_test_fixture.hpp"

namespace tendril::macos::overlay_renderer {
namespace {

using T = dt::InputEvent::Type;
constexpr double H = 900;

json at(double x, double y) { return json::array({x, y}); }

TEST_F(OverlayTest, ARunWithoutPointsOrAPositiveStepIntervalDrawsNothing) {
  const TendrilCursorPoint point{10, 10, 0};
  auto zero = params();
  zero.step_interval = 0;
  auto negative = params();
  negative.step_interval = -1;
  const auto good = params();
  EXPECT_FALSE(tendril_cursor_overlay_run(nullptr, 1, &good));
  EXPECT_FALSE(tendril_cursor_overlay_run(&point, 0, &good));
  EXPECT_FALSE(tendril_cursor_overlay_run(&point, 1, nullptr));
  EXPECT_FALSE(tendril_cursor_overlay_run(&point, 1, &zero));
  EXPECT_FALSE(tendril_cursor_overlay_run(&point, 1, &negative));
  EXPECT_TRUE(frames().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "desk.overlay-1.png"));
}

TEST_F(OverlayTest, EachAnimatedPointPutsThePointersTipOnIt) {
  const std::vector<TendrilCursorPoint> path{{100, 120, 0}, {250.5, 300.25, 0}, {700, 480, 0}};
  const double start = now();
  ASSERT_TRUE(run(path, params()));
  const auto log = frames();
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i]["pointer"]["tip"], at(path[i].x, path[i].y));
    const json w = window(log[i], "pointer");
    EXPECT_EQ(w["frame"], json::array({path[i].x - 88, H - path[i].y - 172, 240, 240}));
    EXPECT_EQ(w["level"], 103);
    EXPECT_TRUE(w["visible"]);
  }
  // One step interval between two points, none after the last.
  EXPECT_NEAR(log[1]["t"].get<double>() - log[0]["t"].get<double>(), 0.016 + 0.0005, 1e-6);
  EXPECT_NEAR(now() - start, 2 * 0.016 + 3 * 0.0005, 1e-6);
  EXPECT_EQ(window(log[0], "ripple")["level"], 102);
  EXPECT_FALSE(window(log[0], "ripple")["visible"]);
}

TEST_F(OverlayTest, AClickPointFirstPlaysTheRippleAndTheHighlightWithoutAnyTravel) {
  const std::vector<TendrilCursorPoint> path{{100, 100, 1}, {300, 200, 0}};
  ASSERT_TRUE(run(path, params(kTendrilCursorShowHighlight)));
  EXPECT_TRUE(frames().empty());  // no point animated, so nothing pumped
  const json f = tick();
  EXPECT_EQ(f["ripple"]["centre"], at(300, 200));
  EXPECT_TRUE(window(f, "ripple")["visible"]);
  for (const auto& layer : f["ripple"]["layers"])
    EXPECT_EQ(layer["animations"], json::array({"agent-ripple"}));
  EXPECT_EQ(f["highlight"]["rect"], json::array({275, 185, 50, 30}));
  EXPECT_EQ(f["highlight"]["duration"], 0.8);
  EXPECT_EQ(window(f, "highlight")["level"], 102);
  advance(0.05);
  const json mid = tick();
  EXPECT_GT(mid["ripple"]["layers"][0]["opacity"].get<double>(), 0);
  advance(0.35);  // half way through the highlight: between its key times 0.04 and 0.55
  EXPECT_EQ(tick()["highlight"]["opacity"], 1);
  advance(1);
  const json after = tick();
  EXPECT_EQ(after["ripple"]["layers"][1]["opacity"], 0);  // back to 0 when the group ends
  EXPECT_EQ(after["ripple"]["layers"][1]["animations"], json::array());
  EXPECT_EQ(after["highlight"]["opacity"], 0);  // kept at its end
}

TEST_F(OverlayTest, ReducedMotionShowsNoHighlightEvenWhenOneIsAsked) {
  const std::vector<TendrilCursorPoint> path{{100, 100, 0}, {300, 200, 1}};
  ASSERT_TRUE(run(path, params(kTendrilCursorShowHighlight | kTendrilCursorReduceMotion)));
  EXPECT_TRUE(tick()["highlight"].is_null());
  ASSERT_TRUE(run(path, params(kTendrilCursorShowHighlight)));
  EXPECT_FALSE(tick()["highlight"].is_null());
}

TEST_F(OverlayTest, TheSameLabelFollowsThePointerAndAChangedOneHidesAndPops) {
  const std::vector<TendrilCursorPoint> path{{100, 100, 0}, {200, 150, 0}, {500, 400, 0}};
  const json bubble = {512, H - 420 - 22 - 8, 76, 38};
  const json both = json::array({"agent-bubble-fade", "agent-bubble-pop"});

  ASSERT_TRUE(run(path, params(0, "Save")));
  for (const auto& f : frames()) EXPECT_FALSE(window(f, "label")["visible"]);
  json shown = tick();
  EXPECT_EQ(window(shown, "label")["frame"], bubble);
  EXPECT_EQ(shown["label"]["animations"], both);
  EXPECT_EQ(shown["label"]["pill"], json::array({520, 420, 60, 22}));
  EXPECT_EQ(shown["label"]["text"], "Save");
  advance(1);

  const std::size_t before = frames().size();
  ASSERT_TRUE(run(path, params(0, "Save")));
  auto log = frames();
  ASSERT_EQ(log.size(), before + 3);
  for (std::size_t i = 0; i < 3; ++i) {
    const json w = window(log[before + i], "label");
    EXPECT_TRUE(w["visible"]);
    EXPECT_EQ(w["frame"][0], 512 + path[i].x - 500);
    EXPECT_EQ(w["frame"][1], H - 450 - path[i].y + 400);
  }
  EXPECT_EQ(tick()["label"]["animations"], json::array());

  const std::size_t third = frames().size();
  ASSERT_TRUE(run(path, params(0, "Open")));
  log = frames();
  for (std::size_t i = third; i < log.size(); ++i) EXPECT_FALSE(window(log[i], "label")["visible"]);
  EXPECT_EQ(tick()["label"]["animations"], both);
  advance(1);

  ASSERT_TRUE(run(path, params(kTendrilCursorReduceMotion, "Close")));
  shown = tick();
  EXPECT_TRUE(window(shown, "label")["visible"]);
  EXPECT_EQ(shown["label"]["animations"], json::array());

  // No label at all hides the bubble.
  ASSERT_TRUE(run(path, params()));
  EXPECT_FALSE(window(tick(), "label")["visible"]);
}

TEST_F(OverlayTest, RestFadesInThirteenStepsThenHidesBothWindowsAtFullAlpha) {
  ASSERT_TRUE(run({{100, 100, 0}}, params(0, "Save")));
  tendril_cursor_overlay_caret(10, 20, 2, 16);
  const std::size_t before = frames().size();
  tendril_cursor_overlay_rest();
  const auto log = frames();
  ASSERT_EQ(log.size(), before + 13);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_NEAR(window(log[before + i], "pointer")["alpha"].get<double>(), 1.0 - 0.08 * i, 1e-9);
    EXPECT_NEAR(window(log[before + i], "label")["alpha"].get<double>(), 1.0 - 0.08 * i, 1e-9);
  }
  const json after = tick();
  for (const char* name : {"pointer", "label"}) {
    EXPECT_FALSE(window(after, name)["visible"]) << name;
    EXPECT_EQ(window(after, name)["alpha"], 1) << name;
  }
  EXPECT_TRUE(after["caret"].is_null());
  EXPECT_TRUE(after["trail"].is_null());
}

TEST_F(OverlayTest, ADragBegunWithoutAPressCancelsAfterOneSecond) {
  tendril_cursor_overlay_drag_begin(true, 0, 0);
  advance(0.999);
  tendril_cursor_overlay_idle();
  EXPECT_TRUE(tendril_cursor_overlay_drag_active());
  advance(0.001);
  tendril_cursor_overlay_idle();
  EXPECT_FALSE(tendril_cursor_overlay_drag_active());
}

TEST_F(OverlayTest, AHeldDragDrawsATrailThatFadesOnRelease) {
  ASSERT_TRUE(run({{400, 300, 0}}, params()));
  tendril_cursor_overlay_drag_begin(true, 0, 0);
  mouse(T::LeftMouseDown, 400, 300);
  json f = tick();
  EXPECT_TRUE(f["drag"]["started"]);
  EXPECT_EQ(f["trail"]["segments"], 1);
  mouse(T::LeftMouseDragged, 401.5, 300);  // under 2 points from the last
  f = tick();
  EXPECT_EQ(f["trail"]["segments"], 1);
  EXPECT_EQ(f["pointer"]["tip"], at(401.5, 300));
  mouse(T::LeftMouseDragged, 420, 310);
  f = tick();
  EXPECT_EQ(f["trail"]["segments"], 2);
  EXPECT_EQ(f["trail"]["last"], at(420, 310));
  EXPECT_EQ(f["pointer"]["tip"], at(420, 310));
  // The trail window is the path's box (the dot of radius 4 around the start) grown by 10.
  EXPECT_EQ(f["trail"]["rect"], json::array({386, 286, 44, 34}));
  EXPECT_EQ(window(f, "trail")["level"], 102);

  mouse(T::LeftMouseUp, 420, 310);
  f = tick();
  EXPECT_FALSE(tendril_cursor_overlay_drag_active());
  EXPECT_EQ(f["trail"]["animations"], json::array({"agent-drag-trail-fade"}));
  advance(0.45);
  EXPECT_EQ(tick()["trail"]["opacity"], 1);
  advance(0.46);
  EXPECT_EQ(tick()["trail"]["opacity"], 0);
}

TEST_F(OverlayTest, ADragEndPlacesThePointerAndFadesTheTrailOrCancels) {
  ASSERT_TRUE(run({{400, 300, 0}}, params()));
  tendril_cursor_overlay_drag_end(true, 10, 10);  // not armed: nothing
  EXPECT_EQ(tick()["pointer"]["tip"], at(400, 300));

  tendril_cursor_overlay_drag_begin(true, 0, 0);
  mouse(T::LeftMouseDown, 400, 300);
  tendril_cursor_overlay_idle();
  tendril_cursor_overlay_drag_end(true, 460, 340);
  json f = tick();
  EXPECT_FALSE(tendril_cursor_overlay_drag_active());
  EXPECT_EQ(f["pointer"]["tip"], at(460, 340));
  EXPECT_EQ(f["trail"]["segments"], 2);
  EXPECT_EQ(f["trail"]["last"], at(460, 340));
  EXPECT_EQ(f["trail"]["animations"], json::array({"agent-drag-trail-fade"}));

  mouse(T::LeftMouseUp, 460, 340);
  tendril_cursor_overlay_drag_begin(true, 0, 0);  // cancels the last one's trail
  EXPECT_TRUE(tick()["trail"].is_null());
  mouse(T::LeftMouseDown, 420, 300);
  EXPECT_EQ(tick()["trail"]["segments"], 1);
  tendril_cursor_overlay_drag_end(false, 0, 0);
  f = tick();
  EXPECT_FALSE(f["drag"]["armed"]);
  EXPECT_TRUE(f["trail"].is_null());
}

// An overlay process has no desktop of its own: it follows its parent's through the state the
// parent publishes.
TEST_F(OverlayTest, ADragIsFollowedThroughTheStateAnotherProcessPublishes) {
  live_.reset();
  ASSERT_FALSE(dt::started_live_desktop());
  desktop_->publish_to(*dt::live_scene_file());
  ASSERT_TRUE(run({{400, 300, 0}}, params()));
  tendril_cursor_overlay_drag_begin(true, 0, 0);
  mouse(T::LeftMouseDown, 400, 300);
  EXPECT_TRUE(tick()["drag"]["started"]);
  mouse(T::LeftMouseDragged, 430, 320);
  EXPECT_EQ(tick()["pointer"]["tip"], at(430, 320));
  mouse(T::LeftMouseUp, 430, 320);
  tendril_cursor_overlay_idle();
  EXPECT_FALSE(tendril_cursor_overlay_drag_active());
}

TEST_F(OverlayTest, ATrailStopsGrowingAtItsSegmentLimit) {
  tendril_cursor_overlay_drag_begin(true, 0, 0);
  mouse(T::LeftMouseDown, 100, 100);
  tendril_cursor_overlay_idle();
  for (int i = 1; i <= 4200; ++i) {
    mouse(T::LeftMouseDragged, 100 + 10 * (i % 2), 100 + i * 0.125);
    tendril_cursor_overlay_idle();
  }
  const json f = last_frame();
  EXPECT_EQ(f["trail"]["segments"], 4096);
  EXPECT_EQ(f["trail"]["last"], at(100, 100 + 4200 * 0.125));
}

TEST_F(OverlayTest, ADragHeldPastItsLimitIsRemovedWithoutFading) {
  tendril_cursor_overlay_drag_begin(true, 0, 0);
  mouse(T::LeftMouseDown, 100, 100);
  tendril_cursor_overlay_idle();
  mouse(T::LeftMouseDragged, 140, 100);
  EXPECT_EQ(tick()["trail"]["segments"], 2);
  advance(94.9);
  EXPECT_TRUE(tick()["drag"]["armed"]);
  advance(0.1);
  const json f = tick();
  EXPECT_FALSE(f["drag"]["armed"]);
  EXPECT_TRUE(f["trail"].is_null());
  EXPECT_TRUE(window(f, "trail").is_null());
}

TEST_F(OverlayTest, ScreenInformationFollowsTheScreenUnderThePoint) {
  start({{"displays",
          {{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"refresh", 0}},
           {{"id", 2}, {"bounds", {1440, 0, 1920, 1080}}, {"refresh", 144}}}},
         {"reduce_motion", true}});
  TendrilScreenInfo info{};
  EXPECT_FALSE(tendril_cursor_overlay_screen(&info, -5, 10));
  EXPECT_FALSE(tendril_cursor_overlay_screen(&info, 100, 950));
  EXPECT_FALSE(tendril_cursor_overlay_screen(nullptr, 100, 100));
  ASSERT_TRUE(tendril_cursor_overlay_screen(&info, 100, 100));
  EXPECT_EQ(info.refresh_rate, 60);
  EXPECT_EQ(info.reduce_motion, 1.0);
  EXPECT_EQ((std::vector<double>{info.visible_x, info.visible_y, info.visible_width,
                                 info.visible_height}),
            (std::vector<double>{0, 25, 1440, 875}));
  ASSERT_TRUE(tendril_cursor_overlay_screen(&info, 2000, 1000));
  EXPECT_EQ(info.refresh_rate, 120);
  EXPECT_EQ((std::vector<double>{info.visible_x, info.visible_y, info.visible_width,
                                 info.visible_height}),
            (std::vector<double>{1440, 0, 1920, 1080}));
  double centre[2] = {};
  EXPECT_FALSE(tendril_cursor_overlay_initial_point(nullptr));
  ASSERT_TRUE(tendril_cursor_overlay_initial_point(centre));
  EXPECT_EQ(centre[0], 720);
  EXPECT_EQ(centre[1], 25 + 875 / 2.0);

  EXPECT_EQ(tendril_cursor_overlay_label_width(nullptr), 0);
  EXPECT_EQ(tendril_cursor_overlay_label_width("\xff\xfe"), 0);
  const double save = tendril_cursor_overlay_label_width("Save");
  EXPECT_GT(save, 20);
  EXPECT_EQ(save, std::ceil(save));
  EXPECT_GT(tendril_cursor_overlay_label_width("Save as a copy"), save);
}

TEST_F(OverlayTest, TheCaretShowsOnlyAfterARunAndFollowingItInvisiblyRemovesIt) {
  tendril_cursor_overlay_caret(10, 20, 2, 16);
  EXPECT_TRUE(frames().empty());
  ASSERT_TRUE(run({{100, 100, 0}}, params()));
  tendril_cursor_overlay_caret_follow(true, 10, 20, 2, 16);  // nothing is showing yet
  EXPECT_TRUE(tick()["caret"].is_null());
  tendril_cursor_overlay_caret(10, 20, 2, 16);
  EXPECT_EQ(last_frame()["caret"]["rect"], json::array({10, 20, 2, 16}));
  tendril_cursor_overlay_caret_follow(true, 30, 40, 2, 18);
  EXPECT_EQ(last_frame()["caret"]["rect"], json::array({30, 40, 2, 18}));
  tendril_cursor_overlay_caret_follow(false, 30, 40, 2, 18);
  EXPECT_TRUE(last_frame()["caret"].is_null());
}

TEST_F(OverlayTest, TheComposedFrameShowsTheArrowInItsColoursAndTheLabelPill) {
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/pngcheck"), "pngcheck");
  const TendrilCursorStyle style{1, 0, 0, 0, 0, 1, 0.26, 0.6, 1.0, 2.0};
  tendril_cursor_overlay_style(&style);
  ASSERT_TRUE(run({{200, 200, 0}, {500, 400, 0}}, params(kTendrilCursorReduceMotion, "Go")));
  ASSERT_TRUE(run({{500, 400, 0}}, params(kTendrilCursorReduceMotion, "Go")));
  const auto first = dir_ / "desk.overlay-1.png";
  const auto image = dir_ / "desk.overlay-2.png";
  ASSERT_TRUE(std::filesystem::exists(image));
  const auto check = pelto::test::run_command("/usr/bin/pngcheck -q '" + first.string() + "' '" +
                                              image.string() + "' 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
  // Along the row 17 points below the tip (34 pixels at size 2) the first ink is the rim and
  // the fill follows; inside the pill, away from its text, its black; and the white text.
  const auto read = pelto::test::run_command("/usr/bin/python3 - '" + image.string() +
                                             R"(' <<'PY'
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGBA")
x0, y = 500, 400 + 34
ink = [p[:3] for p in (im.getpixel((x, y)) for x in range(x0 - 12, x0 + 18)) if p[3] == 255]
fill = ink.index((255, 0, 0)) if (255, 0, 0) in ink else -1
print("rim-first", bool(ink) and ink[0] == (0, 0, 255) and fill > 0)
print("pill", im.getpixel((522, 431)))
print("text", any(im.getpixel((x, yy))[0] > 200 for x in range(520, 580) for yy in range(420, 442)))
print("size", im.size)
PY
)");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find("rim-first True"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("pill (0, 0, 0, 255)"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("text True"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("size (1440, 900)"), std::string::npos) << read.out;
  // The pill lies inside the screen's visible frame.
  TendrilScreenInfo info{};
  ASSERT_TRUE(tendril_cursor_overlay_screen(&info, 500, 400));
  const json pill = tick()["label"]["pill"];
  EXPECT_GE(pill[0].get<double>(), info.visible_x);
  EXPECT_GE(pill[1].get<double>(), info.visible_y);
  EXPECT_LE(pill[0].get<double>() + pill[2].get<double>(), info.visible_x + info.visible_width);
  EXPECT_LE(pill[1].get<double>() + pill[3].get<double>(), info.visible_y + info.visible_height);
}

}  // namespace
}  // namespace tendril::macos::overlay_renderer
