// Element lists made from trees the bridge reads over scenes, and from nodes written in place
// where no scene can give them (surfaces the capture never reads, bounds that are not finite).

#include "node_runtime/domains/computer_use/observe/grounding/ax_candidates.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using testing::ax;
using testing::editor_scene;

json node(std::string key, const char* role, json extra = json::object()) {
  json n{{"key", std::move(key)}, {"role", role}, {"frame", {10, 10, 80, 24}}};
  n.merge_patch(extra);
  return n;
}

struct SceneRead : tendril::macos::CommandHome {
  explicit SceneRead(const json& scene) : f(tendril::macos::scene_of(scene)) {}
  std::vector<AxElement> read(double scale = 1.0) {
    auto trees = surfaces_to_elements(f.adapter, std::nullopt, {}, 12, scale);
    EXPECT_TRUE(trees) << trees.error().message();
    return trees ? std::move(*trees) : std::vector<AxElement>{};
  }
  tendril::macos::Fixture f;
};

std::vector<json> observation_of(const std::vector<AxElement>& roots, std::size_t max) {
  std::vector<json> out;
  for (const auto& root : roots) ax_provider_candidates(root, out, max);
  return out;
}

const json* labelled(const std::vector<json>& elements, std::string_view role, const json& label) {
  for (const auto& e : elements) {
    if (e.at("role") == role && e.at("label") == label) return &e;
  }
  return nullptr;
}

TEST(StableElementId, HashesRoleLabelAndTheRectangleInStepsOfTen) {
  const AxBounds ok{101, 96, 201, 126};
  EXPECT_EQ(base36_element_id("button", "OK", ok), "sid_oyz3orpmrxmd");  // button|OK|100x30@100x100
  EXPECT_EQ(base36_element_id("button", "OK", {104, 96, 204, 126}), "sid_oyz3orpmrxmd");
  EXPECT_EQ(base36_element_id("button", "OK", {105, 96, 205, 126}), "sid_2tirs068ctzag");
  // No label hashes as an empty one; what is not finite gives an id all the same.
  EXPECT_EQ(base36_element_id("button", std::nullopt, ok), base36_element_id("button", "", ok));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(base36_element_id("button", "OK", {nan, 0, 1e300, nan}).starts_with("sid_"));
}

TEST(ObservationElements, AWindowListsItsToolbarsFirstSoTheySurviveTheCut) {
  json children = json::array();
  for (int i = 0; i < 200; ++i)
    children.push_back(node("b" + std::to_string(i), "AXButton",
                            {{"title", "B" + std::to_string(i)}, {"actions", {"AXPress"}}}));
  for (int i = 0; i < 3; ++i) children.push_back(node("t" + std::to_string(i), "AXToolbar"));
  SceneRead scene(editor_scene(children));
  const auto elements = observation_of(scene.read(), 5);
  std::vector<std::string> roles;
  for (const auto& e : elements) roles.push_back(e.at("role"));
  EXPECT_EQ(roles, (std::vector<std::string>{"window", "toolbar", "toolbar", "toolbar", "button"}));
  EXPECT_EQ(elements.back().at("label"), "B0");
}

