#include "xlsx_engine/parts/table_styles.hpp"

#include <gtest/gtest.h>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/parts/pivot_styles.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;

CellStyle dxf(std::string_view inner) {
  pugi::xml_document doc;
  const std::string text = "<dxf>" + std::string(inner) + "</dxf>";
  EXPECT_TRUE(doc.load_string(text.c_str()));
  return read_dxf(doc.first_child(), {});
}

TEST(Dxf, FillPrefersTheBackgroundColour) {
  EXPECT_EQ(
      dxf(R"(<fill><patternFill><fgColor rgb="FFFF0000"/><bgColor rgb="FF00FF00"/></patternFill></fill>)")
          .fill_color,
      "#00FF00");
  EXPECT_EQ(
      dxf(R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/></patternFill></fill>)")
          .fill_color,
      "#FF0000");
  // An unusable bgColor does not fall back to the fgColor.
  EXPECT_EQ(
      dxf(R"(<fill><patternFill><fgColor rgb="FFFF0000"/><bgColor rgb="bad"/></patternFill></fill>)")
          .fill_color,
      std::nullopt);
  EXPECT_EQ(
      dxf(R"(<fill><gradientFill><stop position="0"><color rgb="FF000000"/></stop><stop position="1"><color rgb="FFFFFFFF"/></stop></gradientFill></fill>)")
          .fill_color,
      "#7F7F7F");
  EXPECT_EQ(dxf("").fill_color, std::nullopt);
}

TEST(Dxf, NumberFormatFontAndBorders) {
  EXPECT_EQ(dxf(R"(<numFmt numFmtId="9" formatCode="General"/>)").number_format, std::nullopt);
  EXPECT_EQ(dxf(R"(<numFmt numFmtId="9" formatCode=""/>)").number_format, std::nullopt);
  EXPECT_EQ(dxf(R"(<numFmt numFmtId="1" formatCode="0.0%"/>)").number_format, "0.0%");

  auto font = dxf(
      R"(<font><b/><name val="Arial"/><scheme val="minor"/><color theme="1"/><sz val="9"/></font>)");
  EXPECT_TRUE(font.bold);
  EXPECT_EQ(font.font_family, "Arial");
  EXPECT_EQ(font.font_scheme, std::nullopt);
  EXPECT_EQ(font.font_color_theme, std::nullopt);
  EXPECT_EQ(font.font_color_tint, std::nullopt);
  EXPECT_EQ(font.font_size, 9.0);
  EXPECT_EQ(font.locked, std::nullopt);

  auto inner = dxf(
      R"(<border><vertical style="thin"><color rgb="FF010203"/></vertical><horizontal style="dotted"/></border>)");
  ASSERT_TRUE(inner.border_vertical);
  EXPECT_EQ(inner.border_vertical->color, "#010203");
  ASSERT_TRUE(inner.border_horizontal);
  EXPECT_EQ(inner.border_horizontal->style, "dotted");
}

// Four differential formats: 0 a fill and font colour with top and bottom
// borders, 1 nothing, 2 a top side only, 3 top, left and inner sides.
const std::vector<CellStyle>& sample_dxfs() {
  static const std::vector<CellStyle> dxfs = {
      dxf(R"(<font><color rgb="FFFFFFFF"/></font><fill><patternFill><bgColor rgb="FF4472C4"/></patternFill></fill><border><top style="thin"><color rgb="FF000001"/></top><bottom style="medium"><color rgb="FF000002"/></bottom></border>)"),
      dxf(""),
      dxf(R"(<border><top style="thick"><color rgb="FF0000AA"/></top></border>)"),
      dxf(R"(<border><left style="double"/><top style="thick"/><vertical style="thin"><color rgb="FF00AA00"/></vertical><horizontal style="hair"/></border>)"),
  };
  return dxfs;
}

