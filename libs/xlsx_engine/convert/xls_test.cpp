// xls conversion from compound files written here record by record, the
// legacy styles part and the formula token printer.

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>

#include "tests/support/temp_dir.hpp"
#include "tests/support/xlsx_engine/convert/xls_test_book.hpp"
#include "xlsx_engine/convert/biff_formula.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/convert/escher.hpp"
#include "xlsx_engine/convert/legacy_styles.hpp"
#include "xlsx_engine/package/package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;

using namespace xls_test_book;

std::string part(const std::filesystem::path& package, std::string_view name) {
  auto archive = Archive::open(package);
  if (!archive) return "<no package>";
  auto text = read_entry_to_string(*archive, name);
  return text && *text ? **text : "<missing>";
}

std::string font(std::uint16_t weight, std::string_view name) {
  return rec(0x0031, le16(200) + le16(0) + le16(8) + le16(weight) + le16(0) + std::string(1, '\0') +
                         std::string(3, '\0') + std::string(1, static_cast<char>(name.size())) +
                         str8(name));
}

TEST(XlsConversion, RecordTable) {
  TempDir dir;
  // Globals: two fonts, a style format and three cell formats, an overlong
  // FORMAT, a palette that claims 60 colours in room for 56, an SST.
  std::string palette = le16(60);
  for (int k = 0; k < 56; ++k) palette += std::string{static_cast<char>(k), 0x11, 0x22, 0};
  const std::string sst = le32(2) + le32(2) + le16(5) + str8("first") + le16(3) + str8("two");
  const std::string globals =
      font(699, "Plain") + font(700, "Heavy") + rec(0x041E, le16(164) + le16(40) + str8("0.0")) +
      rec(0x041E, le16(165) + le16(4) + str8("yyyy")) + rec(0x0092, palette) +
      rec(0x00E0, xf(0, 0, true)) + rec(0x00E0, xf(0, 0, false)) + rec(0x00E0, xf(1, 165, false)) +
      rec(0x00E0, xf(1, 4, false)) + rec(0x00FC, sst);
  std::string cells;
  cells += rec(0x00BD, cell(0, 0, 1).substr(0, 4) + le16(1) + le32(2 << 2 | 2) + le16(3) +
                           le32(5 << 2 | 2) + le16(1));  // 18 bytes: A1, B1
  cells +=
      rec(0x00BD, le16(1) + le16(0) + le16(3) + le32(7 << 2 | 2) + std::string(7, '\0'));  // 17: A2
  cells += rec(0x00BD,
               le16(2) + le16(0) + le16(3) + le32(9 << 2 | 2) + std::string(1, '\0'));  // 11: none
  cells += rec(0x00BE, le16(3) + le16(1) + le16(3) + le16(3) + std::string(3, '\0'));  // 11: B4, C4
  cells += rec(0x00FD, cell(4, 0, 1) + le32(1));
  cells += rec(0x0203, cell(4, 1, 2) + f64(45351));  // a date in format 165
  cells += rec(0x0205, cell(4, 2, 1) + std::string("\x01\x00", 2));
  cells += rec(0x0205, cell(4, 3, 1) + std::string("\x07\x01", 2));
  cells += rec(0x0204, cell(4, 4, 1) + le16(5) + str8("label"));
  cells += rec(0x007D, le16(0) + le16(0) + le16(2560));              // width only
  cells += rec(0x007D, le16(1) + le16(1) + le16(5120) + le16(15));   // format 15: no style
  cells += rec(0x007D, le16(2) + le16(2) + le16(1280) + le16(3));    // styled column
  cells += rec(0x007D, le16(3) + le16(255) + le16(1280) + le16(3));  // past column 99: no col
  cells +=
      rec(0x0208, le16(6) + le16(0) + le16(1) + le16(0) + std::string(4, '\0') +
                      std::string(1, '\x80') + std::string(1, '\0') + le16(3));  // height 0, styled
  cells += rec(0x0208, le16(7) + le16(0) + le16(1) + le16(400) + std::string(4, '\0') +
                           std::string(1, '\x00') + std::string(1, '\0'));  // bit 6 clear
  cells += rec(0x0208, le16(8) + le16(0) + le16(1) + le16(500) + std::string(4, '\0') +
                           std::string(1, '\x40') + std::string(1, '\0'));  // custom height
  // An embedded chart substream; the cell after it still belongs to the sheet.
  cells += bof(0x0020) + rec(0x0203, cell(50, 0, 1) + f64(99)) + eof();
  cells += rec(0x0203, cell(9, 0, 1) + f64(10));
  cells += rec(0x00E5, le16(1) + le16(10) + le16(11) + le16(0) + le16(1));
  const auto stream = workbook_stream(globals, {{"Data", cells},
                                                {"Chart", bof(0x0020) + eof(), 2},
                                                {"Next", rec(0x0203, cell(0, 0, 3) + f64(1))}});
  const auto source = write_compound(dir, "book.xls", stream);
  const auto target = dir / "out.xlsx";
  auto result = convert_workbook(source, target);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->sheets, 2u);  // the chart sheet is not listed
  const auto sheet = part(target, "xl/worksheets/sheet1.xml");
  for (
      auto piece : {
          R"(<c r="A1"><v>2</v></c><c r="B1" s="6"><v>5</v></c>)",
          R"(<row r="2"><c r="A2" s="6"><v>7</v></c></row>)",
          R"(<row r="4"><c r="B4" s="6"/><c r="C4" s="6"/></row>)",
          R"(<c r="A5" t="s"><v>0</v></c>)",
          R"(<c r="B5" s="5"><v>45351</v></c>)",
          R"(<c r="C5" t="b"><v>1</v></c>)",
          R"(<c r="D5" t="e"><v>#DIV/0!</v></c>)",
          R"(<cols><col min="1" max="1" width="10.00" customWidth="1"/><col min="2" max="2" width="20.00" customWidth="1"/><col min="3" max="3" width="5.00" customWidth="1" style="6"/></cols>)",
          R"(<row r="7" s="6" customFormat="1"></row>)",
          R"(<row r="9" ht="25.00" customHeight="1"></row>)",
          R"(<row r="10"><c r="A10"><v>10</v></c></row>)",
          R"(<mergeCells count="1"><mergeCell ref="A11:B12"/></mergeCells>)",
      }) {
    EXPECT_NE(sheet.find(piece), std::string::npos) << piece << "\n" << sheet;
  }
  EXPECT_NE(
      part(target, "xl/sharedStrings.xml").find(R"(<si><t xml:space="preserve">two</t></si>)"),
      std::string::npos);
  EXPECT_EQ(sheet.find("<row r=\"8\""), std::string::npos);  // height without the custom flag
  EXPECT_EQ(sheet.find("A3"), std::string::npos);
  EXPECT_EQ(sheet.find("A51"), std::string::npos);
  const auto styles = part(target, "xl/styles.xml");
  for (
      auto piece :
      {R"(<numFmts count="2"><numFmt numFmtId="164" formatCode=""/><numFmt numFmtId="165" formatCode="yyyy"/></numFmts>)",
       R"(<font><sz val="10"/><color rgb="FF001122"/><name val="Plain"/></font><font><b/><sz val="10"/><color rgb="FF001122"/><name val="Heavy"/></font>)",
       R"(<cellXfs count="7">)"}) {
    EXPECT_NE(styles.find(piece), std::string::npos) << piece << "\n" << styles;
  }
  EXPECT_NE(part(target, "xl/workbook.xml").find(R"(<sheet name="Next" sheetId="2")"),
            std::string::npos);
}

