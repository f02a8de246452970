// The drawing pass as open runs it: which anchors become visuals, their
// workbook-wide ids, embedded objects in place of their placeholder shapes,
// and the faults that fail the whole open.

#include "xlsx_engine/visuals/sheet_visuals.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing_workbook;
using testing_package::write_package;

std::string from_to(int row, int col, int to_row, int to_col) {
  auto cell = [](const char* tag, int r, int c) {
    return std::string("<xdr:") + tag + "><xdr:col>" + std::to_string(c) +
           "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" + std::to_string(r) +
           "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:" + tag + ">";
  };
  return cell("from", row, col) + cell("to", to_row, to_col);
}

std::string properties(int id, const std::string& name, const std::string& hidden = "") {
  return R"(<xdr:cNvPr id=")" + std::to_string(id) + R"(" name=")" + name + "\"" +
         (hidden.empty() ? "" : " hidden=\"" + hidden + "\"") + "/>";
}

std::string pic(int id, const std::string& name, const std::string& rel,
                const std::string& hidden = "") {
  return "<xdr:pic><xdr:nvPicPr>" + properties(id, name, hidden) +
         R"(</xdr:nvPicPr><xdr:blipFill><a:blip r:embed=")" + rel +
         R"("/></xdr:blipFill><xdr:spPr></xdr:spPr></xdr:pic>)";
}

std::string sp(int id, const std::string& name, const std::string& hidden = "") {
  return "<xdr:sp><xdr:nvSpPr>" + properties(id, name, hidden) +
         R"(</xdr:nvSpPr><xdr:spPr><a:prstGeom prst="rect"/></xdr:spPr></xdr:sp>)";
}

std::string chart_frame(int id, const std::string& rel) {
  return "<xdr:graphicFrame><xdr:nvGraphicFramePr>" + properties(id, "Chart") +
         R"(</xdr:nvGraphicFramePr><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart r:id=")" +
         rel + R"("/></a:graphicData></a:graphic></xdr:graphicFrame>)";
}

std::string slicer_frame(const std::string& name) {
  return "<xdr:graphicFrame><xdr:nvGraphicFramePr>" + properties(40, name) +
         R"(</xdr:nvGraphicFramePr><a:graphic><a:graphicData uri="http://schemas.microsoft.com/office/drawing/2010/slicer"><sle:slicer name=")" +
         name + R"("/></a:graphicData></a:graphic></xdr:graphicFrame>)";
}

std::string group(const std::string& members) {
  return R"(<xdr:grpSp><xdr:nvGrpSpPr><xdr:cNvPr id="30" name="Group"/></xdr:nvGrpSpPr><xdr:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="100" cy="100"/></a:xfrm></xdr:grpSpPr>)" +
         members + "</xdr:grpSp>";
}

std::string member(const std::string& element) {
  // Group members need their own transform.
  const auto at = element.find("</xdr:spPr>");
  if (at != std::string::npos) {
    return element.substr(0, at) +
           R"(<a:xfrm><a:off x="10" y="10"/><a:ext cx="20" cy="20"/></a:xfrm>)" +
           element.substr(at);
  }
  return element;
}

std::string anchor(const std::string& inner, int row = 1, int col = 1, int to_row = 4,
                   int to_col = 3) {
  return "<xdr:twoCellAnchor>" + from_to(row, col, to_row, to_col) + inner +
         "<xdr:clientData/></xdr:twoCellAnchor>";
}

std::string drawing(const std::string& anchors) {
  return R"(<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:sle="http://schemas.microsoft.com/office/drawing/2010/slicer" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)" +
         anchors + "</xdr:wsDr>";
}

const std::string kChart =
    R"(<c:chartSpace xmlns:c="c"><c:chart><c:plotArea><c:pieChart/></c:plotArea></c:chart></c:chartSpace>)";

