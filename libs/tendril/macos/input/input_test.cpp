#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/clock/clock.hpp"
#include "tendril/macos/input/key_names.hpp"
#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/input/mouse.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using T = dt::InputEvent::Type;

// A desktop from a scene patch, read on a test clock: every pause passes at once and lands
// exactly where the code under test put it.
struct InputFixture {
  explicit InputFixture(const json& scene = json::object())
      : desktop(*dt::SimulatedDesktop::parse(scene.dump())) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  std::shared_ptr<dt::SimulatedDesktop> desktop;

  AdapterResult<void> post(const MouseInput& in, std::uint64_t ms = 5000) {
    return post_mouse_input(*desktop, in, deadline_after_ms(ms).value(),
                            [] { return AdapterResult<void>{}; });
  }
};

MouseInput at(MouseInput::Kind kind, double x, double y) {
  MouseInput in;
  in.kind = kind;
  in.x = x;
  in.y = y;
  return in;
}

TEST(MacosPointer, CoordinatesCountsAndStatelessButtonsAreCheckedBeforeAnythingIsPosted) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double x : {1'000'000.5, -1'000'000.5, inf, -inf, nan}) {
    InputFixture f;
    auto refused = f.post(at(MouseInput::Kind::Move, x, 10));
    ASSERT_FALSE(refused) << x;
    EXPECT_EQ(refused.error().message,
              "Mouse coordinates must be finite and within -1000000..=1000000");
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_TRUE(f.desktop->events().empty());
  }
  InputFixture edge;
  ASSERT_TRUE(edge.post(at(MouseInput::Kind::Move, 1'000'000, -1'000'000)));
  EXPECT_EQ(edge.desktop->events().back().location, (dt::AxPoint{1'000'000, -1'000'000}));

  for (std::uint32_t count : {0u, 101u}) {
    InputFixture f;
    MouseInput click = at(MouseInput::Kind::Click, 10, 10);
    click.count = count;
    auto refused = f.post(click);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Mouse click count must be between 1 and 100");
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_TRUE(f.desktop->events().empty());
  }
  InputFixture hundred;
  MouseInput click = at(MouseInput::Kind::Click, 10, 10);
  click.count = 100;
  click.button = MouseButton::Other;
  ASSERT_TRUE(hundred.post(click, 60'000));
  const auto events = hundred.desktop->events();
  ASSERT_EQ(events.size(), 202u);
  EXPECT_EQ(events[200].type, T::OtherMouseDown);
  EXPECT_EQ(events[200].button, dt::kMouseButtonCenter);
  EXPECT_EQ(events[201].type, T::OtherMouseUp);
  EXPECT_EQ(events[201].click_state, 100);

  for (auto kind : {MouseInput::Kind::Down, MouseInput::Kind::Up}) {
    for (std::uint64_t ms : {5000, 0}) {
      InputFixture f;
      auto refused = f.post(at(kind, 10, 10), ms);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, ms ? ErrorCode::ActionNotSupported : ErrorCode::Timeout);
      EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
      EXPECT_TRUE(f.desktop->events().empty());
    }
  }
}

TEST(MacosPointer, AMoveApproachesFromBesideThePointAndIsReadBack) {
  struct Case {
    double x, first_x;
  };
  for (const Case c : {Case{-999'999, -999'998}, Case{-999'998.5, -999'999.5}, Case{40, 39}}) {
    InputFixture f;
    ASSERT_TRUE(f.post(at(MouseInput::Kind::Move, c.x, 7)));
    const auto events = f.desktop->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].location, (dt::AxPoint{c.first_x, 7}));
    EXPECT_EQ(events[1].location, (dt::AxPoint{c.x, 7}));
  }

  // Half a point off is there; more is not, for the whole 100 ms.
  InputFixture close(json{{"input", {{"pointer_lag", {{"offset", {0.5, -0.5}}}}}}});
  EXPECT_TRUE(close.post(at(MouseInput::Kind::Move, 40, 40)));
  InputFixture away(json{{"input", {{"pointer_lag", {{"offset", {0.51, 0}}}}}}});
  const auto started = pelto::clock::now();
  auto missed = away.post(at(MouseInput::Kind::Move, 40, 40));
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().message, "Physical pointer did not reach the requested position");
  EXPECT_EQ(missed.error().details,
            (json{{"observed", {{"x", 40.51}, {"y", 40}}}, {"requested", {{"x", 40}, {"y", 40}}}}));
  EXPECT_EQ(missed.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(pelto::clock::now() - started, std::chrono::milliseconds(120));
  // A pointer that catches up within the window passes.
  InputFixture late(json{{"input", {{"pointer_lag", {{"offset", {3, 0}}, {"settle_ms", 60}}}}}});
  EXPECT_TRUE(late.post(at(MouseInput::Kind::Move, 40, 40)));
}

