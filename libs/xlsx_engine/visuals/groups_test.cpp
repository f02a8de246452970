#include "xlsx_engine/visuals/groups.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace xlsx_engine {
namespace {

std::string xfrm(const std::string& off, const std::string& ext, const std::string& attrs = "") {
  return "<a:xfrm" + attrs + "><a:off " + off + "/><a:ext " + ext + "/></a:xfrm>";
}

std::string group(const std::string& group_xfrm, const std::string& members,
                  const std::string& id = "1") {
  return R"(<xdr:grpSp><xdr:nvGrpSpPr><xdr:cNvPr id=")" + id +
         R"(" name="Group"/></xdr:nvGrpSpPr><xdr:grpSpPr>)" + group_xfrm + "</xdr:grpSpPr>" +
         members + "</xdr:grpSp>";
}

std::string member_shape(const std::string& name, const std::string& shape_xfrm,
                         const std::string& cnv_attrs = "") {
  return R"(<xdr:sp><xdr:nvSpPr><xdr:cNvPr id="9" name=")" + name + "\"" + cnv_attrs +
         R"(/></xdr:nvSpPr><xdr:spPr>)" + shape_xfrm +
         R"(<a:prstGeom prst="rect"/></xdr:spPr></xdr:sp>)";
}

std::string member_picture(const std::string& rel, const std::string& pic_xfrm) {
  return R"(<xdr:pic><xdr:nvPicPr><xdr:cNvPr id="4" name="Pic" descr="alt"/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=")" +
         rel + R"("/></xdr:blipFill><xdr:spPr>)" + pic_xfrm + "</xdr:spPr></xdr:pic>";
}

std::string member_chart(const std::string& chart, const std::string& frame_xfrm) {
  return R"(<xdr:graphicFrame><xdr:nvGraphicFramePr><xdr:cNvPr id="5" name="Chart"/></xdr:nvGraphicFramePr><xdr:xfrm><a:off x="0" y="0"/><a:ext cx="100" cy="100"/></xdr:xfrm><a:graphic><a:graphicData>)" +
         chart + "</a:graphicData></a:graphic></xdr:graphicFrame>" + frame_xfrm;
}

class Groups : public ::testing::Test {
 protected:
  EngineResult<std::vector<Visual>> read(const std::string& xml, GroupFrame frame,
                                         DrawingAnchor anchor = {}) {
    docs_.emplace_back(std::make_unique<pugi::xml_document>());
    const std::string wrapped =
        R"(<xdr:wsDr xmlns:xdr="x" xmlns:a="a" xmlns:r="r" xmlns:c="c">)" + xml + "</xdr:wsDr>";
    EXPECT_TRUE(docs_.back()->load_string(wrapped.c_str())) << xml;
    counter_ = 0;
    GroupContext context{anchor,  "visual-3",     &counter_, "sheet-1", "xl/drawings/drawing1.xml",
                         &theme_, &relationships_};
    std::vector<Visual> out;
    auto read =
        read_group_transform(docs_.back()->document_element().first_child(), frame, context, out);
    if (!read) return std::unexpected(read.error());
    return out;
  }
  std::vector<std::unique_ptr<pugi::xml_document>> docs_;
  std::uint64_t counter_ = 0;
  DrawingTheme theme_;
  RelationshipMap relationships_ = {
      {"rId1", Relationship{"../media/image1.png", "image"}},
      {"rId2", Relationship{"../charts/chart2.xml", "chart"}},
      {"rIdBad", Relationship{"../../../x", "image"}},
  };
};

constexpr const char* kScaled =
    R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1000" cy="500"/><a:chOff x="0" y="0"/><a:chExt cx="2000" cy="1000"/></a:xfrm>)";

TEST_F(Groups, MembersArePlacedThroughTheGroupTransform) {
  DrawingAnchor anchor;
  anchor.from_row = 2;
  anchor.from_column = 1;
  anchor.from_row_offset = 10;
  anchor.from_column_offset = 20;
  anchor.to_row = 9;
  auto members = read(
      group(kScaled, member_shape("Inner", xfrm(R"(x="200" y="100")", R"(cx="400" cy="200")"))),
      {0, 0, 1000, 500}, anchor);
  ASSERT_TRUE(members.has_value()) << members.error().message;
  ASSERT_EQ(members->size(), 1u);
  const Visual& v = (*members)[0];
  EXPECT_EQ(v.id, "visual-3-1");
  EXPECT_EQ(v.kind, "shape");
  EXPECT_EQ(v.name, "Inner");
  EXPECT_EQ(v.shape_type, "rect");
  EXPECT_EQ(v.drawing_index, std::nullopt);
  EXPECT_EQ(v.placeholder_shape_id, 9u);
  EXPECT_EQ(std::tie(v.anchor.from_row, v.anchor.to_row, v.anchor.from_column, v.anchor.to_column),
            std::make_tuple(2u, 2u, 1u, 1u));
  EXPECT_EQ(v.anchor.from_row_offset, 60);
  EXPECT_EQ(v.anchor.from_column_offset, 120);
  EXPECT_EQ(v.anchor.to_row_offset, 160);
  EXPECT_EQ(v.anchor.to_column_offset, 320);
  EXPECT_FALSE(v.anchor.explicit_to);

  // Without chExt the scale is 1; without chOff the offsets count from 0.
  auto unscaled = read(group(R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="10" cy="10"/></a:xfrm>)",
                             member_shape("S", xfrm(R"(x="200" y="100")", R"(cx="4" cy="2")"))),
                       {0, 0, 1000, 500});
  ASSERT_TRUE(unscaled.has_value());
  EXPECT_EQ((*unscaled)[0].anchor.from_column_offset, 200);
  EXPECT_EQ((*unscaled)[0].anchor.to_row_offset, 102);
}

