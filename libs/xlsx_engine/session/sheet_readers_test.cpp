// The per-sheet readers as open runs them: tables widen the sheet, pictures
// and note pictures are numbered across sheets and kept for read_media, and
// the same file always gives the same reply.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing_workbook;
using testing_package::write_package;

constexpr const char* kTableNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";

std::string table_part(const std::string& ref, const std::string& name) {
  return std::string("<table ") + kTableNs + R"( id="1" name=")" + name + R"(" ref=")" + ref +
         R"("><tableColumns count="1"><tableColumn id="1" name="A"/></tableColumns><tableStyleInfo name="TableStyleMedium2" showRowStripes="1"/></table>)";
}

std::string legacy_comment(const std::string& ref) {
  return R"(<comments xmlns="m"><authors><author>A</author></authors><commentList><comment ref=")" +
         ref + R"(" authorId="0"><text><t>c</t></text></comment></commentList></comments>)";
}

std::string note_vml(int row, int column) {
  return R"(<xml xmlns:v="v" xmlns:o="o" xmlns:x="x"><v:shape><v:fill type="frame" o:relid="rId1"/><x:ClientData ObjectType="Note"><x:Row>)" +
         std::to_string(row) + "</x:Row><x:Column>" + std::to_string(column) +
         "</x:Column></x:ClientData></v:shape></xml>";
}

// Two sheets with tables, sparklines, pictures in cells, pivots and comments
// with note pictures.
Entries rich_workbook() {
  TestSheet first{
      "First",
      worksheet(
          R"(<dimension ref="A1:B2"/><sheetData><row r="1"><c r="A1"><f>_xlfn.DISPIMG("ID_1",1)</f></c><c r="B1" vm="1"/></row></sheetData>)"
          R"(<extLst><ext uri="{05C60535-1F16-4fd2-B633-F4F36F0B64E0}"><sparklineGroups><sparklineGroup type="column"><sparklines><sparkline><f>First!A1:B1</f><sqref>C1</sqref></sparkline></sparklines></sparklineGroup></sparklineGroups></ext></extLst>)"),
      {{"xl/tables/table1.xml", table_part("A1:C5000", "Long")},
       {"xl/tables/table2.xml", table_part("D10:A1", "Reversed")},
       {"xl/comments1.xml", legacy_comment("B2")},
       {"xl/drawings/vmlDrawing1.vml", note_vml(1, 1)},
       {"xl/drawings/_rels/vmlDrawing1.vml.rels",
        relationships({{"rId1", "image", "../media/note1.png"}})},
       {"xl/pivotTables/pivotTable1.xml",
        std::string("<pivotTableDefinition ") + kTableNs +
            R"(><location ref="F3:G8" firstDataRow="0" firstDataCol="1"/></pivotTableDefinition>)"}},
      relationships({{"rId4", "table", "../tables/table2.xml"},
                     {"rId1", "table", "../tables/table1.xml"},
                     {"rId2", "comments", "../comments1.xml"},
                     {"rId3", "vmlDrawing", "../drawings/vmlDrawing1.vml"},
                     {"rId5", "pivotTable", "../pivotTables/pivotTable1.xml"},
                     {"rId6", "pivotTable", "../pivotTables/gone.xml"}})};
  TestSheet second{
      "Second",
      worksheet(
          R"(<sheetData><row r="2"><c r="C2"><f>DISPIMG("ID_1",1)</f></c></row></sheetData>)"),
      {{"xl/comments2.xml", legacy_comment("A1")},
       {"xl/drawings/vmlDrawing2.vml", note_vml(0, 0)},
       {"xl/drawings/_rels/vmlDrawing2.vml.rels",
        relationships({{"rId1", "image", "../media/note2.png"}})}},
      relationships({{"rId1", "comments", "../comments2.xml"},
                     {"rId2", "vmlDrawing", "../drawings/vmlDrawing2.vml"}})};
  Entries e = workbook_entries({first, second});
  e.emplace_back(
      "xl/cellimages.xml",
      R"(<etc:cellImages xmlns:etc="e" xmlns:xdr="x" xmlns:a="a" xmlns:r="r"><etc:cellImage><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="1" name="ID_1"/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed="rId1"/></xdr:blipFill></xdr:pic></etc:cellImage></etc:cellImages>)");
  e.emplace_back("xl/_rels/cellimages.xml.rels",
                 relationships({{"rId1", "image", "media/cell.png"}}));
  e.emplace_back("xl/media/cell.png", "png");
  return e;
}