TEST(XlsConversion, BookStreamsEncryptionAndDamage) {
  TempDir dir;
  const auto values = workbook_stream("", {{"Old", rec(0x0203, cell(0, 0, 0) + f64(3.5))}});
  // A "Book" stream is read the same way.
  auto book = convert_workbook(write_compound(dir, "old.xls", values, "Book"), dir / "old.xlsx");
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_NE(part(dir / "old.xlsx", "xl/worksheets/sheet1.xml").find("<v>3.5</v>"),
            std::string::npos);

  struct Case {
    std::string file, stream;
    std::string message;
  };
  std::string truncated = values;
  truncated.resize(truncated.size() - 7);
  std::string overlong = values;
  overlong.replace(overlong.size() - 4 - 14 - 2, 2, le16(0xFFFF));  // NUMBER claims 65,535 bytes
  for (const auto& c : std::vector<Case>{
           {"secret.xls", workbook_stream(rec(0x002F, std::string(54, '\0')), {{"S", ""}}),
            "Unable to read the workbook: the workbook is encrypted"},
           {"text.xls", std::string(600, 'x'), "Unable to read the workbook: "},
       }) {
    const auto path =
        c.file == "text.xls" ? dir.write(c.file, c.stream) : write_compound(dir, c.file, c.stream);
    auto r = convert_workbook(path, dir / "bad.xlsx");
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.xlsx"));
  }
  // Damage past the last whole record loses that record only.
  for (const auto& damaged : {truncated, overlong}) {
    auto r = convert_workbook(write_compound(dir, "damaged.xls", damaged), dir / "damaged.xlsx");
    ASSERT_TRUE(r) << r.error().message;
  }
  // Under 512 bytes, the file cannot be a compound file.
  auto small = convert_workbook(
      dir.write("small.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "x"),
      dir / "small.xlsx");
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().message.starts_with("Unable to read the workbook: "))
      << small.error().message;
}

