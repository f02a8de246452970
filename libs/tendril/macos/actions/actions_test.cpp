#include <gtest/gtest.h>

#include "tendril/macos/actions/hit_testing.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosDispatch, AHeadedClickIsPostedAndPressesWhatLiesUnderIt) {
  Fixture f(scene("notes_form.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const ObservedNode* ok = find_named(*tree, "OK");
  ASSERT_TRUE(ok && ok->properties.element);

  DispatchRequest headed;
  headed.element = ok->properties.element;
  headed.action.kind = ActionKind::Click;
  headed.allow_focus_change = headed.allow_cursor_move = true;
  auto done = f.adapter.perform_element_action(headed, deadline_after_ms(5000).value());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->route, "input");
  // Two moves to the element's centre, then the press and release there.
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 4u);
  using T = dt::InputEvent::Type;
  EXPECT_EQ(events[0].type, T::MouseMoved);
  EXPECT_EQ(events[0].location, (dt::AxPoint{159, 312}));
  EXPECT_EQ(events[1].type, T::MouseMoved);
  EXPECT_EQ(events[2].type, T::LeftMouseDown);
  EXPECT_EQ(events[3].type, T::LeftMouseUp);
  EXPECT_EQ(events[3].location, (dt::AxPoint{160, 312}));
  EXPECT_EQ(events[3].click_state, 1);
  EXPECT_EQ(f.desktop->attribute("status", "AXValue"), (dt::AxValue{dt::to_utf16("Saved")}));
}

