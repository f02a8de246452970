#include "tendril/macos/input/mouse/mouse_drag.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/clock/clock.hpp"
#include "tendril/core/cursor/motion.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using T = dt::InputEvent::Type;

// The simulated desktop's input, with a hook that sees every event as it is posted (and may
// move the test clock on at that moment).
class InputRecorder final : public dt::InputDevice {
 public:
  explicit InputRecorder(dt::InputDevice& inner) : inner_(inner) {}
  std::function<void(const dt::InputEvent&)> on_post;
  std::vector<dt::InputEvent> posted;

  dt::EventSource create_event_source(dt::EventSourceState s) override {
    return inner_.create_event_source(s);
  }
  std::optional<dt::InputEvent> create_mouse_event(const dt::EventSource& s, T type, dt::AxPoint at,
                                                   std::uint32_t b) override {
    return inner_.create_mouse_event(s, type, at, b);
  }
  std::optional<dt::InputEvent> create_keyboard_event(const dt::EventSource& s, std::uint16_t k,
                                                      bool down) override {
    return inner_.create_keyboard_event(s, k, down);
  }
  std::optional<dt::InputEvent> create_scroll_wheel_event(const dt::EventSource& s, std::int32_t a,
                                                          std::int32_t b, std::int32_t c) override {
    return inner_.create_scroll_wheel_event(s, a, b, c);
  }
  std::optional<dt::AxPoint> pointer_location(const dt::EventSource& s) override {
    return inner_.pointer_location(s);
  }
  void post(const dt::InputEvent& e) override {
    inner_.post(e);
    posted.push_back(e);
    if (on_post) on_post(e);
  }
  void post_to_pid(pid_t pid, const dt::InputEvent& e) override { inner_.post_to_pid(pid, e); }
  dt::AxPoint pointer() override { return inner_.pointer(); }
  double seconds_since_last_input() override { return inner_.seconds_since_last_input(); }
  double seconds_since_own_input() override { return inner_.seconds_since_own_input(); }
  bool session_screen_locked() override { return inner_.session_screen_locked(); }
  std::optional<dt::KeyboardLayout> current_keyboard_layout() override {
    return inner_.current_keyboard_layout();
  }
  std::uint8_t keyboard_type() override { return inner_.keyboard_type(); }
  dt::KeyTranslation key_translate(const dt::KeyboardLayout& l, std::uint16_t k, std::uint16_t a,
                                   std::uint32_t m, std::uint32_t t, std::uint32_t o,
                                   std::uint32_t d) override {
    return inner_.key_translate(l, k, a, m, t, o, d);
  }

 private:
  dt::InputDevice& inner_;
};

// A drag on a test clock: every pause passes at once and lands where the drag put it.
struct DragFixture {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  std::shared_ptr<dt::SimulatedDesktop> desktop = *dt::SimulatedDesktop::parse("{}");
  InputRecorder input{*desktop};

  AdapterResult<OperationReport> drag(const PointerDrag& d, std::uint64_t ms = 120'000) {
    return drag_pointer(input, d, deadline_after_ms(ms).value());
  }
  std::size_t count(T type, std::optional<Point> at = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& e : input.posted)
      n += e.type == type && (!at || (e.location.x == at->x && e.location.y == at->y));
    return n;
  }
};

PointerDrag drag_of(std::optional<std::uint64_t> duration, std::optional<std::uint64_t> drop) {
  return PointerDrag{duration, drop, Point{100, 100}, Point{400, 250}};
}