TEST(XlsConversion, FormulaTokens) {
  BiffFormulaContext context;
  context.sheet_prefix = [](std::uint16_t ixti) -> std::optional<std::string> {
    if (ixti == 0) return "Other!";
    if (ixti == 1) return "'My sheet'!";
    if (ixti == 2) return "[1]Ext!";
    return std::nullopt;
  };
  context.name = [](std::uint16_t i) -> std::optional<std::string> {
    return i == 1 ? std::optional<std::string>("Total") : std::nullopt;
  };
  context.extern_name = [](std::uint16_t, std::uint16_t i) -> std::optional<std::string> {
    return i == 1 ? std::optional<std::string>("_xlfn.IFERROR") : std::nullopt;
  };
  auto ref = [](std::uint16_t row, std::uint16_t col, bool row_rel, bool col_rel) {
    return le16(row) + le16(col | (row_rel ? 0x8000 : 0) | (col_rel ? 0x4000 : 0));
  };
  const std::string a1 = "\x24" + ref(0, 0, true, true);
  const std::string b2_abs = "\x24" + ref(1, 1, false, false);
  struct Case {
    std::string tokens, extra;
    std::optional<std::string_view> text;
  };
  for (const auto& c : std::vector<Case>{
           {a1 + b2_abs + "\x03", "", "A1+$B$2"},
           {a1 + "\x1E" + le16(2) + "\x05" + "\x15" + "\x1F" + f64(0.5) + "\x06", "", "(A1*2)/0.5"},
           {"\x25" + le16(0) + le16(1) + le16(0 | 0xC000) + le16(2 | 0xC000) +
                std::string("\x19\x10\x00\x00", 4),
            "", "SUM(A1:C2)"},
           {"\x25" + le16(0) + le16(0xFFFF) + le16(0 | 0xC000) + le16(1), "", "A:$B"},
           {"\x25" + le16(2) + le16(4) + le16(0) + le16(0xFF), "", "$3:$5"},
           {a1 + "\x1E" + le16(0) + "\x0D" + "\x17" + std::string(1, 3) + str8("a\"b") + "\x17" +
                std::string(1, 0) + str8("") + std::string("\x42\x03\x01\x00", 4),
            "", "IF(A1>0,\"a\"\"b\",\"\")"},
           {"\x3A" + le16(0) + ref(0, 0, false, false) + "\x3B" + le16(1) + le16(0) + le16(1) +
                le16(0 | 0xC000) + le16(0 | 0xC000) + "\x03",
            "", "Other!$A$1+'My sheet'!A1:A2"},
           {"\x3A" + le16(2) + ref(0, 0, true, true), "", "[1]Ext!A1"},
           {"\x23" + le16(1) + le16(0) + "\x41" + le16(19) + "\x05", "", "Total*PI()"},
           {"\x39" + le16(0) + le16(1) + le16(0) + a1 + "\x1E" + le16(0) +
                std::string("\x42\x03\xFF\x00", 4),
            "", "_xlfn.IFERROR(A1,0)"},
           {"\x20" + std::string(7, '\0'),
            std::string("\x01\x01\x00", 3) + "\x01" + f64(1) + "\x02" + le16(1) + str8("x") +
                "\x04\x01" + std::string(7, '\0') + "\x10\x2A" + std::string(7, '\0'),
            "{1,\"x\";TRUE,#N/A}"},
           {a1 + "\x13\x14" + "\x1E" + le16(2) + "\x07", "", "-A1%^2"},
           {"\x2C" + le16(0xFFFF) + le16(0x01 | 0xC000), "", "C1"},  // one row up, one right of B2
           {"\x2A" + std::string(4, '\0'), "", "#REF!"},
           {"\x1D\x01\x1C\x07\x16", "", std::nullopt},  // three operands left
           {"\x03", "", std::nullopt},
           {"\x1F" + f64(std::numeric_limits<double>::quiet_NaN()), "",
            std::nullopt},                  // no A1 text
           {"\x24\x00", "", std::nullopt},  // cut inside a token
           {"\x41" + le16(600), "", std::nullopt},
       }) {
    auto got = decompile_biff8_formula(c.tokens, c.extra, 1, 1, context);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.text);
  }
  EXPECT_EQ(quote_sheet_name("Sheet1"), "Sheet1");
  EXPECT_EQ(quote_sheet_name("it's 2"), "'it''s 2'");
  EXPECT_EQ(quote_sheet_name("2024"), "'2024'");
}

