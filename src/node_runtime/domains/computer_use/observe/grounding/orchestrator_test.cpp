// The orchestrator over the accessibility and set-of-marks providers: observations from a
// scripted tree reader on a clock the test moves (limits, the cache, failures), and locates
// over observations written in place.

#include "node_runtime/domains/computer_use/observe/grounding/orchestrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_provider.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/som_provider.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using pelto::test::eventually;
using testing::ax;
using testing::editor_scene;
using testing::Permitted;
using testing::ScriptedReader;
using testing::tree_of;

struct Grounding {
  Grounding() {
    auto ax = std::make_shared<const AxProvider>(reader.source(), clock, cache);
    orchestrator = std::make_shared<const GroundingOrchestrator>(
        GroundingOrchestrator::Providers{ax, std::make_shared<const SomProvider>()}, false,
        reader.source()->main_display);
  }
  NodeResult<GroundingResult> observe(GroundingQuery q) {
    return runtime.block_on(grounding_observe(orchestrator, std::move(q)));
  }
  NodeResult<std::vector<GroundingCandidate>> locate(GroundingLocator locator,
                                                     GroundingObservation observation) {
    return runtime.block_on(
        grounding_locate(orchestrator, std::move(locator),
                         std::make_shared<const GroundingObservation>(std::move(observation))));
  }

  pelto::async::Runtime runtime{2};
  std::shared_ptr<pelto::test::ManualClock> clock = std::make_shared<pelto::test::ManualClock>();
  std::shared_ptr<AxObservationCache> cache = std::make_shared<AxObservationCache>();
  ScriptedReader reader;
  std::shared_ptr<const GroundingOrchestrator> orchestrator;
};

GroundingQuery query(std::optional<std::int32_t> pid = std::nullopt) {
  GroundingQuery q;
  q.scope_key = "chat-7:default";
  q.pid = pid;
  return q;
}

TEST(GroundingObserve, AReadPastFiveSecondsIsAnEmptyTimedOutTreeAndIsNotKept) {
  Grounding g;
  pelto::log::Capture log;
  std::promise<void> release;
  g.reader.hold = release.get_future().share();
  auto observing = std::async(std::launch::async, [&] { return g.observe(query(4242)); });
  ASSERT_TRUE(eventually([&] { return g.clock->sleeping_for(5s); }));
  g.clock->advance(5s);
  auto result = observing.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->observation->timed_out);
  EXPECT_TRUE(result->observation->elements.empty());
  EXPECT_FALSE(result->available);
  EXPECT_TRUE(
      log.contains("[grounding/ax] AX tree collection timed out after 5s (pid=Some(4242))"));
  EXPECT_EQ(g.reader.finished, 0);  // the read goes on

  // It ends a second later and is dropped: the next observation reads again.
  g.clock->advance(1s);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return g.reader.finished == 1; }));
  EXPECT_EQ(g.cache->size(), 0u);
  auto again = g.observe(query(4242));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->observation->elements.size(), 3u);
  EXPECT_TRUE(again->available);
  EXPECT_EQ(g.reader.read_count(), 2);
}

TEST(GroundingObserve, AFailingReadFailsOnlyAnObservationThatNamesAWindow) {
  Grounding g;
  pelto::log::Capture log;
  g.reader.answer = std::unexpected(NodeError::execution_failed("WINDOW_NOT_FOUND: gone"));
  auto hinted = query();
  hinted.hints.window_title = "Draft";
  auto failed = g.observe(hinted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NodeError::execution_failed("WINDOW_NOT_FOUND: gone"));

  auto plain = g.observe(query());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->observation->elements.empty());
  EXPECT_FALSE(plain->available);
  EXPECT_FALSE(plain->observation->timed_out);
  EXPECT_TRUE(
      log.contains("[grounding/ax] AX tree read failed (pid=None): WINDOW_NOT_FOUND: gone"));
  EXPECT_EQ(g.cache->size(), 0u);

  // A blank hint is no hint.
  hinted.hints.window_title = "  ";
  EXPECT_TRUE(g.observe(hinted));
}

