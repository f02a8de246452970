#include "tendril/macos/ax/node_properties.hpp"

#include <gtest/gtest.h>

#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json one_window(const json& children, const json& patch = json::object()) {
  json scene = {{"applications",
                 {{{"name", "Nodes"},
                   {"windows",
                    {{{"number", 51},
                      {"title", "Nodes"},
                      {"bounds", {0, 0, 800, 600}},
                      {"tree", {{"key", "window"}, {"children", children}}}}}}}}}};
  scene.merge_patch(patch);
  return scene;
}

// Nodes read one by one as an observation reads them, with one read context for all of them.
struct NodeFixture {
  explicit NodeFixture(const json& children, const json& patch = json::object())
      : desktop(scene_of(one_window(children, patch))) {
    limits.deadline = deadline_after_ms(5000).value();
  }
  ReadContext& context() {
    if (!read) {
      until = ax_deadline_from_budget(*limits.deadline).value();
      read.emplace(*desktop, limits, until, stats, std::nullopt);
    }
    return *read;
  }
  AdapterResult<NodeRead> node(std::string_view key, const EvidenceSwitches& ev = kAllEvidence,
                               std::size_t cap = 64, std::uint8_t depth = 0,
                               std::size_t boundary = 0) {
    return read_node_properties(context(), desktop->element(key), ev, cap, depth, boundary);
  }
  NodeProperties properties(std::string_view key) {
    auto r = node(key);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->node.properties : NodeProperties{};
  }
  std::vector<std::string> states(std::string_view key) {
    auto p = properties(key);
    EXPECT_TRUE(p.states.get()) << key;
    return p.states.get() ? *p.states.get() : std::vector<std::string>{};
  }
  std::size_t calls(std::string_view key, std::string_view call, std::string_view name) const {
    const auto id = desktop->element(key).id();
    std::size_t n = 0;
    for (const auto& c : desktop->calls())
      n += c.element == id && c.call == call && c.name.find(name) != std::string::npos;
    return n;
  }

  std::shared_ptr<dt::SimulatedDesktop> desktop;
  TreeLimits limits;
  QueryStats stats;
  Instant until;
  std::optional<ReadContext> read;
};

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(MacosNodeProperties, NamesComeFromLabelsTitlesChildrenAndWindowButtons) {
  NodeFixture f(json::parse(R"([
    {"key": "ok", "role": "AXButton", "title": "", "actions": ["AXPress"],
     "children": [{"role": "AXStaticText", "value": "OK"}]},
    {"key": "close", "role": "AXButton", "subrole": "AXCloseButton", "actions": ["AXPress"]},
    {"key": "labelled", "role": "AXTextField", "links": {"AXTitleUIElement": "caption"}},
    {"key": "caption", "role": "AXStaticText", "value": "Email"},
    {"key": "long", "role": "AXButton", "title": "A title far too long", "description": "Short"},
    {"key": "deep", "role": "AXButton", "children": [{"role": "AXStaticText", "value": "Go"}]}
  ])"));
  EXPECT_EQ(*f.properties("ok").name.get(), "OK");
  EXPECT_EQ(*f.properties("close").name.get(), "Close");
  EXPECT_EQ(*f.properties("labelled").name.get(), "Email");
  EXPECT_GT(f.stats.semantic_reads.child_label_reads, 0u);

  // Past the logical depth only the boundary budget's children are read, for the name.
  f.limits.max_depth = 0;
  auto deep = f.node("deep", kAllEvidence, 64, 0, 5);
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep->node.properties.name.get(), "Go");
  auto counted = f.node("deep", kAllEvidence, 64, 0, 0);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->children.empty());
  EXPECT_EQ(counted->reported, 1);
  EXPECT_EQ(counted->node.properties.name.kind(), TriState<std::string>::Kind::Absent);

  // A title cut by the text budget leaves the name unknown, whatever the description says.
  f.read->budget.max_field_bytes = 8;
  auto cut = f.node("long");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->node.properties.name.kind(), TriState<std::string>::Kind::Unknown);
  EXPECT_FALSE(cut->own_complete);
}

