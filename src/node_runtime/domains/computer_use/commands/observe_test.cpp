// Observations and finds over a live desktop (its displays captured, the stand-in tools for
// regions and the frontmost application) with the observation's tree read scripted, on a clock
// the test moves.

#include "node_runtime/domains/computer_use/commands/observe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/commands/find.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_provider.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/orchestrator.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/som_provider.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ax;
using testing::Permitted;
using testing::ScriptedReader;

// One 2,560 x 1,600 display and Notes in front.
json wide_desktop() {
  return {{"displays", {{{"id", 1}, {"bounds", {0, 0, 2560, 1600}}, {"scale", 1}}}},
          {"applications",
           {{{"name", "Notes"},
             {"bundle_id", "com.example.notes"},
             {"frontmost", true},
             {"windows",
              {{{"number", 4}, {"title", "Untitled"}, {"bounds", {100, 100, 600, 400}}}}}}}}};
}

// A window of `content` buttons with bounds, and a menu bar root of `menubar` items.
std::vector<AxElement> tree_with(int content, int menubar = 0) {
  AxElement window = ax("window", "Untitled");
  window.surface = tendril::SurfaceKind::Window;
  window.bounds = {100, 100, 700, 500};
  for (int i = 0; i < content; ++i) {
    AxElement b = ax("button", "B" + std::to_string(i));
    b.bounds = {110.0 + i, 120, 150.0 + i, 140};
    b.is_clickable = true;
    b.path = "@s1:e" + std::to_string(i + 1);
    window.children.push_back(std::move(b));
  }
  std::vector<AxElement> roots{window};
  if (menubar > 0) {
    AxElement bar = ax("menu", "Menu bar");
    bar.surface = tendril::SurfaceKind::Menubar;
    // The bar itself is one of its elements.
    for (int i = 1; i < menubar; ++i) bar.children.push_back(ax("menuitem", "M"));
    roots.push_back(std::move(bar));
  }
  return roots;
}

struct Observer {
  explicit Observer(const json& scene = wide_desktop())
      : Observer([scene](pelto::test::LiveScene&) { return scene; }) {}
  // The scene made once the live desktop's folder exists.
  explicit Observer(const std::function<json(pelto::test::LiveScene&)>& scene) {
    desktop = live.start(scene(live));
    reader.display = {2560, 1600};
    reader.answer = tree_with(3);
    auto axp = std::make_shared<const AxProvider>(reader.source(), clock);
    domain->grounding = std::make_shared<const GroundingOrchestrator>(
        GroundingOrchestrator::Providers{axp, std::make_shared<const SomProvider>()}, false,
        reader.source()->main_display);
    domain->clock = clock;
    platform::PlatformOptions options;
    options.data_dir = data.path();
    domain->platform = platform::MacosPlatform::create(options);
    domain->data_dir = data.path();
  }
  NodeResult<json> observe(json params) {
    return runtime.block_on(
        cu_observe(domain, *read_observation_request(MethodParams(params)), "node-1"));
  }
  json ok(json params) {
    auto r = observe(params);
    EXPECT_TRUE(r) << params << ": " << (r ? "" : r.error().message());
    return r ? *r : json();
  }

  Permitted permitted{true};
  pelto::test::TempDir data;
  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
  ScriptedReader reader;
  std::shared_ptr<pelto::test::ManualClock> clock = std::make_shared<pelto::test::ManualClock>();
  std::shared_ptr<CuDomain> domain = testing::recognising_domain();
  pelto::async::Runtime runtime{2};
};

