#include "xlsx_engine/sheet/cell_pictures.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_workbook;
using testing_package::open_package;

TEST(DispimgFormula, MatchesOnlyTopLevelCallsWithAQuotedNameAndASecondArgument) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {R"(=DISPIMG("ID_1",1))", "ID_1"},
      {R"(_xlfn.DISPIMG("ID_1",1))", "ID_1"},
      {R"(  ==dispimg ( "ID_1" , 1 ) )", "ID_1"},
      {R"(_XLFN.DispImg("",1))", ""},
      {R"(DISPIMG("ID_1"))", std::nullopt},
      {R"(DISPIMG("ID_1",1)x)", std::nullopt},
      {R"(IFERROR(DISPIMG("ID_1",1),""))", std::nullopt},
      {R"(DISPIMG(ID_1,1))", std::nullopt},
      {R"(DISPIMG("ID_1,1))", std::nullopt},
      {R"(SUM(1,2))", std::nullopt},
      {"DISPIMG", std::nullopt},
  };
  for (const auto& [formula, name] : cases)
    EXPECT_EQ(match_dispimg_formula(formula), name) << formula;
}

class CellPictures : public pelto::test::TempDirTest {
 protected:
  EngineResult<std::vector<CellImageInfo>> read(const std::string& sheet_data,
                                                std::uint64_t& counter) {
    auto archive = open_package(
        temp_,
        {{"xl/worksheets/sheet1.xml", worksheet("<sheetData>" + sheet_data + "</sheetData>")}},
        "book" + std::to_string(++books_) + ".xlsx");
    EXPECT_TRUE(archive.has_value());
    return read_dispimg_cells(*archive, "xl/worksheets/sheet1.xml", rich_, images_, counter);
  }
  RichValuePictureMap rich_ = {{1, "xl/media/rich1.png"}};
  CellImageMap images_ = {{"ID_1", "xl/media/one.png"}, {"ID_2", "xl/media/two.png"}};
  int books_ = 0;
};

TEST_F(CellPictures, ListsVmAndDispimgCellsAtTheirPositions) {
  std::uint64_t counter = 0;
  auto cells = read(R"(<row r="3"><c r="B3"><f>=DISPIMG("ID_1",1)</f><v>#VALUE!</v></c>)"
                    R"(<c r="C3" vm="1"><f>DISPIMG("ID_2",1)</f></c>)"
                    R"(<c r="D3" vm="7"><f>DISPIMG(&quot;ID_2&quot;,1)</f></c>)"
                    R"(<c r="E3"><f>DISPIMG("missing",1)</f></c>)"
                    R"(<c r="F3"><f>IFERROR(DISPIMG("ID_1",1),0)</f></c>)"
                    R"(<c r="G3" vm="+1"/></row>)"
                    R"(<row r="4"><c r="C4"/><c><f>DISPIMG("ID_1",1)</f></c><c vm="1"/></row>)"
                    R"(<row r="7"/><row r="0"><c><f><![CDATA[DISPIMG("ID_2",1)]]></f></c></row>)"
                    R"(<row><c r="bad" vm="1"/></row>)",
                    counter);
  ASSERT_TRUE(cells.has_value()) << cells.error().message;
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> expected = {
      {"cell-image-0", 2, 1, "xl/media/one.png"}, {"cell-image-1", 2, 2, "xl/media/rich1.png"},
      {"cell-image-2", 2, 3, "xl/media/two.png"}, {"cell-image-3", 2, 6, "xl/media/rich1.png"},
      {"cell-image-4", 3, 3, "xl/media/one.png"}, {"cell-image-5", 3, 4, "xl/media/rich1.png"},
      {"cell-image-6", 7, 0, "xl/media/two.png"}, {"cell-image-7", 8, 0, "xl/media/rich1.png"}};
  ASSERT_EQ(cells->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = (*cells)[i];
    EXPECT_EQ(std::tie(c.id, c.row, c.column, c.path), expected[i]) << i;
  }
  EXPECT_EQ(counter, expected.size());
}

TEST_F(CellPictures, IdsContinueAcrossSheetsAndStopAtFiveHundred) {
  std::uint64_t counter = 0;
  auto first = read(R"(<row r="1"><c r="A1" vm="1"/><c r="B1" vm="1"/></row>)", counter);
  auto second = read(R"(<row r="1"><c r="A1" vm="1"/><c r="B1" vm="1"/></row>)", counter);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)[0].id, "cell-image-2");
  EXPECT_EQ((*second)[1].id, "cell-image-3");

  std::string many = "<row r=\"1\">";
  for (int i = 0; i < 600; ++i) many += R"(<c><f>DISPIMG("ID_1",1)</f></c>)";
  counter = 10;
  auto limited = read(many + "</row>", counter);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->size(), 500u);
  EXPECT_EQ(limited->back().id, "cell-image-509");
  EXPECT_EQ(counter, 510u);
}

TEST_F(CellPictures, EmptyMapsNeverOpenTheWorksheetAndFaultsFail) {
  std::uint64_t counter = 3;
  auto archive = open_package(temp_, {{"other.xml", "<x/>"}}, "empty.xlsx");
  ASSERT_TRUE(archive.has_value());
  // No such part: only a reader that opens it could fail.
  auto none = read_dispimg_cells(*archive, "xl/worksheets/sheet1.xml", {}, {}, counter);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(counter, 3u);
  EXPECT_FALSE(read_dispimg_cells(*archive, "xl/worksheets/sheet1.xml", rich_, {}, counter));

  EXPECT_FALSE(read(R"(<row r="1"><c r="A1"></row>)", counter).has_value());
  EXPECT_FALSE(read(R"(<row r="1"><c r="A1" vm="&x;"/></row>)", counter).has_value());
  EXPECT_FALSE(read(R"(<row r="1"><c r="A1"><f>&#0;</f></c></row>)", counter).has_value());
}

TEST_F(CellPictures, OnlyTheFormulaOfACellThatMayShowAPictureIsResolved) {
  std::uint64_t counter = 0;
  auto cells = read(R"(<row r="1"><c r="A1"><v>&#0;</v></c><c r="B1" vm="1"><f>&#0;</f></c>)"
                    R"(<c r="C1"><f>DISPIMG(&quot;ID_1&quot;,1)</f></c></row>)",
                    counter);
  ASSERT_TRUE(cells.has_value()) << cells.error().message;
  ASSERT_EQ(cells->size(), 2u);
  EXPECT_EQ((*cells)[1].path, "xl/media/one.png");
}

}  // namespace
}  // namespace xlsx_engine
