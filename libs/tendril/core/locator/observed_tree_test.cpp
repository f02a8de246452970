#include "tendril/core/locator/observed_tree.hpp"

#include <gtest/gtest.h>

namespace tendril {
namespace {

ObservationNode raw(std::string role, std::vector<ObservationNode> children = {},
                    bool complete = true) {
  ObservationNode n;
  n.properties.role = TriState<std::string>::present(std::move(role));
  n.children = std::move(children);
  n.complete = complete;
  n.children_listed = true;
  return n;
}

ObservationNode at(std::uint64_t native_index, ObservationNode n) {
  n.native_index = native_index;
  return n;
}

AdapterResult<ObservedTree> build(std::vector<ObservationNode> roots, bool complete = true) {
  return build_observed_tree(std::move(roots), ObservationSource{}, {}, complete);
}

TEST(ObservedTree, FlattensInPreOrderWithPathsAndDepths) {
  auto tree = build({raw("window", {raw("group", {raw("button"), raw("text")}), raw("button")})});
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->nodes.size(), 5u);
  EXPECT_EQ(tree->roots, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(tree->nodes[0].children, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(tree->nodes[1].children, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(tree->nodes[3].native_path, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(tree->nodes[4].native_path, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(tree->logical_depths, (std::vector<std::uint8_t>{0, 1, 2, 2, 1}));
  for (std::uint32_t i = 0; i < tree->nodes.size(); ++i) EXPECT_EQ(tree->nodes[i].index, i);
  EXPECT_TRUE(tree->complete);
  EXPECT_TRUE(is_structurally_complete(*tree));
}

TEST(ObservedTree, StructuralFaultsAreInternalErrors) {
  struct Case {
    std::vector<ObservationNode> roots;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "observation contains no roots"});
  cases.push_back({{raw("w", {at(3, raw("a")), at(3, raw("b"))})},
                   "locator tree children are not in native document order"});
  cases.push_back({{raw("w", {at(5, raw("a")), at(2, raw("b"))})},
                   "locator tree children are not in native document order"});
  for (auto& c : cases) {
    auto tree = build(std::move(c.roots));
    ASSERT_FALSE(tree.has_value()) << c.message;
    EXPECT_EQ(tree.error().code, ErrorCode::Internal);
    EXPECT_EQ(tree.error().message, c.message);
    EXPECT_EQ(tree.error().suggestion, std::nullopt);
  }
  // Increasing native positions with gaps pass and are kept in the paths.
  auto gaps = build({raw("w", {at(3, raw("a")), at(7, raw("b"))})});
  ASSERT_TRUE(gaps.has_value());
  EXPECT_EQ(gaps->nodes[2].native_path, (std::vector<std::uint64_t>{7}));
}

TEST(ObservedTree, TwoRootsAreKeptButDoNotProject) {
  auto tree = build({raw("window"), raw("menu")});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->roots, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(tree->complete);
  auto projected = project_single_root(*tree);
  ASSERT_FALSE(projected.has_value());
  EXPECT_EQ(projected.error().message, "accessibility projection requires exactly one root");

  auto half = build({raw("window"), raw("menu", {}, false)});
  EXPECT_FALSE(half->complete);
  auto flagged = build({raw("window")}, false);
  EXPECT_FALSE(flagged->complete);
}

TEST(ObservedTree, AnIncompleteGrandchildClearsCompletenessUpwards) {
  auto tree = build({raw("window", {raw("group", {raw("button", {}, false)}), raw("text")})});
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(tree->nodes[0].subtree_complete);
  EXPECT_FALSE(tree->nodes[1].subtree_complete);
  EXPECT_FALSE(tree->nodes[2].subtree_complete);
  EXPECT_TRUE(tree->nodes[3].subtree_complete);
  EXPECT_FALSE(tree->complete);
  auto root = project_single_root(*tree);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->root.subtree_truncated);
  EXPECT_TRUE(root->root.children[0].subtree_truncated);
  EXPECT_FALSE(root->root.children[1].subtree_truncated);
  EXPECT_EQ(root->node_count, 4u);
}

TEST(ObservedTree, TransparentWrappersKeepDepthWhichSaturates) {
  ObservationNode leaf = raw("button");
  for (int i = 0; i < 3; ++i) {
    ObservationNode wrapper = raw("group", {std::move(leaf)});
    wrapper.transparent = true;
    leaf = std::move(wrapper);
  }
  auto tree = build({raw("webarea", {std::move(leaf)})});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->logical_depths, (std::vector<std::uint8_t>{0, 1, 1, 1, 1}));

  ObservationNode deep = raw("text");
  for (int i = 0; i < 300; ++i) deep = raw("group", {std::move(deep)});
  auto chain = build({std::move(deep)});
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->logical_depths[254], 254);
  EXPECT_EQ(chain->logical_depths[255], 255);
  EXPECT_EQ(chain->logical_depths.back(), 255);
}

TEST(ObservedTree, ChildCountsWithoutChildrenAreNotStructurallyComplete) {
  for (const auto& [count, expected] :
       std::vector<std::pair<std::uint32_t, bool>>{{4, false}, {0, true}}) {
    ObservationNode cut = raw("group");
    cut.children_count = count;
    auto tree = build({raw("window", {std::move(cut)})});
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(tree->complete);
    EXPECT_EQ(is_structurally_complete(*tree), expected) << count;
  }
}

TEST(ObservedTree, ProjectionOfOneNodesFields) {
  ObservationNode n = raw("textfield");
  auto& p = n.properties;
  p.name = TriState<std::string>::present("");
  p.value = TriState<std::string>::present("");
  p.description = TriState<std::string>::present("Search");
  p.identifiers = {{IdentifierKind::Unknown, "x"}};
  p.preferred_identifier = 0;
  p.states = TriState<std::vector<std::string>>::present({"focused"});
  p.available_actions = TriState<std::vector<std::string>>::unknown();
  p.bounds = TriState<Rect>::present({1, 2, 3, 4});
  n.children_count = 2;
  ObservationNode unknown_role;
  unknown_role.complete = true;
  n.children.push_back(std::move(unknown_role));
  auto tree = build({std::move(n)});
  ASSERT_TRUE(tree.has_value());
  tree->nodes[0].ref_id = "e1";
  auto root = project_single_root(*tree);
  ASSERT_TRUE(root.has_value());
  const SnapshotNode& s = root->root;
  EXPECT_EQ(s.role, "textfield");
  EXPECT_EQ(s.ref_id, "e1");
  EXPECT_EQ(s.name, std::nullopt);
  EXPECT_EQ(s.value, "");
  EXPECT_EQ(s.description, "Search");
  EXPECT_EQ(s.native_id, (ElementIdentifier{IdentifierKind::Unknown, "x"}));
  EXPECT_EQ(s.states, (std::vector<std::string>{"focused"}));
  EXPECT_TRUE(s.available_actions.empty());
  EXPECT_EQ(s.bounds, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(s.children_count, 2u);
  EXPECT_EQ(s.children.at(0).role, "unknown");
  // Moved out: a second projection has no ref id or states left.
  EXPECT_EQ(tree->nodes[0].ref_id, std::nullopt);
  EXPECT_FALSE(project_snapshot_node(*tree, 9).has_value());
}

TEST(ObservedTree, TextViewDropsBlankTextsAndKeepsUnknown) {
  NodeProperties p;
  p.role = TriState<std::string>::present("button");
  p.name = TriState<std::string>::present(" \t\u00a0");
  p.value = TriState<std::string>::absent();
  const NodeTextView view = node_text_view(p);
  EXPECT_EQ(view.role.kind, TextEntry::Kind::Present);
  EXPECT_EQ(*view.role.text, "button");
  EXPECT_EQ(view.name.kind, TextEntry::Kind::Absent);
  EXPECT_EQ(view.value.kind, TextEntry::Kind::Absent);
  EXPECT_EQ(view.description.kind, TextEntry::Kind::Unknown);
}

TEST(ObservedTree, LiveEvidenceIncompleteIsRetryable) {
  const AdapterError e = live_evidence_incomplete_error();
  EXPECT_EQ(e.code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(e.message, "Live element evidence was incomplete");
  EXPECT_EQ(*e.details,
            (nlohmann::json{
                {"complete", false}, {"kind", "live_element_evidence"}, {"retryable", true}}));
  EXPECT_EQ(e.retry, RetryDisposition::Safe);
}

}  // namespace
}  // namespace tendril
