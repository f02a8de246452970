#include "xlsx_engine/sheet/tables.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_workbook;
using testing_package::open_package;

const std::vector<RgbTriple> kNoTheme;
// lt1, dk1, lt2, dk2, accent1, accent2 only.
const std::vector<RgbTriple> kSixColours = {{0xFF, 0xFF, 0xFF}, {0x10, 0x20, 0x30},
                                            {0xEE, 0xEE, 0xEE}, {0x44, 0x54, 0x6A},
                                            {0x11, 0x99, 0x22}, {0xAA, 0x33, 0x00}};
const CustomTableStyleMap kNoCustom;

std::string tint(std::string_view hex, double t) {
  return format_tinted_hex(*parse_hex_rgb(hex), t);
}

TableStyleColors builtin(std::string_view name, const std::vector<RgbTriple>& theme = kNoTheme) {
  return builtin_table_style(name, theme);
}

TEST(BuiltinTableStyles, MediumTwoAndLightOneExactly) {
  TableStyleColors medium2;
  medium2.header_fill = "#4472C4";
  medium2.header_font_color = "#FFFFFF";
  medium2.stripe_fill = tint("4472C4", 0.8);
  medium2.total_row_border_color = "#4472C4";
  medium2.total_row_border_style = "double";
  EXPECT_EQ(builtin("TableStyleMedium2"), medium2);

  TableStyleColors light1;
  light1.header_font_color = tint("000000", -0.25);
  light1.total_row_font_color = tint("000000", -0.25);
  light1.stripe_fill = tint("000000", 0.85);
  light1.total_row_border_color = "#000000";
  light1.total_row_border_style = "thin";
  light1.border_color = "#000000";
  EXPECT_EQ(builtin("TableStyleLight1"), light1);
  light1.border_color.reset();
  for (const char* unnumbered :
       {"TableStyleLight", "TableStyleLight-3", "TableStyleLight99999999999999999999999"}) {
    EXPECT_EQ(builtin(unnumbered), light1) << unnumbered;
  }
  EXPECT_EQ(builtin("TableStyleLight8").border_color, std::nullopt);
  EXPECT_EQ(builtin("TableStyleLight15").border_color, std::nullopt);
  EXPECT_EQ(builtin("TableStyleLight3").border_color, "#ED7D31");
}

TEST(BuiltinTableStyles, NumbersWrapAndUnknownNamesAreMediumTwo) {
  const std::pair<const char*, const char*> same[] = {
      {"TableStyleMedium29", "TableStyleMedium1"}, {"TableStyleMedium0", "TableStyleMedium1"},
      {"TableStyleLight22", "TableStyleLight15"},  {"TableStyleDark15", "TableStyleDark1"},
      {"TableStyleDark12", "TableStyleDark9"},     {"TableStyleMedium", "TableStyleMedium2"},
      {"TableStyleMediumX", "TableStyleMedium2"},  {"tablestylemedium2", "TableStyleMedium2"},
      {"PivotStyleLight16", "TableStyleMedium2"},
  };
  for (const auto& [name, equal] : same) {
    EXPECT_EQ(builtin(name, kSixColours), builtin(equal, kSixColours)) << name;
  }
  EXPECT_NE(builtin("TableStyleDark12"), builtin("TableStyleDark10"));
}

TEST(BuiltinTableStyles, ShortThemesFallBackPerAccent) {
  // Slots 1 and 2 come from the theme; slot 3 onwards from the defaults.
  EXPECT_EQ(builtin("TableStyleMedium2", kSixColours).header_fill, "#119922");
  EXPECT_EQ(builtin("TableStyleMedium3", kSixColours).header_fill, "#AA3300");
  EXPECT_EQ(builtin("TableStyleMedium4", kSixColours).header_fill, "#A5A5A5");
  EXPECT_EQ(builtin("TableStyleMedium7", kSixColours).header_fill, "#70AD47");
  EXPECT_EQ(builtin("TableStyleMedium1", kSixColours).header_fill, "#102030");
  EXPECT_EQ(builtin("TableStyleMedium1", {{0, 0, 0}}).header_fill, "#000000");
  // Dark 9 to 14 pair a stripe accent with the next one for the header.
  const auto dark13 = builtin("TableStyleDark13", kSixColours);
  EXPECT_EQ(dark13.header_fill, "#FFC000");
  EXPECT_EQ(dark13.stripe_fill, tint("A5A5A5", 0.6));
  EXPECT_EQ(dark13.total_row_border_color, "#102030");
}