TEST(ObservationElements, CarryTheirLabelsActionsConfidenceAndSurface) {
  SceneRead scene(editor_scene({
      node("named", "AXButton",
           {{"title", "Title"}, {"description", "Desc"}, {"actions", {"AXPress"}}}),
      node("described", "AXImage", {{"description", "Logo"}, {"value", "v"}}),
      node("valued", "AXStaticText", {{"value", "Search"}}),
      node("field", "AXTextField",
           {{"title", "Name"}, {"value", "Ann"}, {"settable", {"AXValue"}}}),
      node("off", "AXButton", {{"title", "Off"}, {"enabled", false}, {"actions", {"AXPress"}}}),
      node("pw", "AXTextField",
           {{"subrole", "AXSecureTextField"},
            {"title", "Password"},
            {"value", "hunter2"},
            {"settable", {"AXValue"}}}),
      node("pw2", "AXTextField",
           {{"subrole", "AXSecureTextField"}, {"value", "swordfish"}, {"settable", {"AXValue"}}}),
  }));
  const auto elements = observation_of(scene.read(2.0), 100);
  const json press = {"press", "click"}, edit = {"setValue", "type", "focus"};
  struct Row {
    const char* role;
    json label, value, actions;
    double confidence;
  };
  const Row rows[] = {
      {"button", "Title", nullptr, press, 0.96},    // the title before the description
      {"image", "Logo", "v", json::array(), 0.96},  // the description before the value
      {"statictext", "Search", "Search", json::array(), 0.96},
      {"textfield", "Name", "Ann", edit, 0.96},
      {"button", "Off", nullptr, press, 0.35},
      {"textfield", "Password", nullptr, edit, 0.96},  // a secure value stays on the node
      {"textfield", nullptr, nullptr, edit, 0.96},     // and is no label either
  };
  for (const auto& row : rows) {
    const json* e = labelled(elements, row.role, row.label);
    ASSERT_NE(e, nullptr) << row.role << " " << row.label;
    EXPECT_EQ(e->at("value"), row.value) << row.label;
    EXPECT_EQ(e->at("actions"), row.actions) << row.label;
    EXPECT_EQ(e->at("confidence"), row.confidence) << row.label;
    EXPECT_EQ(e->at("_surface"), "window");
    EXPECT_EQ(e->at("source"), "accessibility");
    EXPECT_EQ(e->at("id"),
              "accessibility:" + std::string(row.role) + ":" + e->at("path").get<std::string>());
    // Pixels at scale 2: the frame (10, 10, 80, 24) from the window's corner.
    EXPECT_EQ(e->at("bounds"),
              (json{{"x", 20.0}, {"y", 20.0}, {"width", 160.0}, {"height", 48.0}}));
    EXPECT_EQ(
        e->at("stableId"),
        base36_element_id(
            row.role, row.label.is_null() ? std::nullopt : std::optional<std::string>(row.label),
            {20, 20, 180, 68}));
  }
  for (const auto& e : elements) {
    EXPECT_EQ(e.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(e.dump().find("swordfish"), std::string::npos);
  }
  const json* file = labelled(elements, "menuitem", "File");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->at("_surface"), "menubar");
}

TEST(ObservationElements, SurfacesPassDownAndBoundsThatAreNotFiniteAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  AxElement extras = ax("group");
  extras.surface = tendril::SurfaceKind::MenuBarExtras;
  AxElement item = ax("button", "Wi-Fi");
  item.bounds = {-inf, 5, inf, 25};
  AxElement odd = ax("button");
  odd.surface = static_cast<tendril::SurfaceKind>(42);
  odd.children.push_back(ax("button", "Inner"));
  extras.children = {item, odd};
  AxElement bare = ax("button");
  std::vector<json> out;
  ax_provider_candidates(extras, out, 10);
  ax_provider_candidates(bare, out, 10);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].at("_surface"), "menu_bar_extras");
  EXPECT_EQ(out[1].at("_surface"), "menu_bar_extras");
  EXPECT_EQ(out[1].at("bounds"),
            (json{{"x", nullptr}, {"y", 5.0}, {"width", nullptr}, {"height", 20.0}}));
  EXPECT_EQ(out[2].at("_surface"), "window");  // a code past the table
  EXPECT_EQ(out[3].at("_surface"), "window");
  EXPECT_FALSE(out[4].contains("_surface"));

  // The list stops at its maximum, in the middle of a tree as well.
  out.clear();
  ax_provider_candidates(extras, out, 2);
  EXPECT_EQ(out.size(), 2u);
}

