#include "tendril/core/locator/identity_index.hpp"

#include <gtest/gtest.h>

#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

using macos::Fixture;
using nlohmann::json;
using Text = TriState<std::string>;

// One window holding the given elements in one group.
std::shared_ptr<pelto::desktop::SimulatedDesktop> window_of(const json& elements) {
  return macos::scene_of(json{
      {"applications",
       {{{"name", "Form"},
         {"windows",
          {{{"number", 3},
            {"title", "Form"},
            {"bounds", {0, 0, 400, 300}},
            {"tree",
             {{"children",
               {{{"role", "AXGroup"}, {"title", "Details"}, {"children", elements}}}}}}}}}}}}});
}

json button(const char* title, const char* identifier = nullptr) {
  json b{{"role", "AXButton"}, {"title", title}, {"actions", {"AXPress"}}};
  if (identifier) b["identifier"] = identifier;
  return b;
}

json slider(const char* title, const char* value) {
  return json{{"role", "AXSlider"}, {"title", title}, {"value", value}};
}

struct Proof {
  ObservedTree tree;
  // The live element of each node with the name, in document order, and whether it is proven.
  std::vector<bool> proven(std::string_view name, bool keep_identifier = true) {
    IdentityIndex index = build_identity_index(tree);
    std::vector<bool> out;
    for (const ObservedNode& n : tree.nodes) {
      if (!n.properties.name.get() || *n.properties.name.get() != name) continue;
      LiveElement e = materialize_live_element(n, tree.source, {});
      if (!keep_identifier) e.native_id.reset();
      out.push_back(prove_unique_identity(index, e, n.index));
    }
    return out;
  }
};

