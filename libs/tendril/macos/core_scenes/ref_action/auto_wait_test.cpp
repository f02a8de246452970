#include "tendril/core/ref_action/auto_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/clock/clock.hpp"
#include "tendril/core/actionability/gate.hpp"
#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/core/system/strict_resolution.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
namespace fs = std::filesystem;
using macos::Fixture;
using nlohmann::json;
using Nanos = std::chrono::nanoseconds;

constexpr Nanos kMs{1'000'000};

// The test clock, remembering every sleep and letting the test act during one.
class RecordingClock final : public pelto::clock::Clock {
 public:
  Nanos now() override { return base.now(); }
  void sleep_for(Nanos d) override {
    sleeps.push_back(d);
    if (on_sleep) on_sleep(d);
    base.sleep_for(d);
  }
  std::size_t count(Nanos d) const { return std::count(sleeps.begin(), sleeps.end(), d); }
  pelto::clock::TestClock base;
  std::vector<Nanos> sleeps;
  std::function<void(Nanos)> on_sleep;
};

// The macOS adapter with its interaction lease in a runtime folder of the test's own, counting
// the platform's quick re-identifications (resolve_saved_target) and letting a test fail the
// dispatch.
class LoopAdapter : public macos::MacosAdapter {
 public:
  LoopAdapter(const Fixture& f, fs::path runtime)
      : MacosAdapter(f.desktop, dt::system_process_table()), runtime_(std::move(runtime)) {}
  AdapterResult<NativeHandle> resolve_saved_target(const RefEntry& entry,
                                                   Deadline d) const override {
    ++fast_calls;
    if (fast) return fast(entry, d);
    return MacosAdapter::resolve_saved_target(entry, d);
  }
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override {
    auto lease = acquire_interaction_lease_in(runtime_, std::nullopt, d);
    if (after_lease) after_lease();
    return lease;
  }
  AdapterResult<DispatchOutcome> perform_element_action(const DispatchRequest& request,
                                                        Deadline d) const override {
    ++performs;
    if (refuse) {
      if (auto e = refuse(performs.load())) return std::unexpected(*e);
    }
    return MacosAdapter::perform_element_action(request, d);
  }
  mutable std::atomic<int> fast_calls{0};
  mutable std::atomic<int> performs{0};
  std::function<AdapterResult<NativeHandle>(const RefEntry&, Deadline)> fast;
  std::function<void()> after_lease;
  std::function<std::optional<AdapterError>(int)> refuse;

 private:
  fs::path runtime_;
};

json element(const char* key, const char* role, const char* title, json extra = json::object()) {
  json e{{"key", key}, {"role", role}, {"title", title}, {"actions", {"AXPress"}}};
  e.update(extra);
  return e;
}

// A window with a button below the fold that scrolls into view and a plain one.
json loop_scene() {
  return {{"applications",
           {{{"name", "Forms"},
             {"key", "app"},
             {"frontmost", true},
             {"windows",
              {{{"number", 4},
                {"title", "Order"},
                {"bounds", {0, 0, 500, 400}},
                {"tree",
                 {{"key", "window"},
                  {"children",
                   {element("below", "AXButton", "Below",
                            {{"hidden", true},
                             {"frame", {20, 20, 80, 24}},
                             {"settable", {"AXFocused"}},
                             {"actions", {"AXPress", "AXScrollToVisible"}}}),
                    element("ok", "AXButton", "OK", {{"frame", {20, 180, 80, 24}}})}}}}}}},
             {"behaviours",
              {{{"element", "below"},
                {"action", "AXScrollToVisible"},
                {"set", {{"element", "below"}, {"attribute", "AXHidden"}, {"value", false}}}}}}}}}};
}

AdapterError refusal(ErrorCode code, DispatchDisposition delivery) {
  AdapterError e = stale_ref_error("Element moved");
  e.code = code;
  e.retry = RetryDisposition::Safe;
  e.delivery = delivery;
  return e;
}

struct Loop : macos::CommandHome {
  explicit Loop(json scene = loop_scene()) : f(macos::scene_of(scene)), adapter(f, runtime()) {
    context.session_id = "s1";
  }
  Fixture f;
  LoopAdapter adapter;
  CommandContext context;

  RefEntry saved(std::string_view name) { return macos::saved_unique_entry(f, name); }
  AdapterResult<RefActionSuccess> run(const RefEntry& entry, ActionKind kind,
                                      std::optional<std::uint64_t> timeout, bool physical = false) {
    RefActionRequest request;
    if (kind == ActionKind::Press) request.action.text = "a";
    request.allow_cursor_move = physical;
    request.allow_focus_change = physical;
    request.action.kind = kind;
    request.timeout_ms = timeout;
    return ref_action_auto_wait(adapter, entry, "@s1:e1", context, request);
  }
  fs::path lock_file() const { return home.path() / "run" / "interaction.lock"; }
};