CustomTableStyleMap table_styles(std::string_view body) {
  return parse_table_styles(
      std::string("<styleSheet><tableStyles>") + std::string(body) + "</tableStyles></styleSheet>",
      sample_dxfs());
}

TEST(TableStyles, ElementsResolveThroughTheirDxf) {
  auto styles = table_styles(
      R"(<tableStyle name="Mine"><tableStyleElement type="headerRow" dxfId="0"/><tableStyleElement type="totalRow" dxfId="0"/>)"
      R"(<tableStyleElement type="firstRowStripe" dxfId="0"/><tableStyleElement type="secondColumnStripe" dxfId="+0"/>)"
      R"(<tableStyleElement type="firstHeaderCell" dxfId="0"/><tableStyleElement type="lastColumn" dxfId="0"/></tableStyle>)");
  ASSERT_EQ(styles.count("Mine"), 1u);
  const auto& s = styles.at("Mine");
  EXPECT_EQ(s.header_fill, "#4472C4");
  EXPECT_EQ(s.header_font_color, "#FFFFFF");
  EXPECT_EQ(s.header_bottom_border_color, "#000002");
  EXPECT_EQ(s.header_bottom_border_style, "medium");
  EXPECT_EQ(s.total_row_border_color, "#000001");
  EXPECT_EQ(s.total_row_border_style, "thin");
  EXPECT_EQ(s.total_row_fill, "#4472C4");
  EXPECT_EQ(s.stripe_fill, "#4472C4");
  EXPECT_EQ(s.second_column_stripe_fill, "#4472C4");
  EXPECT_EQ(s.first_header_cell_font_color, "#FFFFFF");
  EXPECT_EQ(s.last_column_fill, "#4472C4");
  EXPECT_EQ(s.column_stripe_fill, std::nullopt);
  EXPECT_EQ(s.body_font_color, std::nullopt);
}

TEST(TableStyles, LaterElementsReplaceEvenWithAbsentValues) {
  auto styles = table_styles(
      R"(<tableStyle name="Mine"><tableStyleElement type="headerRow" dxfId="0"/><tableStyleElement type="headerRow" dxfId="1"/></tableStyle>)");
  EXPECT_EQ(styles.at("Mine"), TableStyleColors{});
}

TEST(TableStyles, WholeTableBorders) {
  auto top_only = table_styles(
      R"(<tableStyle name="T"><tableStyleElement type="wholeTable" dxfId="2"/></tableStyle>)");
  EXPECT_EQ(top_only.at("T").whole_table_border_style, "thick");
  EXPECT_EQ(top_only.at("T").whole_table_border_color, "#0000AA");
  auto with_left = table_styles(
      R"(<tableStyle name="T"><tableStyleElement type="wholeTable" dxfId="3"/></tableStyle>)");
  const auto& s = with_left.at("T");
  EXPECT_EQ(s.whole_table_border_style, "double");
  EXPECT_EQ(s.whole_table_border_color, std::nullopt);
  EXPECT_EQ(s.inner_vertical_border_style, "thin");
  EXPECT_EQ(s.inner_vertical_border_color, "#00AA00");
  EXPECT_EQ(s.inner_horizontal_border_style, "hair");
  auto neither = table_styles(
      R"(<tableStyle name="T"><tableStyleElement type="wholeTable" dxfId="1"/></tableStyle>)");
  EXPECT_EQ(neither.at("T").whole_table_border_style, std::nullopt);
}