TEST(LegacyStyles, StylesPart) {
  LegacyStyles s;
  s.fonts = {{"", 0, 0, 64, false, false, false, 0},
             {"Arial", 210, 1, 10, true, true, true, 0x22},
             {"Third", 200, 0, 8, false, false, false, 1}};
  LegacyCellFormat red;
  red.pattern = 1;
  red.fill_foreground = 10;
  red.fill_background = 9;
  LegacyCellFormat font5;
  font5.font = 5;
  font5.number_format = 200;
  font5.pattern = 1;
  font5.fill_foreground = 10;
  LegacyCellFormat font3;
  font3.font = 3;
  font3.rotation = 90;
  font3.vertical = 2;
  LegacyCellFormat font9;
  font9.font = 9;
  font9.locked = 0;
  font9.hidden = 1;
  font9.left = {1, 10};
  font9.diagonal_up = true;
  font9.fill_foreground = 64;
  font9.fill_background = 64;
  font9.pattern = 17;
  s.formats = {red, font5, font3, font9};
  s.number_formats = {{164, "0.0\"x\""}, {14, "d/m/y"}};
  const auto xml = legacy_styles_xml(s);
  for (
      auto piece : {
          R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0&quot;x&quot;"/></numFmts>)",
          R"(<fonts count="3"><font><sz val="11"/><name val="Calibri"/></font><font><b/><i/><strike/><u val="doubleAccounting"/><vertAlign val="superscript"/><sz val="10.5"/><color rgb="FFFF0000"/><name val="Arial"/></font>)",
          R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/></patternFill></fill>)",
          R"(<fills count="4">)",
          R"(<fill><patternFill patternType="gray125"></patternFill></fill>)",
          R"(<border diagonalUp="1"><left style="thin"><color rgb="FFFF0000"/></left><right/><top/><bottom/><diagonal/></border>)",
          R"(<xf numFmtId="0" fontId="0" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1"/>)",
          R"(<xf numFmtId="0" fontId="2" fillId="2" borderId="0" xfId="0" applyNumberFormat="1" applyFont="1" applyFill="1"/>)",
          R"(<xf numFmtId="0" fontId="2" fillId="0" borderId="0" xfId="0" applyFont="1" applyAlignment="1"><alignment textRotation="90"/></xf>)",
          R"(<protection locked="0" hidden="1"/>)",
          R"(<cellXfs count="7">)",
      }) {
    EXPECT_NE(xml.find(piece), std::string::npos) << piece << "\n" << xml;
  }
  // The third fixed-index font: font index 3 stays 3, capped at the last font.
  EXPECT_NE(xml.find(R"(fontId="2" fillId="3")"), std::string::npos) << xml;
  EXPECT_EQ(legacy_color_hex(std::nullopt, 64), std::nullopt);
  EXPECT_EQ(legacy_color_hex(std::nullopt, 10), "FFFF0000");
  EXPECT_EQ(legacy_color_hex(std::vector<RgbColor>{{1, 2, 3}}, 8), "FF010203");
  EXPECT_EQ(legacy_color_hex(std::vector<RgbColor>{{1, 2, 3}}, 9), std::nullopt);
  EXPECT_EQ(legacy_color_hex(std::vector<RgbColor>{{1, 2, 3}}, 2), "FFFF0000");
  EXPECT_EQ(column_width_pixels({{0, 2, 2560}, {3, 255, 5120}}, 1), 75u);
  EXPECT_EQ(column_width_pixels({{0, 2, 2560}, {3, 255, 5120}}, 10), 145u);
  EXPECT_EQ(column_width_pixels({}, 10), 64u);
}

