// Element records made from snapshot nodes, the element search, role names, and the matchers
// that turn element values into grounding candidates.

#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/json/json.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using tendril::SnapshotNode;

SnapshotNode node(std::string role, std::optional<std::string> name = std::nullopt,
                  std::optional<std::string> ref = std::nullopt) {
  SnapshotNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.ref_id = std::move(ref);
  return n;
}

TEST(AxElementRecord, WritesOnlyWhatTheNodeHas) {
  SnapshotNode window = node("window", "Doc");
  window.bounds = tendril::Rect{10.25, 4, 100, -3};  // a negative height counts as none
  SnapshotNode field = node("textfield", std::nullopt, "@s1:e2");
  field.value = "draft";
  SnapshotNode locked = node("textfield", "Locked", "@s1:e3");
  locked.states = {"readonly", "disabled"};
  window.children = {field, locked, node("statictext")};

  const json doc = ax_element_json(build_ax_element_tree(window, "0", 2.0));
  EXPECT_EQ(doc["bounds"], (json{{"left", 10.25}, {"top", 4}, {"right", 110.25}, {"bottom", 4}}));
  // 10.25 * 2 = 20.5 rounds away from zero.
  EXPECT_EQ(doc["scaledBounds"], (json{{"left", 21}, {"top", 8}, {"right", 221}, {"bottom", 8}}));
  EXPECT_EQ(doc["path"], "n:0");
  EXPECT_FALSE(doc["isClickable"]);  // no reference
  const json& f = doc["children"][0];
  EXPECT_EQ(f, (json{{"role", "textfield"},
                     {"value", "draft"},
                     {"bounds", {{"left", 0}, {"top", 0}, {"right", 0}, {"bottom", 0}}},
                     {"scaledBounds", {{"left", 0}, {"top", 0}, {"right", 0}, {"bottom", 0}}},
                     {"isClickable", false},
                     {"isEditable", true},
                     {"isEnabled", true},
                     {"isSecure", false},
                     {"path", "@s1:e2"}}));
  EXPECT_EQ(doc["children"][1]["isEditable"], false);
  EXPECT_EQ(doc["children"][1]["isClickable"], true);
  EXPECT_EQ(doc["children"][1]["isEnabled"], false);
  EXPECT_EQ(doc["children"][2]["path"], "n:0.2");
  EXPECT_FALSE(doc["children"][2].contains("title"));
  EXPECT_FALSE(doc["children"][2].contains("children"));
  // Keys in byte order, as the gateway's readers expect.
  EXPECT_EQ(doc.dump().find("\"bounds\""), 1u);

  const json unscaled = ax_element_json(build_ax_element_tree(window, "0", 1.0005));
  EXPECT_FALSE(unscaled.contains("scaledBounds"));
}

TEST(AxElementRecord, ASecureFieldsTextNeverLeavesTheNode) {
  SnapshotNode window = node("window", "Sign in");
  SnapshotNode pw = node("textfield", "Password", "@s1:e1");
  pw.value = "hunter2";
  pw.states = {"secure"};
  window.children = {pw};

  const json doc = ax_element_json(build_ax_element_tree(window, "0", 1.0));
  EXPECT_EQ(doc["children"][0]["isSecure"], true);
  EXPECT_FALSE(doc["children"][0].contains("value"));
  EXPECT_EQ(doc.dump().find("hunter2"), std::string::npos);

  std::vector<AxElement> found;
  search_ax_elements(window, "0", {.value = "hunter2"}, found, 1.0);
  EXPECT_TRUE(found.empty());
  search_ax_elements(window, "0", {.label = "hunter"}, found, 1.0);
  EXPECT_TRUE(found.empty());
  search_ax_elements(window, "0", {.label = "pass"}, found, 1.0);  // its name still finds it
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(ax_element_json(found[0]).contains("value"));
}

