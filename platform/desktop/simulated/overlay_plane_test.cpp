#include "platform/desktop/scene/overlay_plane.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

// What an overlay process reads of its parent's desktop comes through the published state.
TEST(OverlayPlaneDesktop, ThePublishedStateCarriesScreensMotionAndThePointersButton) {
  pelto::test::TempDir dir;
  auto d = SimulatedDesktop::parse(R"({
    "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "refresh": 144},
                 {"id": 2, "bounds": [1440, 0, 1920, 1080], "refresh": 0}],
    "reduce_motion": true})")
               .value();
  const auto file = dir.path() / "desk.live.json";
  d->publish_to(file);
  const auto post = [&](InputEvent::Type type, double x, double y) {
    auto event = d->create_mouse_event(d->create_event_source(EventSourceState::HidSystem), type,
                                       {x, y}, kMouseButtonLeft);
    ASSERT_TRUE(event);
    d->post(*event);
  };
  post(InputEvent::Type::LeftMouseDown, 300, 200);
  auto seen = load_scene(file);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->pointer, (ScenePointer{300, 200, true}));
  EXPECT_TRUE(seen->reduce_motion);
  ASSERT_EQ(seen->screens.size(), 2u);
  EXPECT_EQ(seen->screens[0].frame, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(seen->screens[0].visible_frame, (Rect{0, 0, 1440, 875}));  // below the menu bar
  EXPECT_EQ(seen->screens[0].refresh_hz, 144);
  EXPECT_EQ(seen->screens[1].frame, (Rect{1440, -180, 1920, 1080}));
  EXPECT_EQ(seen->screens[1].refresh_hz, 0);

  post(InputEvent::Type::LeftMouseDragged, 310, 205);
  EXPECT_EQ(load_scene(file)->pointer, (ScenePointer{310, 205, true}));
  post(InputEvent::Type::LeftMouseUp, 310, 205);
  EXPECT_EQ(load_scene(file)->pointer, (ScenePointer{310, 205, false}));
  // And the state reads back as it was written.
  EXPECT_EQ(parse_scene(scene_json(*seen))->screens, seen->screens);
}

}  // namespace
}  // namespace pelto::desktop