TEST(MacosDispatch, ASemanticPressPostsNoInput) {
  Fixture f(scene("notes_form.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  DispatchRequest press;
  press.element = find_named(*tree, "Agree")->properties.element;
  press.action.kind = ActionKind::Toggle;
  auto done = f.adapter.perform_element_action(press, deadline_after_ms(5000).value());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->route, "accessibility");
  EXPECT_TRUE(f.desktop->events().empty());
  EXPECT_EQ(f.desktop->attribute("agree", "AXValue"), (dt::AxValue{std::int64_t{1}}));

  // An element that died since it was observed is a stale reference; nothing was delivered.
  f.desktop->kill_element("agree");
  auto stale = f.adapter.perform_element_action(press, deadline_after_ms(5000).value());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(stale.error().delivery, DispatchDisposition::NotDelivered);
}

RefActionRequest route_request(ActionKind kind, bool focus, bool cursor) {
  RefActionRequest request;
  request.action.kind = kind;
  request.allow_focus_change = focus;
  request.allow_cursor_move = cursor;
  return request;
}

TEST(MacosActions, RoutesFollowThePolicyTheActionAndTheNativeMenu) {
  Fixture f(scene("native_menus.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto menu = observe_menu(f);
  ASSERT_TRUE(menu);
  const ObservedNode* copy = find_named(*menu, "Open");
  ASSERT_TRUE(copy && copy->properties.element);
  auto field = f.adapter.focused_element(static_cast<std::uint32_t>(f.window().pid), d);
  ASSERT_TRUE(field && *field);

  struct Case {
    ActionKind kind;
    bool focus, cursor, in_menu;
    ActionRoute route;
  };
  using R = ActionRoute;
  const Case cases[] = {
      {ActionKind::Click, true, true, true, R::NativeMenuPress},
      {ActionKind::RightClick, true, true, true, R::NativeMenuGesture},
      {ActionKind::TripleClick, true, true, true, R::NativeMenuGesture},
      {ActionKind::Click, true, true, false, R::HeadedPointer},
      {ActionKind::Scroll, true, true, false, R::HeadedPointer},
      {ActionKind::Drag, true, true, false, R::HeadedPointer},
      {ActionKind::Type, true, true, false, R::HeadedKeyboard},
      {ActionKind::ScrollTo, true, true, true, R::HeadedKeyboard},
      {ActionKind::Click, true, false, true, R::AccessibilityOnly},
      {ActionKind::Hover, false, true, false, R::AccessibilityOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", action_name(c.kind), c.focus, c.cursor, c.in_menu));
    const RefActionRequest request = route_request(c.kind, c.focus, c.cursor);
    auto route = f.adapter.element_action_route(
        c.in_menu ? *copy->properties.element : (*field)->element, request, d);
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_EQ(*route, c.route);
  }

  // The saved target's route goes through its element token alone.
  const WindowRecord w = f.window();
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.retained_object = copy->properties.retained_object;
  entry.role = "menuitem";
  const RefActionRequest right = route_request(ActionKind::RightClick, true, true);
  EXPECT_EQ(f.adapter.target_action_route(entry, right, d), R::NativeMenuGesture);
  EXPECT_EQ(f.adapter.target_action_route(entry, route_request(ActionKind::Type, true, true), d),
            R::HeadedKeyboard);
  RefEntry no_token = entry;
  no_token.retained_object.reset();
  EXPECT_EQ(
      f.adapter.target_action_route(no_token, route_request(ActionKind::Click, true, false), d),
      R::AccessibilityOnly);  // nothing is resolved without the permissions
  EXPECT_FALSE(f.adapter.target_action_route(no_token, right, d));
  f.desktop->kill_element("open");
  auto dead = f.adapter.target_action_route(entry, right, d);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().code, ErrorCode::StaleRef);
}

TEST(MacosHitTest, ThePointTellsWhetherTheElementReceivesEventsOrWhatCoversIt) {
  Fixture f(scene("hit_test.json"));
  const Deadline d = deadline_after_ms(5000).value();
  {
    auto tree = f.observe(limits_for(5000));
    ASSERT_TRUE(tree);
    auto handle = [&](std::string_view name) {
      const ObservedNode* n = find_named(*tree, name);
      EXPECT_TRUE(n && n->properties.element) << name;
      return *n->properties.element;
    };
    using K = HitTestOutcome::Kind;
    struct Case {
      const char* element;
      double x, y;
      K kind;
    };
    const Case cases[] = {
        {"Save", 40, 40, K::ReceivesEvents},
        {"Save", 10, 10, K::ReceivesEvents},
        {"Save", 80, 15, K::Occluded},   // the banner lies on top
        {"Save", 300, 250, K::Unknown},  // outside the element
        {"Row", 50, 130, K::ReceivesEvents},
        {"Row", 50, 170, K::Unknown},          // inside the row, but the scroll area clips it away
        {"Row", 110, 150, K::ReceivesEvents},  // the right and bottom edges of the visible part
        {"Gone", 50, 210, K::Unknown},         // scrolled out of its scroll area
        {"Flat", 310, 10, K::Unknown},         // a zero-height element
        // The system-wide answer stops at the view around the link; the application's does not.
        {"Link", 240, 175, K::ReceivesEvents},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at {},{}", c.element, c.x, c.y));
      auto outcome = f.adapter.hit_test(handle(c.element), c.x, c.y, d);
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->kind, c.kind);
    }
    auto covered = f.adapter.hit_test(handle("Save"), 80, 15, d);
    ASSERT_TRUE(covered && covered->occluder);
    EXPECT_EQ(covered->occluder->role, "statictext");
    EXPECT_EQ(covered->occluder->name, "Banner");
    EXPECT_EQ(covered->occluder->bounds, (Rect{60, 10, 200, 15}));
    auto dialog = f.adapter.hit_test(handle("Print"), 30, 230, d);
    ASSERT_TRUE(dialog && dialog->occluder);
    EXPECT_EQ(dialog->occluder->role, "dialog");
    EXPECT_EQ(dialog->occluder->name, "Confirm");
    EXPECT_EQ(dialog->occluder->bounds, (Rect{10, 210, 150, 60}));

    // A target without width is unknown before anything is asked at the point.
    auto positions = [&] {
      const auto calls = f.desktop->calls();
      return std::count_if(calls.begin(), calls.end(),
                           [](const dt::AxCallRecord& c) { return c.call == "position"; });
    };
    const auto asked = positions();
    auto thin = f.adapter.hit_test(handle("Thin"), 300, 175, d);
    ASSERT_TRUE(thin);
    EXPECT_EQ(thin->kind, K::Unknown);
    EXPECT_EQ(positions(), asked);

    // The target's frame is read strictly: an element that vanished fails the test.
    f.desktop->kill_element("save");
    auto dead = f.adapter.hit_test(handle("Save"), 40, 40, d);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(dead.error().details->at("ax_error"), dt::kAXErrorInvalidUIElement);
  }
  EXPECT_EQ(f.desktop->retained(), 0);

  // A look-alike answered at the point is another element: identity decides, not content.
  Fixture twin(
      scene_with("hit_test.json",
                 json::parse(R"({"scripts": [{"call": "position", "steps": [{"twin": true}]}]})")));
  auto tree = twin.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  auto outcome = twin.adapter.hit_test(*find_named(*tree, "Save")->properties.element, 40, 40, d);
  ASSERT_TRUE(outcome && outcome->occluder) << (outcome ? "no occluder" : outcome.error().message);
  EXPECT_EQ(outcome->kind, HitTestOutcome::Kind::Occluded);
  EXPECT_EQ(outcome->occluder->name, "Save");
  EXPECT_NE(token_hex(*twin.desktop, "save#twin"), token_hex(*twin.desktop, "save"));
}

TEST(MacosHitTest, AnOccluderWhoseTitleTheBudgetCutsLeavesTheAnswerUnknown) {
  const std::string title(70'000, 'x');
  Fixture f(scene_of(json::parse(R"({"applications": [{"name": "Board", "frontmost": true,
      "windows": [{"number": 3, "title": "Board", "bounds": [0, 0, 400, 300], "tree": {
        "children": [
          {"key": "under", "role": "AXButton", "title": "Under", "frame": [10, 10, 100, 40]},
          {"key": "over", "role": "AXStaticText", "frame": [10, 10, 100, 40]}]}}]}]})")));
  f.desktop->set_attribute("over", "AXTitle", {dt::to_utf16(title)});
  const Deadline d = deadline_after_ms(5000).value();
  auto outcome = f.adapter.hit_test(to_handle(f.desktop->element("under")), 20, 20, d);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->kind, HitTestOutcome::Kind::Unknown);

  NodeReadBudget budget;
  auto cut = read_hit_test_text(*f.desktop, f.desktop->element("over"), "AXTitle",
                                ax_deadline_from_budget(d).value(), budget, "hit_test.title");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(cut.error().message, "Hit-test text evidence exceeded its observation budget");
  EXPECT_EQ(
      cut.error().details,
      (json{{"attribute", "AXTitle"}, {"complete", false}, {"kind", "hit_test_text_incomplete"}}));
}

}  // namespace
}  // namespace tendril::macos
