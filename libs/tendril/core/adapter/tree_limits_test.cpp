#include "tendril/core/adapter/tree_limits.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tendril {
namespace {

TEST(TreeLimits, TheFirstBoundThatFailsIsReported) {
  struct Case {
    std::function<void(TreeLimits&)> change;
    const char* message;  // nullptr: valid
  } cases[] = {
      {[](TreeLimits&) {}, nullptr},
      {[](TreeLimits& l) { l.max_nodes = 0; }, "max_nodes must be between 1 and 50000, got 0"},
      {[](TreeLimits& l) {
         l.max_nodes = 50'001;
         l.max_edges = 0;
       },
       "max_nodes must be between 1 and 50000, got 50001"},
      {[](TreeLimits& l) { l.max_children_per_node = 4'097; },
       "max_children_per_node must be between 1 and 4096, got 4097"},
      {[](TreeLimits& l) {
         l.max_field_bytes = 100;
         l.max_text_bytes = 100;
       },
       nullptr},
      {[](TreeLimits& l) {
         l.max_field_bytes = 101;
         l.max_text_bytes = 100;
       },
       "max_field_bytes cannot exceed max_text_bytes"},
      {[](TreeLimits& l) { l.max_raw_depth = 0; }, "max_raw_depth must be between 1 and 50"},
      {[](TreeLimits& l) { l.max_depth = 51; }, "max depth 51 exceeds the supported maximum of 50"},
      {[](TreeLimits& l) {
         l.skeleton = true;
         l.max_depth = 3;
       },
       nullptr},
      {[](TreeLimits& l) {
         l.skeleton = true;
         l.max_depth = 4;
       },
       "skeleton observations support a maximum logical depth of 3"},
      {[](TreeLimits& l) { l.descendant_evidence.role = false; },
       "role evidence is required for every observation"},
      {[](TreeLimits& l) { l.root_evidence.value = false; },
       "root evidence must cover descendant evidence"},
      {[](TreeLimits& l) { l.descendant_evidence.value = false; }, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TreeLimits limits;
    cases[i].change(limits);
    auto checked = validate_tree_limits(limits);
    if (!cases[i].message) {
      EXPECT_TRUE(checked) << i << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << i;
    EXPECT_EQ(checked.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(checked.error().message, cases[i].message);
  }
  TreeLimits deep;
  deep.max_depth = 51;
  EXPECT_EQ(validate_tree_limits(deep).error().suggestion,
            "Use a max depth of 50 or less, or drill into a subtree with snapshot --root <ref>");
}

}  // namespace
}  // namespace tendril
