#include "xlsx_engine/visuals/vml_objects.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_workbook;
using testing_package::open_package;

constexpr const char* kPart = "xl/worksheets/sheet1.xml";

std::string ole(const std::string& shape_id, const std::string& inner = "") {
  return R"(<oleObject progId="Word.Document.12" shapeId=")" + shape_id + R"(" r:id="rId9">)" +
         inner + "</oleObject>";
}
constexpr const char* kObjectPr =
    R"(<objectPr r:id="rId2"><anchor moveWithCells="1"><from><col>2</col><colOff>0</colOff><row>3</row><rowOff>0</rowOff></from><to><col>4</col><colOff>0</colOff><row>8</row><rowOff>0</rowOff></to></anchor></objectPr>)";

std::string vml_shape(const std::string& id, const std::string& attrs, const std::string& anchor,
                      const std::string& inner = "") {
  return R"(<v:shape id=")" + id + "\" " + attrs + ">" + inner +
         R"(<x:ClientData ObjectType="Pict"><x:Anchor>)" + anchor +
         "</x:Anchor></x:ClientData></v:shape>";
}

class VmlObjects : public pelto::test::TempDirTest {
 protected:
  EngineResult<std::vector<VmlObject>> read(const std::string& sheet_body, const std::string& vml) {
    const std::string skeleton = worksheet(sheet_body);
    Entries entries = {
        {kPart, skeleton},
        {"xl/worksheets/_rels/sheet1.xml.rels",
         relationships({{"rId1", "vmlDrawing", "../drawings/vmlDrawing1.vml"},
                        {"rId2", "image", "../media/image1.emf"},
                        {"rId9", "oleObject", "../embeddings/doc.docx"}})},
        {"xl/drawings/vmlDrawing1.vml",
         R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="o" xmlns:x="x">)" + vml +
             "</xml>"},
        {"xl/drawings/_rels/vmlDrawing1.vml.rels",
         relationships({{"rId1", "image", "../media/image2.emf"}})},
    };
    auto archive = open_package(temp_, entries, "book" + std::to_string(++books_) + ".xlsx");
    EXPECT_TRUE(archive.has_value());
    opened_before_ = archive->entries_opened();
    auto result = read_vml_objects(*archive, skeleton, kPart);
    opened_ = archive->entries_opened() - opened_before_;
    return result;
  }
  int books_ = 0;
  std::uint64_t opened_before_ = 0, opened_ = 0;
};

const std::string kLegacy = R"(<legacyDrawing r:id="rId1"/>)";

TEST_F(VmlObjects, ObjectsMergeByShapeAndTakeTheirVmlShape) {
  auto objects = read(
      R"(<mc:AlternateContent xmlns:mc="mc"><mc:Choice>)" + ole("1025", kObjectPr) +
          R"(</mc:Choice><mc:Fallback>)" + ole("1025") + "</mc:Fallback></mc:AlternateContent>" +
          ole("+1026") + ole("x") + R"(<oleObject shapeId="1027"/>)" + kLegacy,
      R"(<v:shapetype id="_x0000_t75" filled="f" stroked="t"/>)" +
          vml_shape("_x0000_s1025", R"(type="#_x0000_t75" fillcolor="#ffffe1 [80]")",
                    "9, 9, 9, 9, 9, 9, 9, 9") +
          vml_shape("_x0000_s1026", R"(type="#_x0000_t75" filled="t" fillcolor="#ffffe1 [80]")",
                    "1, 15, 0, 2, 3, 31, 4, 1", R"(<v:imagedata o:relid="rId1"/>)"));
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  ASSERT_EQ(objects->size(), 2u);
  const VmlObject& first = (*objects)[0];
  EXPECT_EQ(first.shape_id, 1025u);
  EXPECT_EQ(first.prog_id, "Word.Document.12");
  EXPECT_EQ(first.media_path, "xl/media/image1.emf");
  ASSERT_TRUE(first.anchor.has_value());
  EXPECT_EQ(first.anchor->from_column, 2u);   // the objectPr anchor beats the VML one
  EXPECT_EQ(first.fill_color, std::nullopt);  // its shapetype says filled="f"
  EXPECT_EQ(first.stroke_color, "#000000");

  const VmlObject& second = (*objects)[1];
  EXPECT_EQ(second.shape_id, 1026u);
  EXPECT_EQ(second.media_path, "xl/media/image2.emf");
  EXPECT_EQ(second.fill_color, "#FFFFE1");
  ASSERT_TRUE(second.anchor.has_value());
  const DrawingAnchor& a = *second.anchor;
  EXPECT_EQ(std::tie(a.from_column, a.from_column_offset, a.from_row, a.from_row_offset),
            std::make_tuple(1u, 142875, 0u, 19050));
  EXPECT_EQ(std::tie(a.to_column, a.to_column_offset, a.to_row, a.to_row_offset),
            std::make_tuple(3u, 295275, 4u, 9525));
  EXPECT_TRUE(a.explicit_to);
}

TEST_F(VmlObjects, AnchorsColoursAndSheetsWithoutObjects) {
  const std::pair<std::string, bool> anchors[] = {{"1, 15, -1, 2, 3, 31, 4, 1", false},
                                                  {"1, 15, 0, 2, 3, 31, 4", false},
                                                  {"1, -15, 0, 2, 3, 31, 4, 1", true},
                                                  {"1, 15, 0, 2.5, 3, 31, 4, 1", false}};
  for (const auto& [text, present] : anchors) {
    auto objects = read(ole("1025") + kLegacy,
                        vml_shape("_x0000_s1025", R"(fillcolor="infoBackground [80]")", text));
    ASSERT_TRUE(objects.has_value());
    EXPECT_EQ((*objects)[0].anchor.has_value(), present) << text;
    EXPECT_EQ((*objects)[0].fill_color, "#FFFFFF");
    EXPECT_EQ((*objects)[0].stroke_color, "#000000");
  }
  auto none = read(kLegacy, vml_shape("_x0000_s1025", "", "1, 15, 0, 2, 3, 31, 4, 1"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(opened_, 0u);  // neither the relationships nor the drawing were read

  auto broken = read(ole("1025") + kLegacy, "<v:shape><br></xml>");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)[0].fill_color, std::nullopt);
  auto unknown_id =
      read(R"(<oleObject progId="P" shapeId="1"><objectPr r:id="rId3"/></oleObject>)", "");
  ASSERT_TRUE(unknown_id.has_value());  // rId3 is not a relationship of the sheet
  EXPECT_EQ((*unknown_id)[0].media_path, std::nullopt);
}

TEST(VmlValues, ColoursAndBooleans) {
  const std::pair<std::optional<std::string_view>, std::string> colours[] = {
      {"#ffffe1 [80]", "#FFFFE1"}, {" #00ff00 ", "#00FF00"}, {"infoBackground [80]", "#FFFFFF"},
      {"#fff", "#FFFFFF"},         {"red", "#FFFFFF"},       {std::nullopt, "#FFFFFF"}};
  for (const auto& [value, colour] : colours) {
    EXPECT_EQ(normalize_vml_color(value, "#FFFFFF"), colour) << value.value_or("-");
  }
  EXPECT_EQ(read_vml_bool("f", true), false);
  EXPECT_EQ(read_vml_bool(" t ", false), true);
  EXPECT_EQ(read_vml_bool("False", true), true);
  EXPECT_EQ(read_vml_bool(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace xlsx_engine