TEST(TableStyles, InvalidElementsAndStylesArePassedOver) {
  auto styles = table_styles(
      R"(<tableStyleElement type="headerRow" dxfId="0"/>)"
      R"(<tableStyle name="A"><tableStyleElement type="headerRow" dxfId="4"/><tableStyleElement type="headerRow" dxfId="-1"/>)"
      R"(<tableStyleElement type="pageFieldLabels" dxfId="0"/><tableStyleElement dxfId="0"/></tableStyle>)"
      R"(<tableStyle name="Empty"/><tableStyle><tableStyleElement type="headerRow" dxfId="0"/></tableStyle>)"
      R"(<tableStyle name="Twice"><tableStyleElement type="headerRow" dxfId="0"/></tableStyle>)"
      R"(<tableStyle name="Twice"><tableStyleElement type="totalRow" dxfId="0"/></tableStyle>)");
  EXPECT_EQ(styles.at("A"), TableStyleColors{});
  EXPECT_EQ(styles.count("Empty"), 0u);
  EXPECT_EQ(styles.size(), 2u);
  EXPECT_EQ(styles.at("Twice").header_fill, std::nullopt);
  EXPECT_EQ(styles.at("Twice").total_row_fill, "#4472C4");
}

TEST(TableStyles, MalformedXmlKeepsFinishedStyles) {
  auto styles = parse_table_styles(
      R"(<styleSheet><tableStyles><tableStyle name="Done"><tableStyleElement type="headerRow" dxfId="0"/></tableStyle>)"
      R"(<tableStyle name="Cut"><tableStyleElement type="headerRow" dxfId="0"/></oops>)",
      sample_dxfs());
  EXPECT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles.at("Done").header_fill, "#4472C4");
}

TEST(TableStyles, ReadFromThePackageAfterTheStyles) {
  TempDir dir;
  auto archive = testing_package::open_package(
      dir,
      {{"xl/styles.xml",
        R"(<styleSheet><dxfs count="1"><dxf><fill><patternFill><bgColor rgb="FFABCDEF"/></patternFill></fill></dxf></dxfs>)"
        R"(<tableStyles><tableStyle name="Pkg"><tableStyleElement type="wholeTable" dxfId="0"/></tableStyle></tableStyles></styleSheet>)"}});
  ASSERT_TRUE(archive);
  auto styles = read_styles(*archive, {}, {});
  ASSERT_TRUE(styles);
  ASSERT_EQ(styles->dxf_styles.size(), 1u);
  auto tables = read_dxfs_and_table_styles(*archive, styles->dxf_styles);
  EXPECT_EQ(tables.at("Pkg").whole_table_fill, "#ABCDEF");

  auto empty =
      testing_package::open_package(dir, {{"xl/workbook.xml", "<workbook/>"}}, "none.xlsx");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(read_dxfs_and_table_styles(*empty, {}).empty());
}

PivotTableInfo pivot(std::optional<std::string> name, const std::vector<RgbTriple>& theme = {},
                     bool rows = true, bool columns = true) {
  PivotRecord record;
  record.path = "xl/pivotTables/pivotTable1.xml";
  record.location_ref = "A3:C20";
  record.style_name = std::move(name);
  record.row_stripes = rows;
  record.column_stripes = columns;
  auto infos = resolve_pivot_styles({record}, theme);
  EXPECT_EQ(infos.size(), 1u);
  return infos.empty() ? PivotTableInfo{} : infos.front();
}

bool no_fields(const PivotStyleColors& c) {
  return !c.header_fill && !c.header_bold && !c.stripe_fill && !c.total_row_bold &&
         !c.subheading2_bold && !c.whole_table_fill && !c.first_column_bold;
}