TEST(AxElementRecord, TheDirectTextIsTheTreesTextByteForByte) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  AxElement large{.role = "list", .value = std::string(1 << 20, 'x') + "\"end\"", .path = "n:0"};
  for (int i = 0; i < 1000; ++i)
    large.children.push_back({.role = "row", .title = "Row " + std::to_string(i), .path = "n:0"});
  AxElement nested{.role = "window", .title = "Sign in", .path = "n:0"};
  nested.children.push_back({.role = "group", .path = "n:0.0"});
  nested.children[0].children.push_back(
      {.role = "textfield", .value = "hunter2", .is_secure = true, .path = "@s1:e1"});
  nested.children[0].children.push_back({.role = "statictext", .value = "", .path = "n:0.0.1"});

  const struct {
    const char* what;
    AxElement record;
    // nlohmann's own dump prints the same, when the texts are valid UTF-8 and no number needs
    // an exponent (it writes "1e+16" where the gateway's writer writes "1e16").
    bool as_nlohmann_dumps = true;
  } cases[] = {
      {"every member",
       {.role = "button",
        .title = "Save",
        .value = "Ready",
        .description = "saves",
        .bounds = {10.25, 0.5, 38.25, 18.5},
        .scaled_bounds = AxBounds{21, 1, 77, 37},
        .is_clickable = true,
        .is_enabled = false,
        .path = "@s1:e2"}},
      {"control characters",
       {.role = "statictext",
        .title = "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f",
        .description = std::string("nul\0end", 7),
        .path = "n:0.1"}},
      {"non-ASCII",
       {.role = "statictext",
        .title = "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80 \xe2\x80\xa8",
        .path = "n:\xc3\xa9"}},
      {"invalid UTF-8",
       {.role = "statictext", .title = "\xff \xe6\xbc \xc0\xaf \xed\xa0\x80", .path = "n:0"},
       false},
      {"empty texts", {.role = "", .title = "", .value = "", .description = "", .path = ""}},
      {"a large value and a thousand children", large},
      {"secure values, empty values and children", nested},
      {"plain doubles",
       {.role = "cell",
        .bounds = {-0.0, 0.1, 0.30000000000000004, 123456789.125},
        .scaled_bounds = AxBounds{-1e15 + 1, 0.001, 1e-4, 999999999999999.9},
        .path = "n:0"}},
      {"doubles with exponents and non-finite doubles",
       {.role = "cell",
        .bounds = {1e16, 1e-7, 5e-324, std::numeric_limits<double>::max()},
        .scaled_bounds = AxBounds{kNaN, kInf, -kInf, 1e15},
        .path = "n:0"},
       false},
  };
  for (const auto& c : cases) {
    std::string text = "[";
    append_ax_element_json(text, c.record);
    EXPECT_EQ(text, "[" + pelto::json::dump(ax_element_json(c.record))) << c.what;
    if (c.as_nlohmann_dumps) {
      EXPECT_EQ(text, "[" + ax_element_json(c.record).dump()) << c.what;
    }
  }
}