TEST(GroundingObserve, WithoutAnyProviderThatCanObserve) {
  Grounding g;
  pelto::log::Capture log;
  g.reader.available = false;
  auto hinted = query();
  hinted.hints.window_id = "w-3";
  auto failed = g.observe(hinted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no grounding provider can serve observe on this host");

  auto plain = g.observe(query());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->observation->elements.empty());
  EXPECT_FALSE(plain->available);
  EXPECT_TRUE(log.contains(
      "[cu] accessibility tree unavailable: no grounding provider can serve observe on this host"));
  EXPECT_EQ(g.reader.read_count(), 0);

  g.reader.display = {};
  auto broken =
      std::make_shared<const GroundingOrchestrator>(g.orchestrator->providers(), false, [] {
        return NodeResult<DisplayPoints>(std::unexpected(
            NodeError::execution_failed("Failed to init automation engine: no display")));
      });
  auto no_display = g.runtime.block_on(grounding_observe(broken, query()));
  ASSERT_FALSE(no_display);  // even without a window hint
  EXPECT_EQ(no_display.error().message(), "Failed to init automation engine: no display");
}

TEST(GroundingObserve, ReadsOfOneCallerAreReusedForEightHundredMilliseconds) {
  Grounding g;
  g.reader.display = {2560, 1600};
  auto first = g.observe(query(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->observation->elements.size(), 3u);
  EXPECT_EQ(g.reader.scales, std::vector<double>{0.5});
  EXPECT_EQ(g.reader.depths, std::vector<std::uint32_t>{12});

  g.clock->advance(300ms);
  auto second = g.observe(query(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->observation->elements, first->observation->elements);
  EXPECT_EQ(g.reader.read_count(), 1);

  // Another caller, process, count, long edge (another pixel space) or depth reads anew.
  int reads = 1;
  auto with = [](auto edit) {
    auto q = query(5);
    edit(q);
    return q;
  };
  for (const auto& q : {with([](GroundingQuery& q) { q.scope_key = "anonymous"; }),
                        with([](GroundingQuery& q) { q.pid = 6; }),
                        with([](GroundingQuery& q) { q.max_elements = 149; }),
                        with([](GroundingQuery& q) { q.max_long_edge = 1568; }),
                        with([](GroundingQuery& q) { q.max_depth = 11; })}) {
    ASSERT_TRUE(g.observe(q));
    EXPECT_EQ(g.reader.read_count(), ++reads);
  }
  EXPECT_EQ(g.reader.scales.back(), 0.5);
  // At 1,568 the total pixels bound it.
  EXPECT_EQ(g.reader.scales[4], std::sqrt(1'150'000.0 / (2560 * 1600)));

  // 801 ms after the first read it is read again.
  g.clock->advance(501ms);
  ASSERT_TRUE(g.observe(query(5)));
  EXPECT_EQ(g.reader.read_count(), ++reads);

  // A window hint always reads, and keeps nothing.
  auto hinted = query(5);
  hinted.hints.window_id = "w-3";
  ASSERT_TRUE(g.observe(hinted));
  ASSERT_TRUE(g.observe(hinted));
  EXPECT_EQ(g.reader.read_count(), reads + 2);
}

TEST(GroundingObserve, ATreeOfExactlyTheMaximumIsTruncated) {
  Grounding g;
  auto q = query();
  q.max_elements = 3;
  auto full = g.observe(q);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->observation->truncated);
  EXPECT_EQ(full->observation->element_count, 3u);
  EXPECT_EQ(full->observation->nodes.size(), 1u);
  q.max_elements = 2;
  auto cut = g.observe(q);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->observation->truncated);
  EXPECT_EQ(cut->observation->elements.size(), 2u);
  q.max_elements = 4;
  auto room = g.observe(q);
  ASSERT_TRUE(room);
  EXPECT_FALSE(room->observation->truncated);
  EXPECT_EQ(room->observation->elements.size(), 3u);
}