Proof observe(const json& elements, TreeLimits limits = macos::limits_for(5'000)) {
  Fixture f(window_of(elements));
  auto tree = f.observe(limits);
  EXPECT_TRUE(tree) << tree.error().message;
  return Proof{tree ? std::move(*tree) : ObservedTree{}};
}

TEST(IdentityProof, AnIdentityBelongingToTwoNodesIsNotProven) {
  Proof p = observe({button("OK"), button("OK"), button("Cancel")});
  ASSERT_TRUE(p.tree.complete);
  EXPECT_EQ(p.proven("OK"), (std::vector<bool>{false, false}));
  EXPECT_EQ(p.proven("Cancel"), std::vector<bool>{true});

  // Distinct identifiers tell the two apart, for a matcher that carries them.
  Proof ids = observe({button("OK", "ok-1"), button("OK", "ok-2")});
  EXPECT_EQ(ids.proven("OK"), (std::vector<bool>{true, true}));
  EXPECT_EQ(ids.proven("OK", false), (std::vector<bool>{false, false}));

  // A live element proves only as the node it came from.
  IdentityIndex index = build_identity_index(p.tree);
  const ObservedNode* cancel = macos::find_named(p.tree, "Cancel");
  const LiveElement e = materialize_live_element(*cancel, p.tree.source, {});
  EXPECT_FALSE(prove_unique_identity(index, e, cancel->index - 1));
  EXPECT_TRUE(prove_unique_identity(index, e, cancel->index));
}

TEST(IdentityProof, AValueBearingNameThatRepeatsTheValueIdentifiesNothing) {
  Proof p = observe({slider("50", "50.0"), slider("60", "60.0"), button("50"), button("60")});
  const LiveElement fifty =
      materialize_live_element(*macos::find_named(p.tree, "50"), p.tree.source, {});
  EXPECT_EQ(fifty.role, "slider");
  EXPECT_EQ(ref_identity_matcher(fifty).presence, 0);
  // Both sliders are then only "a slider"; the buttons keep their names.
  EXPECT_EQ(p.proven("50"), (std::vector<bool>{false, true}));
  EXPECT_EQ(p.proven("60"), (std::vector<bool>{false, true}));
  // Alone, a slider is proven by its role.
  EXPECT_EQ(observe({slider("50", "50.0"), button("OK")}).proven("50"), std::vector<bool>{true});
}

TEST(IdentityProof, ANodeWithUnreadEvidenceBlocksWhatItCouldMatch) {
  Proof p = observe({button("OK"), button("Cancel"), button("Help")});
  // The role of "Help" was not read: it could be another OK button only if its name were OK.
  ObservedNode& help = p.tree.nodes[macos::find_named(p.tree, "Help")->index];
  help.properties.role = Text::unknown();
  help.properties.name = Text::present("OK");
  EXPECT_EQ(p.proven("Cancel"), std::vector<bool>{true});
  const ObservedNode* ok = &p.tree.nodes[help.index - 2];
  IdentityIndex index = build_identity_index(p.tree);
  EXPECT_FALSE(
      prove_unique_identity(index, materialize_live_element(*ok, p.tree.source, {}), ok->index));
  // Only the classes asked for are built.
  EXPECT_TRUE(index.maps[kHasName]);
  EXPECT_EQ(
      std::count_if(index.maps.begin(), index.maps.end(), [](auto& m) { return m.has_value(); }),
      1);

  // An unread name blocks a proof by name, not one by description.
  help.properties.role = Text::present("button");
  help.properties.name = Text::unknown();
  help.properties.description = Text::absent();
  index = build_identity_index(p.tree);
  ASSERT_EQ(index.uncertain.size(), 1u);
  EXPECT_EQ(index.uncertain[0].mask, 2);
  EXPECT_FALSE(
      prove_unique_identity(index, materialize_live_element(*ok, p.tree.source, {}), ok->index));
  RefEntry described;
  described.role = "button";
  described.description = "Closes the form";
  ObservedNode& cancel = p.tree.nodes[help.index - 1];
  cancel.properties.description = Text::present("Closes the form");
  index = build_identity_index(p.tree);
  EXPECT_TRUE(prove_unique_identity(index, described, cancel.index));
}

TEST(IdentityProof, AnIncompleteOrReReadTreeProvesNothing) {
  const json elements = {button("OK"), button("Cancel"), button("Help")};
  EXPECT_EQ(observe(elements).proven("Cancel"), std::vector<bool>{true});
  TreeLimits small = macos::limits_for(5'000);
  small.max_nodes = 4;
  Proof cut = observe(elements, small);
  EXPECT_FALSE(cut.tree.complete);
  EXPECT_EQ(cut.proven("Cancel"), std::vector<bool>{false});

  Proof reread = observe(elements);
  reread.tree.source.scope = ObservationSource::Scope::SavedRef;
  EXPECT_EQ(reread.proven("Cancel"), std::vector<bool>{false});

  // The group reports its three children without their being read.
  TreeLimits shallow = macos::limits_for(5'000);
  shallow.max_depth = 1;
  Proof counted = observe(elements, shallow);
  const ObservedNode& group = counted.tree.nodes[1];
  ASSERT_EQ(group.children_count, 3u);
  ASSERT_TRUE(group.children.empty());
  EXPECT_TRUE(counted.tree.complete);
  IdentityIndex index = build_identity_index(counted.tree);
  EXPECT_FALSE(prove_unique_identity(
      index, materialize_live_element(group, counted.tree.source, {}), group.index));
}

TEST(IdentityProof, UncertaintyNamesTheEvidenceThatWasNotRead) {
  struct Case {
    Text role, name, value, description;
    bool identifiers_complete;
    std::uint8_t mask;
  } cases[] = {
      {Text::present("button"), Text::present("OK"), Text::absent(), Text::absent(), true, 0},
      {Text::present("button"), Text::present("OK"), Text::absent(), Text::absent(), false, 1},
      {Text::present("textfield"), Text::present("Search"), Text::unknown(), Text::absent(), true,
       2},
      {Text::present("button"), Text::present("OK"), Text::unknown(), Text::unknown(), true, 4},
      {Text::unknown(), Text::unknown(), Text::absent(), Text::absent(), true, 8},
      {Text::absent(), Text::unknown(), Text::absent(), Text::absent(), true, 0},
  };
  for (const auto& c : cases) {
    NodeProperties p;
    p.role = c.role;
    p.name = c.name;
    p.value = c.value;
    p.description = c.description;
    p.identifiers_complete = c.identifiers_complete;
    EXPECT_EQ(identity_uncertainty(node_text_view(p)), c.mask);
  }
}

}  // namespace
}  // namespace tendril