TEST(MacosPointer, WheelLinesGoOutInChunksOfTen) {
  struct Case {
    double dy, dx;
    std::vector<std::pair<std::int32_t, std::int32_t>> chunks;  // (vertical, horizontal)
  };
  const Case cases[] = {
      {0.4, 0, {{1, 0}}},
      {-0.2, 0, {{-1, 0}}},
      {25, 3, {{10, 3}, {10, 0}, {5, 0}}},
      {-2.5, 10.5, {{-3, 10}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.dy, c.dx));
    InputFixture f;
    MouseInput wheel = at(MouseInput::Kind::Wheel, 30, 30);
    wheel.wheel_dy = c.dy;
    wheel.wheel_dx = c.dx;
    wheel.modifiers = {Modifier::Shift};
    ASSERT_TRUE(f.post(wheel));
    std::vector<std::pair<std::int32_t, std::int32_t>> got;
    for (const auto& e : f.desktop->events()) {
      if (e.type != T::ScrollWheel) continue;
      got.emplace_back(e.wheel_dy, e.wheel_dx);
      EXPECT_EQ(e.flags, dt::kFlagShift);
      EXPECT_EQ(e.location, (dt::AxPoint{30, 30}));
    }
    EXPECT_EQ(got, c.chunks);
  }
  InputFixture f;
  const Deadline d = deadline_after_ms(5000).value();
  ASSERT_TRUE(post_scroll_wheel(*f.desktop, 1000, -1000, {}, d, 5, 5));
  EXPECT_EQ(f.desktop->events().size(), 102u);  // two moves and 100 wheel events
  for (auto [v, h, message] :
       {std::tuple{1001, 0, "Wheel delta must be within -1000..=1000 lines per axis"},
        std::tuple{0, -1001, "Wheel delta must be within -1000..=1000 lines per axis"},
        std::tuple{0, 0, "Wheel delta must be non-zero"}}) {
    InputFixture g;
    auto refused = post_scroll_wheel(*g.desktop, v, h, {}, d, 5, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, message);
    EXPECT_TRUE(g.desktop->events().empty());
  }
  EXPECT_EQ(wheel_line_delta(std::nan("")).error().message,
            "Wheel line delta must be a finite 32-bit value");
  EXPECT_FALSE(wheel_line_delta(2'147'483'648.0));
  EXPECT_EQ(wheel_line_delta(-2.5), -3);
}

TEST(MacosPointer, ADeadlineInTheHoldStillReleasesTheButton) {
  InputFixture f;
  // Two 10 ms pauses after the moves leave 5 ms of the 10 ms hold.
  MouseInput click = at(MouseInput::Kind::Click, 50, 60);
  auto late = f.post(click, 25);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().details, (json{{"delivered_events", 3}}));
  EXPECT_EQ(late.error().delivery, DispatchDisposition::DeliveredUnverified);
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, T::LeftMouseDown);
  EXPECT_EQ(events[3].type, T::LeftMouseUp);
  EXPECT_EQ(events[3].timestamp_ns - events[2].timestamp_ns, 5'000'000);
}

TEST(MacosPointer, AFailedEventSourceIsMarkedByWhatWentOutBeforeIt) {
  // The move's source is the first; a click then takes one for its mouse-down and one for its
  // mouse-up.
  InputFixture first(json{{"faults", {{"event_sources", {1}}}}});
  auto none = first.post(at(MouseInput::Kind::Click, 5, 5));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Failed to create CGEventSource");
  EXPECT_EQ(none.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(first.desktop->events().empty());

  InputFixture up(json{{"faults", {{"event_sources", {3}}}}});
  auto moved = up.post(at(MouseInput::Kind::Click, 5, 5));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, ErrorCode::Internal);
  EXPECT_EQ(moved.error().delivery, DispatchDisposition::DeliveredUnverified);
  ASSERT_EQ(up.desktop->events().size(), 2u);  // the moves, and no mouse-down without its up
}

