// The act command's readers, and the synthetic click with the screenshot after it over a live
// simulated desktop whose application is a real child process: the click lands on the button
// in screen points, and the screenshot shows what it changed with the secure field blanked.

#include "node_runtime/domains/computer_use/cu_act_params.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/macos_input.hpp"
#include "node_runtime/domains/computer_use/surface_capture.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using Type = desktop::InputEvent::Type;

TEST(ActReaders, ModifierNamesInAnyCaseAndTheirSynonyms) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Shift", "shift"},  {"ctrl", "control"},  {"CONTROL", "control"},
      {"alt", "option"},   {"Option", "option"}, {"cmd", "command"},
      {"Meta", "command"}, {"SUPER", "command"}, {"command", "command"}};
  for (const auto& [name, canonical] : names) {
    EXPECT_EQ(parse_modifier_keys(name), NodeResult<std::string>(canonical)) << name;
  }
  EXPECT_EQ(parse_modifier_keys("fn").error(),
            NodeError::validation_failed(
                "Unknown modifier 'fn', expected: shift, ctrl, alt, super/command"));
}

TEST(ActReaders, KeyNamesAreNormalisedAndANonStringIsNamedByItsPlace) {
  EXPECT_EQ(collect_key_names(json{" Page_Up ", "Esc", "CMD", "F5", "-", "Enter", "alt",
                                   "delete-back", "Arrow_Left", "page down"}),
            (NodeResult<std::vector<std::string>>(
                std::vector<std::string>{"pageup", "escape", "command", "f5", "-", "return",
                                         "option", "backspace", "left", "page down"})));
  EXPECT_EQ(collect_key_names(json{"cmd", 3}).error(),
            NodeError::validation_failed("keys[1] must be a string, got 3"));
  EXPECT_EQ(key_name_table("  "), "");
}

TEST(ActReaders, CapturePixelsBecomeWholeScreenPoints) {
  const std::vector<std::tuple<double, double, std::uint32_t>> cases = {
      {301, 2, 151}, {301, 1, 301}, {2000, 2, 1000}, {-3, 2, 0},
      {-0.4, 1, 0},  {0.5, 1, 1},   {301, 0.5, 301}};
  for (const auto& [pixels, factor, points] : cases) {
    EXPECT_EQ(pixels_to_points(pixels, factor), points) << pixels << " at " << factor;
  }
}

TEST(ActReaders, ObservationPointsAreFiniteAndNotNegative) {
  auto at = [](json screen) { return json{{"coordinates", {{"screen", std::move(screen)}}}}; };
  auto point = [](const json& params, std::string_view x, std::string_view y) {
    return observation_point(MethodParams(params), x, y);
  };
  EXPECT_EQ(point(at({{"x", 12.5}, {"y", 0}}), "x", "y"), (ScreenPoint{12.5, 0}));
  EXPECT_EQ(point(at({{"x", -0.0}, {"y", 3}}), "x", "y"), (ScreenPoint{0, 3}));
  EXPECT_EQ(point(at({{"endX", 4}, {"endY", 5}}), "endX", "endY"), (ScreenPoint{4, 5}));
  for (const json& bad : {at({{"x", -1}, {"y", 3}}), at({{"x", "1"}, {"y", 3}}), at({{"x", 1}}),
                          json{{"coordinates", {{"x", 1}, {"y", 2}}}}, json{{"x", 1}, {"y", 2}}}) {
    EXPECT_EQ(point(bad, "x", "y"), std::nullopt) << bad;
  }
  EXPECT_EQ(
      require_scroll_point(point(at({{"x", -1}, {"y", 3}}), "x", "y")).error(),
      NodeError::validation_failed("scroll requires an element or observation-bound coordinates"));
  EXPECT_EQ(require_drag_start(std::nullopt).error(),
            NodeError::validation_failed("drag requires start coordinates"));
  EXPECT_EQ(require_drag_end(std::nullopt).error(),
            NodeError::validation_failed("drag requires end coordinates"));
}

TEST(ActReaders, RequiredStrings) {
  const json params = {
      {"text", "hi"}, {"target", {{"bundleId", "com.x"}, {"text", "no"}}}, {"appPid", 7}};
  EXPECT_EQ(MethodParams(params).required_text("text"), NodeResult<std::string>("hi"));
  EXPECT_EQ(MethodParams(json{{"target", {{"act", "click"}}}}).required_text("act").error(),
            NodeError::validation_failed("Missing 'act' parameter"));
}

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
  std::shared_ptr<CuDomain> domain = std::make_shared<CuDomain>();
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
