#include "xlsx_engine/visuals/element_index.hpp"

#include <gtest/gtest.h>

#include "xlsx_engine/xml/xml_tree.hpp"

namespace xlsx_engine {
namespace {

TEST(ElementIndex, LooksUpWithinASubtreeInDocumentOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      R"(<c:root xmlns:c="c"><c:ser><c:tx><c:f>A</c:f></c:tx><c:val><c:pt idx="0"><c:v>1</c:v></c:pt>)"
      R"(<c:f>B</c:f></c:val></c:ser><c:ser><c:f>C</c:f><c:dPt/><c:dPt/></c:ser><c:f>D</c:f></c:root>)"));
  const ElementIndex index(doc);
  const auto series = index.all_below(doc, "ser");
  ASSERT_EQ(series.size(), 2u);
  EXPECT_STREQ(index.first_below(series[0], "f").text().get(), "A");
  const auto first_formulas = index.all_below(series[0], "f");
  ASSERT_EQ(first_formulas.size(), 2u);
  EXPECT_STREQ(first_formulas[1].text().get(), "B");
  EXPECT_EQ(index.all_below(series[1], "dPt").size(), 2u);
  EXPECT_FALSE(index.first_below(series[0], "dPt"));
  EXPECT_EQ(index.all_below(doc, "f").size(), 4u);
  EXPECT_LT(index.position(series[0]), index.position(series[1]));
  // Points are walked, not indexed; a node the index does not hold falls back on a walk.
  const pugi::xml_node point = first_descendant_named(doc, "pt");
  EXPECT_FALSE(index.indexed(point));
  EXPECT_STREQ(index.first_below(point, "v").text().get(), "1");
  EXPECT_FALSE(index.first_below(pugi::xml_node{}, "f"));
}

}  // namespace
}  // namespace xlsx_engine