json auto_wait_of(const AdapterResult<RefActionSuccess>& done) {
  return done->report.details->at("auto_wait");
}

TEST(RefSupport, FastResolutionIsTriedOnlyWithoutATokenAndMustKeepItsIdentity) {
  Loop l;
  const Deadline d = deadline_after_ms(5000).value();
  RefEntry ok = l.saved("OK");
  RefEntry plain = ok;
  plain.retained_object.reset();
  ASSERT_TRUE(resolve_ref_fast(l.adapter, plain, d));
  EXPECT_EQ(l.adapter.fast_calls, 1);

  RefEntry tokened = plain;
  tokened.retained_object = std::string(kElementTokenPrefix) + "00";
  (void)resolve_ref_fast(l.adapter, tokened, d);
  EXPECT_EQ(l.adapter.fast_calls, 1);

  // The platform answers the OK button for an entry that names another one: the identity check
  // drops it and the strict resolution's own error is the answer.
  l.adapter.fast = [&](const RefEntry&, Deadline dl) {
    return l.adapter.MacosAdapter::resolve_saved_target(plain, dl);
  };
  RefEntry gone = plain;
  gone.name = "Gone";
  auto fast = resolve_ref_fast(l.adapter, gone, d);
  auto strict = resolve_ref_entry(l.adapter, gone, d);
  ASSERT_FALSE(fast);
  ASSERT_FALSE(strict);
  EXPECT_EQ(l.adapter.fast_calls, 2);
  EXPECT_EQ(fast.error().code, strict.error().code);
  EXPECT_EQ(fast.error().message, strict.error().message);
  EXPECT_EQ(fast.error().details, strict.error().details);
}

TEST(RefSupport, CentresAndBoundedSleeps) {
  EXPECT_EQ(rect_center({10, 20, 40, 10}), (Point{30, 25}));
  EXPECT_EQ(rect_center({10, 20, 0, 10}), std::nullopt);
  EXPECT_EQ(rect_center({10, 20, 40, -1}), std::nullopt);

  RecordingClock clock;
  pelto::clock::ScopedClock installed(clock);
  const Deadline d = deadline_after_ms(3).value();
  sleep_within_deadline(d, 25 * 1'000'000);
  EXPECT_EQ(clock.sleeps, (std::vector<Nanos>{3 * kMs}));
  sleep_within_deadline(d, 25 * 1'000'000);  // nothing left: no sleep
  EXPECT_EQ(clock.sleeps.size(), 1u);
  RefActionPollState state;
  auto ended = check_poll_deadline(d, state);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Target did not become actionable within the wait budget");
}

TEST(RefActionLoop, WithoutATimeoutOneAttemptWithinFiveSeconds) {
  for (const std::optional<std::uint64_t> timeout : {std::optional<std::uint64_t>{}, {0}}) {
    RecordingClock clock;
    pelto::clock::ScopedClock installed(clock);
    Loop l;
    auto done = l.run(l.saved("OK"), ActionKind::Click, timeout);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->deadline.timeout_ms, 5000u);
    EXPECT_EQ(l.f.desktop->performed_actions(), (std::vector<std::string>{"ok:AXPress"}));
    const json wait = auto_wait_of(done);
    EXPECT_EQ(wait.at("read_only_resolve_attempts"), 0);
    EXPECT_EQ(wait.at("read_only_preflight_attempts"), 0);
    EXPECT_EQ(wait.at("lease_contention_count"), 0);
    EXPECT_TRUE(wait.at("lease_hold_ms").is_number_unsigned());
    EXPECT_EQ(l.adapter.fast_calls, 0);
    EXPECT_TRUE(done->lease.lock_file);  // still held for the caller
  }
}

TEST(RefActionLoop, AClickBelowTheFoldStopsWaitingAtTheFirstPreflight) {
  {
    RecordingClock clock;
    pelto::clock::ScopedClock installed(clock);
    Loop l;
    auto done = l.run(l.saved("Below"), ActionKind::Click, 3000);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(auto_wait_of(done).at("read_only_preflight_attempts"), 1);
    EXPECT_EQ(l.f.desktop->performed_actions(),
              (std::vector<std::string>{"below:AXScrollToVisible", "below:AXPress"}));
    EXPECT_EQ(clock.count(100 * kMs), 0u);
  }
}

