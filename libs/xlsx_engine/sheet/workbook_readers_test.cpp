#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/test_package.hpp"
#include "xlsx_engine/sheet/comments.hpp"
#include "xlsx_engine/sheet/defined_names.hpp"
#include "xlsx_engine/sheet/header_footer.hpp"

namespace xlsx_engine {
namespace {

using testing_package::open_package;

std::string names_part(const std::string& names) {
  return R"(<workbook xmlns="urn:main"><sheets/><definedNames>)" + names +
         "</definedNames></workbook>";
}

TEST(DefinedNames, ListsNamesPrintSettingsAndScopes) {
  const std::string long_text(2001, 'x');
  auto result = parse_defined_names(names_part(
      R"(<definedName name="Rate">Sheet1!$B$1</definedName>)"
      R"(<definedName name="Local" localSheetId="2">_xlfn.CONCAT(A1)</definedName>)"
      R"(<definedName name="Secret" hidden="1" localSheetId="0">Sheet1!A1</definedName>)"
      R"(<definedName name="Shown" hidden="TRUE">1</definedName>)"
      R"(<definedName name="_xlnm.Print_Area" localSheetId="1">Sheet2!$A$1:$D$20</definedName>)"
      R"(<definedName name="_xlnm.Print_Titles" localSheetId="1">_xlfn.X!$1:$1</definedName>)"
      R"(<definedName name="_xlnm.Print_Area">Sheet1!$A$1</definedName>)"
      R"(<definedName name="_xlnm.Print_Area" localSheetId="3">)" +
      long_text +
      R"(</definedName>)"
      R"(<definedName name="_xlnm._FilterDatabase" localSheetId="4" hidden="1">Sheet5!$A$1:$B$2</definedName>)"
      R"(<definedName name="Amp">"a&amp;b&foo;"</definedName>)"
      R"(<definedName name="Minus" localSheetId="-1">2</definedName>)"
      R"(<definedName name="Empty" localSheetId="5"/><definedName name="">1</definedName>)"
      R"(<definedName name="NoText" localSheetId="6"></definedName>)"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto& names = result->names;
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0].name, "Rate");
  EXPECT_EQ(names[0].formula, "Sheet1!$B$1");
  EXPECT_EQ(names[0].sheet_index, std::nullopt);
  EXPECT_EQ(names[1].formula, "CONCAT(A1)");
  EXPECT_EQ(names[1].sheet_index, 2u);
  EXPECT_EQ(names[2].name, "Shown");
  EXPECT_EQ(names[3].formula, "\"a&b&foo;\"");
  EXPECT_EQ(names[4].name, "Minus");
  EXPECT_EQ(names[4].sheet_index, std::nullopt);

  EXPECT_EQ(result->scoped_sheets, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 6}));
  ASSERT_TRUE(result->print_areas.contains(1));
  EXPECT_EQ(result->print_areas.at(1).print_area, "Sheet2!$A$1:$D$20");
  EXPECT_EQ(result->print_areas.at(1).print_titles, "_xlfn.X!$1:$1");
  EXPECT_FALSE(result->print_areas.contains(3));
  ASSERT_TRUE(result->print_areas.contains(4));
  EXPECT_EQ(result->print_areas.at(4).print_area, std::nullopt);

  std::vector<SheetInfo> sheets(3);
  apply_defined_names(*result, sheets);
  EXPECT_TRUE(sheets[0].has_scoped_defined_names);
  EXPECT_EQ(sheets[0].print_area, std::nullopt);
  EXPECT_EQ(sheets[1].print_area, "Sheet2!$A$1:$D$20");
  EXPECT_TRUE(sheets[2].has_scoped_defined_names);

  EXPECT_EQ(parse_defined_names("<workbook><definedNames></workbook>").error().kind,
            EngineError::Kind::Workbook);
  EXPECT_EQ(parse_defined_names(R"(<workbook><definedName name=x>1</definedName></workbook>)")
                .error()
                .kind,
            EngineError::Kind::Workbook);
}

