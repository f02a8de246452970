// The input tasks over a live simulated desktop whose applications are real child processes:
// what reaches the input recorder, in what order and with which pauses (on a test clock), what
// is refused before anything is posted, the keyboard closures run from the framework's main
// queue, and the semantic action's one retry.

#include "node_runtime/domains/computer_use/input/tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Type = desktop::InputEvent::Type;

// A 1440 x 900 display at 2x; Form fills most of it and is in front, Other's strip lies below.
json input_scene(const json& faults = json::object(), const json& other = json::object()) {
  json other_app = {{"name", "Other"},
                    {"windows",
                     {{{"number", 5},
                       {"title", "Other"},
                       {"bounds", {0, 870, 300, 30}},
                       {"tree", {{"attributes", {{"AXMinimized", false}}}}}}}}};
  if (other.is_object()) other_app.update(other);
  return {{"displays", {{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"scale", 2}}}},
          {"applications",
           {{{"name", "Form"},
             {"windows",
              {{{"number", 3},
                {"title", "Form"},
                {"bounds", {0, 0, 1400, 860}},
                {"tree",
                 {{"children",
                   {{{"key", "ok"},
                     {"role", "AXButton"},
                     {"title", "OK"},
                     {"frame", {120, 90, 80, 24}},
                     {"actions", {"AXPress"}}}}}}}}}}},
            other_app}},
          {"frontmost", "Form"},
          {"faults", faults.is_object() ? faults : json::object()}};
}

struct Desk {
  // Pauses and event times on a test clock unless `real_time`. Closures that wait on the
  // desktop's own processes (activation, the frontmost application's lookup) take real time,
  // which a test clock that passes each poll's sleep at once would count out as a deadline.
  explicit Desk(const json& scene = input_scene(), bool real_time = false) {
    desktop = live.start(scene);
    if (!real_time) on_clock.emplace(clock);
  }
  CuTargets only(std::string_view app) {
    return CuTargets{{CuTarget{desktop->pid_of(app), std::string(app), std::nullopt}}, true};
  }
  CuTargets form() { return only("Form"); }
  std::vector<desktop::InputEvent> events() const { return desktop->events(); }
  std::vector<Type> types() const { return testing::event_types(*desktop); }

  testing::Permitted permitted{true};
  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
  pelto::clock::TestClock clock;
  std::optional<pelto::clock::ScopedClock> on_clock;
};

std::int64_t ms_between(const desktop::InputEvent& a, const desktop::InputEvent& b) {
  return (b.timestamp_ns - a.timestamp_ns) / 1'000'000;
}

TEST(GuiClickTask, MovesThenClicksAsTheButtonAndCountAsk) {
  struct Case {
    std::string button;
    std::uint64_t count;
    std::vector<Type> types;
  };
  const std::vector<Case> cases = {
      {"left", 1, {Type::MouseMoved, Type::LeftMouseDown, Type::LeftMouseUp}},
      {"left",
       3,
       {Type::MouseMoved, Type::LeftMouseDown, Type::LeftMouseUp, Type::LeftMouseDown,
        Type::LeftMouseUp, Type::LeftMouseDown, Type::LeftMouseUp}},
      {"right",
       2,
       {Type::MouseMoved, Type::RightMouseDown, Type::RightMouseUp, Type::RightMouseDown,
        Type::RightMouseUp}},
      {"left", 0, {Type::MouseMoved}},
  };
  for (const auto& c : cases) {
    Desk d;
    ASSERT_TRUE(gui_click_task(c.button, c.count, 151, 101, d.form()))
        << c.button << " x " << c.count;
    EXPECT_EQ(d.types(), c.types) << c.button << " x " << c.count;
    for (const auto& e : d.events()) EXPECT_EQ(e.location, (desktop::AxPoint{151, 101}));
  }
}

TEST(GuiClickTask, LeftTwiceIsTheDoubleClickSequenceWithItsPauses) {
  Desk d;
  ASSERT_TRUE(gui_click_task("left", 2, 151, 101, d.form()));
  const auto e = d.events();
  ASSERT_EQ(d.types(), (std::vector<Type>{Type::MouseMoved, Type::LeftMouseDown, Type::LeftMouseUp,
                                          Type::LeftMouseDown, Type::LeftMouseUp}));
  EXPECT_EQ(e[1].click_state, 1);
  EXPECT_EQ(e[3].click_state, 2);
  EXPECT_EQ(e[4].click_state, 2);
  EXPECT_EQ(ms_between(e[2], e[3]), 50);
  EXPECT_EQ(ms_between(e[3], e[4]), 10);
  // The closing pause: the task ends 50 ms after the last event.
  EXPECT_EQ((d.clock.now().count() - e[4].timestamp_ns) / 1'000'000, 50);
}

