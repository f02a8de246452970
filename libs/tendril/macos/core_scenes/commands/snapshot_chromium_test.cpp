// A snapshot of a real accessibility tree: the one headless Chromium builds for a local page,
// made into a scene at test time by tests/support/scenes/ax_tree_scene.py.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tendril/core/commands/take_snapshot.hpp"
#include "tendril/core/system/strict_resolution.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scenes/chromium_scene.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace dt = pelto::desktop;
using Named = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Sign in</title></head><body>
<h1>Sign in</h1>
<form>
  <label>User <input type="text" value="ann"></label>
  <label>Password <input type="password" value="secret"></label>
  <input type="checkbox" id="keep"><label for="keep">Keep me signed in</label>
  <button type="button">OK</button>
  <button type="button">OK</button>
  <button type="button">Save</button>
  <a href="#help">Help</a>
</form>
<p>Text that only reads.</p>
</body></html>)";

// The roles of the dump's interactive nodes as a snapshot names them.
const std::map<std::string, std::string> kInteractive = {
    {"button", "button"},       {"link", "link"},         {"textbox", "textfield"},
    {"searchbox", "textfield"}, {"checkbox", "checkbox"}, {"radio", "radiobutton"},
    {"combobox", "combobox"},   {"slider", "slider"}};

void dump_interactive(const json& node, const std::map<std::string, const json*>& by_id,
                      Named& out) {
  const std::string role = node.value("role", json::object()).value("value", "");
  if (role == "InlineTextBox" || role == "MenuListPopup") return;
  if (!node.value("ignored", false)) {
    if (auto it = kInteractive.find(role); it != kInteractive.end())
      out.emplace_back(it->second, node.value("name", json::object()).value("value", ""));
  }
  for (const auto& id : node.value("childIds", json::array())) {
    if (auto child = by_id.find(id.get<std::string>()); child != by_id.end())
      dump_interactive(*child->second, by_id, out);
  }
}

void snapshot_interactive(const SnapshotNode& node, Named& out) {
  if (is_interactive_node(node.role, node.available_actions))
    out.emplace_back(node.role, node.name.value_or(""));
  for (const auto& child : node.children) snapshot_interactive(child, out);
}

std::vector<const SnapshotNode*> buttons(const SnapshotNode& node, std::string_view name,
                                         std::vector<const SnapshotNode*> found = {}) {
  if (node.role == "button" && node.name == name) found.push_back(&node);
  for (const auto& child : node.children) found = buttons(child, name, std::move(found));
  return found;
}

TEST(SnapshotOfChromium, TheRealTreesInteractiveElementsKeepTheirRolesAndNames) {
  PELTO_REQUIRE_PEER(macos::chromium_available(), "chromium");
  pelto::test::TempDir temp;
  const fs::path page = temp.write("page.html", kPage);
  const auto made = macos::make_chromium_scene(page, temp / "out");
  ASSERT_EQ(made.status, 0) << made.out;

  std::ifstream dump_file(temp / "out/dump.json");
  const json dump = json::parse(dump_file);
  std::map<std::string, const json*> by_id;
  const json* root = nullptr;
  for (const json& n : dump) {
    by_id[n.at("nodeId").get<std::string>()] = &n;
    if (!n.contains("parentId")) root = &n;
  }
  ASSERT_NE(root, nullptr);
  Named expected;
  dump_interactive(*root, by_id, expected);
  ASSERT_GE(expected.size(), 7u);

  // Without element tokens, references stand on identities proven unique in a whole read.
  std::ifstream scene_file(temp / "out/scene.json");
  json scene = json::parse(scene_file);
  scene["faults"] = {{"element_tokens", false}};
  macos::Fixture f(macos::scene_of(scene));
  pelto::test::ScopedEnv home("TENDRIL_HOME", (temp / "home").string());
  auto result = take_snapshot(f.adapter, SnapshotOptions{}, {}, CommandContext{}, 10'000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->complete);
  Named observed;
  snapshot_interactive(result->tree, observed);
  EXPECT_EQ(observed, expected);

  const auto entry_of = [&](const SnapshotNode* node) {
    const std::string ref = *node->ref_id;
    return result->refs.inner.at("@" + ref.substr(ref.find(':') + 1));
  };
  const auto twins = buttons(result->tree, "OK");
  ASSERT_EQ(twins.size(), 2u);
  for (const SnapshotNode* twin : twins) {
    auto refused = resolve_ref_entry(f.adapter, entry_of(twin), deadline_after_ms(5'000).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().details->at("kind"), "identity_not_unique");
  }
  const auto save = buttons(result->tree, "Save");
  ASSERT_EQ(save.size(), 1u);
  auto resolved = resolve_ref_entry(f.adapter, entry_of(save[0]), deadline_after_ms(5'000).value());
  ASSERT_TRUE(resolved) << resolved.error().message;
  dt::AxValue title;
  ASSERT_EQ(f.desktop->copy_attribute_value(*macos::MacosAdapter::element_of(*resolved), "AXTitle",
                                            title),
            0);
  EXPECT_EQ(macos::as_text(title), "Save");
}

}  // namespace
}  // namespace tendril
