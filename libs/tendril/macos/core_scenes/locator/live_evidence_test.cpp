#include "tendril/core/locator/live_evidence.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/clock/clock.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::Fixture;
using macos::MacosAdapter;
using nlohmann::json;
using std::chrono::milliseconds;

// The macOS adapter with the lease and activation operations counted, and, for a platform
// that says a renderer needs activation where the adapter would not, a set answer to
// observe_target.
class Recorder : public MacosAdapter {
 public:
  explicit Recorder(const Fixture& f) : MacosAdapter(f.desktop, dt::system_process_table()) {}

  AdapterResult<RawObservation> observe_target(const ObservationRequest& request,
                                               const TreeLimits& limits) const override {
    if (answer) return std::unexpected(*answer);
    return MacosAdapter::observe_target(request, limits);
  }
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override {
    ++leases_taken;
    return MacosAdapter::inherited_interaction_lease(d);
  }
  AdapterResult<void> activate_renderer_accessibility(
      const ProcessTarget& target, const InteractionLease& lease) const override {
    activated_with.push_back(lease.process_token.get());
    return MacosAdapter::activate_renderer_accessibility(target, lease);
  }

  std::optional<AdapterError> answer;
  mutable int leases_taken = 0;
  mutable std::vector<const void*> activated_with;
};

// A test clock that keeps the length of every sleep.
class SleepLog final : public pelto::clock::Clock {
 public:
  pelto::clock::Nanos now() override { return pelto::clock::Nanos(now_.load()); }
  void sleep_for(pelto::clock::Nanos d) override {
    if (d <= pelto::clock::Nanos::zero()) return;
    now_ += d.count();
    std::lock_guard lock(mu_);
    slept_.push_back(std::chrono::duration_cast<milliseconds>(d));
  }
  std::vector<milliseconds> slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  std::atomic<std::int64_t> now_{pelto::clock::system_clock().now().count()};
  mutable std::mutex mu_;
  std::vector<milliseconds> slept_;
};

// renderer.json, with the window's children answering "no value" the first `empty` times they
// are counted, so that many observations still find the renderer's tree empty.
std::shared_ptr<dt::SimulatedDesktop> renderer(int empty, json more = json::array(),
                                               const char* attribute = "AXManualAccessibility") {
  std::string text = macos::read_fixture("renderer.json");
  text.replace(text.find("AXManualAccessibility"), std::strlen("AXManualAccessibility"), attribute);
  json doc = json::parse(text);
  json scripts = std::move(more);
  if (empty > 0) {
    scripts.push_back({{"element", "chat"},
                       {"call", "count"},
                       {"name", "AXChildren"},
                       {"steps", {{{"error", dt::kAXErrorNoValue}, {"times", empty}}}}});
  }
  doc["scripts"] = scripts;
  return macos::scene_of(doc);
}

ObservationRequest window_of(Fixture& f) {
  return ObservationRequest{kWindowScope, SurfaceKind::Window, f.window()};
}

InteractionLease held_lease(const MacosAdapter& adapter, std::uint64_t ms = 10'000) {
  auto lease = adapter.inherited_interaction_lease(deadline_after_ms(ms).value());
  EXPECT_TRUE(lease) << lease.error().message;
  return lease ? *lease : InteractionLease{};
}

std::size_t activations(const Fixture& f, std::string_view attribute) {
  const auto performed = f.desktop->performed_actions();
  return static_cast<std::size_t>(
      std::count(performed.begin(), performed.end(), fmt::format("Chat:set {}", attribute)));
}