TEST(AxObservationCache, StaysWithinItsBoundAndPurgesOldEntries) {
  AxObservationCache cache;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i < 100; ++i) cache.insert({"s" + std::to_string(i), i, 150, 1, 12}, {}, t0);
  EXPECT_LE(cache.size(), AxObservationCache::kShards * AxObservationCache::kEntriesPerShard);
  EXPECT_TRUE(cache.find({"s99", 99, 150, 1, 12}, t0 + 800ms));
  EXPECT_FALSE(cache.find({"s99", 99, 150, 1, 12}, t0 + 801ms));
  cache.insert({"late", std::nullopt, 150, 1, 12}, {}, t0 + 1601ms);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(GroundingObserve, ReadsTheFrontWindowOfTheLiveDesktopInItsPixelSpace) {
  tendril::macos::CommandHome home;
  auto scene = editor_scene({{{"key", "ok"},
                              {"role", "AXButton"},
                              {"title", "OK"},
                              {"frame", {200, 300, 80, 24}},
                              {"actions", {"AXPress"}}}},
                            {100, 100, 800, 600});
  scene["displays"] = {{{"id", 1}, {"bounds", {0, 0, 2560, 1600}}, {"scale", 1}}};
  tendril::macos::Fixture live(tendril::macos::scene_of(scene));
  pelto::async::Runtime runtime(2);
  auto grounding = build_grounding_orchestrator(std::make_shared<pelto::test::ManualClock>());
  {
    Permitted untrusted(false);
    auto observed = runtime.block_on(grounding_observe(grounding, query()));
    ASSERT_TRUE(observed) << observed.error().message();
    EXPECT_FALSE(observed->available);
  }
  Permitted trusted(true);
  auto observed = runtime.block_on(grounding_observe(grounding, query()));
  ASSERT_TRUE(observed) << observed.error().message();
  EXPECT_TRUE(observed->available);
  std::vector<std::string> seen;
  for (const auto& e : observed->observation->elements)
    seen.push_back(e.at("role").get<std::string>() + " " + e.at("label").dump() + " " +
                   e.at("_surface").get<std::string>());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"window \"Draft\" window", "button \"OK\" window",
                                      "menu \"Menu bar\" menubar", "menuitem \"File\" menubar"}));
  // 2,560 points at 1,280 pixels: half.
  EXPECT_EQ(observed->observation->elements[1].at("bounds"),
            (json{{"x", 100.0}, {"y", 150.0}, {"width", 40.0}, {"height", 12.0}}));
  EXPECT_EQ(observed->observation->nodes.size(), 2u);
}

json element(const char* label, bool enabled = true, json confidence = 0.96) {
  return {{"id", std::string("accessibility:button:") + label},
          {"label", label},
          {"role", "button"},
          {"enabled", enabled},
          {"confidence", confidence},
          {"bounds", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}}};
}

GroundingObservation observed(std::vector<json> elements) {
  GroundingObservation o;
  o.elements = std::move(elements);
  o.element_count = o.elements.size();
  return o;
}

TEST(GroundingLocate, MarksSelectTheNumberedElementOnceTheTreeHasNoMatch) {
  Grounding g;
  const auto five =
      observed({element("A"), element("B"), element("C"), element("D"), element("E")});
  for (const char* mark : {"mark:3", "mark:+3", "mark: 3 "}) {
    auto found = g.locate({.label = mark}, five);
    ASSERT_TRUE(found) << mark;
    ASSERT_EQ(found->size(), 1u) << mark;
    EXPECT_EQ((*found)[0].element.at("label"), "C");
    EXPECT_EQ((*found)[0].score, 1.0);
    EXPECT_EQ((*found)[0].label, "mark:3");
    EXPECT_EQ((*found)[0].rect, (AxBounds{10, 20, 40, 60}));
  }
  auto first = g.locate({.label = "mark:0"}, five);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].element.at("label"), "A");
  for (const char* mark :
       {"mark:9", "mark:", "mark:-2", "mark:+", "mark:3a", "mark:18446744073709551616"}) {
    auto found = g.locate({.label = mark}, five);
    ASSERT_TRUE(found) << mark;
    EXPECT_TRUE(found->empty()) << mark;
  }
}

TEST(GroundingLocate, RanksByScoreThenEnabledThenConfidence) {
  Grounding g;
  const auto saves =
      observed({element("Save as"), element("Save", false, 0.99), element("Save", true, "high"),
                element("Save", true, 0.5), element("Open")});
  auto found = g.locate({.label = "SAVE", .max_results = 10}, saves);
  ASSERT_TRUE(found);
  std::vector<std::pair<double, json>> ranked;
  for (const auto& c : *found) ranked.emplace_back(c.score, c.element.at("confidence"));
  EXPECT_EQ(ranked, (std::vector<std::pair<double, json>>{
                        {0.95, 0.5}, {0.95, "high"}, {0.95, 0.99}, {0.78, 0.96}}));
  auto one = g.locate({.label = "save", .max_results = 0}, saves);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // By key: the element whose id it is.
  auto by_id = g.locate({.element_ref = "accessibility:button:Open", .by_identifier = true}, saves);
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0].label, "Open");
  // Without accessibility the marks still resolve.
  g.reader.available = false;
  auto marked = g.locate({.label = "mark:5"}, saves);
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->size(), 1u);
  EXPECT_EQ((*marked)[0].label, "mark:5");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