TEST(MacosDrag, LimitsAndTheTimeTheDragNeedsAreCheckedBeforeAnythingIsPosted) {
  {
    DragFixture f;
    auto done = f.drag(drag_of(60'000, 30'000));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->action, "drag");
    ASSERT_EQ(done->steps.size(), 1u);
    EXPECT_EQ(done->steps[0].label, "pointer_drag");
    EXPECT_EQ(done->steps[0].mechanism, StepMechanism::PhysicalSynthetic);
    EXPECT_EQ(done->disposition, DispatchDisposition::DeliveredUnverified);
    ASSERT_TRUE(done->target);
    EXPECT_EQ(std::get<DragTarget>(*done->target).to, (Point{400, 250}));
  }
  struct Refusal {
    PointerDrag drag;
    std::uint64_t deadline_ms;
    ErrorCode code;
    std::string message;
  };
  const Refusal refusals[] = {
      {drag_of(60'001, 0), 120'000, ErrorCode::InvalidArgs,
       "Drag duration must not exceed 60000ms"},
      {drag_of(0, 30'001), 120'000, ErrorCode::InvalidArgs,
       "Drag drop delay must not exceed 30000ms"},
      {PointerDrag{std::nullopt, std::nullopt, Point{1'000'001, 0}, Point{0, 0}}, 120'000,
       ErrorCode::InvalidArgs, "Mouse coordinates must be finite and within -1000000..=1000000"},
      {drag_of(std::nullopt, std::nullopt), 999, ErrorCode::Timeout,
       "Drag cannot complete within the remaining deadline"},
  };
  for (const auto& r : refusals) {
    DragFixture f;
    auto refused = f.drag(r.drag, r.deadline_ms);
    ASSERT_FALSE(refused) << r.message;
    EXPECT_EQ(refused.error().code, r.code);
    EXPECT_EQ(refused.error().message, r.message);
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_TRUE(f.input.posted.empty()) << r.message;
  }
  DragFixture f;
  auto late = f.drag(drag_of(std::nullopt, std::nullopt), 999);
  EXPECT_EQ(
      late.error().details,
      (json{{"physical_delivery_started", false}, {"required_ms", 1000}, {"remaining_ms", 999}}));
  EXPECT_EQ(late.error().suggestion, "The target application may be busy or unresponsive");
}

TEST(MacosDrag, ThePointerFollowsTheDefaultPlanInSixteenMillisecondSteps) {
  struct Case {
    std::uint64_t duration;
    std::uint64_t steps;
  };
  for (const Case c : {Case{0, 1}, Case{16, 1}, Case{17, 2}, Case{60'000, 3'750}}) {
    EXPECT_EQ(drag_step_count(c.duration), c.steps) << c.duration;
    DragFixture f;
    const auto start = pelto::clock::now();
    ASSERT_TRUE(f.drag(drag_of(c.duration, 0))) << c.duration;
    // Down, one dragged event per step and, with no drop delay, the release at once.
    const auto& posted = f.input.posted;
    ASSERT_EQ(posted.size(), c.steps + 2) << c.duration;
    EXPECT_EQ(posted.front().type, T::LeftMouseDown);
    EXPECT_EQ(posted.front().location, (dt::AxPoint{100, 100}));
    EXPECT_EQ(posted.back().type, T::LeftMouseUp);
    EXPECT_EQ(posted.back().location, (dt::AxPoint{400, 250}));
    EXPECT_EQ(f.count(T::LeftMouseUp), 1u);
    const CursorMotionPlan plan =
        plan_cursor_motion(CursorMotionProfile{}, 0, Point{100, 100}, Point{400, 250});
    for (std::uint64_t i = 1; i <= c.steps; ++i) {
      const Point want = cursor_motion_point_at(plan, i * plan.duration_ms / c.steps);
      ASSERT_EQ(posted[i].type, T::LeftMouseDragged);
      ASSERT_EQ(posted[i].location, (dt::AxPoint{want.x, want.y})) << c.duration << " " << i;
    }
    // The hold and the travel, and nothing more.
    EXPECT_EQ(pelto::clock::now() - start, std::chrono::milliseconds(200 + c.duration));
  }

  // The drop delay refreshes the position over the destination every 16 ms.
  DragFixture f;
  ASSERT_TRUE(f.drag(drag_of(16, 40)));
  EXPECT_EQ(f.count(T::LeftMouseDragged, Point{400, 250}), 4u);  // the last step and 3 refreshes
}

TEST(MacosDrag, ADeadlineInTheDropDelayReleasesTheButtonAtTheSource) {
  DragFixture f;
  // Time runs out after the second refresh over the destination.
  int over_destination = 0;
  f.input.on_post = [&](const dt::InputEvent& e) {
    if (e.type == T::LeftMouseDragged && e.location == dt::AxPoint{400, 250} &&
        ++over_destination == 3)
      f.clock.advance(std::chrono::seconds(10));
  };
  auto failed = f.drag(drag_of(32, 1000), 1300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Timeout);
  EXPECT_EQ(failed.error().delivery, DispatchDisposition::DeliveredUnverified);
  // The down, two travel steps (the second at the destination) and two refreshes.
  EXPECT_EQ(failed.error().details, (json{{"delivered_events", 5},
                                          {"emergency_release_posted", true},
                                          {"emergency_release_acknowledged", false}}));
  EXPECT_EQ(failed.error().suggestion,
            "Inspect the source and destination before retrying; the emergency release was "
            "posted without an OS acknowledgement");
  const auto& posted = f.input.posted;
  ASSERT_GE(posted.size(), 2u);
  EXPECT_EQ(posted[posted.size() - 2].type, T::LeftMouseDragged);
  EXPECT_EQ(posted[posted.size() - 2].location, (dt::AxPoint{100, 100}));
  EXPECT_EQ(posted.back().type, T::LeftMouseUp);
  EXPECT_EQ(posted.back().location, (dt::AxPoint{100, 100}));
  EXPECT_EQ(f.count(T::LeftMouseUp), 1u);
  EXPECT_EQ(f.desktop->pointer(), (dt::AxPoint{100, 100}));
}

TEST(MacosPointerOperation, ReportsByKindAndRawKeysAreAlwaysRefused) {
  struct Case {
    MouseInput::Kind kind;
    const char* action;
    const char* step;
  };
  const Case cases[] = {{MouseInput::Kind::Move, "mouse-move", "pointer_move"},
                        {MouseInput::Kind::Click, "mouse-click", "pointer_click"},
                        {MouseInput::Kind::Wheel, "mouse-wheel", "pointer_wheel"}};
  for (const auto& c : cases) {
    DragFixture f;
    MouseInput in;
    in.kind = c.kind;
    in.x = 30;
    in.y = 40;
    in.wheel_dy = 2;
    auto report = perform_pointer_input(f.input, in, deadline_after_ms(5000).value());
    ASSERT_TRUE(report) << c.action << ": " << report.error().message;
    EXPECT_EQ(report->action, c.action);
    ASSERT_EQ(report->steps.size(), 1u);
    EXPECT_EQ(report->steps[0].label, c.step);
    EXPECT_EQ(report->steps[0].outcome, StepOutcome::Succeeded);
    EXPECT_EQ(report->steps[0].mechanism, StepMechanism::PhysicalSynthetic);
    EXPECT_EQ(std::get<PointerTarget>(*report->target).point, (Point{30, 40}));
    const bool move = c.kind == MouseInput::Kind::Move;
    EXPECT_EQ(report->disposition, move ? DispatchDisposition::DeliveredVerified
                                        : DispatchDisposition::DeliveredUnverified);
    EXPECT_EQ(report->steps[0].verified, move ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(report->details,
              move ? std::optional<json>(json{{"verification_scope", "pointer_position"}})
                   : std::nullopt);
    EXPECT_FALSE(f.input.posted.empty());
  }
  // post_mouse_input's own errors come back as they are.
  DragFixture down;
  MouseInput held;
  held.kind = MouseInput::Kind::Down;
  auto refused = perform_pointer_input(down.input, held, deadline_after_ms(5000).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ActionNotSupported);

  DragFixture keys;
  auto key = post_raw_key_transition();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(key.error().message, "Standalone key-down/key-up is unavailable in stateless mode");
  EXPECT_EQ(key.error().details,
            (json{{"raw_input_emitted", false}, {"requires_daemon_owned_transaction", true}}));
  EXPECT_EQ(key.error().suggestion,
            "Use the atomic 'press' command; spanning key holds require a daemon-owned session "
            "that can release keys after disconnect");
  EXPECT_TRUE(keys.input.posted.empty());
}

}  // namespace
}  // namespace tendril::macos
