#include "tendril/macos/ax/clipping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tendril/macos/ax/element_lists.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MacosClip, AClippingRoleNarrowsTheClipAndOtherRolesLeaveIt) {
  const Rect window{50, 50, 200, 200};
  struct Case {
    const char* role;
    std::optional<Rect> clip, frame, expected;
  };
  const Case cases[] = {
      {"AXScrollArea", window, Rect{0, 0, 100, 100}, Rect{50, 50, 50, 50}},
      {"AXScrollArea", window, Rect{300, 300, 100, 100}, Rect{0, 0, 0, 0}},
      {"AXScrollArea", window, std::nullopt, std::nullopt},
      {"AXWebArea", std::nullopt, Rect{0, 0, 100, 100}, std::nullopt},
      {"AXGroup", window, Rect{0, 0, 10, 10}, window},
      {"AXButton", std::nullopt, Rect{0, 0, 10, 10}, std::nullopt},
      {"AXApplication", window, std::nullopt, window},
      {"", window, std::nullopt, window},
      // A NaN edge gives way to the other operand.
      {"AXSheet", window, Rect{kNaN, 0, 100, 100}, Rect{50, 50, 200, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(update_clip(c.clip, c.role, c.frame), c.expected);
  }
}

TEST(MacosElementLists, NoElementTwiceAndEachChildWithItsPath) {
  Fixture f(scene("clipping.json"));
  {
    std::vector<dt::AxRef> list;
    push_unique_element(list, f.desktop->element("shown"));
    push_unique_element(list, f.desktop->element("below"));
    push_unique_element(list, f.desktop->element("shown"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], f.desktop->element("below"));

    std::vector<std::pair<dt::AxRef, std::string>> out;
    push_child_paths(list, "w", 0, out);
    push_child_paths({f.desktop->element("gone")}, "w", 2, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].second, "w/children/0");
    EXPECT_EQ(out[1].second, "w/children/1");
    EXPECT_EQ(out[2].second, "w/children/2");
    EXPECT_EQ(out[2].first, f.desktop->element("gone"));
  }
  EXPECT_EQ(f.desktop->retained(), 0);
}

// The scene with a chain of `depth` groups below the application, at whose end lies an element
// that names the window as its own.
std::shared_ptr<dt::SimulatedDesktop> with_chain(int depth) {
  json chain = {{"key", "deep"}, {"role", "AXButton"}, {"links", {{"AXWindow", "window"}}}};
  for (int i = 0; i < depth; ++i) chain = {{"role", "AXGroup"}, {"children", json::array({chain})}};
  json doc = json::parse(read_fixture("clipping.json"));
  doc["applications"][0]["menus"] = json::array({chain});
  return scene_of(doc);
}

// The clip an ancestry read found; a failure shows as the test's.
std::optional<Rect> clip_of(const AdapterResult<std::optional<Rect>>& read) {
  EXPECT_TRUE(read) << read.error().message;
  return read ? *read : std::nullopt;
}

TEST(MacosClip, TheAncestryClipsUpToTheWindowWithinFiftySteps) {
  const Deadline d = deadline_after_ms(5000).value();
  {
    Fixture f(scene("clipping.json"));
    auto& ax = *f.desktop;
    EXPECT_EQ(clip_of(read_clip_ancestry(ax, ax.element("shown"), d)), (Rect{10, 100, 200, 50}));
    EXPECT_EQ(clip_of(read_clip_ancestry(ax, ax.element("gone"), d)), (Rect{10, 100, 200, 50}));
    EXPECT_EQ(clip_of(read_clip_ancestry(ax, ax.element("password"), d)), (Rect{0, 0, 400, 300}));
    // A clipping ancestor without a frame leaves nothing known below it.
    EXPECT_EQ(clip_of(read_clip_ancestry(ax, ax.element("inner"), d)), std::optional<Rect>());
    f.desktop->kill_element("shown");
    auto dead = read_clip_ancestry(ax, ax.element("shown"), d);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().code, ErrorCode::StaleRef);
    EXPECT_EQ(dead.error().message, "Could not read AXWindow for live state");
    EXPECT_EQ(dead.error().details, (json{{"attribute", "AXWindow"}, {"ax_error", -25202}}));
  }
  {
    Fixture f(with_chain(49));
    EXPECT_EQ(clip_of(read_clip_ancestry(*f.desktop, f.desktop->element("deep"), d)),
              (Rect{0, 0, 400, 300}));
  }
  {
    Fixture f(with_chain(50));
    auto deep = read_clip_ancestry(*f.desktop, f.desktop->element("deep"), d);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(deep.error().message, "Clipping ancestry exceeded its bounded depth");
  }
}

TEST(MacosClip, TheSnapshotCarriesTheClipDownTheWalk) {
  Fixture f(scene("clipping.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree) << tree.error().message;
  auto offscreen = [&](std::string_view name) {
    const ObservedNode* n = find_named(*tree, name);
    EXPECT_TRUE(n && n->properties.states.get()) << name;
    const auto& states = *n->properties.states.get();
    return std::find(states.begin(), states.end(), "offscreen") != states.end();
  };
  EXPECT_FALSE(offscreen("Shown"));
  EXPECT_FALSE(offscreen("Password"));
  // Touching the scroll area's edge from either side, or scrolled far out of it.
  EXPECT_TRUE(offscreen("Below"));
  EXPECT_TRUE(offscreen("Above"));
  EXPECT_TRUE(offscreen("Gone"));
  // Below a clipping ancestor without a frame nothing is known to be off screen.
  EXPECT_FALSE(offscreen("Inner"));
}

}  // namespace
}  // namespace tendril::macos