TEST(TableStyleResolution, CustomStylesWinAndColumnOptionsGate) {
  TableStyleColors custom;
  custom.header_fill = "#123456";
  custom.first_column_fill = "#ABCDEF";
  custom.first_header_cell_font_color = "#010101";
  custom.last_column_fill = "#FEDCBA";
  custom.border_color = "#999999";
  const CustomTableStyleMap styles = {{"TableStyleMedium2", custom}};

  TableStyleOptions options{"TableStyleMedium2", false, false};
  auto plain = resolve_table_style(options, kNoTheme, styles);
  EXPECT_EQ(plain.header_fill, "#123456");
  EXPECT_EQ(plain.stripe_fill, std::nullopt);
  EXPECT_EQ(plain.first_column_fill, std::nullopt);
  EXPECT_EQ(plain.first_header_cell_font_color, std::nullopt);
  EXPECT_EQ(plain.last_column_fill, std::nullopt);
  EXPECT_EQ(plain.border_color, std::nullopt);

  options.show_first_column = options.show_last_column = true;
  auto shown = resolve_table_style(options, kNoTheme, styles);
  EXPECT_EQ(shown.first_column_fill, "#ABCDEF");
  EXPECT_EQ(shown.first_header_cell_font_color, "#010101");
  EXPECT_EQ(shown.last_column_fill, "#FEDCBA");
  // Exact, case-sensitive lookup: another spelling is the built-in palette.
  options.name = "tablestylemedium2";
  EXPECT_EQ(resolve_table_style(options, kNoTheme, styles).header_fill, "#4472C4");
  EXPECT_EQ(resolve_table_style({}, kNoTheme, styles), TableStyleColors{});
}

// The palette's tints against Python's own HSL conversion.
TEST(BuiltinTableStyles, TintsAgreeWithColorsys) {
  PELTO_REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import colorsys' 2>/dev/null") == 0,
                     "python3");
  const std::vector<std::pair<std::string, double>> inputs = {
      {"4472C4", 0.8},  {"4472C4", 0.6},  {"4472C4", -0.25}, {"4472C4", -0.5},  {"000000", 0.85},
      {"000000", 0.25}, {"102030", 0.45}, {"119922", 0.8},   {"AA3300", -0.25}, {"ED7D31", 0.6}};
  std::ostringstream script;
  script << "import colorsys\n"
            "for h, t in [";
  for (const auto& [hex, t] : inputs) script << "('" << hex << "'," << t << "),";
  script << "]:\n"
            "  r, g, b = (int(h[i:i+2], 16) / 255 for i in (0, 2, 4))\n"
            "  hh, l, s = colorsys.rgb_to_hls(r, g, b)\n"
            "  l = l * (1 + t) if t < 0 else l + (1 - l) * t\n"
            "  print('#' + ''.join('%02X' % min(255, int(c * 255 + 0.5)) for c in "
            "colorsys.hls_to_rgb(hh, min(max(l, 0), 1), s)))\n";
  pelto::test::TempDir dir;
  dir.write("tints.py", script.str());
  const auto ran = pelto::test::run_command("/usr/bin/python3 " + (dir / "tints.py").string());
  ASSERT_EQ(ran.status, 0);
  std::istringstream lines(ran.out);
  for (const auto& [hex, t] : inputs) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(tint(hex, t), expected) << hex << " " << t;
  }
  EXPECT_EQ(builtin("TableStyleMedium2").stripe_fill, tint("4472C4", 0.8));
  EXPECT_EQ(builtin("TableStyleMedium9").stripe_fill, tint("4472C4", 0.6));
  EXPECT_EQ(builtin("TableStyleDark2").total_row_fill, tint("4472C4", -0.5));
  EXPECT_EQ(builtin("TableStyleDark1", kSixColours).whole_table_fill, tint("102030", 0.45));
}