TEST(GuiClickTask, RefusesBeforeAnythingIsPosted) {
  Desk d;
  auto left = gui_click_task("Left", 1, 151, 101, d.form());
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(),
            NodeError::validation_failed("Invalid button 'Left', expected left|right"));
  // A point over another application's window than the approved one.
  auto other = gui_click_task("left", 1, 50, 880, d.form());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), NodeError::execution_failed(std::string(kNotApprovedTarget)));
  EXPECT_TRUE(d.events().empty());
}

TEST(InputEngine, MovesUpToTheEdgeAndRefusesOnePast) {
  Desk d;
  const auto adapter = testing::adapter_over(d.desktop);
  auto engine = new_gui_engine(*adapter);
  ASSERT_TRUE(engine);
  EXPECT_TRUE((*engine)->move_to(1440, 900));
  EXPECT_EQ(d.events().back().location, (desktop::AxPoint{1440, 900}));
  auto past = (*engine)->move_to(1441, 900);
  ASSERT_FALSE(past);
  EXPECT_EQ(d.events().size(), 1u);
  EXPECT_EQ((*engine)->drag_to(1440, 901).error().message, "Drag Mouse out of screen boundaries");
  EXPECT_EQ((*engine)->key_code("pageup"), 116);
  EXPECT_EQ((*engine)->key_down("hyper").error().message, "Unknown key 'hyper'");
}

TEST(GuiClickTask, AMoveOffTheScreenIsTheMoveFailure) {
  // A window reaching past the display, so the point is approved but off the screen.
  Desk d(input_scene(
      {}, {{"windows", {{{"number", 5}, {"title", "Wide"}, {"bounds", {1300, 870, 400, 30}}}}}}));
  auto past = gui_click_task("left", 1, 1441, 880, d.only("Other"));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_TRUE(past.error().message().starts_with("Mouse move failed: ")) << past.error().message();
  EXPECT_TRUE(d.events().empty());
}

TEST(GuiScrollTask, PlacesThePointerInPointsThenScrolls) {
  struct Case {
    std::optional<double> x, y;
    std::optional<desktop::AxPoint> moved_to;
  };
  const std::vector<Case> cases = {
      {2000.0, 1000.0, desktop::AxPoint{1000, 500}},
      {2000.0, std::nullopt, std::nullopt},
      {-5.0, 11.0, desktop::AxPoint{0, 6}},
  };
  for (const auto& c : cases) {
    Desk d;
    ScrollTask task;
    task.x = c.x;
    task.y = c.y;
    task.direction = "left";
    task.amount = 4;
    auto r = gui_scroll_task(task, d.form());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (json{{"success", true}, {"direction", "left"}, {"amount", 4}}));
    const auto e = d.events();
    ASSERT_EQ(e.size(), c.moved_to ? 2u : 1u);
    if (c.moved_to) {
      EXPECT_EQ(e[0].type, Type::MouseMoved);
      EXPECT_EQ(e[0].location, *c.moved_to);
    }
    EXPECT_EQ(e.back().type, Type::ScrollWheel);
    EXPECT_EQ(e.back().wheel_dx, 4);
    EXPECT_EQ(e.back().wheel_dy, 0);
  }
}

TEST(GuiScrollTask, AnUnknownDirectionSendsNothingAndAFailingWheelReleasesTheModifier) {
  {
    Desk d;
    ScrollTask task;
    task.x = 200.0;
    task.y = 200.0;
    task.direction = "Up";
    task.modifier = "shift";
    auto r = gui_scroll_task(task, d.form());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NodeError::validation_failed(
                             "Invalid scrollDirection 'Up', expected up|down|left|right"));
    EXPECT_TRUE(d.events().empty());
  }
  // The second event source (the wheel's, after the modifier's) is refused.
  Desk d(input_scene({{"event_sources", {2}}}));
  ScrollTask task;
  task.modifier = "shift";
  auto r = gui_scroll_task(task, d.form());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            NodeError::execution_failed("Scroll failed: Failed creating CGEventSource on scroll"));
  const auto e = d.events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].type, Type::KeyDown);
  EXPECT_EQ(e[1].type, Type::KeyUp);
  EXPECT_EQ(e[0].key_code, 56);
  EXPECT_EQ(e[1].key_code, 56);
}