TEST_F(Groups, NestingComposesAndNumbersContinue) {
  const std::string inner = group(
      R"(<a:xfrm><a:off x="100" y="100"/><a:ext cx="200" cy="200"/><a:chOff x="0" y="0"/><a:chExt cx="100" cy="100"/></a:xfrm>)",
      member_shape("Deep", xfrm(R"(x="10" y="10")", R"(cx="10" cy="10")")), "2");
  auto members =
      read(group(kScaled, member_shape("A", xfrm(R"(x="0" y="0")", R"(cx="2" cy="2")")) + inner +
                              member_shape("B", xfrm(R"(x="0" y="0")", R"(cx="2" cy="2")"))),
           {0, 0, 1000, 500});
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].id, "visual-3-1");
  EXPECT_EQ((*members)[1].id, "visual-3-2");
  EXPECT_EQ((*members)[1].name, "Deep");
  // Outer scale 0.5: the inner frame is (50, 50, 100, 100); its own scale is 1.
  EXPECT_EQ((*members)[1].anchor.from_column_offset, 60);
  EXPECT_EQ((*members)[1].anchor.to_column_offset, 70);
  EXPECT_EQ((*members)[2].id, "visual-3-3");

  std::string deep = member_shape("Bottom", xfrm(R"(x="0" y="0")", R"(cx="1" cy="1")"));
  const std::string unit = R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm>)";
  for (int level = 0; level < 33; ++level) deep = group(unit, deep);
  auto at_limit = read(group(unit, deep), {0, 0, 1, 1});  // the member is at depth 33
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->empty());
  auto within = read(deep, {0, 0, 1, 1});  // depth 32
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->size(), 1u);
}

TEST_F(Groups, HiddenChartsAndPictures) {
  const std::string unit =
      R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="1000" cy="1000"/><a:chExt cx="1000" cy="1000"/></a:xfrm>)";
  auto members = read(
      group(unit,
            member_shape("Hidden", xfrm(R"(x="0" y="0")", R"(cx="2" cy="2")"), R"( hidden="1")") +
                member_shape("Shown", xfrm(R"(x="0" y="0")", R"(cx="2" cy="2")"),
                             R"( hidden="TRUE")") +
                member_chart(R"(<c:chart/>)", "") + member_chart(R"(<c:chart r:id="rId2"/>)", "") +
                member_picture("rId1", xfrm(R"(x="5" y="5")", R"(cx="0" cy="0")")) +
                member_picture("rId1", xfrm(R"(x="5" y="5")", R"(cx="0" cy="100")")) +
                member_picture(
                    "rId1", xfrm(R"(x="0" y="0")", R"(cx="400" cy="200")", R"( rot="5400000")")) +
                "<xdr:cxnSp/>"),
      {0, 0, 500, 500});
  ASSERT_TRUE(members.has_value()) << members.error().message;
  std::vector<std::string> ids;
  for (const auto& v : *members) ids.push_back(v.id + " " + v.kind);
  // The chart without an id and the empty picture take numbers 2 and 4.
  EXPECT_EQ(ids, (std::vector<std::string>{"visual-3-1 shape", "visual-3-3 chart",
                                           "visual-3-5 image", "visual-3-6 image"}));
  EXPECT_EQ((*members)[1].chart_path, "xl/charts/chart2.xml");
  EXPECT_EQ((*members)[2].media_path, "xl/media/image1.png");
  EXPECT_EQ((*members)[2].media_type, "image/png");
  EXPECT_EQ((*members)[2].alt_text, "alt");
  // A rotated member reports its frame in the parent space (scale 0.5).
  EXPECT_EQ((*members)[3].rotation, 90.0);
  EXPECT_EQ((*members)[3].frame_width, 200.0);
  EXPECT_EQ((*members)[3].frame_height, 100.0);
}

TEST_F(Groups, HalvesRoundAwayFromZeroAndUnsafeTargetsFail) {
  const std::string unit = R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="10" cy="10"/></a:xfrm>)";
  auto ties =
      read(group(unit, member_shape("Up", xfrm(R"(x="0" y="2.5")", R"(cx="1" cy="1")")) +
                           member_shape("Down", xfrm(R"(x="0" y="-2.5")", R"(cx="1" cy="1")"))),
           {0, 0, 10, 10});
  ASSERT_TRUE(ties.has_value());
  EXPECT_EQ((*ties)[0].anchor.from_row_offset, 3);
  EXPECT_EQ((*ties)[1].anchor.from_row_offset, -3);

  auto escaping =
      read(group(unit, member_picture("rIdBad", xfrm(R"(x="0" y="0")", R"(cx="5" cy="5")"))),
           {0, 0, 10, 10});
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().message, "OOXML relationship escapes the package.");
}

}  // namespace
}  // namespace xlsx_engine
