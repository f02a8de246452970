// The locator over a real accessibility tree: the one headless Chromium builds for a local page,
// made into a scene at test time by tests/support/scenes/ax_tree_scene.py, against counts a
// Python script takes from the same dump.

#include <gtest/gtest.h>

#include <fstream>

#include "tendril/core/commands/resolve_locator.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scenes/chromium_scene.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Orders</title></head><body>
<h1>Open orders</h1>
<form>
  <label>Search <input type="text" value=""></label>
  <label>Note <input type="text" value="rush"></label>
  <input type="checkbox" id="keep"><label for="keep">Keep filters</label>
  <button type="button">OK</button> <button type="button">OK later</button>
  <button type="button">Save order</button> <button type="button">Cancel</button>
</form>
<h2>Order list</h2>
<ul>
  <li><a href="#1">Order 1</a> <button type="button">Open order 1</button></li>
  <li><a href="#2">Order 2</a> <button type="button">Open order 2</button></li>
  <li><a href="#3">Order 3</a> <button type="button">Open order 3</button></li>
</ul>
<a href="#help">Help</a>
</body></html>)";

// Counts, for each [role, name] query, the dump's exposed nodes of that role whose name contains
// the name (lower case, white space runs as one blank), exposed as the scene script exposes them.
constexpr const char* kCounter = R"(
import json, re, sys
sys.path.insert(0, sys.argv[1])
import ax_tree_scene as scene
OURS = {"AXButton": "button", "AXLink": "link", "AXTextField": "textfield",
        "AXCheckBox": "checkbox", "AXHeading": "heading", "AXGroup": "group"}
nodes = json.load(open(sys.argv[2]))
queries = json.loads(sys.argv[3])
by_id = {n["nodeId"]: n for n in nodes}
root = next(n for n in nodes if "parentId" not in n)
def norm(t): return re.sub(r"\s+", " ", t).strip().lower()
def children(n):
    for child_id in n.get("childIds", []):
        c = by_id.get(child_id)
        if c is None or c.get("role", {}).get("value") in scene.LEFT_OUT: continue
        if c.get("ignored"): yield from children(c)
        else: yield c
exposed = []
def walk(n):
    exposed.append(n)
    for c in children(n): walk(c)
walk(root)
def role_of(n): return OURS.get(scene.AX_ROLES.get(n.get("role", {}).get("value", ""), "AXGroup"))
def name_of(n): return n.get("name", {}).get("value", "")
print(json.dumps([sum(1 for n in exposed if role_of(n) == r and (not q or norm(q) in norm(name_of(n))))
                  for r, q in queries]))
)";

TEST(LocatorOfChromium, RoleAndNameMatchCountsEqualTheDumps) {
  PELTO_REQUIRE_PEER(macos::chromium_available(), "chromium");
  pelto::test::TempDir temp;
  const fs::path page = temp.write("page.html", kPage);
  const fs::path counter = temp.write("count.py", kCounter);
  const std::string scenes = macos::scene_scripts_dir();
  const auto made = macos::make_chromium_scene(page, temp / "out");
  ASSERT_EQ(made.status, 0) << made.out;

  const json queries = json::array({{"button", ""},
                                    {"button", "ok"},
                                    {"button", "open  ORDER"},
                                    {"link", "order"},
                                    {"link", "help"},
                                    {"textfield", ""},
                                    {"checkbox", "keep"},
                                    {"heading", "order"},
                                    {"group", ""}});
  const auto counted =
      pelto::test::run_command("python3 '" + counter.string() + "' '" + scenes + "' '" +
                               (temp / "out/dump.json").string() + "' '" + queries.dump() + "'");
  ASSERT_EQ(counted.status, 0) << counted.out;
  const json expected = json::parse(counted.out);
  ASSERT_EQ(expected.size(), queries.size());
  EXPECT_EQ(expected[0], 7);  // the page's own count of buttons, as a check on the script

  std::ifstream scene_file(temp / "out/scene.json");
  macos::Fixture f(macos::scene_of(json::parse(scene_file)));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].dump());
    LocatorQuery q;
    q.role = queries[i][0].get<std::string>();
    if (const auto name = queries[i][1].get<std::string>(); !name.empty()) q.name = name;
    LocatorOptions options;
    options.selection = selection::kAll;
    auto found = resolve_locator_command(f.adapter, q, {}, std::move(options), 10'000);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_TRUE(found->complete);
    EXPECT_EQ(found->match_count, expected[i].get<std::uint32_t>());
    EXPECT_EQ(locator_evaluation_json(*found).at("match_count"), expected[i]);
  }
}

}  // namespace
}  // namespace tendril