TEST(GuiDragTask, PressesStepsAndEndsAtTheEndPoint) {
  {
    Desk d;
    auto r = gui_drag_task(100, 100, 200, 100, d.form());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(
        *r,
        (json{{"success", true}, {"startX", 100}, {"startY", 100}, {"endX", 200}, {"endY", 100}}));
    const auto e = d.events();
    ASSERT_EQ(e.size(), 9u);
    EXPECT_EQ(e[1].type, Type::LeftMouseDown);
    EXPECT_EQ(e[1].location, (desktop::AxPoint{100, 100}));
    EXPECT_EQ(ms_between(e[1], e[2]), 100);
    for (int i = 2; i <= 6; ++i) {
      EXPECT_EQ(e[i].type, Type::LeftMouseDragged);
      EXPECT_NEAR(e[i].location.x, 100 + 20 * (i - 1), 1e-3);
    }
    EXPECT_EQ(ms_between(e[2], e[3]), 200);
    EXPECT_EQ(e[7].type, Type::LeftMouseDragged);
    EXPECT_EQ(e[7].location, (desktop::AxPoint{200, 100}));
    EXPECT_EQ(e[8].type, Type::LeftMouseUp);
    EXPECT_EQ(e[8].location, (desktop::AxPoint{200, 100}));
  }
  {
    Desk d;
    ASSERT_TRUE(gui_drag_task(100, 100, 106, 108, d.form()));
    EXPECT_EQ(d.types(), (std::vector<Type>{Type::MouseMoved, Type::LeftMouseDown,
                                            Type::LeftMouseDragged, Type::LeftMouseUp}));
    EXPECT_EQ(d.events().back().location, (desktop::AxPoint{106, 108}));
  }
}

TEST(GuiDragTask, AnEndPastTheEdgeIsTheDragFailure) {
  Desk d(input_scene(
      {}, {{"windows", {{{"number", 5}, {"title", "Wide"}, {"bounds", {1300, 870, 400, 30}}}}}}));
  auto r = gui_drag_task(1350, 880, 1441, 880, d.only("Other"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            NodeError::execution_failed("Drag failed: Drag Mouse out of screen boundaries"));
  EXPECT_EQ(d.types(), (std::vector<Type>{Type::MouseMoved}));
}

TEST(WithGuiChecked, AsksThePermissionFirstAndBuildsTheEngineOncePerThread) {
  Desk d;
  pelto::log::Capture log;
  const auto noop = [](tendril::DisplayInput&) -> NodeResult<json> { return json(); };
  std::thread([&] {
    {
      testing::Permitted refused{false};
      auto r = with_gui_checked(noop);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), NodeError::permission_denied(std::string(kAccessibilityRequired)));
      EXPECT_FALSE(log.contains("[cu-timing] with_gui_checked"));
    }
    d.desktop->set_display_fault(desktop::DisplayFault::NullImage);
    auto broken = with_gui_checked(noop);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), NodeError::execution_failed(
                                  "Failed to init automation engine: Failed to create CGImage "
                                  "from display"));
    d.desktop->set_display_fault(desktop::DisplayFault::None);
    EXPECT_TRUE(with_gui_checked(noop));
    EXPECT_TRUE(with_gui_checked(noop));
  }).join();
  EXPECT_EQ(log.count("(built_this_call=true)"), 2u);
  EXPECT_EQ(log.count("(built_this_call=false)"), 1u);
  EXPECT_EQ(log.count("[cu] InputEngine::create built in"), 1u);
}

// --- Keyboard closures from the main queue --------------------------------------------------

struct MainQueue {
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  // Posts the closure made with a fresh waiter's sender; the receiver is the caller's.
  template <class F>
  KeyboardWaiter::Receiver post(F make) {
    auto [sender, receiver] = KeyboardWaiter::make();
    auto shared = std::make_shared<KeyboardWaiter::Sender>(std::move(sender));
    EXPECT_TRUE(app->run_on_main([make, shared]() mutable { make(std::move(*shared)); }));
    return std::move(receiver);
  }
};

std::vector<std::uint16_t> key_downs(const Desk& d) {
  std::vector<std::uint16_t> out;
  for (const auto& e : d.events()) {
    if (e.type == Type::KeyDown) out.push_back(e.key_code);
  }
  return out;
}