// The gate asks focus and press nothing about visibility, so the loop meets a failed "visible"
// entry only in a refusal for another action; the rule decides by the action's class, and only
// the classes the attempt scrolls into view first stop waiting on it.
TEST(RefActionLoop, OnlyActionsThatScrollFirstStopWaitingOnAnInvisibleTarget) {
  Loop l;
  const RefEntry below = l.saved("Below");
  const Deadline d = deadline_after_ms(5000).value();
  auto element = resolve_ref_fast(l.adapter, below, d);
  ASSERT_TRUE(element) << element.error().message;
  RefActionRequest click;
  click.action.kind = ActionKind::Click;
  auto refused =
      actionability_preflight({d, below, *element, l.adapter}, click, BoundsStabilitySample{});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(actionability_check_failed(refused.error(), "visible"));
  ASSERT_FALSE(actionability_check_failed(refused.error(), "enabled"));

  const struct {
    ActionKind kind;
    bool ends;
  } cases[] = {{ActionKind::Click, true},     {ActionKind::Type, true},
               {ActionKind::Focus, false},    {ActionKind::Press, false},
               {ActionKind::ScrollTo, false}, {ActionKind::KeyDown, false}};
  for (const auto& c : cases) {
    RefActionRequest request;
    request.action.kind = c.kind;
    EXPECT_EQ(preflight_refusal_ends_wait(request, refused.error()), c.ends) << action_name(c.kind);
  }
  // A refusal without its checks never ends the wait.
  EXPECT_FALSE(preflight_refusal_ends_wait(click, stale_ref_error("Element moved")));
}

TEST(RefActionLoop, LittleTimeLeftSkipsThePreActionShotButNotTheAction) {
  RecordingClock clock;
  pelto::clock::ScopedClock installed(clock);
  Loop l;
  l.context.capture_artifacts = true;
  l.context.trace = SessionTrace::to_file(l.home.path() / "trace.jsonl");
  auto done = l.run(l.saved("OK"), ActionKind::Click, 100);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->pre_shot, ScreenshotOutcome(std::unexpected(std::string("dispatch_budget"))));
  EXPECT_EQ(l.f.desktop->performed_actions(), (std::vector<std::string>{"ok:AXPress"}));
}

TEST(RefActionLoop, AMovedElementIsPolledEvery16Ms) {
  RecordingClock clock;
  pelto::clock::ScopedClock installed(clock);
  Loop l;
  // With the pointer allowed to move, the first poll only takes note of the bounds.
  auto done = l.run(l.saved("OK"), ActionKind::Click, 3000, true);
  ASSERT_TRUE(done) << done.error().message;
  // The observed bounds become the expectation, and the next preflight passes.
  EXPECT_EQ(auto_wait_of(done).at("read_only_preflight_attempts"), 2);
  EXPECT_EQ(clock.count(16 * kMs), 1u);
  EXPECT_EQ(clock.count(100 * kMs), 0u);
}

TEST(RefActionLoop, UndeliveredRefusalsAreRetriedWithTheLocksFree) {
  RecordingClock clock;
  pelto::clock::ScopedClock installed(clock);
  Loop l;
  l.context.cursor.enabled = true;
  fs::create_directories(l.home.path() / "state" / "sessions" / "s1");
  l.adapter.refuse = [](int n) -> std::optional<AdapterError> {
    if (n == 1) return refusal(ErrorCode::StaleRef, DispatchDisposition::NotDelivered);
    return std::nullopt;
  };
  int free_in_pause = 0;
  const fs::path cursor_lock =
      l.home.path() / "state" / "sessions" / "s1" / "cursor" / "session.lock";
  clock.on_sleep = [&](Nanos d) {
    if (d != 100 * kMs) return;
    // Another process takes both locks at once while the loop pauses.
    const std::string cmd =
        "flock -n " + l.lock_file().string() + " flock -n " + cursor_lock.string() + " true";
    if (std::system(cmd.c_str()) == 0) ++free_in_pause;
  };
  auto done = l.run(l.saved("OK"), ActionKind::Click, 3000);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(l.adapter.performs, 2);
  EXPECT_EQ(clock.count(100 * kMs), 1u);
  EXPECT_EQ(free_in_pause, 1);
  EXPECT_TRUE(fs::exists(cursor_lock));
  // The counters are those of the wait after the retry.
  EXPECT_EQ(auto_wait_of(done).at("read_only_resolve_attempts"), 1);
  done = std::unexpected(AdapterError{});  // the lease goes back

  // A refusal on every attempt: the wait that runs out carries the last one.
  l.adapter.performs = 0;
  l.adapter.refuse = [](int) -> std::optional<AdapterError> {
    return refusal(ErrorCode::StaleRef, DispatchDisposition::NotDelivered);
  };
  auto spent = l.run(l.saved("OK"), ActionKind::Click, 1000);
  ASSERT_FALSE(spent);
  ASSERT_TRUE(spent.error().details) << spent.error().message;
  EXPECT_GT(l.adapter.performs, 1);
  const json& refused = spent.error().details->at("refusal");
  EXPECT_EQ(refused.at("code"), "STALE_REF");
  EXPECT_EQ(refused.at("message"), "Element moved");
  spent = std::unexpected(AdapterError{});

  // Something may have arrived: never again.
  l.adapter.performs = 0;
  l.adapter.refuse = [](int) -> std::optional<AdapterError> {
    return refusal(ErrorCode::StaleRef, DispatchDisposition::DeliveryUncertain);
  };
  auto uncertain = l.run(l.saved("OK"), ActionKind::Click, 3000);
  ASSERT_FALSE(uncertain);
  EXPECT_EQ(l.adapter.performs, 1);
  EXPECT_EQ(uncertain.error().delivery, DispatchDisposition::DeliveryUncertain);
}