class TableParts : public pelto::test::TempDirTest {
 protected:
  EngineResult<std::vector<TableInfo>> read(const std::vector<std::string>& table_parts,
                                            const CustomTableStyleMap& custom = kNoCustom) {
    Entries entries = {{"xl/worksheets/sheet1.xml", worksheet("<sheetData/>")}};
    std::vector<TestRelationship> rels;
    // Written in reverse Id order: the tables follow the relationships part.
    for (std::size_t i = table_parts.size(); i-- > 0;) {
      const auto n = std::to_string(i + 1);
      rels.push_back({"rId" + n, "table", "../tables/table" + n + ".xml"});
      if (!table_parts[i].empty())
        entries.emplace_back("xl/tables/table" + n + ".xml", table_parts[i]);
    }
    entries.emplace_back("xl/worksheets/_rels/sheet1.xml.rels", relationships(rels));
    auto archive = open_package(temp_, entries);
    EXPECT_TRUE(archive.has_value());
    return read_tables(*archive, "xl/worksheets/sheet1.xml", kNoTheme,
                       [&]() -> const CustomTableStyleMap& {
                         ++custom_reads_;
                         return custom;
                       });
  }
  int custom_reads_ = 0;
};

std::string table(const std::string& attrs, const std::string& body = "") {
  return R"(<table xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" id="1" )" +
         attrs + ">" + body + "</table>";
}

TEST_F(TableParts, ReadsRangeCountsNamesColumnsFiltersAndOptions) {
  auto tables = read({
      table(R"(ref="A1:D10")"),
      table(
          R"(ref="$B$2:$C$5000" name="Plain" displayName="Shown" headerRowCount="0" totalsRowCount="+2")",
          R"(<autoFilter ref="B2:C5000"><filterColumn colId="0"><filters><filter val="x"/></filters></filterColumn></autoFilter>)"
          R"(<tableColumns count="3"><tableColumn id="1" name="Q&amp;A"/><tableColumn id="2"/><tableColumn id="3" name="Sum"/></tableColumns>)"
          R"(<tableStyleInfo name="TableStyleLight9" showFirstColumn="1" showLastColumn="0" showRowStripes="true" showColumnStripes="false"/>)"),
      table(R"(ref="D10:A1")"),
      table(R"(name="NoRef")"),
      table(R"(ref="A1:B2" name="OnlyName" headerRowCount="-1" totalsRowCount="x")",
            R"(<autoFilter ref="A1:B2"/>)"),
  });
  ASSERT_TRUE(tables.has_value()) << tables.error().message;
  ASSERT_EQ(tables->size(), 3u);
  // The relationships part lists table5 first.
  const TableInfo& only_name = (*tables)[0];
  EXPECT_EQ(only_name.name, "OnlyName");
  EXPECT_EQ(only_name.header_row_count, 1u);
  EXPECT_EQ(only_name.totals_row_count, 0u);
  EXPECT_FALSE(only_name.filter_active);

  const TableInfo& shown = (*tables)[1];
  EXPECT_EQ(shown.name, "Shown");
  EXPECT_EQ(shown.range, (CellRange{1, 4999, 1, 2}));
  EXPECT_EQ(shown.header_row_count, 0u);
  EXPECT_EQ(shown.totals_row_count, 2u);
  EXPECT_EQ(shown.columns, (std::vector<std::string>{"Q&A", "Sum"}));
  EXPECT_TRUE(shown.filter_active);
  EXPECT_EQ(shown.style_name, "TableStyleLight9");
  EXPECT_TRUE(shown.show_row_stripes);
  EXPECT_FALSE(shown.show_column_stripes);
  EXPECT_EQ(shown.style.header_fill, "#4472C4");

  const TableInfo& bare = (*tables)[2];
  EXPECT_EQ(bare.range, (CellRange{0, 9, 0, 3}));
  EXPECT_EQ(bare.name, std::nullopt);
  EXPECT_EQ(bare.header_row_count, 1u);
  EXPECT_EQ(bare.style, TableStyleColors{});
  EXPECT_EQ(custom_reads_, 1);
}

TEST_F(TableParts, FaultsOfTablePartsFailTheRead) {
  auto missing = read({""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Workbook);
  auto malformed = read({table(R"(ref="A1:B2")", "<tableColumns></table>")});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, EngineError::Kind::Workbook);
  auto bad_escape = read({table(R"(ref="A1:B2" name="a&bogus;")")});
  ASSERT_FALSE(bad_escape.has_value());
  EXPECT_EQ(bad_escape.error().kind, EngineError::Kind::Workbook);
  EXPECT_EQ(custom_reads_, 0);
}

}  // namespace
}  // namespace xlsx_engine