TEST(KeyboardClosures, RefuseBadKeysWithTheirTextsAndSendNothing) {
  struct Case {
    std::vector<std::string> keys;
    bool hotkey;
    std::string text;
  };
  const std::string key_text =
      "key requires one nonempty key name; use hotkey for combinations or type for text";
  const std::string names_text =
      "Hotkey keys must be separate nonempty names without '+'. For Command-plus, use keys: "
      "[\"cmd\", \"shift\", \"equal\"]";
  const std::vector<Case> cases = {
      {{"cmd+c"}, false, key_text},
      {{""}, false, key_text},
      {{"cmd"}, true, "hotkey requires 2-3 keys"},
      {{"cmd", "shift", "option", "a"}, true, "hotkey requires 2-3 keys"},
      {{"cmd", ""}, true, names_text},
      {{"cmd", "shift+a"}, true, names_text},
  };
  Desk d;
  MainQueue main;
  for (const auto& c : cases) {
    auto receiver = main.post([&, c](KeyboardWaiter::Sender s) {
      if (c.hotkey) {
        send_hotkey_task(c.keys, {}, d.form(), std::move(s));
      } else {
        send_key_task(c.keys[0], {}, d.form(), std::move(s));
      }
    });
    EXPECT_EQ(main.app->run_main_tasks(), 1);
    auto outcome = receiver.try_take();
    ASSERT_TRUE(outcome) << c.keys.size();
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), NodeError::validation_failed(c.text));
  }
  EXPECT_TRUE(d.events().empty());
}

TEST(KeyboardClosures, JoinHotkeyNamesInOrderAndPressThemOnce) {
  Desk d(input_scene(), true);
  MainQueue main;
  auto receiver = main.post([&](KeyboardWaiter::Sender s) {
    send_hotkey_task({"cmd", "shift", "equal"}, {}, d.form(), std::move(s));
  });
  main.app->run_main_tasks();
  auto outcome = receiver.try_take();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  // The key of "=" with command and shift held.
  EXPECT_EQ(key_downs(d), (std::vector<std::uint16_t>{24}));
  for (const auto& e : d.events()) {
    if (e.type == Type::KeyDown) {
      EXPECT_EQ(e.flags & (desktop::kFlagCommand | desktop::kFlagShift),
                desktop::kFlagCommand | desktop::kFlagShift);
    }
  }
  auto single = main.post(
      [&](KeyboardWaiter::Sender s) { send_key_task("return", {}, d.form(), std::move(s)); });
  main.app->run_main_tasks();
  ASSERT_TRUE(single.try_take());
  EXPECT_EQ(key_downs(d).back(), 36);
}

TEST(KeyboardClosures, AFrontmostApplicationOutsideTheApprovedSetGetsNoKey) {
  Desk d(input_scene(), true);
  MainQueue main;
  auto receiver = main.post(
      [&](KeyboardWaiter::Sender s) { send_key_task("a", {}, d.only("Other"), std::move(s)); });
  main.app->run_main_tasks();
  auto outcome = receiver.try_take();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), NodeError::execution_failed(std::string(kNotApprovedTarget)));
  EXPECT_TRUE(d.events().empty());
}

TEST(KeyboardClosures, AWaiterGoneBeforeTheClosureRunsStopsIt) {
  Desk d;
  MainQueue main;
  {
    auto receiver = main.post(
        [&](KeyboardWaiter::Sender s) { send_key_task("a", {}, d.form(), std::move(s)); });
  }
  EXPECT_EQ(main.app->run_main_tasks(), 1);
  EXPECT_TRUE(d.events().empty());
  EXPECT_TRUE(d.desktop->activations().empty());
}

TEST(KeyboardClosures, AWaiterClosedDuringActivationIsCancelledWithoutAKey) {
  // Other's front is seen 400 ms after it was written (within the activation's wait), so the
  // receiver closes while the activation waits.
  Desk d(input_scene({}, {{"settle_ms", {{"AXFrontmost", 400}}}}), true);
  MainQueue main;
  const pid_t other = d.desktop->pid_of("Other");
  auto receiver = main.post([&](KeyboardWaiter::Sender s) {
    send_key_task("a", {other, std::nullopt}, d.only("Other"), std::move(s));
  });
  std::jthread closer([&] {
    pelto::test::eventually([&] {
      for (const auto& call : d.desktop->calls()) {
        if (call.call == "set" && call.name == "AXFrontmost") return true;
      }
      return false;
    });
    receiver.close();
  });
  main.app->run_main_tasks();
  closer.join();
  auto outcome = receiver.try_take();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), NodeError::cancelled("keyboard waiter closed after activation"))
      << outcome->error().display();
  EXPECT_TRUE(key_downs(d).empty());
}

