// cu_verify over a live simulated desktop: the settle delay on a manual clock, the order of the
// checks, and a screen compared only with a screenshot this node handed out, taken again the
// way it was taken.

#include "node_runtime/domains/computer_use/commands/verify.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/computer_use/commands/act_steps.hpp"
#include "node_runtime/domains/computer_use/commands/observe.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Verifier {
  Verifier() {
    desktop = live.start(testing::form_scene());
    platform::PlatformOptions options;
    options.data_dir = data.path();
    domain->platform = platform::MacosPlatform::create(options);
  }
  NodeResult<json> verify(json params) {
    return runtime.block_on(cu_verify(domain, *read_verify_request(MethodParams(params))));
  }
  // The hash of an observation's screenshot.
  std::string observed(json params) {
    params["includeOcr"] = false;
    auto r = runtime.block_on(
        cu_observe(domain, *read_observation_request(MethodParams(params)), "node-1"));
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->at("screenshot").at("hash").get<std::string>() : std::string();
  }
  std::string status_of(const std::string& hash) {
    auto r = verify({{"timeoutMs", 0}, {"previousObservationHash", hash}});
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->at("status").get<std::string>() : std::string();
  }
  void show(const char* key, const char* attribute, const char* text) {
    desktop->set_attribute(key, attribute, desktop::AxValue{desktop::to_utf16(text)});
  }

  testing::Permitted permitted{true};
  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
  pelto::test::TempDir data;
  std::shared_ptr<CuDomain> domain = testing::recognising_domain();
  pelto::async::Runtime runtime{2};
};

TEST(CuVerify, SettlesAtMostHalfASecondAndAPreviousFailureAnswersFirst) {
  const std::vector<std::pair<json, std::chrono::milliseconds>> cases = {
      {{{"timeoutMs", 100}}, 100ms}, {{{"timeoutMs", 20'000}}, 500ms}, {json::object(), 500ms}};
  for (const auto& [params, ms] : cases) {
    Verifier v;
    auto clock = std::make_shared<pelto::test::ManualClock>();
    v.domain->clock = clock;
    auto f = std::async(std::launch::async, [&, params = params] { return v.verify(params); });
    ASSERT_TRUE(pelto::test::eventually([&] { return clock->sleeping_for(ms); })) << params;
    clock->advance(ms);
    EXPECT_EQ(f.get()->at("status"), "unverified") << params;
  }
  Verifier v;
  // No delay, and the finder is not asked although a query is given.
  EXPECT_EQ(v.verify({{"timeoutMs", 0}, {"previousResult", {{"success", false}}}, {"query", "x"}}),
            NodeResult<json>(
                json{{"status", "failed"}, {"repairReason", "previous action reported failure"}}));
  // A query that is not a text hides the text: no evidence.
  EXPECT_EQ(v.verify({{"timeoutMs", 0}, {"query", 5}, {"text", "Waiting"}, {"expectation", "e"}}),
            NodeResult<json>(json{{"status", "unverified"},
                                  {"expectation", "e"},
                                  {"repairReason",
                                   "no verification evidence was provided; include query, text, "
                                   "or previousObservationHash"},
                                  {"evidence", "transport success only"}}));
}

TEST(CuVerify, AScreenIsComparedOnlyWithAScreenshotThisNodeHandedOut) {
  Verifier v;
  auto after = v.runtime.block_on(capture_after_act(v.domain, json{{"success", true}}, AfterAct{}));
  ASSERT_TRUE(after.contains("screenshot")) << after;
  const std::string hash = after.at("screenshot").at("hash");

  auto same = v.verify({{"timeoutMs", 0}, {"previousObservationHash", hash}});
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->at("status"), "unverified");
  EXPECT_EQ(same->at("repairReason"), "no visual change from referenced observation");
  EXPECT_EQ(same->at("evidence").at("changed"), false);

  v.desktop->set_attribute("status", "AXValue", desktop::AxValue{desktop::to_utf16("Signed in")});
  auto changed = v.verify({{"timeoutMs", 0}, {"previousObservationHash", hash}});
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(changed->at("status"), "verified");
  EXPECT_EQ(changed->at("evidence").at("changed"), true);
  EXPECT_NE(changed->at("evidence").at("currentScreenshotHash"), hash);

  auto unknown = v.verify({{"timeoutMs", 0}, {"previousObservationHash", "abc"}});
  EXPECT_EQ(unknown,
            NodeResult<json>(json{
                {"status", "unverified"},
                {"expectation", "any_change"},
                {"repairReason", "referenced observation is not known to this node; observe again"},
                {"evidence",
                 {{"previousObservationHash", "abc"},
                  {"currentScreenshotHash", nullptr},
                  {"changed", false}}}}));
}

// An observation is taken again as it was taken: the whole screen, or only its region.
TEST(CuVerify, AnObservationIsRetakenOverItsOwnSurface) {
  Verifier v;
  const std::string screen = v.observed(json::object());
  // The status text's frame and a little around it; the Go button lies outside.
  const std::string region = v.observed({{"region", {190, 30, 200, 50}}});
  EXPECT_EQ(v.status_of(screen), "unverified");
  EXPECT_EQ(v.status_of(region), "unverified");

  v.show("ok", "AXTitle", "Stop");
  EXPECT_EQ(v.status_of(screen), "verified");
  EXPECT_EQ(v.status_of(region), "unverified");

  v.show("status", "AXValue", "Signed in");
  EXPECT_EQ(v.status_of(region), "verified");
}

TEST(CuVerify, AQueryIsLookedUpByTheFinder) {
  Verifier v;
  auto found = v.verify({{"timeoutMs", 0}, {"text", "Waiting"}});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->at("status"), "verified") << *found;
  auto missing = v.verify({{"timeoutMs", 0}, {"query", "Nowhere to be seen"}});
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(missing->at("status"), "failed");
  EXPECT_EQ(missing->at("repairReason"), "expected text or element was not found after action");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
