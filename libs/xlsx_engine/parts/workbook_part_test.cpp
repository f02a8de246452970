#include "xlsx_engine/parts/workbook_part.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;
using testing_package::open_package;

std::string workbook(std::string_view body) {
  return std::string(
             R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)") +
         std::string(body) + "</workbook>";
}

constexpr std::string_view kOneSheet =
    R"(<sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets>)";
constexpr std::string_view kFourSheets =
    R"(<sheets><sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2" r:id="rId2"/><sheet name="C" sheetId="3" r:id="rId3"/><sheet name="D" sheetId="4" r:id="rId4"/></sheets>)";

WorkbookPart parse(std::string_view body) {
  auto part = parse_workbook_xml(workbook(body));
  EXPECT_TRUE(part) << (part ? "" : part.error().message);
  return part ? *part : WorkbookPart{};
}

TEST(WorkbookXml, Date1904) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(<workbookPr date1904="1"/>)", true},
      {R"(<workbookPr date1904="true"/>)", true},
      {R"(<workbookPr date1904="TRUE"/>)", false},
      {R"(<workbookPr date1904="on"/>)", false},
      {R"(<workbookPr/>)", false},
      {R"(<workbookPr date1904="1"/><workbookPr date1904="0"/>)", false},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(parse(std::string(kOneSheet) + body).date1904, expected) << body;
  }
}

TEST(WorkbookXml, ActiveTab) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {R"(<bookViews><workbookView activeTab="+2"/></bookViews>)", 2},
      {R"(<bookViews><workbookView activeTab="-1"/></bookViews>)", 0},
      {R"(<bookViews><workbookView activeTab="x"/></bookViews>)", 0},
      {R"(<bookViews><workbookView activeTab="1"/><workbookView activeTab="3"/></bookViews>)", 3},
      {R"(<bookViews><workbookView activeTab="2"/><workbookView/></bookViews>)", 2},
      // At or past the sheet count it reads as the first sheet.
      {R"(<bookViews><workbookView activeTab="4"/></bookViews>)", 0},
      {R"(<bookViews><workbookView activeTab="18446744073709551616"/></bookViews>)", 0},
      {"", 0},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(parse(std::string(kFourSheets) + body).active_tab, expected) << body;
  }
  EXPECT_EQ(parse(R"(<bookViews><workbookView activeTab="0"/></bookViews>)").active_tab, 0u);
}

TEST(WorkbookXml, Protection) {
  auto hashed = parse(R"(<workbookProtection lockStructure="1" workbookHashValue="abc"/>)");
  ASSERT_TRUE(hashed.protection);
  EXPECT_TRUE(hashed.protection->lock_structure);
  EXPECT_TRUE(hashed.protection->has_password);

  auto bare = parse("<workbookProtection/>");
  ASSERT_TRUE(bare.protection);
  EXPECT_FALSE(bare.protection->lock_structure);
  EXPECT_FALSE(bare.protection->has_password);

  auto legacy = parse(R"(<workbookProtection workbookPassword="CC3D" lockStructure="true"/>)");
  EXPECT_TRUE(legacy.protection->has_password);
  EXPECT_TRUE(legacy.protection->lock_structure);

  EXPECT_FALSE(parse(kOneSheet).protection);
}

TEST(WorkbookXml, Sheets) {
  auto part =
      parse(R"(<sheets><sheet name="Data &amp; more" sheetId="07" r:id="rId1" state="veryHidden"/>)"
            R"(<sheet name="H" sheetId="2" r:id="rId2" state="hidden"/>)"
            R"(<sheet name="U" sheetId="3" r:id="rId3" state="Hidden"/>)"
            R"(<x:sheet xmlns:x="urn:x" name="P" sheetId="4" id="rId4"></x:sheet></sheets>)");
  ASSERT_EQ(part.sheets.size(), 4u);
  EXPECT_EQ(part.sheets[0], (WorkbookSheetEntry{"Data & more", "07", "rId1", true, true}));
  EXPECT_EQ(part.sheets[1], (WorkbookSheetEntry{"H", "2", "rId2", true, false}));
  EXPECT_EQ(part.sheets[2], (WorkbookSheetEntry{"U", "3", "rId3", false, false}));
  EXPECT_EQ(part.sheets[3], (WorkbookSheetEntry{"P", "4", "rId4", false, false}));
}