class SheetReaders : public pelto::test::TempDirTest {
 protected:
  EngineResult<OpenResult> open(const fs::path& path) {
    OpenCommand command;
    command.path = path.string();
    return handle_open(registry_, command, nullptr);
  }
  SessionRegistry registry_;
};

TEST_F(SheetReaders, OpenFillsTheListsAndNumbersPicturesAcrossSheets) {
  const auto path = write_package(temp_, "rich.xlsx", rich_workbook());
  auto opened = open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const SheetInfo& first = opened->sheets[0];
  ASSERT_EQ(first.tables.size(), 1u);
  EXPECT_EQ(first.tables[0].name, "Long");
  EXPECT_EQ(first.tables[0].style.header_fill, "#4472C4");
  EXPECT_EQ(first.row_count, 5000u);
  EXPECT_EQ(first.column_count, 3u);
  ASSERT_EQ(first.sparklines.size(), 1u);
  EXPECT_EQ(first.sparklines[0].type, "column");
  ASSERT_EQ(first.pivot_tables.size(), 1u);
  EXPECT_EQ(first.pivot_tables[0].cache_path, std::nullopt);
  EXPECT_EQ(first.pivot_tables[0].first_data_row, 0u);
  EXPECT_EQ(first.pivot_ranges, (std::vector<CellRange>{{2, 7, 5, 6}}));

  // Only the DISPIMG map is usable (no rich-value parts); ids run on into the second sheet.
  ASSERT_EQ(first.cell_images.size(), 1u);
  EXPECT_EQ(first.cell_images[0].id, "cell-image-0");
  const SheetInfo& second = opened->sheets[1];
  ASSERT_EQ(second.cell_images.size(), 1u);
  EXPECT_EQ(second.cell_images[0].id, "cell-image-1");
  EXPECT_EQ(std::tie(second.cell_images[0].row, second.cell_images[0].column),
            std::make_tuple(1u, 2u));
  ASSERT_TRUE(first.comments.at(0).image && second.comments.at(0).image);
  EXPECT_EQ(first.comments[0].image->id, "note-picture-1");
  EXPECT_EQ(second.comments[0].image->id, "note-picture-2");

  const nlohmann::json reply = *opened;
  const auto& sheet_json = reply["sheets"][0];
  EXPECT_FALSE(sheet_json["pivotTables"][0].contains("firstDataRow"));
  EXPECT_TRUE(sheet_json["pivotTables"][0]["cachePath"].is_null());
  EXPECT_EQ(sheet_json["cellImages"][0],
            (nlohmann::json{{"column", 0}, {"id", "cell-image-0"}, {"row", 0}}));
  EXPECT_EQ(sheet_json["comments"][0]["image"], (nlohmann::json{{"id", "note-picture-1"}}));

  const WorkbookSession* session = find_session(registry_, opened->session_id);
  ASSERT_NE(session, nullptr);
  std::vector<std::pair<std::string, std::string>> media;
  for (const auto& m : session->media) media.emplace_back(m.id, m.path);
  EXPECT_EQ(media, (std::vector<std::pair<std::string, std::string>>{
                       {"cell-image-0", "xl/media/cell.png"},
                       {"note-picture-1", "xl/media/note1.png"},
                       {"cell-image-1", "xl/media/cell.png"},
                       {"note-picture-2", "xl/media/note2.png"}}));
}

TEST_F(SheetReaders, TwoOpensOfOneFileGiveTheSameReply) {
  const auto path = write_package(temp_, "rich.xlsx", rich_workbook());
  auto a = open(path);
  auto b = open(path);
  ASSERT_TRUE(a && b);
  nlohmann::json ja = *a, jb = *b;
  ja.erase("sessionId");
  jb.erase("sessionId");
  EXPECT_EQ(ja.dump(), jb.dump());
}

TEST_F(SheetReaders, AFaultInAReaderFailsOpenAndRegistersNothing) {
  Entries e = rich_workbook();
  for (auto& [name, text] : e) {
    if (name == "xl/comments2.xml") text = "<comments><commentList>";
  }
  auto failed = open(write_package(temp_, "bad.xlsx", e));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message.rfind("Invalid XML in xl/comments2.xml", 0), 0u)
      << failed.error().message;
  EXPECT_TRUE(registry_.sessions.empty());
}

}  // namespace
}  // namespace xlsx_engine