TEST(RefActionLoop, LeaseAndDeadlineFailuresCarryTheWaitCounters) {
  {
    RecordingClock clock;
    pelto::clock::ScopedClock installed(clock);
    Loop l;
    const RefEntry ok = l.saved("OK");
    // Another process holds interaction.lock, in a process group of its own that the test
    // ends afterwards.
    ASSERT_TRUE(write_private_file(l.lock_file(), ""));
    const fs::path held = l.home.path() / "held";
    const std::string script = "touch '" + held.string() + "'; exec sleep 60";
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/flock", "flock", l.lock_file().c_str(), "sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    ::setpgid(holder, holder);
    while (!fs::exists(held)) ::usleep(10'000);
    auto refused = l.run(ok, ActionKind::Click, 500);
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Timeout) << refused.error().message;
    const json& wait = refused.error().details->at("auto_wait");
    EXPECT_EQ(wait.at("read_only_resolve_attempts"), 1);
    EXPECT_EQ(wait.at("read_only_preflight_attempts"), 1);
    EXPECT_TRUE(l.f.desktop->performed_actions().empty());
  }
  {
    // The first attempt is refused; the lease of the second comes after the deadline.
    RecordingClock clock;
    pelto::clock::ScopedClock installed(clock);
    Loop l;
    l.adapter.refuse = [](int n) -> std::optional<AdapterError> {
      if (n == 1) return refusal(ErrorCode::StaleRef, DispatchDisposition::NotDelivered);
      return std::nullopt;
    };
    int leases = 0;
    l.adapter.after_lease = [&] {
      if (++leases == 2) clock.base.advance(Nanos(5'000 * kMs));
    };
    auto late = l.run(l.saved("OK"), ActionKind::Click, 3000);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ErrorCode::Timeout);
    EXPECT_EQ(late.error().message, "Operation exceeded its deadline");
    EXPECT_EQ(late.error().details->at("auto_wait").at("read_only_resolve_attempts"), 1);
    EXPECT_EQ(late.error().details->at("refusal").at("code"), "STALE_REF");
    EXPECT_EQ(l.adapter.performs, 1);
  }
}

TEST(RefActionLoop, FinalErrorsTellTheTargetProcessState) {
  {
    Loop l;
    const RefEntry ok = l.saved("OK");
    l.adapter.refuse = [&](int) -> std::optional<AdapterError> {
      l.f.desktop->terminate(static_cast<pid_t>(ok.pid));
      return refusal(ErrorCode::StaleRef, DispatchDisposition::NotDelivered);
    };
    auto exited = l.run(ok, ActionKind::Click, std::nullopt);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().code, ErrorCode::StaleRef);
    EXPECT_EQ(exited.error().details->at("process_state"), "exited");
    EXPECT_EQ(exited.error().suggestion, std::string(kExitedProcessSuggestion));
  }
  {
    Loop l;
    l.adapter.refuse = [](int) -> std::optional<AdapterError> {
      return with_suggestion(adapter_error(ErrorCode::AppNotFound, "Gone"), "Look again");
    };
    auto running = l.run(l.saved("OK"), ActionKind::Click, std::nullopt);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().code, ErrorCode::AppNotFound);
    EXPECT_EQ(running.error().details->at("process_state"), "running");
    EXPECT_EQ(running.error().suggestion, "Look again");
  }
  {
    // The application's role reads stall twice once the dispatch fails: it hangs.
    json scene = loop_scene();
    scene["scripts"] = json::array({{{"element", "app"},
                                     {"call", "copy"},
                                     {"name", "AXRole"},
                                     {"steps", {{{"error", -25204}, {"times", 2}}}}}});
    Loop l(scene);
    RefEntry ok = l.saved("OK");
    ok.source_app = "Forms";
    l.adapter.refuse = [](int) -> std::optional<AdapterError> {
      return refusal(ErrorCode::StaleRef, DispatchDisposition::NotDelivered);
    };
    auto hung = l.run(ok, ActionKind::Click, std::nullopt);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().code, ErrorCode::AppUnresponsive) << hung.error().message;
    EXPECT_EQ(hung.error().details->at("kind"), "app_unresponsive");
    EXPECT_EQ(hung.error().details->at("retryable"), false);
    EXPECT_EQ(hung.error().retry, RetryDisposition::Unsafe);
  }
}