TEST(RendererActivation, ActivatesOnceThroughTheHeldLeaseThenBacksOff) {
  struct Case {
    int empty;
    std::vector<milliseconds> sleeps;
  } cases[] = {
      {0, {milliseconds(25)}},
      {7,
       {milliseconds(25), milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400),
        milliseconds(400), milliseconds(400)}},
  };
  for (const auto& c : cases) {
    Fixture f(renderer(c.empty));
    Recorder adapter(f);
    const ObservationRequest target = window_of(f);
    // Taken on the system clock, where another process holding interaction.lock is waited for.
    const InteractionLease lease = held_lease(adapter);
    adapter.leases_taken = 0;
    SleepLog clock;
    pelto::clock::ScopedClock installed(clock);
    auto raw = observe_with_renderer_activation(adapter, target, macos::limits_for(10'000), &lease);
    ASSERT_TRUE(raw) << raw.error().message;
    auto tree = build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
    ASSERT_TRUE(tree);
    EXPECT_NE(macos::find_named(*tree, "Send"), nullptr);
    EXPECT_EQ(activations(f, "AXManualAccessibility"), 1u);
    // The activation used the held lease; no second one was asked for (it would wait on this
    // thread's own process flag until the deadline).
    EXPECT_EQ(adapter.leases_taken, 0);
    EXPECT_EQ(adapter.activated_with, std::vector<const void*>{lease.process_token.get()});
    EXPECT_EQ(clock.slept(), c.sleeps) << c.empty;
  }
}

TEST(RendererActivation, WithoutAHeldLeaseTakesOneAndReleasesItRightAfter) {
  Fixture f(renderer(0));
  Recorder adapter(f);
  auto raw =
      observe_with_renderer_activation(adapter, window_of(f), macos::limits_for(10'000), nullptr);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(adapter.leases_taken, 1);
  EXPECT_EQ(adapter.activated_with.size(), 1u);
  EXPECT_FALSE(process_lease_held());
  // Another process can take interaction.lock (waiting only while some other holder has it).
  const std::string take =
      "flock -w 10 " + (interaction_runtime_dir() / "interaction.lock").string() + " true";
  EXPECT_EQ(std::system(take.c_str()), 0);
}

TEST(RendererActivation, ATimedOutActivationReportsTheObservationsDeadline) {
  // A command's timeout is the ambient deadline of its steps, so the lease the activation
  // takes ends with it, before the enhanced interface's two seconds of settling.
  Fixture f(renderer(0, json::array(), "AXEnhancedUserInterface"));
  Recorder adapter(f);
  const ObservationRequest target = window_of(f);
  const TreeLimits limits = macos::limits_for(1'500);
  auto raw = with_ambient_deadline(*limits.deadline, [&] {
    return observe_with_renderer_activation(adapter, target, limits, nullptr);
  });
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, ErrorCode::Timeout);
  EXPECT_EQ(raw.error().message, "Operation exceeded its deadline");
  EXPECT_EQ(raw.error().details->at("kind"), "deadline");
  EXPECT_EQ(raw.error().details->at("timeout_ms"), 1'500);
  EXPECT_EQ(adapter.leases_taken, 1);
  EXPECT_FALSE(process_lease_held());
}

TEST(RendererActivation, TheActivationsTimeMovesTheDeadlineNeverPastTheAmbientOne) {
  // The activation's write takes 300 ms; the renderer's tree then never appears.
  const json slow_write = json::array({{{"element", "Chat"},
                                        {"call", "set"},
                                        {"name", "AXManualAccessibility"},
                                        {"steps", {{{"delay_ms", 300}}}}}});
  for (const bool ambient : {false, true}) {
    Fixture f(renderer(1'000, slow_write));
    Recorder adapter(f);
    const ObservationRequest target = window_of(f);
    const InteractionLease lease = held_lease(adapter);
    SleepLog clock;
    pelto::clock::ScopedClock installed(clock);
    const TreeLimits limits = macos::limits_for(1'000);
    const auto start = clock.now();
    auto observe = [&] {
      return observe_with_renderer_activation(adapter, target, limits, &lease);
    };
    auto raw = ambient ? with_ambient_deadline(*limits.deadline, observe) : observe();
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().details->at("kind"), "deadline");
    EXPECT_EQ(raw.error().details->at("timeout_ms"), 1'000);
    EXPECT_EQ(clock.now() - start, milliseconds(ambient ? 1'000 : 1'300)) << ambient;
    EXPECT_EQ(activations(f, "AXManualAccessibility"), 1u);
  }
}

TEST(RendererActivation, ATargetWithoutAProcessInstanceCannotBeActivated) {
  Fixture f(renderer(0));
  Recorder adapter(f);
  adapter.answer = with_details(adapter_error(ErrorCode::ActionNotSupported, "not ready"),
                                json{{"renderer_accessibility_activation_required", true}});
  ObservationRequest target = window_of(f);
  target.target.process_instance.reset();
  auto raw = observe_with_renderer_activation(adapter, target, macos::limits_for(5'000), nullptr);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(raw.error().message, "renderer process instance is unavailable");
  EXPECT_EQ(adapter.leases_taken, 0);
  EXPECT_TRUE(adapter.activated_with.empty());

  // Another failure, or one whose flag is not a true boolean, comes back as it is.
  for (const json& details : {json{{"renderer_accessibility_activation_required", "yes"}},
                              json{{"renderer_accessibility_activation_required", false}}}) {
    adapter.answer = with_details(adapter_error(ErrorCode::ActionNotSupported, "other"), details);
    auto other =
        observe_with_renderer_activation(adapter, window_of(f), macos::limits_for(5'000), nullptr);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "other");
  }
  EXPECT_EQ(adapter.leases_taken, 0);
}

// The OK button of notes_form.json as a snapshot saved it.
ElementTarget saved_ok(Fixture& f) {
  const WindowRecord w = f.window();
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.role = "button";
  entry.name = "OK";
  entry.native_id = ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"};
  entry.source_app = w.app_name;
  entry.source_window_id = w.id;
  return ElementTarget{"@s1:e1", macos::to_handle(f.desktop->element("ok")), entry};
}

TEST(LiveIdentity, TheResolvedElementIsReadAloneAndComparedWithItsEntry) {
  Fixture f(macos::scene("notes_form.json"));
  const ElementTarget ok = saved_ok(f);
  const std::size_t before = f.desktop->calls().size();
  ASSERT_TRUE(verify_live_identity(f.adapter, ok, deadline_after_ms(5'000).value(), nullptr));
  // The element alone: its children are counted, never read, and nothing else is asked but
  // what its clip rests on, its window and the ancestors between.
  const auto calls = f.desktop->calls();
  const std::uint64_t asked[] = {f.desktop->create_application(f.window().pid).id(),
                                 f.desktop->element("ok").id(), f.desktop->element("form").id(),
                                 f.desktop->element("window").id()};
  for (std::size_t i = before; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].call, "range") << calls[i].name;
    EXPECT_NE(std::find(std::begin(asked), std::end(asked), calls[i].element), std::end(asked))
        << calls[i].call << " " << calls[i].name;
  }

  f.desktop->set_attribute("ok", "AXTitle", dt::AxValue{dt::to_utf16("Cancel")});
  auto renamed = verify_live_identity(f.adapter, ok, deadline_after_ms(5'000).value(), nullptr);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(renamed.error().message, "No live element matches the saved ref's recorded identity");
  EXPECT_EQ(renamed.error().details, (json{{"complete", true},
                                           {"kind", "saved_ref_absent"},
                                           {"retryable", false},
                                           {"role", "button"}}));
  EXPECT_EQ(renamed.error().retry, RetryDisposition::Unsafe);
  EXPECT_EQ(renamed.error().delivery, DispatchDisposition::NotDelivered);
}

TEST(LiveIdentity, AnUnreadNameLeavesTheIdentityUndecided) {
  Fixture f(macos::scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "ok",
      "call": "copy", "name": "AXTitle", "steps": [{"error": -25204}]}]})")));
  auto unknown =
      verify_live_identity(f.adapter, saved_ok(f), deadline_after_ms(5'000).value(), nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::Timeout);
  EXPECT_EQ(unknown.error().message,
            "Strict resolution could not determine candidate identity from the live "
            "accessibility evidence");
  EXPECT_EQ(unknown.error().suggestion,
            "Retry after the target application finishes updating its accessibility tree");
  EXPECT_EQ(unknown.error().details, (json{{"complete", false},
                                           {"kind", "resolution_identity_unknown"},
                                           {"retryable", true},
                                           {"role", "button"}}));
  EXPECT_EQ(unknown.error().retry, RetryDisposition::Safe);

  // A dead element is no identity at all.
  Fixture dead(macos::scene("notes_form.json"));
  const ElementTarget ok = saved_ok(dead);
  dead.desktop->kill_element("ok");
  auto gone = verify_live_identity(dead.adapter, ok, deadline_after_ms(5'000).value(), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Live locator root is no longer a valid accessibility element");
}

ObservedNode node_with(TriState<Rect> bounds, TriState<Rect> visible) {
  ObservedNode n;
  n.properties.role = TriState<std::string>::present("button");
  n.properties.name = TriState<std::string>::present("OK");
  n.properties.bounds = std::move(bounds);
  n.properties.visible_bounds = std::move(visible);
  n.native_path = {0, 2};
  return n;
}

TEST(LiveElement, PrefersVisibleBoundsAndHashesOnlyAValidRectangle) {
  const Rect whole{10, 10, 100, 40}, visible{10, 10, 50, 40}, broken{10, 10, -5, 40};
  ObservationSource window;
  window.pid = 42;
  window.process_instance = "macos-proc-v1:1:2";
  window.app_name = "Notes";
  window.window_id = "w-7";
  window.window_title = "Untitled";
  window.window_bounds = Rect{0, 0, 600, 400};
  struct Case {
    TriState<Rect> bounds, visible;
    std::optional<Rect> expected;
  } cases[] = {
      {TriState<Rect>::present(whole), TriState<Rect>::present(visible), visible},
      {TriState<Rect>::present(whole), TriState<Rect>::absent(), whole},
      {TriState<Rect>::unknown(), TriState<Rect>::unknown(), std::nullopt},
      {TriState<Rect>::absent(), TriState<Rect>::present(broken), broken},
  };
  for (const auto& c : cases) {
    const LiveElement e = materialize_live_element(node_with(c.bounds, c.visible), window, {});
    EXPECT_EQ(e.bounds, c.expected);
    EXPECT_EQ(e.bounds_hash, c.expected ? bounds_hash(*c.expected) : std::nullopt);
    EXPECT_EQ(e.pid, 42u);
    EXPECT_EQ(e.source_window_id, "w-7");
    EXPECT_EQ(e.source_window_bounds_hash, bounds_hash(Rect{0, 0, 600, 400}));
    EXPECT_EQ(e.path, (RefPath{0, 2}));
    EXPECT_FALSE(e.path_is_absolute);
    EXPECT_FALSE(e.unique_at_capture);
  }
  EXPECT_EQ(materialize_live_element(ObservedNode{}, window, {}).role, "unknown");
}

TEST(LiveElement, TakesTheIdentifierTheQueryNamesAndTheSavedEntrysPlace) {
  ObservedNode n = node_with({}, {});
  n.properties.identifiers = {{IdentifierKind::AxIdentifier, "a"},
                              {IdentifierKind::AxDomIdentifier, "b"},
                              {IdentifierKind::AxIdentifier, "b"}};
  n.properties.preferred_identifier = 2;
  const ObservationSource none;
  EXPECT_EQ(materialize_live_element(n, none, {}).native_id, n.properties.identifiers[2]);
  EXPECT_EQ(materialize_live_element(n, none, "b").native_id, n.properties.identifiers[2]);
  EXPECT_EQ(materialize_live_element(n, none, "a").native_id, n.properties.identifiers[0]);
  EXPECT_FALSE(materialize_live_element(n, none, "c").native_id);

  // A re-read saved entry: its own source, its path first, absolute once a root ref is known.
  ObservationSource reread;
  reread.scope = ObservationSource::Scope::SavedRef;
  RefEntry saved;
  saved.source_app = "Notes";
  saved.source_window_title = "Untitled";
  saved.source_surface = SurfaceKind::Sheet;
  saved.path = {3};
  reread.entry = saved;
  LiveElement e = materialize_live_element(n, reread, {});
  EXPECT_EQ(e.path, (RefPath{3, 0, 2}));
  EXPECT_FALSE(e.root_ref);
  EXPECT_FALSE(e.path_is_absolute);
  EXPECT_EQ(e.source_surface, SurfaceKind::Sheet);
  EXPECT_EQ(e.source_window_title, "Untitled");
  reread.root_ref = "@s1:e4";
  e = materialize_live_element(n, reread, {});
  EXPECT_EQ(e.root_ref, "@s1:e4");
  EXPECT_TRUE(e.path_is_absolute);
}

}  // namespace
}  // namespace tendril