TEST(CuObserve, DefaultsCaptureTheMainScreenWithinItsLimitsAndReadTheTreeToTwelve) {
  Observer o;
  o.reader.answer = tree_with(200);
  const json r = o.ok(json::object());
  ASSERT_TRUE(r.at("screenshot").is_object()) << r.dump().substr(0, 400);
  const json& shot = r.at("screenshot");
  EXPECT_EQ(shot.at("width"), 1280);
  EXPECT_EQ(shot.at("height"), 800);
  EXPECT_EQ(shot.at("originalWidth"), 2560);
  EXPECT_EQ(shot.at("scaleFactor"), 0.5);
  EXPECT_EQ(shot.at("format"), "jpeg");
  EXPECT_EQ(o.reader.depths, std::vector<std::uint32_t>{12});
  EXPECT_EQ(o.reader.scales, std::vector<double>{0.5});
  EXPECT_EQ(r.at("elements").size(), 150u);
  EXPECT_EQ(r.at("detection").at("truncated"), true);
  EXPECT_EQ(r.at("som"), (json{{"available", false}, {"markCount", 0}, {"marks", json::array()}}));
  EXPECT_EQ(r.at("target"), (json{{"node", "node-1"},
                                  {"platform", "darwin"},
                                  {"target", "frontmost"},
                                  {"app", nullptr},
                                  {"pid", nullptr},
                                  {"windowId", nullptr},
                                  {"windowTitle", nullptr},
                                  {"displayIndex", 0}}));
  EXPECT_EQ(r.at("frontmost").at("app"), "Notes");
  EXPECT_EQ(r.at("verification").at("focusedApp"), "Notes");
  EXPECT_EQ(
      r.at("coordinateSpace"),
      (json{{"name", "observation"}, {"origin", {{"x", 0.0}, {"y", 0.0}}}, {"scaleFactor", 0.5}}));
  EXPECT_EQ(r.at("uiTree").at("available"), true);
  EXPECT_EQ(r.at("uiTree").at("elements").size(), 1u);  // the root, with its children inside
  ASSERT_TRUE(r.at("annotatedScreenshot").is_object());
  EXPECT_EQ(r.at("annotatedScreenshot").at("elementCount"), 150);

  // The id parses as a version-4 UUID; the hash is the SHA-256 of what base64 carries.
  const std::string id = r.at("observationId");
  ASSERT_TRUE(id.starts_with("obs_"));
  const auto parsed = pelto::test::run_command(
      "/usr/bin/python3 -c \"import uuid,sys; u=uuid.UUID(sys.argv[1]); print(u.version, "
      "str(u)==sys.argv[1])\" " +
      id.substr(4));
  EXPECT_EQ(parsed.out, "4 True\n") << id;
  const auto jpeg = encoding::base64_decode(shot.at("base64").get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(r.at("verification").at("screenshotHash"), encoding::sha256_hex(*jpeg));
  EXPECT_EQ(shot.at("hash"), encoding::sha256_hex(*jpeg));
}

TEST(CuObserve, LimitsAreClampedAndTheDelayWaitsAtMostTenSeconds) {
  Observer o;
  o.reader.answer = tree_with(6'000);
  const json r = o.ok(
      {{"maxElements", 100'000}, {"maxLongEdge", 100}, {"maxDepth", 99}, {"includeOcr", false}});
  EXPECT_EQ(r.at("elements").size(), 5'000u);
  EXPECT_EQ(r.at("screenshot").at("width"), 320);
  EXPECT_EQ(o.reader.depths.back(), 30u);

  auto waiting = std::async(std::launch::async, [&] {
    return o.observe({{"delayMs", 60'000}, {"includeScreenshot", false}});
  });
  ASSERT_TRUE(pelto::test::eventually([&] { return o.clock->sleeping_for(10s); }));
  EXPECT_EQ(o.reader.read_count(), 1);  // nothing read before the delay ends
  o.clock->advance(10s);
  auto done = waiting.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(o.reader.read_count(), 2);
}

TEST(CuObserve, WhatIsReadKeptAndFilteredFollowsTheTargetAndTheFlags) {
  Observer o;
  struct Row {
    json params;
    int reads;  // 0 or 1
    bool keep;
    bool filtered;
  };
  const json hint = {{"windowTitle", "Untitled"}};
  // A name is looked up in every process of the machine, arguments included, so the absent
  // application's name must not be a word another test's child could carry.
  const std::string absent = "Absent-" + encoding::uuid_v4();
  auto with = [&](json p) {
    p.update(hint);
    return p;
  };
  const Row rows[] = {
      {with({{"pid", 4242}}), 1, true, true},
      {with({{"pid", 4242}, {"includeUiTree", false}}), 1, false, true},
      {with({{"pid", 4242}, {"includeUiTree", false}, {"includeScreenshot", false}}), 0, false,
       true},
      {with(json::object()), 1, true, true},
      {with({{"includeUiTree", false}, {"screenshotMode", "never"}}), 0, false, true},
      // An application that is not running: the front window is read for redaction only.
      {with({{"app", absent}}), 1, false, false},
      {with({{"app", absent}, {"includeScreenshot", false}}), 0, false, false},
  };
  int reads = 0;
  for (const auto& row : rows) {
    const json r = o.ok(row.params);
    reads += row.reads;
    ASSERT_EQ(o.reader.read_count(), reads) << row.params;
    EXPECT_EQ(r.at("elements").empty(), !row.keep) << row.params;
    EXPECT_EQ(r.at("uiTree").at("available"), row.keep) << row.params;
    if (row.reads > 0) {
      EXPECT_EQ(o.reader.hints.back().window_title.has_value(), row.filtered) << row.params;
    }
    o.clock->advance(1s);  // past the cache
  }
  // The named application that is not running, without a screenshot: nothing at all.
  const json none = o.ok({{"app", absent}, {"includeScreenshot", false}});
  EXPECT_EQ(none.at("frontmost"),
            (json{{"app", nullptr}, {"bundleId", nullptr}, {"pid", nullptr}}));
  EXPECT_EQ(none.at("verification").at("focusedApp"), nullptr);
  EXPECT_EQ(none.at("target").at("app"), absent);
}

TEST(CuObserve, AutoSkipsTheScreenshotForARichTreeOnly) {
  Observer o;
  struct Row {
    int content, menubar;
    json extra;
    bool captured;
  };
  const Row rows[] = {
      {7, 0, json::object(), false},  // the window and 7 buttons: 8
      {6, 0, json::object(), true},
      {6, 5, json::object(), true},  // menu bar elements are no content
      {7, 0, {{"includeSoM", true}}, true},
      {7, 0, {{"includeOcr", true}}, true},
  };
  for (const auto& row : rows) {
    o.reader.answer = tree_with(row.content, row.menubar);
    json params = {{"screenshotMode", "auto"}};
    params.update(row.extra);
    const json r = o.ok(params);
    EXPECT_EQ(r.at("detection").at("screenshotCaptured"), row.captured) << params << row.content;
    EXPECT_EQ(r.at("detection").at("axContentElementCount"), row.content + 1);
    o.clock->advance(1s);
  }
  o.reader.answer = tree_with(7);
  const json rich = o.ok({{"screenshotMode", "auto"}});
  EXPECT_EQ(rich.at("screenshot"), nullptr);
  EXPECT_EQ(rich.at("detection").at("axSufficient"), true);
  EXPECT_EQ(rich.at("detection").at("source"), "accessibility");
  EXPECT_EQ(rich.at("ocr").at("reason"),
            "AX tree already rich; native OCR skipped (set includeOcr=true to force)");
  EXPECT_EQ(rich.at("ocr").at("source"), "unavailable");
  o.clock->advance(1s);
  const json blind = o.ok({{"includeScreenshot", false}, {"includeOcr", true}});
  EXPECT_EQ(blind.at("ocr").at("reason"), "screenshot was not captured; cannot run OCR");
  const json off = o.ok({{"includeOcr", false}});
  EXPECT_EQ(off.at("ocr").at("reason"), "includeOcr=false; OCR skipped");
  EXPECT_EQ(off.at("ocr").at("requested"), false);
}

TEST(CuObserve, MarksNumberTheFirstTwoHundredElements) {
  Observer o;
  o.reader.answer = tree_with(249);
  const json r = o.ok({{"includeSoM", true}, {"maxElements", 300}, {"includeOcr", false}});
  const json& som = r.at("som");
  EXPECT_EQ(som.at("available"), true);
  EXPECT_EQ(som.at("markCount"), 200);
  ASSERT_EQ(som.at("marks").size(), 200u);
  EXPECT_EQ(som.at("marks")[0].at("mark"), 1);
  EXPECT_EQ(som.at("marks")[199].at("mark"), 200);
  EXPECT_EQ(som.at("marks")[1].at("elementId"), r.at("elements")[1].at("id"));
  EXPECT_EQ(som.at("marks")[1].at("interactable"), true);
  EXPECT_EQ(som.at("marks")[0].at("interactable"), false);  // the window lists no actions
  EXPECT_TRUE(is_interactable({{"role", "AXTabGroup"}}));
  EXPECT_TRUE(is_interactable({{"role", "x"}, {"actions", {"press"}}}));
  EXPECT_FALSE(is_interactable({{"role", "AXGroup"}, {"actions", json::array()}}));
}

TEST(CuObserve, ARegionIsCapturedByTheScreenshotToolAndPlacesTheOrigin) {
  Observer o;
  const json ignored = o.ok({{"region", {10, 20, 0, 30}}, {"includeOcr", false}});
  EXPECT_EQ(ignored.at("coordinateSpace").at("origin"), (json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(ignored.at("screenshot").at("originalWidth"), 2560);
  EXPECT_TRUE(o.live.runs("screencapture").empty());

  const json region = o.ok({{"region", {10, 20, 300, 200}}, {"includeOcr", false}});
  EXPECT_EQ(region.at("coordinateSpace").at("origin"), (json{{"x", 10.0}, {"y", 20.0}}));
  EXPECT_EQ(region.at("screenshot").at("origin"), (json{{"x", 10.0}, {"y", 20.0}}));
  EXPECT_EQ(region.at("screenshot").at("originalWidth"), 300);
  ASSERT_EQ(o.live.runs("screencapture").size(), 1u);
  const auto args = o.live.runs("screencapture")[0];
  EXPECT_NE(std::find(args.begin(), args.end(), "10,20,300,200"), args.end());
}

// On a display under the long-edge limit at 2x the tree is read in points while the screenshot
// is 1,280 pixels wide: the boxes are placed on it as the blanks of secure fields are.
TEST(CuObserve, AnnotationPlacesTheBoxesWhereTheScreenshotShowsTheElements) {
  json scene = wide_desktop();
  scene["displays"] = {{{"id", 1}, {"bounds", {0, 0, 1200, 750}}, {"scale", 2}}};
  Observer o(scene);
  o.reader.display = {1200, 750};
  AxElement window = ax("window", "Untitled");
  window.bounds = {100, 100, 700, 500};
  AxElement secret = ax("textfield", "Password");
  secret.is_secure = true;
  secret.bounds = {300, 300, 420, 330};
  AxElement button = ax("button", "Save");
  button.bounds = {600, 300, 660, 330};
  window.children = {secret, button};
  o.reader.answer = std::vector<AxElement>{window};
  const json r = o.ok({{"includeOcr", false}});
  ASSERT_EQ(r.at("screenshot").at("width"), 1280);
  ASSERT_EQ(r.at("elements")[2].at("bounds").at("x"), 600);  // in points: the tree's scale is 1
  auto image = [&](const json& record) {
    return desktop::decode_image(
               encoding::base64_decode(record.at("base64").get<std::string>()).value())
        .value();
  };
  const desktop::RgbaImage shot = image(r.at("screenshot"));
  ASSERT_TRUE(r.at("annotatedScreenshot").is_object());
  const desktop::RgbaImage annotated = image(r.at("annotatedScreenshot"));
  auto pixel = [](const desktop::RgbaImage& i, std::uint32_t x, std::uint32_t y) {
    const auto* p = reinterpret_cast<const unsigned char*>(i.pixels.data()) +
                    (std::size_t{y} * i.width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto outlined = [&](std::uint32_t x, std::uint32_t y) {
    const auto [red, green, blue] = pixel(annotated, x, y);
    return green > 160 && red < 90 && blue < 130;
  };
  auto black = [&](std::uint32_t x, std::uint32_t y) {
    const auto [red, green, blue] = pixel(shot, x, y);
    return red + green + blue < 60;
  };
  // 1,280 pixels for 1,200 points: the button's left edge at 640, not 600.
  EXPECT_TRUE(outlined(640, 336));
  EXPECT_TRUE(outlined(703, 336));
  EXPECT_FALSE(outlined(600, 316));
  // The secure field is blanked from 318 (320 less the margin) and outlined from 320.
  EXPECT_TRUE(black(319, 336));
  EXPECT_FALSE(black(316, 336));
  EXPECT_TRUE(outlined(321, 336));
}

TEST(CuObserve, OnlyTheFrontmostTargetLooksTheFrontApplicationUp) {
  Observer o;
  const json window = o.ok({{"target", "window"}, {"includeOcr", false}});
  EXPECT_TRUE(o.live.runs("lsappinfo").empty());
  EXPECT_EQ(window.at("target").at("target"), "window");
  EXPECT_EQ(window.at("frontmost"),
            (json{{"app", nullptr}, {"bundleId", nullptr}, {"pid", nullptr}}));
  o.ok({{"includeOcr", false}});
  EXPECT_FALSE(o.live.runs("lsappinfo").empty());
}

// --- Finding ----------------------------------------------------------------------------------

namespace finding {

json find_desktop(const pelto::test::LiveScene& live) {
  json scene = wide_desktop();
  auto& window = scene["applications"][0]["windows"][0];
  window["bounds"] = {0, 0, 1200, 700};
  window["image"] = (live.dir() / "invoice.png").string();
  window["tree"] = {{"children",
                     {{{"key", "publish"},
                       {"role", "AXButton"},
                       {"title", "Publish"},
                       {"frame", {900, 600, 120, 30}},
                       {"actions", {"AXPress"}}}}}};
  return scene;
}

struct Finder : Observer {
  Finder()
      : Observer([](pelto::test::LiveScene& live) {
          std::ofstream(live.dir() / "invoice.png", std::ios::binary)
              << testing::text_picture("Invoice 4711", 1200, 678, 1);
          return find_desktop(live);
        }) {}
  NodeResult<json> find(json params) {
    return runtime.block_on(cu_find(domain, *read_find_request(MethodParams(params))));
  }
};

}  // namespace finding

TEST(CuFind, NeedsSomethingToLookFor) {
  finding::Finder f;
  for (const json& params :
       {json::object(), json{{"query", "   "}}, json{{"elementId", 5}, {"elementPath", "@s1:e3"}},
        json{{"query", 7}, {"role", ""}}}) {
    auto r = f.find(params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error(),
              NodeError::validation_failed("find requires query, role, value, or elementId"))
        << params;
  }
  EXPECT_EQ(f.reader.read_count(), 0);
}

TEST(CuFind, LocatesInTheObservationFirst) {
  finding::Finder f;
  f.reader.answer = tree_with(60);
  auto many = f.find({{"query", "b"}, {"maxResults", 500}});
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->at("candidates").size(), 50u);
  EXPECT_EQ(many->at("ambiguous"), true);
  EXPECT_EQ(many->at("reason"), "multiple candidates matched; narrow query or role");
  EXPECT_EQ(f.reader.depths, std::vector<std::uint32_t>{30});
  auto ten = f.find({{"query", "b"}});
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->at("candidates").size(), 10u);
  EXPECT_EQ(f.reader.read_count(), 1);  // the read is reused

  auto one = f.find({{"query", " b7 "}});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->at("candidates").size(), 1u);
  EXPECT_EQ(one->at("candidates")[0].at("match"), "exact-label");
  EXPECT_EQ(one->at("candidates")[0].at("confidence"), 0.95);
  EXPECT_EQ(one->at("ambiguous"), false);
  EXPECT_EQ(one->at("reason"), "");

  auto by_key = f.find({{"elementPath", "@s1:e3"}, {"query", "nothing like it"}});
  ASSERT_TRUE(by_key);
  ASSERT_EQ(by_key->at("candidates").size(), 1u);
  EXPECT_EQ(by_key->at("candidates")[0].at("element").at("label"), "B2");
  EXPECT_EQ(by_key->at("candidates")[0].at("match"), "id");
  auto gone = f.find({{"elementId", "@s1:e999"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(
      *gone,
      (json{
          {"found", false}, {"candidates", json::array()}, {"ambiguous", false}, {"reason", ""}}));
}

TEST(CuFind, FallsBackToTheTreeThenToRecognisedText) {
  finding::Finder f;
  pelto::log::Capture log;
  // Not in the observation: the target's windows are searched afresh.
  auto searched = f.find({{"query", "publish"}});
  ASSERT_TRUE(searched) << searched.error().message();
  ASSERT_EQ(searched->at("candidates").size(), 1u);
  const json& hit = searched->at("candidates")[0];
  EXPECT_EQ(hit.at("match"), "accessibility-text");
  EXPECT_EQ(hit.at("element").at("label"), "Publish");
  EXPECT_EQ(hit.at("confidence"), hit.at("element").at("confidence"));
  EXPECT_EQ(hit.at("element").at("bounds").size(), 8u);

  // In neither: the text recognised on the main screen, matched in any case.
  auto read = f.find({{"query", "INVOICE"}});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_GE(read->at("candidates").size(), 1u) << read->dump();
  const json& text = read->at("candidates")[0];
  EXPECT_EQ(text.at("match"), "ocr-text");
  EXPECT_NE(text.at("element").at("label").get<std::string>().find("Invoice"), std::string::npos);
  EXPECT_EQ(text.at("confidence"), text.at("element").at("confidence"));

  // A role alone with no hit answers without capturing anything.
  const std::size_t captures = log.count("[cu-timing] cg capture=");
  EXPECT_GE(captures, 1u);
  auto none = f.find({{"role", "slider"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json{{"found", false},
                         {"candidates", json::array()},
                         {"ambiguous", false},
                         {"reason",
                          "no accessibility or OCR match; try observe with includeScreenshot for "
                          "a visual grounding pass"}}));
  EXPECT_EQ(log.count("[cu-timing] cg capture="), captures);
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