TEST(MacosKeys, NamesAreExactAndPunctuationComesFromTheLayout) {
  InputFixture us;
  EXPECT_EQ(resolve_key_code(*us.desktop, "enter"), 36);
  EXPECT_EQ(resolve_key_code(*us.desktop, "return"), 36);
  EXPECT_EQ(resolve_key_code(*us.desktop, "f1"), 122);
  for (const char* unknown : {"Enter", "A", "Return", "f13", ""}) {
    auto refused = resolve_key_code(*us.desktop, unknown);
    ASSERT_FALSE(refused) << unknown;
    EXPECT_EQ(refused.error().message, fmt::format("Unknown key: '{}'", unknown));
    EXPECT_TRUE(refused.error().suggestion->starts_with("Valid keys: a-z, 0-9, return"));
  }
  EXPECT_EQ(resolve_key_code(*us.desktop, "comma"), 43);
  EXPECT_EQ(resolve_key_code(*us.desktop, ","), 43);
  EXPECT_EQ(resolve_key_code(*us.desktop, "grave"), 50);
  EXPECT_EQ(resolve_key_code(*us.desktop, "\\"), 42);

  InputFixture de(json{{"input", {{"keyboard_layout", "de"}}}});
  EXPECT_EQ(resolve_key_code(*de.desktop, "minus"), 44);
  EXPECT_EQ(resolve_key_code(*de.desktop, "z"), 6);  // names keep their ANSI positions
  auto slash = post_key_combo_events(*de.desktop, KeyCombo{{}, "/"}, false, 0,
                                     deadline_after_ms(5000).value());
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(slash.error().message, "No unmodified key types '/' in the active keyboard layout");
  EXPECT_EQ(slash.error().suggestion,
            "This symbol needs a modifier or is missing in the active layout; nothing was sent");
  EXPECT_TRUE(de.desktop->events().empty());

  // The layout is read on the main thread only; named keys work anywhere.
  AdapterResult<std::uint16_t> bracket = 0, left = 0;
  std::thread([&] {
    bracket = resolve_key_code(*us.desktop, "[");
    left = resolve_key_code(*us.desktop, "left");
  }).join();
  ASSERT_FALSE(bracket);
  EXPECT_EQ(bracket.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(bracket.error().message, "Could not read the active keyboard layout to resolve '['");
  EXPECT_EQ(bracket.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(left, 123);
  InputFixture none(json{{"input", {{"keyboard_layout", nullptr}}}});
  EXPECT_EQ(resolve_key_code(*none.desktop, "[").error().code, ErrorCode::ActionFailed);
}

TEST(MacosKeys, ACombinationIsOneKeyDownAndOneKeyUpWithItsFlags) {
  InputFixture f;
  ASSERT_TRUE(post_key_combo_events(*f.desktop, KeyCombo{{"cmd", "shift"}, "a"}, false, 0,
                                    deadline_after_ms(5000).value()));
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.key_code, 0);
    EXPECT_EQ(e.flags, dt::kFlagCommand | dt::kFlagShift);
    EXPECT_EQ(e.target_pid, 0);  // the HID event tap
  }
  EXPECT_EQ(events[0].type, T::KeyDown);
  EXPECT_EQ(events[1].type, T::KeyUp);
  EXPECT_EQ(events[1].timestamp_ns - events[0].timestamp_ns, 4'000'000);

  // A modifier without a flag of its own is refused rather than left off the key.
  InputFixture g;
  auto refused = post_key_combo_events(*g.desktop, KeyCombo{{"command"}, "a"}, false, 0,
                                       deadline_after_ms(5000).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(refused.error().message, "Unknown modifier: 'command'");
  EXPECT_TRUE(g.desktop->events().empty());
}

TEST(MacosKeys, ADeadlineInTheHoldEndsWithTheKeyUpPosted) {
  InputFixture f;
  const pid_t pid = ::getpid();
  auto late =
      post_key_combo_events(*f.desktop, KeyCombo{{}, "x"}, true, pid, deadline_after_ms(2).value());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().details, (json{{"delivered_chunks", 1}, {"total_chunks", 1}}));
  EXPECT_EQ(late.error().delivery, DispatchDisposition::DeliveredUnverified);
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, T::KeyUp);
  EXPECT_EQ(events[1].target_pid, pid);
  EXPECT_EQ(events[1].timestamp_ns - events[0].timestamp_ns, 2'000'000);

  // With nothing left nothing is sent.
  InputFixture spent;
  auto none = post_key_combo_events(*spent.desktop, KeyCombo{{}, "x"}, false, 0,
                                    deadline_after_ms(0).value());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(spent.desktop->events().empty());
}

}  // namespace
}  // namespace tendril::macos
