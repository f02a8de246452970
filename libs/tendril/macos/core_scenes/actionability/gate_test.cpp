#include "tendril/core/actionability/gate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/clock/clock.hpp"
#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::Fixture;
using nlohmann::json;
using std::chrono::milliseconds;

RefActionRequest request_of(ActionKind kind, bool physical = false,
                            std::optional<std::uint64_t> timeout = std::nullopt) {
  RefActionRequest r;
  r.action.kind = kind;
  r.allow_focus_change = r.allow_cursor_move = physical;
  r.timeout_ms = timeout;
  return r;
}

// A test clock whose every sleep also moves the scene: `on_sleep` is told how many sleeps came
// before, counted from the last recount (the window list's pause while a test saves its
// element is not the gate's).
class SceneClock final : public pelto::clock::Clock {
 public:
  std::function<void(int)> on_sleep;
  pelto::clock::Nanos now() override { return clock_.now(); }
  void sleep_for(pelto::clock::Nanos d) override {
    if (on_sleep) on_sleep(sleeps());
    clock_.sleep_for(d);
  }
  int sleeps() const { return clock_.sleeps() - base_; }
  void recount() { base_ = clock_.sleeps(); }

 private:
  pelto::clock::TestClock clock_;
  int base_ = 0;
};

struct Gate {
  explicit Gate(std::shared_ptr<dt::SimulatedDesktop> d) : f(std::move(d)) {}
  Fixture f;
  SceneClock clock;
  pelto::clock::ScopedClock installed{clock};
  CommandContext context;
  RefEntry entry;
  NativeHandle element;

  // The window's element as a snapshot saved it, judged by its identity texts.
  void save(std::string_view name) {
    auto tree = f.observe(macos::limits_for(5000));
    ASSERT_TRUE(tree);
    const ObservedNode* node = macos::find_named(*tree, name);
    ASSERT_NE(node, nullptr);
    entry = materialize_live_element(*node, tree->source, std::nullopt);
    entry.retained_object.reset();
    element = *node->properties.element;
    clock.recount();
  }
  AdapterResult<ActionabilityVerdict> await(const RefActionRequest& request,
                                            std::uint64_t ms = 5000) {
    const ActionabilityAttempt attempt{
        context, "@s1:e1", {deadline_after_ms(ms).value(), entry, element, f.adapter}};
    return await_stable_actionability(attempt, request);
  }
  // Moves the element by `dx` on every sleep.
  void drift(std::string key, double dx) {
    const dt::AxPoint start = std::get<dt::AxPoint>(f.desktop->attribute(key, "AXPosition")->v);
    clock.on_sleep = [this, key, start, dx](int slept) {
      f.desktop->set_attribute(key, "AXPosition",
                               {dt::AxPoint{start.x + dx * (slept + 1), start.y}});
    };
  }
};

TEST(ActionabilityGate, RefusalsOtherThanStabilityFailAtOnce) {
  Gate g(macos::scene("actionability.json"));
  g.save("Ghost");
  auto refused = g.await(request_of(ActionKind::Click));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(refused.error().message,
            "Target is not actionable: visible (live hidden state is true)");
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(refused.error().retry, RetryDisposition::Unknown);
  EXPECT_TRUE(actionability_check_failed(refused.error(), "visible"));
  EXPECT_FALSE(actionability_check_failed(refused.error(), "enabled"));
  EXPECT_EQ(g.clock.sleeps(), 0);
}

TEST(ActionabilityGate, StabilityWindowOnTheTestClock) {
  struct Case {
    const char* what;
    std::function<void(Gate&)> motion;
    std::uint64_t deadline_ms;
    bool completes;
  } cases[] = {
      {"still", [](Gate&) {}, 5000, true},
      {"drifting 0.4", [](Gate& g) { g.drift("ok", 0.4); }, 5000, true},
      {"jumping 0.6", [](Gate& g) { g.drift("ok", 0.6); }, 300, false},
      // Pairs of equal frames: a run of two never completes.
      {"pairs",
       [](Gate& g) {
         g.clock.on_sleep = [&g](int slept) {
           g.f.desktop->set_attribute("ok", "AXPosition",
                                      {dt::AxPoint{20.0 + 5 * ((slept + 1) / 2), 20}});
         };
       },
       300, false},
      // The deadline ends inside the window.
      {"short deadline", [](Gate&) {}, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate g(macos::scene("actionability.json"));
    g.save("OK");
    // The element moved since the snapshot: its stability must be sampled.
    g.entry.bounds_hash = bounds_hash(Rect{0, 0, 1, 1});
    c.motion(g);
    auto verdict = g.await(request_of(ActionKind::Click, true), c.deadline_ms);
    if (!c.completes) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().code, ErrorCode::Timeout);
      EXPECT_EQ(verdict.error().delivery, DispatchDisposition::NotDelivered);
      continue;
    }
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_TRUE(verdict->actionable);
    // Three reads 17 ms apart.
    EXPECT_EQ(g.clock.sleeps(), 2);
    const CheckResult& stable = verdict->checks.at(1);
    EXPECT_EQ(stable.check, "stable");
    EXPECT_EQ(stable.status, CheckStatus::Pass);
    ASSERT_TRUE(stable.stability);
    EXPECT_EQ(stable.stability->samples, 3u);
    EXPECT_EQ(stable.stability->span_ms, 34u);
  }
}