// A sheet whose drawing part n holds the anchors, with images and charts beside it.
TestSheet drawn_sheet(int n, const std::string& anchors, const std::string& body = "",
                      std::vector<TestRelationship> sheet_rels = {},
                      std::vector<std::pair<std::string, std::string>> parts = {}) {
  const std::string d = std::to_string(n);
  sheet_rels.insert(sheet_rels.begin(), {"rIdD", "drawing", "../drawings/drawing" + d + ".xml"});
  parts.emplace_back("xl/drawings/drawing" + d + ".xml", drawing(anchors));
  parts.emplace_back("xl/drawings/_rels/drawing" + d + ".xml.rels",
                     relationships({{"rId1", "image", "../media/image" + d + ".png"},
                                    {"rId2", "image", "../media/photo" + d + ".jpeg"},
                                    {"rId3", "chart", "../charts/chart" + d + ".xml"},
                                    {"rId9", "chart", "../charts/chart9.xml"},
                                    {"rIdBad", "image", "../../../x.png"}}));
  parts.emplace_back("xl/media/image" + d + ".png", "PNG bytes of sheet " + d);
  parts.emplace_back("xl/media/photo" + d + ".jpeg", "JPEG bytes of sheet " + d);
  parts.emplace_back("xl/charts/chart" + d + ".xml", kChart);
  return TestSheet{"S" + d, worksheet("<sheetData/>" + body + "<drawing r:id=\"rIdD\"/>"),
                   std::move(parts), relationships(sheet_rels)};
}

class DrawingPass : public pelto::test::TempDirTest {
 protected:
  EngineResult<OpenResult> open(const std::vector<TestSheet>& sheets) {
    path_ =
        write_package(temp_, "book" + std::to_string(++books_) + ".xlsx", workbook_entries(sheets));
    OpenCommand command;
    command.path = path_.string();
    return handle_open(registry_, command, nullptr);
  }
  static std::vector<std::string> ids(const OpenResult& opened) {
    std::vector<std::string> out;
    for (const auto& v : opened.visuals) out.push_back(v.id + " " + v.kind);
    return out;
  }
  SessionRegistry registry_;
  fs::path path_;
  int books_ = 0;
};

TEST_F(DrawingPass, IdsCountEveryAnchorAndStayUniqueAcrossSheets) {
  auto opened =
      open({drawn_sheet(1, anchor(pic(2, "Logo", "rId1")) + anchor(sp(3, "Hidden", "1")) +
                               anchor(sp(4, "Box"))),
            drawn_sheet(2, anchor(pic(2, "Photo", "rId2")) + anchor(chart_frame(5, "rId3"))),
            simple_sheet("Plain")});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(ids(*opened), (std::vector<std::string>{"visual-1 image", "visual-3 shape",
                                                    "visual-4 image", "visual-5 chart"}));
  const Visual& logo = opened->visuals[0];
  EXPECT_EQ(logo.sheet_id, "sheet-1");
  EXPECT_EQ(logo.media_path, "xl/media/image1.png");
  EXPECT_EQ(logo.media_type, "image/png");
  EXPECT_EQ(logo.drawing_path, "xl/drawings/drawing1.xml");
  EXPECT_EQ(logo.drawing_index, 0u);
  EXPECT_EQ(logo.edit_as, "twoCell");
  EXPECT_EQ(opened->visuals[1].drawing_index, 2u);
  EXPECT_EQ(opened->visuals[2].sheet_id, "sheet-2");
  EXPECT_EQ(opened->visuals[2].media_type, "image/jpeg");
  ASSERT_TRUE(opened->visuals[3].chart.has_value());
  EXPECT_EQ(opened->visuals[3].chart->chart_types, std::vector<std::string>{"pieChart"});

  // Each picture's path names the bytes that unzip gives for it.
  auto archive = Archive::open(path_);
  ASSERT_TRUE(archive.has_value());
  for (const auto& v : opened->visuals) {
    if (!v.media_path) continue;
    const auto unzipped =
        pelto::test::run_command("unzip -p '" + path_.string() + "' '" + *v.media_path + "'");
    auto ours = read_entry_to_string(*archive, *v.media_path);
    ASSERT_TRUE(ours && *ours) << *v.media_path;
    ASSERT_EQ(unzipped.status, 0) << *v.media_path;
    EXPECT_EQ(**ours, unzipped.out) << *v.media_path;
  }
  const WorkbookSession* session = find_session(registry_, opened->session_id);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->visuals.size(), 4u);

  const nlohmann::json reply = *opened;
  EXPECT_FALSE(reply["visuals"][0].contains("chart"));
  EXPECT_FALSE(reply["visuals"][0].contains("placeholderShapeId"));
  EXPECT_EQ(reply["visuals"][3]["chart"]["chartTypes"][0], "pieChart");
}

