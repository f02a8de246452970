#include "xlsx_engine/visuals/anchors.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace xlsx_engine {
namespace {

class Anchors : public ::testing::Test {
 protected:
  pugi::xml_node parse(const std::string& xml) {
    docs_.emplace_back(std::make_unique<pugi::xml_document>());
    EXPECT_TRUE(docs_.back()->load_string(xml.c_str())) << xml;
    return docs_.back()->document_element();
  }
  std::vector<std::unique_ptr<pugi::xml_document>> docs_;
};

std::string from(const std::string& row, const std::string& col, const std::string& row_off = "",
                 const std::string& col_off = "") {
  std::string out = "<xdr:from><xdr:col>" + col + "</xdr:col>";
  if (!col_off.empty()) out += "<xdr:colOff>" + col_off + "</xdr:colOff>";
  out += "<xdr:row>" + row + "</xdr:row>";
  if (!row_off.empty()) out += "<xdr:rowOff>" + row_off + "</xdr:rowOff>";
  return out + "</xdr:from>";
}

std::string anchor(const std::string& kind, const std::string& body) {
  return "<xdr:" + kind + " xmlns:xdr=\"x\">" + body + "</xdr:" + kind + ">";
}

DrawingAnchor at(std::uint64_t fr, std::uint64_t fc, std::int64_t fro, std::int64_t fco,
                 std::uint64_t tr, std::uint64_t tc, std::int64_t tro, std::int64_t tco,
                 bool explicit_to) {
  return DrawingAnchor{fr, fc, fro, fco, tr, tc, tro, tco, explicit_to};
}

bool same(const std::optional<DrawingAnchor>& a, const std::optional<DrawingAnchor>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return std::tie(a->from_row, a->from_column, a->from_row_offset, a->from_column_offset, a->to_row,
                  a->to_column, a->to_row_offset, a->to_column_offset, a->explicit_to) ==
         std::tie(b->from_row, b->from_column, b->from_row_offset, b->from_column_offset, b->to_row,
                  b->to_column, b->to_row_offset, b->to_column_offset, b->explicit_to);
}

TEST_F(Anchors, PositionsInTheirThreeForms) {
  const std::pair<std::string, std::optional<DrawingAnchor>> cases[] = {
      {anchor("twoCellAnchor",
              from("3", "2", "7", "9") +
                  "<xdr:to><xdr:colOff>6</xdr:colOff><xdr:rowOff>5</xdr:rowOff></xdr:to>"),
       at(3, 2, 7, 9, 23, 10, 5, 6, true)},
      {anchor("twoCellAnchor",
              from("1", "1") + "<xdr:to><xdr:col>4</xdr:col><xdr:row>9</xdr:row></xdr:to>"),
       at(1, 1, 0, 0, 9, 4, 0, 0, true)},
      {anchor("oneCellAnchor", from("2", "3", "10", "20") + R"(<xdr:ext cx="100" cy="200"/>)"),
       at(2, 3, 10, 20, 2, 3, 210, 120, false)},
      {anchor("oneCellAnchor", from("2", "3", "10", "20") + R"(<xdr:ext cx="100"/>)"),
       at(2, 3, 10, 20, 22, 11, 0, 0, false)},
      {anchor("absoluteAnchor", R"(<xdr:pos x="10" y="20"/><xdr:ext cx="30" cy="40"/>)"),
       at(0, 0, 20, 10, 0, 0, 60, 40, false)},
      {anchor("absoluteAnchor", R"(<xdr:pos x="10"/><xdr:ext cx="30" cy="40"/>)"), std::nullopt},
      {anchor("absoluteAnchor", R"(<xdr:pos y="20"/><xdr:ext cx="30" cy="40"/>)"), std::nullopt},
      {anchor("absoluteAnchor", R"(<xdr:pos x="10" y="20"/><xdr:ext cy="40"/>)"), std::nullopt},
      {anchor("absoluteAnchor", R"(<xdr:pos x="10" y="20"/><xdr:ext cx="30"/>)"), std::nullopt},
      {anchor("twoCellAnchor", from(" 5", "1")), std::nullopt},
      {anchor("twoCellAnchor", from("5.0", "1")), std::nullopt},
      {anchor("twoCellAnchor", from("-1", "1")), std::nullopt},
      {anchor("twoCellAnchor", from("+5", "1", "-12", "+3")), at(5, 1, -12, 3, 25, 9, 0, 0, false)},
      {anchor("twoCellAnchor", from("5", "1", "abc")), at(5, 1, 0, 0, 25, 9, 0, 0, false)},
      // The form follows from, whatever the element is called.
      {anchor("absoluteAnchor", from("1", "2") + R"(<xdr:pos x="10" y="20"/>)"),
       at(1, 2, 0, 0, 21, 10, 0, 0, false)},
  };
  for (const auto& [xml, expected] : cases) {
    EXPECT_TRUE(same(read_anchor_position(parse(xml)), expected)) << xml;
  }
}

TEST_F(Anchors, PlainNumbersAreStrict) {
  EXPECT_EQ(parse_plain_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_plain_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_plain_i64("-"), std::nullopt);
  EXPECT_EQ(parse_plain_i64("+"), std::nullopt);
  EXPECT_EQ(parse_plain_i64("1e3"), std::nullopt);
  EXPECT_EQ(parse_plain_i64("+42"), 42);
}

TEST_F(Anchors, AnchorLevelFacts) {
  const RelationshipMap rels = {{"rId7", Relationship{"https://example.com/", "hyperlink"}}};
  auto read = [&](const std::string& kind, const std::string& body,
                  const std::string& visual_kind) {
    Visual v;
    v.kind = visual_kind;
    read_drawing_anchor(v, parse(anchor(kind, body)), rels);
    return v;
  };
  const std::string pic_props =
      R"(<xdr:pic><xdr:nvPicPr><xdr:cNvPr id="2" name="P" descr="A chart of sales"><a:hlinkClick xmlns:a="a" xmlns:r="r" r:id="rId7"/></xdr:cNvPr></xdr:nvPicPr>)";

  auto two = read("twoCellAnchor", pic_props + "</xdr:pic>", "image");
  EXPECT_EQ(two.edit_as, "twoCell");
  EXPECT_EQ(two.alt_text, "A chart of sales");
  EXPECT_EQ(two.hyperlink, "https://example.com/");
  EXPECT_EQ(read("oneCellAnchor", "", "image").edit_as, std::nullopt);
  Visual empty_edit;
  read_drawing_anchor(empty_edit, parse(R"(<twoCellAnchor editAs=""/>)"), rels);
  EXPECT_EQ(empty_edit.edit_as, "");

  // Only the first cNvPr counts; an empty descr is no text; an unknown id no link.
  auto first_only = read(
      "twoCellAnchor",
      R"(<xdr:sp><xdr:cNvPr id="1" name="S" descr=""><hlinkClick r:id="rId9" xmlns:r="r"/></xdr:cNvPr></xdr:sp><xdr:cNvPr descr="later"/>)",
      "shape");
  EXPECT_EQ(first_only.alt_text, std::nullopt);
  EXPECT_EQ(first_only.hyperlink, std::nullopt);

  auto rotated = read(
      "twoCellAnchor",
      pic_props +
          R"(<xdr:spPr><a:xfrm xmlns:a="a" rot="5400000" flipH="1" flipV="True"><a:off x="0" y="0"/><a:ext cx="300" cy="200"/></a:xfrm></xdr:spPr></xdr:pic>)",
      "image");
  EXPECT_EQ(rotated.rotation, 90.0);
  EXPECT_EQ(rotated.frame_width, 300.0);
  EXPECT_EQ(rotated.frame_height, 200.0);
  EXPECT_TRUE(rotated.flip_h);
  EXPECT_FALSE(rotated.flip_v);
  for (const char* rot : {"0", "abc"}) {
    auto flat = read("twoCellAnchor",
                     std::string(R"(<xdr:pic><a:xfrm xmlns:a="a" rot=")") + rot +
                         R"("><a:ext cx="300" cy="200"/></a:xfrm></xdr:pic>)",
                     "image");
    EXPECT_EQ(flat.rotation, std::nullopt) << rot;
    EXPECT_EQ(flat.frame_width, std::nullopt) << rot;
  }
  // Shapes keep the transform their own reader gave them.
  Visual shape;
  shape.kind = "shape";
  shape.rotation = 0.0;
  shape.flip_h = true;
  read_drawing_anchor(shape, parse(anchor("twoCellAnchor", R"(<xfrm rot="60000" flipH="0"/>)")),
                      rels);
  EXPECT_EQ(shape.rotation, 0.0);
  EXPECT_TRUE(shape.flip_h);
}

}  // namespace
}  // namespace xlsx_engine