TEST(ActionabilityGate, RefusalHints) {
  constexpr std::string_view kWaitingWillNotHelp = "Waiting will not help: ";
  struct Case {
    const char* element;
    RefActionRequest request;
    ErrorCode code;
    std::string_view suggestion;  // its beginning
    const char* message;
  } cases[] = {
      {"Total", request_of(ActionKind::SetValue), ErrorCode::ActionNotSupported,
       "This cell is not directly editable.",
       "Target is not actionable: editable (role cell is not editable), supported_action (SetValue "
       "is not available)"},
      {"Caption", request_of(ActionKind::Focus), ErrorCode::ActionNotSupported,
       "Choose an element advertising SetFocus", nullptr},
      {"OK", request_of(ActionKind::DoubleClick), ErrorCode::PolicyDenied, kWaitingWillNotHelp,
       "Target is not actionable: supported_action (semantic gesture is unavailable and physical "
       "fallback is denied)"},
      {"Name", request_of(ActionKind::SetValue), ErrorCode::ActionNotSupported,
       "This field has no semantic text-write action. Use '--headed type'", nullptr},
      {"Name", request_of(ActionKind::SetValue, true), ErrorCode::ActionNotSupported,
       "This field has no semantic text-write action. Use 'type' in the current headed mode",
       nullptr},
      {"Caption", request_of(ActionKind::Expand), ErrorCode::ActionNotSupported,
       kWaitingWillNotHelp, nullptr},
      {"Ghost", request_of(ActionKind::Click), ErrorCode::ActionFailed,
       "Wait for the target to become actionable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + std::string(action_name(c.request.action)));
    Gate g(macos::scene("actionability.json"));
    g.save(c.element);
    auto refused = g.await(c.request);
    ASSERT_FALSE(refused);
    const AdapterError& e = refused.error();
    EXPECT_EQ(e.code, c.code);
    ASSERT_TRUE(e.suggestion);
    EXPECT_TRUE(e.suggestion->starts_with(c.suggestion)) << *e.suggestion;
    if (c.message) {
      EXPECT_EQ(e.message, c.message);
    }
    ASSERT_TRUE(e.details);
    EXPECT_EQ(e.details->at("observed_bounds_hash"), *g.entry.bounds_hash);
    EXPECT_EQ(e.details->at("actionable"), false);
    EXPECT_FALSE(e.details->contains("retryable"));
  }
}

TEST(ActionabilityGate, RightClickOnAnOpenNativeMenuItemGoesOnAtOnce) {
  Gate g(macos::scene("actionability.json"));
  auto menu = macos::observe_menu(g.f);
  ASSERT_TRUE(menu);
  const ObservedNode* copy = macos::find_named(*menu, "Copy");
  ASSERT_NE(copy, nullptr);
  g.entry = materialize_live_element(*copy, menu->source, std::nullopt);
  g.element = *copy->properties.element;
  g.clock.recount();
  const RefActionRequest right = request_of(ActionKind::RightClick, true, 5000);
  auto verdict = g.await(right);
  ASSERT_TRUE(verdict) << verdict.error().message;
  EXPECT_FALSE(verdict->actionable);
  EXPECT_TRUE(verdict->native_menu_gesture);
  EXPECT_EQ(verdict->route, static_cast<std::uint8_t>(ActionRoute::NativeMenuGesture));
  EXPECT_EQ(g.clock.sleeps(), 0);
  ASSERT_FALSE(verdict->checks.empty());
  EXPECT_EQ(verdict->checks[0].reason, "bounds are zero-sized");

  // Without a timeout the request is not waiting; a plain click is pressed semantically, which
  // needs the item to advertise Click.
  const std::pair<RefActionRequest, ErrorCode> refusals[] = {
      {request_of(ActionKind::RightClick, true), ErrorCode::ActionFailed},
      {request_of(ActionKind::Click, true, 5000), ErrorCode::PolicyDenied},
  };
  for (const auto& [r, code] : refusals) {
    auto refused = g.await(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, code);
  }
}

// A session directory whose budget allows exactly one more event.
void fill_budget(const std::filesystem::path& dir) {
  const auto usage = dir / ".trace-usage.json";
  std::ifstream in(usage);
  json counts = json::parse(in);
  counts[1] = kSessionTraceEvents - 1;
  ASSERT_TRUE(write_private_file(usage, counts.dump()));
}

std::vector<std::string> recorded_events(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).at("event"));
  }
  return out;
}

TEST(ActionabilityGate, TracedEvaluation) {
  pelto::test::TempDir home;
  const auto dir = home.path() / "trace";
  Gate g(macos::scene("actionability.json"));
  g.save("OK");
  g.context.trace = SessionTrace::to_session_directory(dir);
  g.context.session_id = "s1";
  ASSERT_TRUE(g.await(request_of(ActionKind::Click)));
  ASSERT_FALSE(g.await(request_of(ActionKind::Focus)));
  EXPECT_EQ(
      recorded_events(dir),
      (std::vector<std::string>{"trace.meta", "actionability.check.start", "actionability.check.ok",
                                "actionability.check.start", "actionability.check.error"}));

  // The start is recorded, the verdict's record is not: strict tracing answers that failure.
  fill_budget(dir);
  g.context.trace = g.context.trace.strict();
  auto verdict = g.await(request_of(ActionKind::Click));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message, "Session trace reached its reader-compatible recording limit");
  // Lenient tracing drops the failure and keeps the verdict.
  fill_budget(dir);
  g.context.trace = SessionTrace::to_session_directory(dir);
  EXPECT_TRUE(g.await(request_of(ActionKind::Click)));
}

}  // namespace
}  // namespace tendril