TEST(AxElementSearch, DepthFirstByRoleLabelAndValueStoppingAtTwenty) {
  SnapshotNode root = node("AXWindow", "Main");
  for (int i = 0; i < 30; ++i) {
    SnapshotNode b = node("AXButton", "Item " + std::to_string(i));
    b.children = {node("statictext", "inner")};
    root.children.push_back(b);
  }
  SnapshotNode field = node("AXTextField");
  field.value = "Total: 42";
  field.description = "amount";
  root.children.insert(root.children.begin(), field);

  std::vector<AxElement> found;
  search_ax_elements(root, "0", {.role = "PushButton"}, found, 1.0);
  ASSERT_EQ(found.size(), kElementSearchLimit);
  EXPECT_EQ(found[0].path, "n:0.1");
  EXPECT_EQ(found[19].title, "Item 19");
  EXPECT_TRUE(found[0].children.empty());

  const struct {
    ElementFilter filter;
    std::vector<std::string> paths;
  } cases[] = {
      {{.label = "AMOUNT"}, {"n:0.0"}},              // description
      {{.label = "total"}, {"n:0.0"}},               // value
      {{.role = "edit", .value = "42"}, {"n:0.0"}},  // synonym of textfield
      {{.label = "item 2", .role = "button"},
       {"n:0.3", "n:0.21", "n:0.22", "n:0.23", "n:0.24", "n:0.25", "n:0.26", "n:0.27", "n:0.28",
        "n:0.29", "n:0.30"}},
      {{.role = "button", .value = "42"}, {}},
  };
  for (const auto& c : cases) {
    found.clear();
    search_ax_elements(root, "0", c.filter, found, 1.0);
    std::vector<std::string> paths;
    for (const auto& e : found) paths.push_back(e.path);
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(RoleNames, PlatformNamesAndSynonymsNormalise) {
  const std::pair<const char*, const char*> cases[] = {{"AXPopUpButton", "menubutton"},
                                                       {"ax", ""},
                                                       {"", ""},
                                                       {" AXButton ", "button"},
                                                       {"AXRadioButton", "radiobutton"},
                                                       {"radio button", "radiobutton"},
                                                       {"AXTabItem", "tab"},
                                                       {"page tab", "tab"},
                                                       {"AXSecureTextField", "textfield"},
                                                       {"searchbox", "textfield"},
                                                       {"gridcell", "cell"},
                                                       {"Table Cell", "cell"},
                                                       {"hyperlink", "link"},
                                                       {"AXMenuBarItem", "menuitem"},
                                                       {"ToggleButton", "button"},
                                                       {"AXMenuBarButton", "menubutton"},
                                                       {"AXSlider", "slider"},
                                                       {"a", "a"},
                                                       {"axe", "e"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_role_name(in), out) << in;
}

TEST(ElementLocator, ModesAndConfidences) {
  const json save = {
      {"label", "Save As"},       {"role", "AXButton"},
      {"value", "Ready to save"}, {"id", "accessibility:ax:@s1:e4"},
      {"path", "@s1:e4"},         {"bounds", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 5}}}};
  const struct {
    ElementLocator locator;
    json element;
    std::optional<std::string> mode;
    double confidence;
  } cases[] = {
      {{.id = "@s1:e4"}, save, "id", 1.0},
      {{.id = "@s1:e4"}, json{{"stableId", "@s1:e4"}, {"path", "@s1:e4"}}, "stable-id", 1.0},
      {{.id = "@s1:e5"}, save, std::nullopt, 0},
      {{.role = "button"}, save, "filter-only", 0.55},
      {{.role = "link"}, save, std::nullopt, 0},
      {{.value = "ready"}, save, "filter-only", 0.55},
      {{.label = "save as", .exact = true}, save, "exact-label", 0.98},
      {{.label = "save", .exact = true}, save, std::nullopt, 0},
      {{.label = "save as"}, save, "exact-label", 0.95},
      {{.label = "save"}, save, "contains-label", 0.78},
      {{.label = "ready"}, save, "contains-value", 0.62},
      {{.label = "ready"}, json{{"label", "Go"}, {"value", ""}}, std::nullopt, 0},
      {{.label = "go"}, json{{"label", 7}, {"value", "go"}}, "contains-value", 0.62},
  };
  for (const auto& c : cases) {
    const auto m = match_element_locator(c.locator, c.element);
    ASSERT_EQ(m.has_value(), c.mode.has_value()) << c.element.dump();
    if (!m) continue;
    EXPECT_EQ(m->mode, *c.mode);
    EXPECT_EQ(m->confidence, c.confidence);
    EXPECT_EQ(m->element, c.element);
  }
  const auto m = match_element_locator({.label = "save"}, save);
  EXPECT_EQ(m->bounds, (AxBounds{10, 20, 40, 25}));
  EXPECT_EQ(candidate_bounds(json{{"bounds", {{"x", 1}, {"y", 2}, {"width", "3"}, {"height", 4}}}}),
            std::nullopt);
}

TEST(ElementIds, ParsedAndLookedUpWithTheirCandidates) {
  const std::pair<const char*, std::optional<std::string>> ids[] = {
      {"accessibility:p:@s1:e2", "@s1:e2"},    {"accessibility:ax:@s1:e2:x", "@s1:e2:x"},
      {"accessibility:", std::nullopt},        {"accessibility:p:", std::nullopt},
      {"accessibility:nocolon", std::nullopt}, {"ocr:p:@s1:e2", std::nullopt}};
  for (const auto& [text, want] : ids)
    EXPECT_EQ(parse_accessibility_element_id(text), want) << text;

  const std::vector<json> elements = {json{{"id", "accessibility:ax:@s1:e2"}, {"label", "a"}},
                                      json("not an object"),
                                      json{{"path", "@s1:e2"}, {"confidence", "high"}},
                                      json{{"id", "@s1:e2"}}, json{{"id", "@s1:e3"}}};
  const auto hits = find_candidates_by_id(elements, "@s1:e2", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (json{{"element", elements[0]}, {"confidence", 0.9}, {"match", "id-suffix"}}));
  EXPECT_EQ(hits[1]["confidence"], "high");  // kept unchanged, whatever its type
  EXPECT_EQ(find_candidates_by_id(elements, "@s1:e2", 10).size(), 3u);

  const auto wrapped = grounding_candidates_json({elements[0], elements[2]});
  EXPECT_EQ(
      wrapped,
      (json{{{"element", elements[0]}, {"confidence", 0.8}, {"match", "accessibility-text"}},
            {{"element", elements[2]}, {"confidence", "high"}, {"match", "accessibility-text"}}}));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