TEST_F(DrawingPass, WhatEachAnchorYields) {
  const std::string slicers =
      R"(<slicers xmlns="x"><slicer name="Region" caption="Sales region"/></slicers>)";
  auto opened = open({drawn_sheet(
      1,
      anchor(group(member(pic(11, "Inner", "rId1")) + member(sp(12, "InnerBox"))) +
             pic(13, "Outer", "rId2")) +
          anchor(R"(<mc:AlternateContent><mc:Choice>)" + sp(14, "Choice") +
                 "</mc:Choice><mc:Fallback>" + pic(15, "Fallback", "rId1") +
                 "</mc:Fallback></mc:AlternateContent>") +
          anchor(pic(16, "Capital", "rId1", "TRUE")) + anchor(pic(17, "Hidden", "rId1", "1")) +
          anchor(pic(18, "Flat", "rId1"), 2, 2, 2, 2) +
          anchor(chart_frame(19, "rId3"), 2, 2, 2, 2) + anchor(chart_frame(20, "rId404")) +
          anchor(slicer_frame("Region")) + anchor(slicer_frame("Other")) +
          "<xdr:oneCellAnchor><xdr:from/></xdr:oneCellAnchor>",
      "",
      {{"rIdS", "http://schemas.microsoft.com/office/2007/relationships/slicer",
        "../slicers/slicer1.xml"}},
      {{"xl/slicers/slicer1.xml", slicers}})});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // Hidden, zero-size and unlinked anchors keep their numbers.
  EXPECT_EQ(ids(*opened),
            (std::vector<std::string>{"visual-1-1 image", "visual-1-2 shape", "visual-2 shape",
                                      "visual-3 image", "visual-6 chart", "visual-8 slicer",
                                      "visual-9 slicer"}));
  EXPECT_EQ(opened->visuals[2].name, "Choice");
  EXPECT_EQ(opened->visuals[3].name, "Capital");
  EXPECT_EQ(opened->visuals[5].text, "Sales region");
  EXPECT_EQ(opened->visuals[6].text, "Other");
  EXPECT_EQ(opened->visuals[5].drawing_path, std::nullopt);
}