TEST(WorkbookXml, SheetErrorsInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<sheets><sheet r:id="rId1"/></sheets>)", "Sheet has no name."},
      {R"(<sheets><sheet sheetId="1"/></sheets>)", "Sheet has no name."},
      {R"(<sheets><sheet name="A" r:id="rId1"/></sheets>)", "Sheet has no sheetId."},
      {R"(<sheets><sheet name="A" sheetId="1"/></sheets>)", "Sheet has no relationship id."},
  };
  for (const auto& [body, message] : cases) {
    auto part = parse_workbook_xml(workbook(body));
    ASSERT_FALSE(part) << body;
    EXPECT_EQ(part.error(), EngineError::workbook(message)) << body;
  }
  auto malformed =
      parse_workbook_xml(workbook("<sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"x\"></sheets>"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, EngineError::Kind::Workbook);
  auto bad_attr = parse_workbook_xml(
      workbook(R"(<sheets><sheet name="&nope;" sheetId="1" r:id="x"/></sheets>)"));
  ASSERT_FALSE(bad_attr);
  EXPECT_EQ(bad_attr.error().kind, EngineError::Kind::Workbook);
}

TEST(WorkbookRels, LastIdWinsAndIncompleteOnesArePassedOver) {
  auto rels = parse_workbook_rels(
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="t" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId1" Type="t" Target="worksheets/sheet9.xml"/>)"
      R"(<Relationship Id="rId2" Type="t"/>)"
      R"(<Relationship Type="t" Target="x.xml"/>)"
      R"(<Relationship Id="rId3" Target="/xl/styles.xml" TargetMode="Internal"></Relationship>)"
      R"(</Relationships>)");
  ASSERT_TRUE(rels) << rels.error().message;
  EXPECT_EQ(*rels,
            (WorkbookRelationships{{"rId1", "worksheets/sheet9.xml"}, {"rId3", "/xl/styles.xml"}}));
  EXPECT_FALSE(
      parse_workbook_rels("<Relationships><Relationship Id=\"a\" Target=\"b\"></Relationships>"));
}

TEST(WorkbookTarget, Resolution) {
  // White space around it, a missing or rooted "xl/" and backslashes name the same part.
  for (const char* target :
       {" worksheets/sheet1.xml ", "xl/worksheets/sheet1.xml", "\u00a0xl/worksheets/sheet1.xml",
        "xl\\worksheets\\sheet1.xml", "/xl/worksheets/sheet1.xml"}) {
    EXPECT_EQ(resolve_workbook_target(target), "xl/worksheets/sheet1.xml") << target;
  }
  EXPECT_FALSE(resolve_workbook_target("../../etc/passwd"));
}

TEST(WorkbookPackage, ReadsBothPartsFromTheArchive) {
  TempDir dir;
  auto archive = open_package(
      dir,
      {{"xl/workbook.xml", workbook(std::string(kOneSheet) + R"(<workbookPr date1904="1"/>)")},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"}});
  ASSERT_TRUE(archive);
  auto part = read_workbook_xml(*archive);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_TRUE(part->date1904);
  ASSERT_EQ(part->sheets.size(), 1u);
  auto rels = read_workbook_rels(*archive);
  ASSERT_TRUE(rels);
  EXPECT_EQ(rels->at(part->sheets[0].relationship_id), "worksheets/sheet1.xml");

  auto empty = open_package(dir, {{"xl/styles.xml", "<styleSheet/>"}}, "empty.xlsx");
  ASSERT_TRUE(empty);
  auto missing = read_workbook_xml(*empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Workbook);
  EXPECT_FALSE(missing.error().message.empty());
  EXPECT_FALSE(read_workbook_rels(*empty));
}

TEST(WorkbookPackage, PartsAboveTheMetadataLimitFailCleanly) {
  TempDir dir;
  std::string huge = workbook(std::string(kOneSheet));
  huge.insert(huge.size() - std::string_view("</workbook>").size(),
              std::string(static_cast<std::size_t>(kMetadataPartLimit), ' '));
  auto archive = open_package(dir, {{"xl/workbook.xml", huge}, {"xl/sheet.bin", "\xff\xfe"}});
  ASSERT_TRUE(archive);
  auto part = read_workbook_xml(*archive);
  ASSERT_FALSE(part);
  EXPECT_EQ(
      part.error(),
      EngineError::workbook(fmt::format(
          "xl/workbook.xml is {} bytes uncompressed, above the 67108864 byte metadata part limit.",
          huge.size())));
  auto binary = read_metadata_part(*archive, "xl/sheet.bin");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), EngineError::workbook("xl/sheet.bin is not valid UTF-8."));
}

}  // namespace
}  // namespace xlsx_engine