TEST(FindElements, HaveEightBoundKeysTitlesAndNoSurface) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  AxElement window = ax("window", "Draft");
  window.bounds = {0, 0, 400, 300};
  window.surface = tendril::SurfaceKind::Window;
  AxElement field = ax("textfield", "Password");
  field.value = "hunter2";
  field.description = "secret";
  field.bounds = {10, 20, 110, nan};
  field.scaled_bounds = AxBounds{20, 40, 220, nan};
  field.is_editable = field.is_secure = true;
  field.path = "@s1:e2";
  window.children = {field, ax("button")};
  std::vector<json> out;
  ax_node_candidates(window, out, 2);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& e : out) EXPECT_FALSE(e.contains("_surface"));
  EXPECT_EQ(out[0].at("title"), "Draft");
  EXPECT_EQ(out[0].at("description"), nullptr);
  EXPECT_EQ(out[1].at("bounds"), (json{{"x", 20.0},
                                       {"y", 40.0},
                                       {"width", 200.0},
                                       {"height", nullptr},
                                       {"left", 20.0},
                                       {"top", 40.0},
                                       {"right", 220.0},
                                       {"bottom", nullptr}}));
  EXPECT_EQ(out[1].at("value"), nullptr);
  EXPECT_EQ(out[1].at("label"), "Password");
  EXPECT_EQ(out[1].at("description"), "secret");
  EXPECT_EQ(out[1].at("actions"), (json{"setValue", "type", "focus"}));
  EXPECT_EQ(out[1].at("id"), "accessibility:textfield:@s1:e2");
}

TEST(OcrTextCandidates, MatchLabelsInAnyCaseAndKeepTheirConfidence) {
  const json texts = json::parse(R"([
    {"label": "Save File", "confidence": 0.91},
    {"label": "Autosave", "confidence": "high"},
    "not an element",
    {"label": 7},
    {"label": "SAVE"},
    {"label": "Saved"}])");
  const auto found = ocr_text_candidates(texts, "save", 3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (json{{"element", texts[0]}, {"confidence", 0.91}, {"match", "ocr-text"}}));
  EXPECT_EQ(found[1].at("confidence"), "high");
  EXPECT_EQ(found[2].at("element"), texts[4]);
  EXPECT_EQ(found[2].at("confidence"), 0.7);
  EXPECT_TRUE(ocr_text_candidates(texts, "save", 0).empty());
}

// A source whose display is 2560 x 1600 points and whose search is scripted.
AxSource scripted_search(bool available, NodeResult<std::vector<AxElement>> answer,
                         std::vector<double>* scales = nullptr) {
  AxSource source;
  source.main_display = [] { return NodeResult<DisplayPoints>(DisplayPoints{2560, 1600}); };
  source.available = [available] { return available; };
  source.search = [answer, scales](std::optional<std::int32_t>, const ElementFilter&,
                                   double scale) {
    if (scales) scales->push_back(scale);
    return answer;
  };
  return source;
}

TEST(GuiCapture, WithoutAccessibilityOrAfterAFailedSearchFindsNothing) {
  pelto::async::Runtime runtime(2);
  pelto::log::Capture log;
  std::vector<double> scales;
  const std::vector<AxElement> hits{ax("button", "OK")};
  auto run = [&](AxSource source) {
    return runtime.block_on(
        gui_capture_task({.label = "ok"}, 7, std::make_shared<const AxSource>(std::move(source))));
  };
  auto found = run(scripted_search(true, hits, &scales));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(scales, std::vector<double>{0.5});  // 1,280 on the long edge

  found = run(scripted_search(false, hits, &scales));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(scales.size(), 1u);  // not searched

  found = run(scripted_search(
      true, std::unexpected(NodeError::execution_failed("WINDOW_NOT_FOUND: gone"))));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(log.contains("[cu] find: AX search failed: WINDOW_NOT_FOUND: gone"));

  auto broken = scripted_search(true, hits);
  broken.main_display = [] {
    return NodeResult<DisplayPoints>(std::unexpected(NodeError::execution_failed(
        "Failed to init automation engine: Failed to create CGImage from display")));
  };
  found = run(std::move(broken));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "Failed to init automation engine: Failed to create CGImage from display");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