TEST(MacosNodeProperties, StatesValuesAndTheSecureField) {
  NodeFixture f(json::parse(R"([
    {"key": "on", "role": "AXCheckBox", "value": 1, "actions": ["AXPress"]},
    {"key": "mixed", "role": "AXCheckBox", "value": 2, "actions": ["AXPress"]},
    {"key": "off", "role": "AXCheckBox", "value": 0, "actions": ["AXPress"]},
    {"key": "pw", "role": "AXTextField", "subrole": "AXSecureTextField", "value": "hunter2",
     "settable": ["AXValue"]},
    {"key": "empty", "role": "AXTextField", "attributes": {"AXNumberOfCharacters": 0}},
    {"key": "fixed", "role": "AXTextField", "value": "x", "frame": [900, 10, 50, 20]},
    {"key": "menu", "role": "AXMenuButton", "actions": ["AXPress", "AXShowMenu"]}
  ])"));
  EXPECT_TRUE(holds(f.states("on"), "checked"));
  EXPECT_FALSE(holds(f.states("on"), "indeterminate"));
  EXPECT_TRUE(holds(f.states("mixed"), "indeterminate"));
  EXPECT_FALSE(holds(f.states("mixed"), "checked"));
  const auto off = f.states("off");
  EXPECT_FALSE(holds(off, "checked") || holds(off, "indeterminate"));
  EXPECT_TRUE(holds(*f.properties("on").available_actions.get(), "Toggle"));

  const auto pw = f.properties("pw");
  EXPECT_TRUE(holds(*pw.states.get(), "secure"));
  EXPECT_EQ(pw.value.kind(), TriState<std::string>::Kind::Absent);
  EXPECT_EQ(f.calls("pw", "copy", "AXValue") + f.calls("pw", "multiple", "AXValue"), 0u);

  // No value, and no characters: the empty text, read once as a fallback.
  const auto fallbacks = f.stats.reads.fallback_reads;
  EXPECT_EQ(*f.properties("empty").value.get(), "");
  EXPECT_EQ(f.stats.reads.fallback_reads, fallbacks + 1);
  // A value that cannot be set reads as read-only; outside the clip it is offscreen.
  f.context().clip = Rect{0, 0, 800, 600};
  const auto fixed = f.states("fixed");
  EXPECT_TRUE(holds(fixed, "readonly"));
  EXPECT_TRUE(holds(fixed, "offscreen"));
  EXPECT_EQ(offscreen_verdict(Rect{10, 10, 5, 5}, Rect{0, 0, 100, 100}), Offscreen::OnScreen);
  EXPECT_EQ(offscreen_verdict(Rect{10, 10, 5, 5}, Rect{0, 0, 0, 100}), Offscreen::Offscreen);
  EXPECT_EQ(offscreen_verdict(Rect{10, 10, 5, 5}, std::nullopt), Offscreen::Unknown);

  const auto menu = *f.properties("menu").available_actions.get();
  EXPECT_FALSE(holds(menu, "RightClick"));
  EXPECT_TRUE(holds(menu, "Expand"));
}

TEST(MacosNodeProperties, AnItemIsClickedThroughItsParentsSelectionAndEightParentsAreKept) {
  json tables = json::array();
  for (int i = 1; i <= 9; ++i) {
    tables.push_back(
        {{"key", fmt::format("table{}", i)},
         {"role", "AXTable"},
         {"settable", {"AXSelectedRows"}},
         {"enabled", i != 2},
         {"children",
          {{{"key", fmt::format("row{}", i)}, {"role", "AXRow"}, {"enabled", false}}}}});
  }
  NodeFixture f(tables);
  for (int i = 1; i <= 9; ++i) {
    const auto p = f.properties(fmt::format("row{}", i));
    const bool clickable = holds(*p.available_actions.get(), "Click");
    EXPECT_EQ(clickable, i != 2) << i;
    EXPECT_EQ(holds(*p.states.get(), "disabled"), i == 2) << i;
  }
  EXPECT_EQ(f.context().selection.entries.size(), 8u);
  // The ninth parent pushed out the first: its verdict is asked again, the last one's is kept.
  (void)f.properties("row1");
  (void)f.properties("row9");
  EXPECT_EQ(f.calls("table1", "settable", "AXSelectedRows"), 2u);
  EXPECT_EQ(f.calls("table9", "settable", "AXSelectedRows"), 1u);
}

TEST(MacosNodeProperties, TurnedOffAccessibilityFailsTheNodeInThePhaseItMet) {
  const json box = json::parse(R"([{"key": "box", "role": "AXCheckBox", "actions": ["AXPress"]}])");
  for (const auto& [call, phase] :
       {std::pair{"multiple", "attributes"}, std::pair{"actions", "actions"},
        std::pair{"count", "children"}}) {
    NodeFixture f(box,
                  json{{"scripts",
                        {{{"element", "box"}, {"call", call}, {"steps", {{{"error", -25211}}}}}}}});
    auto r = f.node("box");
    ASSERT_FALSE(r) << phase;
    EXPECT_EQ(r.error().code, ErrorCode::PermDenied) << phase;
    EXPECT_EQ(r.error().details->at("phase"), phase);
  }
  NodeFixture gone(
      box, json{{"scripts",
                 {{{"element", "box"}, {"call", "count"}, {"steps", {{{"error", -25202}}}}}}}});
  auto r = gone.node("box");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->invalid);
}

TEST(MacosNodeProperties, ElementTokensOnlyWithBothPrivateCalls) {
  const json box = json::parse(R"([{"key": "box", "role": "AXCheckBox", "actions": ["AXPress"]}])");
  const struct {
    const char* found;
    bool tokens;
    bool asked_first;  // element_tokens_available() runs before the first node read
  } cases[] = {{"loaded", true, false},
               {"framework", true, true},
               {"create_only", false, false},
               {"none", false, true}};
  for (const auto& c : cases) {
    NodeFixture f(box, json{{"faults", {{"element_tokens", c.found}}}});
    MacosAdapter adapter(f.desktop, dt::system_process_table());
    if (c.asked_first) {
      EXPECT_EQ(adapter.element_tokens_available(), c.tokens) << c.found;
    }
    const auto token = f.properties("box").retained_object;
    EXPECT_EQ(token.has_value(), c.tokens) << c.found;
    if (token) {
      EXPECT_EQ(*token, "axtok1:" + token_hex(*f.desktop, "box"));
    }
    const int looked_up = f.desktop->symbol_lookups();
    EXPECT_GT(looked_up, 0);
    // The lookup ran once: neither element_tokens_available() nor more nodes look again.
    EXPECT_EQ(adapter.element_tokens_available(), c.tokens) << c.found;
    EXPECT_EQ(adapter.element_tokens_available(), c.tokens) << c.found;
    (void)f.properties("box");
    EXPECT_EQ(f.desktop->symbol_lookups(), looked_up) << c.found;
  }
}

}  // namespace
}  // namespace tendril::macos