TEST(LegacyComments, AuthorsTextsThreadsAndNotePictures) {
  pelto::test::TempDir dir;
  const std::string comments =
      R"(<comments xmlns="urn:main"><authors><author>Ann</author><author>Bo</author><author/></authors><commentList>)"
      R"(<comment ref="$B$3" authorId="1"><text><r><t>One </t></r><r><t>two</t></r><rPh><t>3</t></rPh></text></comment>)"
      R"(<comment ref="B3:C4" authorId="5"><text><t>range</t></text></comment>)"
      R"(<comment authorId="0"><text><t>no ref</t></text></comment>)"
      R"(<comment ref="ZZ" authorId="0"><text><t>bad ref</t></text></comment>)"
      R"(</commentList></comments>)";
  auto archive = open_package(
      dir,
      {{"xl/worksheets/sheet1.xml", "<worksheet/>"},
       {"xl/worksheets/_rels/sheet1.xml.rels",
        R"(<Relationships><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="../comments1.xml"/></Relationships>)"},
       {"xl/comments1.xml", comments},
       {"xl/worksheets/sheet2.xml", "<worksheet/>"}});
  ASSERT_TRUE(archive.has_value());
  auto raw = read_sheet_comments(*archive, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  ASSERT_EQ(raw->size(), 3u);
  EXPECT_EQ((*raw)[0].author, "Bo");
  EXPECT_EQ((*raw)[0].text, "One two3");
  EXPECT_EQ((*raw)[1].author, "");
  EXPECT_TRUE(read_sheet_comments(*archive, "xl/worksheets/sheet2.xml")->empty());

  std::uint64_t counter = 0;
  auto infos = comment_picture_name(*raw, counter);
  ASSERT_EQ(infos.size(), 2u);  // ZZ does not parse
  EXPECT_EQ(infos[0].row, 2u);
  EXPECT_EQ(infos[0].column, 1u);
  EXPECT_EQ(infos[1].row, 2u);
  EXPECT_EQ(counter, 0u);

  // Threads replace author and text; note pictures are numbered across sheets.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(comments.c_str()));
  CommentLookups lookups;
  lookups.authors = {"Ann", "Bo"};
  CommentThread thread;
  thread.author = "Cy";
  thread.text = "root";
  thread.replies = {CommentReply{"r1", "p", "Di", "first", ""},
                    CommentReply{"r2", "p", "Ed", "second", ""}};
  lookups.threads["B3:C4"] = thread;
  lookups.note_pictures["B3"] = "xl/media/note.png";
  auto with_lookups = read_legacy_comments(doc, lookups);
  ASSERT_EQ(with_lookups.size(), 3u);
  EXPECT_EQ(with_lookups[1].author, "Cy");
  EXPECT_EQ(with_lookups[1].text, "root\n\nfirst\n\nsecond");
  ASSERT_TRUE(with_lookups[1].thread.has_value());
  counter = 0;
  auto first_sheet = comment_picture_name({with_lookups[0]}, counter);
  auto second_sheet = comment_picture_name({with_lookups[1]}, counter);
  ASSERT_TRUE(first_sheet[0].image.has_value());
  EXPECT_EQ(first_sheet[0].image->id, "note-picture-1");
  EXPECT_EQ(first_sheet[0].image->path, "xl/media/note.png");
  EXPECT_EQ(second_sheet[0].image->id, "note-picture-2");
  EXPECT_EQ(counter, 2u);
}

TEST(HeaderFooterPictures, SlotsSizesAndLimits) {
  EXPECT_EQ(parse_vml_style_size("width:96px;height:0.5in"), (std::pair{72.0, 36.0}));
  EXPECT_EQ(parse_vml_style_size("position:absolute; WIDTH : 2cm;height:10"),
            (std::pair{72.0 / 2.54 * 2, 10.0}));
  EXPECT_EQ(parse_vml_style_size("width:50%;height:10pt"), std::nullopt);
  EXPECT_EQ(parse_vml_style_size("width:3000pt;height:10pt"), std::nullopt);
  EXPECT_EQ(parse_vml_style_size("width:10pt"), std::nullopt);
  EXPECT_EQ(parse_vml_style_size("width:10pt;height:1em"), std::nullopt);
  EXPECT_EQ(parse_vml_style_size(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_css_length_pt("2pc"), 24.0);
  EXPECT_EQ(parse_css_length_pt("pt"), std::nullopt);

  const std::string style = R"( style="width:96px;height:0.5in")";
  const std::string vml =
      R"(<xml xmlns:v="urn:v" xmlns:o="urn:o"><v:shape id="LH")" + style +
      R"(><v:imagedata o:relid="rId1"/></v:shape><v:shape id="lh")" + style +
      R"(><v:imagedata o:relid="rId1"/></v:shape><v:shape id=" cf ")" + style +
      R"(><v:imagedata r:id="rId1" xmlns:r="urn:r"/></v:shape><v:shape id="LHX")" + style +
      R"(><v:imagedata o:relid="rId1"/></v:shape><v:shape id="CFODD")" + style +
      R"(><v:imagedata o:relid="rId1"/></v:shape><v:shape id="RFFIRST")" + style +
      R"(><v:imagedata o:relid="rId1"/></v:shape><v:shape id="RH")" + style +
      R"(><v:imagedata o:relid="rId2"/></v:shape><v:shape id="LF")" + style +
      R"(><v:imagedata o:relid="rId3"/></v:shape><v:shape id="CH"><v:imagedata o:relid="rId1"/></v:shape></xml>)";
  pelto::test::TempDir dir;
  auto archive = open_package(
      dir,
      {{"xl/worksheets/sheet1.xml", "<worksheet/>"},
       {"xl/worksheets/_rels/sheet1.xml.rels",
        R"(<Relationships><Relationship Id="rId9" Type="t/vmlDrawing" Target="../drawings/vmlDrawingHF1.vml"/></Relationships>)"},
       {"xl/drawings/vmlDrawingHF1.vml", vml},
       {"xl/drawings/_rels/vmlDrawingHF1.vml.rels",
        R"(<Relationships><Relationship Id="rId1" Type="t/image" Target="../media/image1.png"/><Relationship Id="rId2" Type="t/image" Target="../media/image2.unknownext"/><Relationship Id="rId3" Type="t/image" Target="../media/big.png"/></Relationships>)"},
       {"xl/media/image1.png", "png bytes"},
       {"xl/media/image2.unknownext", "bytes"},
       {"xl/media/big.png", std::string(3 * 1024 * 1024, 'b')}});
  ASSERT_TRUE(archive.has_value());
  auto pictures = read_header_footer_pictures(*archive, "xl/worksheets/sheet1.xml", "rId9", 2);
  ASSERT_TRUE(pictures.has_value()) << pictures.error().message;
  ASSERT_EQ(pictures->size(), 3u);
  EXPECT_EQ((*pictures)[0].picture.id, "hf-picture-2-lh");
  EXPECT_EQ((*pictures)[0].picture.position, "LH");
  EXPECT_EQ((*pictures)[0].picture.media_type, "image/png");
  EXPECT_EQ((*pictures)[0].picture.width_pt, 72.0);
  EXPECT_EQ((*pictures)[0].path, "xl/media/image1.png");
  EXPECT_EQ((*pictures)[1].picture.id, "hf-picture-2-cf");
  EXPECT_EQ((*pictures)[2].picture.id, "hf-picture-2-rffirst");
  EXPECT_EQ((*pictures)[2].picture.position, "RFFIRST");

  EXPECT_TRUE(
      read_header_footer_pictures(*archive, "xl/worksheets/sheet1.xml", "rId1", 0)->empty());
}

}  // namespace
}  // namespace xlsx_engine