TEST_F(DrawingPass, EmbeddedObjectsTakeThePlaceOfTheirPlaceholders) {
  const std::string objects =
      R"(<oleObjects><oleObject progId="Word.Document.12" shapeId="1025" r:id="rIdO"/>)"
      R"(<oleObject progId="Package" shapeId="1026" r:id="rIdO"><objectPr r:id="rIdI"><anchor><from><col>5</col><colOff>0</colOff><row>5</row><rowOff>0</rowOff></from><to><col>6</col><colOff>0</colOff><row>7</row><rowOff>0</rowOff></to></anchor></objectPr></oleObject>)"
      R"(<oleObject progId="Flat" shapeId="1030" r:id="rIdO"><objectPr><anchor><from><col>1</col><colOff>0</colOff><row>1</row><rowOff>0</rowOff></from><to><col>1</col><colOff>0</colOff><row>1</row><rowOff>0</rowOff></to></anchor></objectPr></oleObject>)"
      R"(<oleObject progId="Lost" shapeId="1027" r:id="rIdO"/></oleObjects><legacyDrawing r:id="rIdV"/>)";
  const std::string vml =
      R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="o" xmlns:x="x"><v:shape id="_x0000_s1025" fillcolor="#ffffe1" stroked="f"><v:imagedata o:relid="rId1"/></v:shape></xml>)";
  TestSheet first = drawn_sheet(1,
                                anchor(sp(2, "First")) + anchor(pic(3, "Second", "rId1")) +
                                    anchor(sp(1025, "Placeholder", "1"), 8, 2, 12, 4) +
                                    anchor(sp(1030, "Leftover", "1")),
                                objects,
                                {{"rIdV", "vmlDrawing", "../drawings/vmlDrawing1.vml"},
                                 {"rIdO", "oleObject", "../embeddings/doc.bin"},
                                 {"rIdI", "image", "../media/preview.emf"}},
                                {{"xl/drawings/vmlDrawing1.vml", vml},
                                 {"xl/drawings/_rels/vmlDrawing1.vml.rels",
                                  relationships({{"rId1", "image", "../media/preview1.emf"}})}});
  TestSheet second{
      "Two",
      worksheet(
          R"(<sheetData/><oleObjects><oleObject progId="Excel" shapeId="2049"><objectPr r:id="rIdI"><anchor><from><col>0</col><colOff>0</colOff><row>0</row><rowOff>0</rowOff></from><to><col>2</col><colOff>0</colOff><row>2</row><rowOff>0</rowOff></to></anchor></objectPr></oleObject></oleObjects>)"),
      {},
      relationships({{"rIdI", "image", "../media/preview2.png"}})};
  auto opened = open({first, second});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(ids(*opened), (std::vector<std::string>{"visual-1 shape", "visual-2 image", "ole-1 ole",
                                                    "ole-2 ole", "ole-3 ole"}));
  const Visual& placed = opened->visuals[2];
  EXPECT_EQ(placed.prog_id, "Word.Document.12");
  EXPECT_EQ(placed.anchor.from_row, 8u);  // the placeholder's anchor
  EXPECT_EQ(placed.media_path, "xl/media/preview1.emf");
  EXPECT_EQ(placed.media_type, "image/x-emf");
  EXPECT_EQ(placed.fill_color, "#FFFFE1");
  EXPECT_EQ(placed.line_color, std::nullopt);
  EXPECT_EQ(placed.drawing_path, std::nullopt);
  EXPECT_EQ(opened->visuals[3].prog_id, "Package");
  EXPECT_EQ(opened->visuals[3].anchor.from_column, 5u);
  EXPECT_EQ(opened->visuals[4].sheet_id, "sheet-2");
  EXPECT_EQ(opened->visuals[4].media_type, "image/png");
}

TEST_F(DrawingPass, FaultsFailOpenAndRegisterNothing) {
  EXPECT_TRUE(open({simple_sheet("Plain")})->visuals.empty());
  registry_.sessions.clear();
  registry_.order.clear();

  TestSheet malformed = drawn_sheet(1, anchor(pic(2, "Logo", "rId1")));
  for (auto& [name, text] : malformed.extra_parts) {
    if (name == "xl/drawings/drawing1.xml") text = "<xdr:wsDr><xdr:twoCellAnchor></xdr:wsDr>";
  }
  struct Case {
    TestSheet sheet;
    std::string message_start;
  };
  const Case cases[] = {
      {malformed, "Invalid XML in xl/drawings/drawing1.xml: "},
      {drawn_sheet(1, anchor(pic(2, "Logo", "rIdBad"))), "OOXML relationship escapes the package."},
      {drawn_sheet(1, anchor(chart_frame(2, "rId9"))), "Workbook is missing xl/charts/chart9.xml."},
      {drawn_sheet(1, anchor(group(member(pic(2, "In", "rIdBad"))))),
       "OOXML relationship escapes the package."},
  };
  for (const auto& c : cases) {
    auto failed = open({c.sheet});
    ASSERT_FALSE(failed.has_value()) << c.message_start;
    EXPECT_EQ(failed.error().message.rfind(c.message_start, 0), 0u) << failed.error().message;
    EXPECT_TRUE(registry_.sessions.empty());
  }
}

}  // namespace
}  // namespace xlsx_engine