TEST(RefActionReports, DeadlineReportsAndMergedDetails) {
  RecordingClock clock;
  pelto::clock::ScopedClock installed(clock);
  const Deadline d = deadline_after_ms(50).value();
  clock.base.advance(60 * kMs);
  RefActionPollState state;
  state.live_read_incomplete = true;
  state.last_error = refusal(ErrorCode::Timeout, DispatchDisposition::NotDelivered);
  state.last_report = json{
      {"phase", "preflight"},
      {"report",
       {{"query_stats",
         {{"reads", {{"native_read_failures", 3u}}}, {"traversal", {{"nodes_visited", 12u}}}}}}}};
  auto incomplete = poll_deadline_report(state, d);
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->code, ErrorCode::ActionFailed);
  EXPECT_EQ(incomplete->retry, RetryDisposition::Unsafe);
  EXPECT_EQ(incomplete->details->at("kind"), "live_read_incomplete");
  EXPECT_EQ(incomplete->details->at("native_read_failures"), 3);
  EXPECT_EQ(incomplete->details->at("nodes_visited"), 12);
  EXPECT_EQ(incomplete->details->at("elapsed_ms"), 60);

  state.live_read_incomplete = false;
  state.transient_ambiguity = true;
  auto pending = poll_deadline_report(state, d);
  EXPECT_EQ(pending->message, "Element moved");
  EXPECT_EQ(pending->details->at("transient_ambiguity"), true);
  state.last_error.reset();
  state.last_report.reset();
  auto none = poll_deadline_report(state, d);
  EXPECT_FALSE(none->details->contains("last_report"));

  AdapterError text = adapter_error(ErrorCode::ActionFailed, "x");
  text.details = "plain words";
  const AdapterError counted = attach_wait_counts(text, 2, 1);
  EXPECT_EQ(*counted.details,
            (json{{"error_details", "plain words"},
                  {"auto_wait",
                   {{"read_only_resolve_attempts", 2}, {"read_only_preflight_attempts", 1}}}}));
  EXPECT_EQ(attach_refusal(text, std::nullopt).details, text.details);
}

TEST(RefActionLoop, ACursorLockThatCannotBeHadNeverFailsTheCommand) {
  const std::vector<std::optional<std::string>> agents = {std::string("a/b"), std::string(".."),
                                                          std::string(65, 'a')};
  for (const auto& agent : agents) {
    Loop l;
    const fs::path session = l.home.path() / "state" / "sessions" / "s1";
    fs::create_directories(session);
    l.context.cursor.enabled = true;
    l.context.cursor.agent_scoped = true;
    l.context.cursor.agent_id = agent;
    auto done = l.run(l.saved("OK"), ActionKind::Click, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(fs::exists(session / "cursor")) << *agent;
    EXPECT_FALSE(fs::exists(session / "a")) << *agent;
  }
  {
    Loop l;
    const fs::path cursor = l.home.path() / "state" / "sessions" / "s1" / "cursor";
    // A file where the folder should be: nothing can be made under it.
    fs::create_directories(cursor.parent_path());
    std::ofstream(cursor.string()).put('x');
    l.context.cursor.enabled = true;
    auto done = l.run(l.saved("OK"), ActionKind::Click, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(fs::is_regular_file(cursor));
    EXPECT_EQ(fs::file_size(cursor), 1u);
  }
  {
    Loop l;
    const fs::path session = l.home.path() / "state" / "sessions" / "s1";
    fs::create_directories(session);
    l.context.cursor.enabled = true;
    l.context.cursor.agent_scoped = true;
    l.context.cursor.agent_id = "agent_7";
    ASSERT_TRUE(l.run(l.saved("OK"), ActionKind::Click, std::nullopt));
    EXPECT_TRUE(fs::exists(session / "cursor" / "agent-agent_7.lock"));
  }
}

}  // namespace
}  // namespace tendril