TEST(KeyboardClosures, ActivationFocusesTheApplicationAndAnswersOnce) {
  Desk d(input_scene(), true);
  MainQueue main;
  pelto::log::Capture log;
  const pid_t other = d.desktop->pid_of("Other");
  auto receiver = main.post(
      [&](KeyboardWaiter::Sender s) { activate_app_task({other, std::nullopt}, std::move(s)); });
  main.app->run_main_tasks();
  auto outcome = receiver.try_take();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_EQ(d.desktop->frontmost_pid(), other);
  EXPECT_TRUE(log.contains("[cu] main-thread activation confirmed (pid=" + std::to_string(other) +
                           ", bundle=none)"));
  // The sender answers once: a second answer is dropped.
  auto [sender, second] = KeyboardWaiter::make();
  sender.send(json(1));
  sender.send(json(2));
  EXPECT_EQ(second.try_take(), NodeResult<json>(json(1)));
}

// --- The semantic action's retry ------------------------------------------------------------

struct Attempts {
  std::vector<NodeResult<json>> answers;
  std::vector<std::string> asked;
  SemanticAttempt fn() {
    return [this](std::string_view, const SemanticAction& a) -> NodeResult<json> {
      asked.emplace_back(semantic_action_name(a.kind));
      if (a.kind == SemanticAction::Kind::Focus) return json{{"success", true}};
      auto next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
  }
};

NodeResult<json> failure(std::string text) {
  return std::unexpected(NodeError::execution_failed(std::move(text)));
}

TEST(SemanticActionTask, RetriesOnceAfterAFocusOnlyForAnOrdinaryFailureWithinThreeSeconds) {
  Desk d;
  struct Case {
    std::chrono::milliseconds elapsed;
    std::vector<NodeResult<json>> answers;
    std::vector<std::string> asked;
    NodeResult<json> result;
  };
  const json ok = {{"success", true}, {"action", "press"}};
  const std::vector<Case> cases = {
      {0ms, {failure("NOT_ACTIONABLE: hidden")}, {"press"}, failure("NOT_ACTIONABLE: hidden")},
      {0ms, {failure("DELIVERY_UNCERTAIN: x")}, {"press"}, failure("DELIVERY_UNCERTAIN: x")},
      {2'900ms, {failure("stale"), ok}, {"press", "focus", "press"}, ok},
      {3'000ms, {failure("stale"), ok}, {"press", "focus", "press"}, ok},
      {3'001ms, {failure("stale"), ok}, {"press"}, failure("stale")},
      {0ms,
       {failure("stale"), failure("DELIVERY_UNCERTAIN: late")},
       {"press", "focus", "press"},
       failure("DELIVERY_UNCERTAIN: late")},
      {0ms, {failure("stale"), failure("other")}, {"press", "focus", "press"}, failure("stale")},
  };
  for (const auto& c : cases) {
    Attempts attempts{c.answers, {}};
    const auto start = d.clock.now();
    d.clock.advance(c.elapsed);
    auto r = semantic_action_task("@s1:e1", std::nullopt, SemanticAction{}, start, attempts.fn());
    EXPECT_EQ(attempts.asked, c.asked) << c.elapsed.count();
    EXPECT_EQ(r, c.result) << c.elapsed.count();
  }
  testing::Permitted refused{false};
  Attempts none{{}, {}};
  EXPECT_EQ(
      semantic_action_task("@s1:e1", std::nullopt, SemanticAction{}, d.clock.now(), none.fn()),
      failure("accessibility semantic action unavailable"));
  EXPECT_TRUE(none.asked.empty());
}

TEST(ActReaders, CapturePixelsBecomeWholeScreenPoints) {
  const std::vector<std::tuple<double, double, std::uint32_t>> cases = {
      {301, 2, 151}, {301, 1, 301}, {2000, 2, 1000}, {-3, 2, 0},
      {-0.4, 1, 0},  {0.5, 1, 1},   {301, 0.5, 301}};
  for (const auto& [pixels, factor, points] : cases) {
    EXPECT_EQ(pixels_to_points(pixels, factor), points) << pixels << " at " << factor;
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