std::string escher(std::uint16_t ver_instance, std::uint16_t type, const std::string& body) {
  return le16(ver_instance) + le16(type) + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// A store entry holding a picture record of `type` and `instance`, with a name of `name_length`
// bytes.
std::string blip_entry(std::uint16_t type, std::uint16_t instance, const std::string& data,
                       std::uint8_t name_length = 0) {
  std::string entry(36, '\0');
  entry[33] = static_cast<char>(name_length);
  entry += std::string(name_length, 'n');
  const std::string header_ids(instance & 1 ? 33 : 17, 'i');
  entry += escher(static_cast<std::uint16_t>(instance << 4), type, header_ids + data);
  return escher(0x0002, 0xF007, entry);
}

std::string picture_shape(std::uint16_t col, std::uint16_t row, std::uint16_t col2,
                          std::uint16_t row2, std::uint32_t blip, bool with_picture = true) {
  const std::string anchor = le16(0) + le16(col) + le16(0) + le16(row) + le16(0) + le16(col2) +
                             le16(0) + le16(row2) + le16(0);
  std::string props = le16(0x007F) + le32(0);
  if (with_picture) props += le16(0x4104) + le32(blip);
  return escher(0x000F, 0xF004, escher(0x0003, 0xF00B, props) + escher(0x0000, 0xF010, anchor));
}

TEST(XlsPictures, StoreAndAnchors) {
  const std::string store =
      escher(0x000F, 0xF001,
             escher(0x0002, 0xF007, std::string(20, 'x')) +  // too short: no position
                 blip_entry(0xF01E, 0x6E1, "PNGDATA", 12) +  // odd instance, named
                 blip_entry(0xF01D, 0x46A, "JPEGDATA") +     // even instance
                 blip_entry(0xF01A, 0x3D4, "EMFDATA"));      // a metafile
  const auto pictures = collect_blip_stores(escher(0x000F, 0xF000, store));
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[0].bytes, "PNGDATA");
  EXPECT_EQ(pictures[0].kind, StoredPicture::Kind::Png);
  EXPECT_EQ(pictures[1].bytes, "JPEGDATA");
  EXPECT_EQ(pictures[1].kind, StoredPicture::Kind::Jpeg);
  EXPECT_EQ(pictures[2].kind, StoredPicture::Kind::Other);

  std::map<std::uint32_t, std::string> names;
  const std::string sheet1 =
      escher(0x000F, 0xF002,
             picture_shape(1, 1, 2, 3, 1) + picture_shape(0, 0, 0xFFFF, 1, 1) +
                 picture_shape(4, 4, 5, 5, 1) + picture_shape(6, 6, 7, 7, 3) +
                 picture_shape(8, 8, 9, 9, 0, false) +  // no picture: not numbered
                 picture_shape(2, 2, 3, 3, 2));
  auto first = build_sheet_drawing(sheet1, pictures, names, {}, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->media.size(), 2u);
  EXPECT_EQ(first->media[0].name, "xl/media/image1.png");
  EXPECT_EQ(first->media[1].name, "xl/media/image2.jpg");
  EXPECT_EQ(
      first->rels_xml,
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image1.png"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image2.jpg"/></Relationships>)");
  const auto& xml = first->drawing_xml;
  // Column 1, row 1 without column or row records: 64 and 17 pixels in.
  EXPECT_NE(xml.find(R"(<a:off x="609600" y="161925"/><a:ext cx="609600" cy="323850"/>)"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(name="Picture 1")"), std::string::npos);
  EXPECT_EQ(xml.find(R"(name="Picture 2")"), std::string::npos);  // anchored to 0xFFFF
  EXPECT_NE(xml.find(R"(name="Picture 3")"), std::string::npos);  // keeps its number
  EXPECT_EQ(xml.find(R"(name="Picture 4")"), std::string::npos);  // a metafile
  EXPECT_NE(
      xml.find(
          R"(<xdr:cNvPr id="5" name="Picture 5"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed="rId2"/>)"),
      std::string::npos);

  // The same picture on the next sheet: its own rId1, the same media name, no second file.
  auto second = build_sheet_drawing(escher(0x000F, 0xF002, picture_shape(0, 0, 1, 1, 2)), pictures,
                                    names, {}, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->media.empty());
  EXPECT_NE(
      second->rels_xml.find(
          R"(Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image2.jpg")"),
      std::string::npos);
  // Only metafiles, or shapes without a picture: no drawing.
  EXPECT_FALSE(build_sheet_drawing(
      escher(0x000F, 0xF002, picture_shape(0, 0, 1, 1, 3) + picture_shape(0, 0, 1, 1, 1, false)),
      pictures, names, {}, {}));
  // A length of 0xFFFFFFFF is cut at the end of the bytes.
  const std::string huge =
      le16(0x000F) + le16(0xF001) + le32(0xFFFFFFFF) + blip_entry(0xF01E, 0x6E0, "P");
  EXPECT_EQ(collect_blip_stores(huge).size(), 1u);
  EXPECT_TRUE(collect_blip_stores(std::string(7, '\xFF')).empty());
}

}  // namespace
}  // namespace xlsx_engine