TEST(PivotStyles, BuiltinPaletteWithoutTheme) {
  auto medium9 = pivot("PivotStyleMedium9");
  EXPECT_TRUE(medium9.styled);
  EXPECT_EQ(medium9.output_ref, "A3:C20");
  EXPECT_EQ(medium9.style.header_fill, "#4472C4");
  EXPECT_EQ(medium9.style.header_font_color, "#FFFFFF");
  EXPECT_EQ(medium9.style.header_bold, true);

  EXPECT_EQ(pivot("PivotStyleLight1").style.stripe_fill, "#D9D9D9");
  EXPECT_EQ(pivot("PivotStyleLight1", {}, false).style.stripe_fill, std::nullopt);
  EXPECT_EQ(pivot("PivotStyleLight1", {}, false).style.column_stripe_fill, "#D9D9D9");
  EXPECT_EQ(pivot("PivotStyleLight1", {}, true, false).style.column_stripe_fill, std::nullopt);
  EXPECT_EQ(pivot("PivotStyleLight2").style.subheading2_bold, false);
  EXPECT_EQ(pivot("PivotStyleLight3").style.subheading2_bold, true);
  EXPECT_EQ(pivot("PivotStyleLight7").style.subheading2_bold, true);
  EXPECT_EQ(pivot("PivotStyleLight03").style.subheading2_bold, true);
  EXPECT_EQ(pivot("PivotStyleLight+3").style.subheading2_bold, true);
  // Column 6 of a row takes the sixth accent.
  EXPECT_EQ(pivot("PivotStyleMedium14").style.header_fill, "#70AD47");
  EXPECT_EQ(pivot("PivotStyleDark28").style.first_header_cell_font_color, "#FFFFFF");
  EXPECT_EQ(pivot("PivotStyleMedium22").style.second_row_stripe_fill, "#BFBFBF");
  EXPECT_EQ(pivot("PivotStyleMedium22", {}, false).style.second_row_stripe_fill, std::nullopt);

  for (const char* unknown : {"PivotStyleLight0", "PivotStyleLight29", "PivotStyleLight",
                              "pivotstylelight1", "PivotStyleLight1 ", "TableStyleMedium2"}) {
    EXPECT_TRUE(no_fields(pivot(unknown).style)) << unknown;
  }
  auto custom = pivot("MyPivotStyle");
  EXPECT_TRUE(custom.styled);
  EXPECT_TRUE(no_fields(custom.style));
  auto unnamed = pivot(std::nullopt);
  EXPECT_FALSE(unnamed.styled);
  EXPECT_TRUE(no_fields(unnamed.style));
  EXPECT_FALSE(pivot("").styled);
}

TEST(PivotStyles, ThemeColoursReplaceTheBuiltinAccents) {
  std::vector<RgbTriple> theme(12, RgbTriple{{0, 0, 0}});
  theme[1] = {{0x10, 0x20, 0x30}};
  theme[4] = {{0xAA, 0x00, 0x00}};
  theme[9] = {{0x00, 0xBB, 0x00}};
  EXPECT_EQ(pivot("PivotStyleMedium9", theme).style.header_fill, "#AA0000");
  EXPECT_EQ(pivot("PivotStyleMedium14", theme).style.header_fill, "#00BB00");
  EXPECT_EQ(pivot("PivotStyleMedium15", theme).style.header_fill, "#102030");
  EXPECT_EQ(pivot("PivotStyleMedium8", theme).style.header_fill,
            format_tinted_hex(pack_rgb(0x10, 0x20, 0x30), 0.5));
}

TEST(PivotStyles, RowKinds) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      R"(<rowItems><i/><i r="1"/><i t="grand"/><i t="sum"/><i t="blank"/><x/><i r="99"/></rowItems>)"));
  EXPECT_EQ(read_pivot_row_kinds(doc.first_child(), 2, {true, true}), "sdgtbd");
  EXPECT_EQ(read_pivot_row_kinds(doc.first_child(), 2, {false, true}), "ddgtbd");
  EXPECT_EQ(read_pivot_row_kinds(doc.first_child(), 3, {true, true, true}), "sSgtbd");
  EXPECT_EQ(read_pivot_row_kinds(doc.first_child(), 0, {}), "ddgtbd");
  pugi::xml_document huge;
  ASSERT_TRUE(huge.load_string(R"(<rowItems><i r="18446744073709551615"/></rowItems>)"));
  EXPECT_EQ(read_pivot_row_kinds(huge.first_child(), 2, {true, true}), "d");
}

}  // namespace
}  // namespace xlsx_engine
