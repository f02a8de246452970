// What the act does around its input: the merge of a semantic outcome, and the synthetic click with
// the screenshot after it over a live simulated desktop whose application is a real child process:
// the click lands on the button in screen points, and the screenshot shows what it changed with the
// secure field blanked.

#include "node_runtime/domains/computer_use/commands/act_steps.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/input/tasks.hpp"
#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using Type = desktop::InputEvent::Type;

TEST(ActReaders, SemanticOutcomeAndTargetKeysMergeIntoTheResponse) {
  json response = {{"success", true}};
  merge_semantic_outcome(
      response, json{{"delivery", "delivered_verified"}, {"surfaces", json::array({"window"})}});
  EXPECT_EQ(response, (json{{"success", true},
                            {"delivery", "delivered_verified"},
                            {"surfaces", {"window"}},
                            {"verification", {{"passed", true}, {"kind", "delivery"}}}}));
  json own = {{"verification", {{"passed", false}}}};
  merge_semantic_outcome(own,
                         json{{"delivery", "delivered_verified"}, {"surfaces", json::array()}});
  EXPECT_EQ(own, (json{{"verification", {{"passed", false}}}, {"delivery", "delivered_verified"}}));

  // The screenshot after an act is taken for the target the request names, and only a false
  // captureAfterAct leaves it out.
  const json params = {{"captureAfterAct", "no"}, {"pid", 2},
                       {"app", "Notes"},          {"text", "secret"},
                       {"maxDepth", 3},           {"target", {{"windowId", "w-3"}}}};
  const AfterAct after = read_after_act(MethodParams(params));
  EXPECT_TRUE(after.capture);
  EXPECT_EQ(after.target.selector.pid, 2);
  EXPECT_EQ(after.target.selector.lookup.app, "Notes");
  EXPECT_EQ(after.target.hints.window_id, "w-3");
  EXPECT_EQ(after.target.max_depth, 12u);
  EXPECT_FALSE(read_after_act(MethodParams(json{{"captureAfterAct", false}})).capture);
}

// One 2x display; the form's button sets the status text, and the password is drawn in clear so
// the screenshot's redaction can be read back.
json click_scene() {
  return {
      {"displays", {{{"id", 1}, {"bounds", {0, 0, 400, 250}}, {"scale", 2}}}},
      {"applications",
       {{{"name", "Form"},
         {"windows",
          {{{"number", 3},
            {"title", "Form"},
            {"bounds", {0, 0, 400, 250}},
            {"color", "#f2f2f2"},
            {"tree",
             {{"children",
               {{{"key", "ok"},
                 {"role", "AXButton"},
                 {"title", "Go"},
                 {"frame", {110, 90, 80, 24}},
                 {"actions", {"AXPress"}}},
                {{"key", "status"},
                 {"role", "AXStaticText"},
                 {"value", "Waiting"},
                 {"font_size", 20},
                 {"frame", {200, 90, 180, 30}}},
                {{"key", "pw"},
                 {"role", "AXTextField"},
                 {"subrole", "AXSecureTextField"},
                 {"value", "hunter2"},
                 {"clear_text", true},
                 {"font_size", 20},
                 {"frame", {40, 160, 300, 36}}}}}}}}}},
         {"behaviours",
          {{{"element", "ok"},
            {"action", "AXPress"},
            {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Pressed"}}}}}}}}},
      {"frontmost", "Form"}};
}

struct Clicker {
  Clicker() { desktop = live.start(click_scene()); }
  CuTargets form() {
    return CuTargets{{CuTarget{desktop->pid_of("Form"), "Form", std::nullopt}}, true};
  }
  NodeResult<json> click(ScreenPoint at, std::uint64_t count, json params) {
    return runtime.block_on(
        synthetic_click(domain, at, "left", count, read_after_act(MethodParams(params)), form()));
  }
  std::vector<Type> types() const { return testing::event_types(*desktop); }

  testing::Permitted permitted{true};
  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
  std::shared_ptr<CuDomain> domain = testing::recognising_domain();
  pelto::async::Runtime runtime{2};
};

TEST(SyntheticClick, ClicksInScreenPointsAndShowsTheRedactedResult) {
  Clicker c;
  auto r = c.click({301, 201}, 1, json{{"captureAfterAct", "no"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->at("x"), 151);
  EXPECT_EQ(r->at("y"), 101);
  EXPECT_EQ(r->at("button"), "left");
  EXPECT_EQ(c.types(),
            (std::vector<Type>{Type::MouseMoved, Type::LeftMouseDown, Type::LeftMouseUp}));
  EXPECT_EQ(c.desktop->events().front().location, (desktop::AxPoint{151, 101}));
  EXPECT_EQ(c.desktop->attribute("status", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("Pressed")));

  ASSERT_TRUE(r->contains("screenshot")) << r->dump().substr(0, 300);
  EXPECT_FALSE(r->contains("captureError"));
  const json& shot = r->at("screenshot");
  EXPECT_EQ(shot.at("format"), "jpeg");
  EXPECT_EQ(shot.at("width"), 800);
  EXPECT_EQ(shot.at("height"), 500);
  EXPECT_EQ(shot.at("scaleFactor"), 1.0);
  const auto jpeg = pelto::encoding::base64_decode(shot.at("base64").get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(shot.at("hash"), screenshot_hash(*jpeg));
  pelto::test::TempDir dir;
  const std::string text = testing::ocr(dir.write("after.jpg", *jpeg));
  EXPECT_NE(text.find("Pressed"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(SyntheticClick, AtMostThreeClicksAndTheCaptureOnlyWhenAsked) {
  Clicker c;
  auto r = c.click({301, 201}, 5, json{{"captureAfterAct", false}});
  ASSERT_TRUE(r) << r.error().message();
  const auto types = c.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), Type::LeftMouseUp), 3);
  EXPECT_EQ(*r, (json{{"success", true}, {"x", 151}, {"y", 101}, {"button", "left"}}));
}

TEST(SyntheticClick, AFailedCaptureKeepsTheResultAndSaysWhy) {
  Clicker c;
  // A window hint that names no window: the capture's tree read fails.
  auto r = c.click({301, 201}, 1, json{{"windowTitle", "No such window"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->at("success"), true);
  EXPECT_FALSE(r->contains("screenshot"));
  ASSERT_TRUE(r->contains("captureError")) << *r;
  EXPECT_FALSE(r->at("captureError").get<std::string>().empty());
  EXPECT_EQ(c.desktop->attribute("status", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("Pressed")));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
