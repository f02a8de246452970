// Conversion of ods, xlsx and SpreadsheetML 2003 files into the minimal
// package, with the builders, formula rewriting and format detection.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "common/files/faulty_env.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/convert/odf_formula.hpp"
#include "xlsx_engine/convert/spreadsheetml.hpp"
#include "xlsx_engine/convert/xlsx_book.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;
using testing_package::write_package;

// Every cell of a converted package as "value" / "=formula" text per A1 reference.
struct ReadBack {
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> cells;
};

std::string describe(const LegacyValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) return plain_number(x);
        if constexpr (std::is_same_v<T, std::string>) return "'" + x;
        if constexpr (std::is_same_v<T, SharedText>) return "'" + *x.text;
        if constexpr (std::is_same_v<T, bool>) return x ? "TRUE" : "FALSE";
        if constexpr (std::is_same_v<T, DateTimeSerial>) return "date:" + plain_number(x.serial);
        if constexpr (std::is_same_v<T, CellErrorText>) return x.text;
        if constexpr (std::is_same_v<T, IsoDateTimeText>) return "iso:" + x.text;
        if constexpr (std::is_same_v<T, IsoDurationText>) return "dur:" + x.text;
        return "";
      },
      v);
}

ReadBack read_back(const std::filesystem::path& path) {
  ReadBack out;
  auto book = open_xlsx_book(path);
  EXPECT_TRUE(book) << (book ? "" : book.error());
  if (!book) return out;
  out.names = (*book)->sheet_names();
  for (std::size_t i = 0; i < out.names.size(); ++i) {
    auto sheet = (*book)->read_sheet(i);
    EXPECT_TRUE(sheet);
    std::map<std::string, std::string> cells;
    for (const auto& c : sheet->cells) cells[cell_ref(c.row, c.column)] = describe(c.value);
    for (const auto& f : sheet->formulas) cells[cell_ref(f.row, f.column)] += " =" + f.text;
    // A shared formula is read as its group: each member shows the anchor's text moved there.
    for (const auto& g : sheet->shared_formulas) {
      cells[cell_ref(g.row, g.column)] += " =" + g.text;
      for (const auto& [row, column] : g.members) {
        cells[cell_ref(row, column)] += " =" + translate_formula(g.text, std::int64_t(row) - g.row,
                                                                 std::int64_t(column) - g.column)
                                                   .value_or("?");
      }
    }
    out.cells.push_back(std::move(cells));
  }
  return out;
}

std::string part_text(const std::filesystem::path& package, std::string_view part) {
  auto archive = Archive::open(package);
  if (!archive) return "<no package>";
  auto text = read_entry_to_string(*archive, part);
  return text && *text ? **text : "<missing>";
}

// ---------------------------------------------------------------- builders

TEST(XlsxBuilders, CellRefsColumnsAndNumbers) {
  EXPECT_EQ(cell_ref(0, 0), "A1");
  EXPECT_EQ(cell_ref(9, 27), "AB10");
  EXPECT_EQ(cell_ref(0, 16383), "XFD1");
  EXPECT_EQ(cell_ref(0, 25), "Z1");
  EXPECT_EQ(cell_ref(0, 26), "AA1");
  EXPECT_EQ(col_element_xml({}, 0, {0, 255, 2560}),
            R"(<col min="1" max="256" width="10.00" customWidth="1"/>)");
  EXPECT_EQ(col_element_xml({}, 0, {0, 20000, 2560}),
            R"(<col min="1" max="16384" width="10.00" customWidth="1"/>)");
  // A style applies only to a record with exactly its columns and within the formats.
  EXPECT_EQ(col_element_xml({{2, 3, 4}}, 5, {2, 3, 512}),
            R"(<col min="3" max="4" width="2.00" customWidth="1" style="7"/>)");
  EXPECT_EQ(col_element_xml({{2, 3, 4}}, 4, {2, 3, 512}),
            R"(<col min="3" max="4" width="2.00" customWidth="1"/>)");
  for (auto [value, text] :
       std::vector<std::pair<double, std::string>>{{1e20, "100000000000000000000"},
                                                   {1e-7, "0.0000001"},
                                                   {0.1, "0.1"},
                                                   {-2.5, "-2.5"},
                                                   {123456.789, "123456.789"},
                                                   {45292.5, "45292.5"}}) {
    EXPECT_EQ(plain_number(value), text);
    EXPECT_EQ(std::stod(text), value);
  }
}

TEST(XlsxBuilders, EscapingKeepsEveryPartWellFormed) {
  EXPECT_EQ(escape_xml_text(R"(a&b<c>"d"'e)"), "a&amp;b&lt;c&gt;&quot;d&quot;'e");
  EXPECT_EQ(escape_xml_text("bell\x07tab\t"), "bell_x0007_tab\t");
  EXPECT_EQ(escape_xml_text("_x0041_ and _xZZ_"), "_x005F_x0041_ and _xZZ_");
  EXPECT_EQ(escape_xml_text("\xEF\xBF\xBE"), "_xFFFE_");
  EXPECT_EQ(escape_xml_text("bad\xFF"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(escape_xml_attr("a\x01&b\tc"), "a&amp;b&#9;c");
  EXPECT_EQ(escape_xml_text("cr\r"), "cr_x000D_");
  EXPECT_EQ(sheet_element_xml(1, {"R&D \"x\" 'y'", "hidden"}),
            R"(<sheet name="R&amp;D &quot;x&quot; 'y'" sheetId="2" r:id="rId2" state="hidden"/>)");
}

TEST(XlsxBuilders, IsoDatesAndDurations) {
  struct Case {
    std::string_view text;
    std::optional<double> serial;
  };
  for (const auto& c : std::vector<Case>{
           {"2024-02-29", 45351},
           {"2023-02-29", std::nullopt},
           {"2024-13-01", std::nullopt},
           {"2024-1-1T10:00", std::nullopt},
           {"2024-01-01T12:00:00.5", 45292 + 43200.5 / 86400},
           {"2024-01-01T24:00:00", std::nullopt},
           // A time of day on 1899-12-30 (as LibreOffice stores one) or 1899-12-31 (as Excel
           // does) is its fraction of a day; days before 1900-03-01 follow the 1900 calendar of
           // serials (1900-01-01 is 1, 1900-02-28 is 59, and 60 is its 29 February), and days
           // before 1899-12-30 are counted back from it.
           {"1899-12-30T06:30:00", 6.5 / 24},
           {"1899-12-31T06:30:00", 6.5 / 24},
           {"1899-12-30", 0},
           {"1900-01-01", 1},
           {"1900-02-28T12:00:00", 59.5},
           {"1900-03-01", 61},
           {"1899-12-29", -1},
           {"1800-01-22T18:00:00", -36500.25},
           {"0001-01-01", -693593},
           {"0000-12-31", std::nullopt},
           {"9999-12-31", 2958465},
           {"+2024-01-01", 45292},
           {"2024--01-01", std::nullopt},
           {"2024-01-01T10:30:00", 45292 + 37800.0 / 86400},
       }) {
    EXPECT_EQ(parse_iso_datetime_serial(c.text), c.serial) << c.text;
  }
  EXPECT_EQ(parse_iso_duration_days("PT10H30M00S"), 10.5 / 24);
  EXPECT_EQ(parse_iso_duration_days("-P1DT12H"), -1.5);
  EXPECT_EQ(parse_iso_duration_days("P1Y"), std::nullopt);
  EXPECT_EQ(parse_iso_duration_days("PT"), std::nullopt);
}

TEST(XlsxBuilders, DaysFromCivilCountsEveryDay) {
  // Python's date(1900, 3, 1).toordinal() is 693,655; 1970-01-01 is 719,163.
  std::int64_t expected = 693655 - 719163;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y = 1900, m = 3, d = 1;
  std::int64_t mismatches = 0;
  while (y <= 9999) {
    if (days_from_civil(y, m, d) != expected) ++mismatches;
    ++expected;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (++d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // date(9999, 12, 31).toordinal() is 3,652,059.
  EXPECT_EQ(days_from_civil(9999, 12, 31), 3652059 - 719163);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
}

// ---------------------------------------------------------------- formulas

TEST(OdfFormulas, TranslateToA1) {
  struct Case {
    std::string_view odf;
    std::optional<std::string_view> a1;
  };
  for (const auto& c : std::vector<Case>{
           {"SUM([.A1:.B2])", "SUM(A1:B2)"},
           {"[$'Sales 2024'.$B$3]*2", "'Sales 2024'!$B$3*2"},
           {"[Sheet1.A1]", "Sheet1!A1"},
           {"['2024'.A1]", "'2024'!A1"},
           {"['it''s'.A1]", "'it''s'!A1"},
           {"IF([.A1]>0;1.5;\"a;b\")", "IF(A1>0,1.5,\"a;b\")"},
           {"[.A1:Other.B2]", std::nullopt},
           {"[Sheet1.A1:.B2]", "Sheet1!A1:B2"},
           {"[Sheet1.A1:Sheet1.B2]", "Sheet1!A1:B2"},
           {"[.A:.C]", "A:C"},
           {"[.XFE1]", std::nullopt},
           {"[.A1048577]", std::nullopt},
           {"[.AAAA1]", std::nullopt},
           {"SUM(Total)", "SUM(Total)"},
           {"$A$1", std::nullopt},
           {"SUM(1))", std::nullopt},
           {"SUM(1", std::nullopt},
           {"1.", std::nullopt},
           {"\"open", std::nullopt},
           {"[.a1]", "A1"},
           {"['bad'name'.A1]", std::nullopt},
           {"['x\x01'.A1]", std::nullopt},
           {"   ", std::nullopt},
       }) {
    auto got = translate_odf_formula(c.odf);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.a1) << c.odf;
  }
  EXPECT_EQ(prepare_formula("  of:=SUM([.A1:.B2]) "), "SUM(A1:B2)");
  EXPECT_EQ(prepare_formula("SUM([Book2.xlsx]Sheet1!A1)"), std::nullopt);
  EXPECT_EQ(prepare_formula(" A1+1 "), "A1+1");
}

TEST(R1C1Formulas, ConvertToA1) {
  struct Case {
    std::string_view text;
    std::uint32_t row, col;
    bool relative;
    std::optional<std::string_view> a1;
  };
  for (const auto& c : std::vector<Case>{
           {"R[-1]C+1", 1, 1, true, "B1+1"},
           {"SUM(R1C1:R2C2)", 5, 5, true, "SUM($A$1:$B$2)"},
           {"R1", 0, 0, true, std::nullopt},
           {"C[-1]", 0, 3, true, std::nullopt},
           {"R[-1]C", 0, 0, true, std::nullopt},
           {"RC[1]", 0, 0, false, std::nullopt},
           {"R2C3", 0, 0, false, "$C$2"},
           {"ROUND(RC[1],2)&\"R1C1\"", 2, 0, true, "ROUND(B3,2)&\"R1C1\""},
           {"Sheet2!R1C[2]", 0, 0, true, "Sheet2!C$1"},
           {"COUNT(C)", 0, 0, true, std::nullopt},
           {"R[x]C", 0, 0, true, std::nullopt},
           {"R1048577C1", 0, 0, true, std::nullopt},
           {"RC", 4, 2, true, "C5"},
       }) {
    auto got = convert_r1c1_formula(c.text, c.row, c.col, c.relative);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.a1) << c.text;
  }
}

// ---------------------------------------------------------------- detection

TEST(ConvertWorkbook, RefusesWhatIsNotAWorkbook) {
  TempDir dir;
  const std::string long_line(100, 'x');
  struct Case {
    std::string file;
    std::string content;
    std::string message;
  };
  std::string late_workbook(9000, ' ');
  late_workbook = "<root>" + late_workbook + "<Workbook/></root>";
  const std::vector<Case> cases{
      {"page.xls", "<html><head><title>t</title></head>\r\n<body/></html>",
       "This file is not a workbook container: its content is text or XML rather than an "
       "Excel/ODF package, and it begins with \"<html><head><title>t</title></head>\"."},
      {"long.xlsx", "<" + long_line + "\n",
       "This file is not a workbook container: its content is text or XML rather than an "
       "Excel/ODF package, and it begins with \"<" +
           long_line.substr(0, 59) + "…\"."},
      {"bom.data", "\xEF\xBB\xBF   <?xml version=\"1.0\"?>\n<a/>",
       "This file is not a workbook container: its content is text or XML rather than an "
       "Excel/ODF package, and it begins with \"<?xml version=\"1.0\"?>\"."},
      {"table.csv", "a,b\n1,2\n", "Unable to read the workbook: Cannot detect file format"},
      {"late.xml", late_workbook,
       "This file is not a workbook container: its content is text or XML rather than an "
       "Excel/ODF package, and it begins with \"<root>\"."},
      {"ole.dat", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
       "Unable to read the workbook: Cannot detect file format"},
      {"empty.ods", "", "Unable to read the workbook: "},
  };
  for (const auto& c : cases) {
    const auto source = dir.write(c.file, c.content);
    auto result = convert_workbook(source, dir / "out.xlsx");
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error().kind, EngineError::Kind::Workbook) << c.file;
    if (c.file == "empty.ods") {
      EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.file;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.xlsx")) << c.file;
  }
}

constexpr std::string_view kOdsHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"><office:body><office:spreadsheet>)";
constexpr std::string_view kOdsTail =
    "</office:spreadsheet></office:body></office:document-content>";

std::filesystem::path write_ods(const TempDir& dir, const std::string& file,
                                std::string_view tables) {
  return write_package(
      dir, file,
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml", std::string(kOdsHead) + std::string(tables) + std::string(kOdsTail)}});
}

TEST(ConvertWorkbook, OdsCellsAsLibreOfficeWritesThem) {
  TempDir dir;
  // Every cell kind, text spacing, repeats, covered cells and a comment that must not leak.
  const auto source = write_ods(dir, "book.ods", R"ods(
<table:table table:name="Data &amp; more">
 <table:table-column table:number-columns-repeated="1024"/>
 <table:table-row>
  <table:table-cell office:value-type="float" office:value="1.5"><text:p>1.5</text:p></table:table-cell>
  <table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>a<text:s text:c="3"/>b <text:span>c</text:span><text:tab/>d</text:p><text:p>second<text:line-break/>third</text:p><office:annotation><text:p>note</text:p></office:annotation></table:table-cell>
  <table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>
  <table:table-cell office:value-type="date" office:date-value="2024-03-01"><text:p>03/01/24</text:p></table:table-cell>
  <table:table-cell office:value-type="date" office:date-value="2024-03-01T06:00:00"><text:p>x</text:p></table:table-cell>
  <table:table-cell office:value-type="time" office:time-value="PT10H30M00S"><text:p>10:30</text:p></table:table-cell>
  <table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>
  <table:table-cell table:formula="of:=SUM([.A1:.B1])" office:value-type="float" office:value="1.75"><text:p>1.75</text:p></table:table-cell>
  <table:table-cell table:formula="of:=[$'Other'.A1]+[.Z9]" office:value-type="float" office:value="0"/>
  <table:table-cell table:formula="of:=[$'file:///x.ods'#$Sheet1.A1]" office:value-type="float" office:value="7"/>
 </table:table-row>
 <table:table-row table:number-rows-repeated="2">
  <table:table-cell table:number-columns-repeated="2"/>
  <table:table-cell office:value-type="string" table:number-columns-repeated="3"><text:p>r</text:p></table:table-cell>
  <table:table-cell table:number-columns-spanned="2" office:value-type="float" office:value="9"/>
  <table:covered-table-cell office:value-type="float" office:value="10"/>
 </table:table-row>
 <table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>
 <table:table-row><table:table-cell office:value-type="float" office:value="4"/></table:table-row>
</table:table>
<table:table table:name="Empty"><table:table-row table:number-rows-repeated="1048576"><table:table-cell/></table:table-row></table:table>)ods");
  const auto target = dir / "out.xlsx";
  auto result = convert_workbook(source, target);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->sheets, 2u);
  EXPECT_EQ(result->cells, 11u + 2 * 5 + 1);
  const auto book = read_back(target);
  ASSERT_EQ(book.names, (std::vector<std::string>{"Data & more", "Empty"}));
  const std::map<std::string, std::string> expected{
      {"A1", "1.5"},
      {"B1", "0.25"},
      {"C1", "'a   b c\td\nsecond\nthird"},
      {"D1", "TRUE"},
      {"E1", "date:45352"},
      {"F1", "date:45352.25"},
      {"G1", "date:0.4375"},  // [h]:mm:ss reads back as a time
      {"H1", "#DIV/0! =1/0"},
      {"I1", "1.75 =SUM(A1:B1)"},
      {"J1", "0 =Other!A1+Z9"},
      {"K1", "7"},
      {"C2", "'r"},
      {"D2", "'r"},
      {"E2", "'r"},
      {"F2", "9"},
      {"G2", "10"},
      {"C3", "'r"},
      {"D3", "'r"},
      {"E3", "'r"},
      {"F3", "9"},
      {"G3", "10"},
      {"A1048574", "4"},
  };
  EXPECT_EQ(book.cells[0], expected);
  EXPECT_TRUE(book.cells[1].empty());
  const auto sheet1 = part_text(target, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet1.find(R"(<dimension ref="A1:K1048574"/>)"), std::string::npos);
  EXPECT_NE(sheet1.find(R"(<c r="G1" s="3"><v>0.4375</v></c>)"), std::string::npos);
  EXPECT_NE(sheet1.find(R"(<c r="E1" s="1"><v>45352</v></c>)"), std::string::npos);
  EXPECT_NE(part_text(target, "xl/worksheets/sheet2.xml")
                .find(R"(<dimension ref="A1:A1"/><sheetData></sheetData>)"),
            std::string::npos);
  EXPECT_NE(part_text(target, "xl/styles.xml").find(R"(<xf numFmtId="46")"), std::string::npos);
}

TEST(ConvertWorkbook, OdsRepeatsPastTheBudgetFailTheSheet) {
  TempDir dir;
  const auto source = write_ods(dir, "bomb.ods", R"(
<table:table table:name="Fine"><table:table-row><table:table-cell office:value-type="float" office:value="1"/></table:table-row></table:table>
<table:table table:name="Bomb"><table:table-row table:number-rows-repeated="1000000"><table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/></table:table-row></table:table>)");
  dir.write("out.xlsx", "old");
  auto result = convert_workbook(source, dir / "out.xlsx");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Sheet Bomb: too many repeated cells.");
  EXPECT_EQ(dir.read("out.xlsx"), "old");
}

// ---------------------------------------------------------------- xlsx sources

TEST(ConvertWorkbook, XlsxSourceKeepsValuesAndFormulasOnly) {
  TempDir dir;
  const std::string ns =
      R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const auto source = write_package(
      dir, "book.unknown",
      {{"[Content_Types].xml", "<Types/>"},
       {"xl/workbook.xml",
        "<workbook " + ns +
            R"( ><workbookPr date1904="1"/><sheets><sheet name="S&amp;1" sheetId="1" r:id="rId1"/><sheet name="Chart" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
            rel + R"(/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" +
            rel + R"(/chartsheet" Target="chartsheets/sheet1.xml"/></Relationships>)"},
       {"xl/sharedStrings.xml",
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>shared</t></si><si><r><t>ri</t></r><r><t>ch</t></r><rPh><t>ignored</t></rPh></si></sst>)"},
       {"xl/styles.xml",
        R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/><numFmt numFmtId="165" formatCode="[Red]0.00"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
       {"xl/worksheets/sheet1.xml", "<worksheet " + ns + R"(><sheetData>
<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><t>in&amp;line_x000D_</t></is></c><c r="D1" t="b"><v>1</v></c><c r="E1" t="e"><v>#N/A</v></c><c r="F1" s="1"><v>1000</v></c><c r="G1" s="2"><v>1000</v></c><c r="H1" s="3"><v>0.5</v></c></row>
<row r="2"><c r="A2"><f t="shared" ref="A2:C2" si="0">A1+$B$1</f><v>1</v></c><c r="B2"><f t="shared" si="0"/><v>2</v></c><c><f t="shared" si="0"/><v>3</v></c></row>
<row r="3"><c r="A3"><f t="array" ref="A3:A4">SUM(A1:A2*2)</f><v>4</v></c><c r="A4"><v>4</v></c><c r="B3"><f>Table1[Col]</f><v>5</v></c><c r="C3" t="str"><f>"x"&amp;"y"</f><v>xy</v></c><c r="D3"><f>1+1</f></c></row>
</sheetData><mergeCells count="1"><mergeCell ref="A5:B5"/></mergeCells></worksheet>)"}});
  const auto target = dir / "out.xlsx";
  auto result = convert_workbook(source, target);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->sheets, 1u);
  EXPECT_EQ(result->cells, 16u);
  const auto book = read_back(target);
  ASSERT_EQ(book.names, std::vector<std::string>{"S&1"});
  const std::map<std::string, std::string> expected{
      {"A1", "'shared"},    {"B1", "'rich"},       {"C1", "'in&line\r"},
      {"D1", "TRUE"},       {"E1", "#N/A"},        {"F1", "date:2462"},
      {"G1", "1000"},       {"H1", "date:1462.5"}, {"A2", "1 =A1+$B$1"},
      {"B2", "2 =B1+$B$1"}, {"C2", "3 =C1+$B$1"},  {"A3", "4 =SUM(A1:A2*2)"},
      {"A4", "4"},          {"B3", "5"},           {"C3", "'xy =\"x\"&\"y\""},
      {"D3", " =1+1"},
  };
  EXPECT_EQ(book.cells[0], expected);
  const auto sheet = part_text(target, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet.find("mergeCell"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="D3"><f>1+1</f></c>)"), std::string::npos);
}

// The xlsx source's parts are read as open reads them: a styles part of 640 MiB (658 KB deflated)
// or workbook relationships past the limit are refused with the metadata part limit's error,
// before any of it is inflated; a part that inflates past its declared size stops there.
TEST(ConvertWorkbook, XlsxPartsAreReadWithinTheMetadataPartLimit) {
  TempDir dir;
  using testing_package::deflated;
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string rels_head =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
      rel + R"(/worksheet" Target="worksheets/sheet1.xml"/>)";
  auto book = [&](const std::string& file, testing_package::DeflatedEntry styles,
                  testing_package::DeflatedEntry rels) {
    return testing_package::write_deflated_package(
        dir, file,
        {deflated("xl/workbook.xml",
                  "<workbook " + ns + " xmlns:r=\"" + rel +
                      R"("><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"),
         std::move(rels), std::move(styles),
         deflated(
             "xl/worksheets/sheet1.xml",
             "<worksheet " + ns +
                 R"(><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>)")});
  };
  const std::string spaces(1 << 20, ' ');
  const auto small_rels = deflated("xl/_rels/workbook.xml.rels", rels_head + "</Relationships>");
  const auto styles =
      deflated("xl/styles.xml", spaces, 640, "<styleSheet " + ns + ">", "</styleSheet>");
  const auto bomb = book("styles.xlsx", styles, small_rels);
  EXPECT_LT(std::filesystem::file_size(bomb), 1u << 20);
  auto refused = convert_workbook(bomb, dir / "out.xlsx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unable to read the workbook: xl/styles.xml is " +
                                         std::to_string(styles.size) +
                                         " bytes uncompressed, above the 67108864 byte metadata "
                                         "part limit.");
  refused = convert_workbook(
      book("rels.xlsx", deflated("xl/styles.xml", "<styleSheet " + ns + "/>"),
           deflated("xl/_rels/workbook.xml.rels", spaces, 65, rels_head, "</Relationships>")),
      dir / "out.xlsx");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("xl/_rels/workbook.xml.rels is 68157"), std::string::npos)
      << refused.error().message;
  // Within the limit the same package converts.
  ASSERT_TRUE(convert_workbook(
      book("fine.xlsx",
           deflated("xl/styles.xml", spaces, 8, "<styleSheet " + ns + ">", "</styleSheet>"),
           small_rels),
      dir / "out.xlsx"));
  // A part whose data inflates past what its header declares.
  auto lying = deflated("xl/styles.xml", spaces, 640, "<styleSheet " + ns + ">", "</styleSheet>");
  lying.size = 4096;
  refused = convert_workbook(book("lying.xlsx", lying, small_rels), dir / "out.xlsx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Unable to read the workbook: ZIP entry inflates past the size it declares.");
}

TEST(DateFormats, CodesThatShowDatesOrTimes) {
  for (auto code : {"yyyy-mm-dd", "h:mm", "[h]:mm:ss", "d-mmm", "[$-409]mmmm d, yyyy", "ss.0"}) {
    EXPECT_TRUE(is_date_format_code(code)) << code;
  }
  for (auto code :
       {"General", "0.00", "[Red]0.00", "\"days\" 0", "0.00E+00", "#,##0\\d", "_-* #"}) {
    EXPECT_FALSE(is_date_format_code(code)) << code;
  }
  EXPECT_TRUE(is_date_number_format(14, std::nullopt));
  EXPECT_TRUE(is_date_number_format(47, std::nullopt));
  EXPECT_FALSE(is_date_number_format(49, std::nullopt));
  EXPECT_FALSE(is_date_number_format(14, "0.00"));
}

// ---------------------------------------------------------------- SpreadsheetML 2003

constexpr std::string_view kSpreadsheetMl = R"xml(<?xml version="1.0"?>
<?mso-application progid="Excel.Sheet"?>
<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet"
 xmlns:o="urn:schemas-microsoft-com:office:office"
 xmlns:x="urn:schemas-microsoft-com:office:excel"
 xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet"
 xmlns:html="http://www.w3.org/TR/REC-html40">
 <Names>
  <NamedRange ss:Name="Total" ss:RefersTo="=Data!R1C1:R2C2" ss:Hidden="1"/>
  <NamedRange ss:Name="Rel" ss:RefersTo="=Data!RC"/>
  <NamedRange ss:Name="_xlnm.Print_Area" ss:RefersTo="=Data!R1C1"/>
  <NamedRange ss:Name="_FilterDatabase" ss:RefersTo="=Data!R1C1"/>
 </Names>
 <Worksheet ss:Name="Data">
  <Table>
   <Column ss:Width="80.25"/>
   <Column ss:Index="3" ss:Span="1" ss:Hidden="1"/>
   <Column ss:Width="0"/>
   <Row ss:Height="20">
    <Cell ss:MergeAcross="2"><Data ss:Type="String">  merged &amp; <B>bold</B></Data></Cell>
    <Cell><Data ss:Type="Number">12.5</Data></Cell>
    <Cell ss:Index="2"><Data ss:Type="String">merged away</Data></Cell>
   </Row>
   <Row>
    <Cell ss:Index="2" ss:Formula="=R[-1]C[2]+1"><Data ss:Type="Number">13.5</Data></Cell>
    <Cell ss:Formula="=SUM(R1C1:R2C2)"><Data ss:Type="Number">abc</Data></Cell>
    <Cell ss:Formula="=R1"><Data ss:Type="Boolean">1</Data></Cell>
    <Cell><Data ss:Type="DateTime">2024-03-01T00:00:00.000</Data></Cell>
    <Cell><Data ss:Type="DateTime">2024-03-01T06:00:00.000</Data></Cell>
    <Cell><Data ss:Type="DateTime">not a date</Data></Cell>
    <Cell><Data ss:Type="Error">#N/A</Data></Cell>
    <Cell ss:Formula="=RC[-1]"/>
   </Row>
   <Row ss:Index="5" ss:Span="2" ss:Hidden="1"><Cell ss:Index="3"><Data>x</Data></Cell><Cell><Data ss:Type="Number">1</Data></Cell></Row>
   <Row><Cell><Data ss:Type="String">row 8</Data></Cell><Cell ss:Index="1"><Data ss:Type="String">dup</Data></Cell></Row>
  </Table>
 </Worksheet>
 <Worksheet ss:Name="Hidden"><Table/><x:WorksheetOptions><x:Visible>SheetHidden</x:Visible></x:WorksheetOptions></Worksheet>
 <Worksheet><Table/></Worksheet>
</Workbook>
)xml";

TEST(SpreadsheetMl2003, ConvertsValuesFormulasMergesAndNames) {
  TempDir dir;
  const auto source = dir.write("book.xml", kSpreadsheetMl);
  const auto target = dir / "out.xlsx";
  auto result = convert_workbook(source, target);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->sheets, 3u);
  EXPECT_EQ(result->cells, 13u);
  const auto book = read_back(target);
  ASSERT_EQ(book.names, (std::vector<std::string>{"Data", "Hidden", "Sheet3"}));
  const std::map<std::string, std::string> expected{
      {"A1", "'  merged & bold"},
      {"D1", "12.5"},
      {"B2", "13.5 =D1+1"},
      {"C2", "'abc =SUM($A$1:$B$2)"},
      {"D2", "TRUE"},
      {"E2", "date:45352"},
      {"F2", "date:45352.25"},
      {"G2", "'not a date"},
      {"H2", "#N/A"},
      {"I2", " =H2"},
      {"C5", "'x"},
      {"D5", "1"},
      {"A8", "'row 8"},
  };
  EXPECT_EQ(book.cells[0], expected);
  const auto sheet = part_text(target, "xl/worksheets/sheet1.xml");
  for (auto piece :
       {R"(<dimension ref="A1:I8"/>)",
        R"(<cols><col min="1" max="1" width="80.25"/><col min="3" max="4" hidden="1"/></cols>)",
        R"(<row r="1" ht="20">)", R"(<row r="5" hidden="1">)",
        R"(<mergeCells count="1"><mergeCell ref="A1:C1"/></mergeCells>)",
        R"(<c r="E2" s="1"><v>45352</v></c>)", R"(<c r="F2" s="2">)"}) {
    EXPECT_NE(sheet.find(piece), std::string::npos) << piece;
  }
  const auto workbook = part_text(target, "xl/workbook.xml");
  EXPECT_NE(workbook.find(R"(<sheet name="Hidden" sheetId="2" r:id="rId2" state="hidden"/>)"),
            std::string::npos);
  EXPECT_NE(
      workbook.find(
          R"(<definedNames><definedName name="Total" hidden="1">Data!$A$1:$B$2</definedName></definedNames>)"),
      std::string::npos)
      << workbook;
}

TEST(SpreadsheetMl2003, Refusals) {
  TempDir dir;
  const std::string ns = R"(xmlns="urn:schemas-microsoft-com:office:spreadsheet")";
  struct Case {
    std::string content;
    EngineError::Kind kind;
    std::string message;  // a prefix
  };
  for (const auto& c : std::vector<Case>{
           {"<!DOCTYPE Workbook [<!ENTITY e \"x\">]><Workbook " + ns + "/>",
            EngineError::Kind::Workbook, "The XML spreadsheet is malformed: "},
           {"<Workbook " + ns + "><Worksheet>", EngineError::Kind::Workbook,
            "The XML spreadsheet is malformed: "},
           // Also in an element whose content is not read.
           {"<Workbook " + ns + R"(><Styles a="1"b="2"/><Worksheet/></Workbook>)",
            EngineError::Kind::Workbook, "The XML spreadsheet is malformed: "},
           {"<Other " + ns + "><Workbook/></Other>", EngineError::Kind::Workbook,
            "This is not an XML spreadsheet: its root element is not a Workbook."},
           {R"(<Workbook xmlns="urn:other"/>)", EngineError::Kind::Workbook,
            "This is not an XML spreadsheet: its root element is not a Workbook."},
           {"<Workbook " + ns + "><Names/></Workbook>", EngineError::Kind::Workbook,
            "The XML spreadsheet has no worksheets."},
           {"<Workbook " + ns + "><Worksheet ss:Name=\"\xFF\"/></Workbook>", EngineError::Kind::Io,
            "stream did not contain valid UTF-8"},
       }) {
    const auto source = dir.write("bad.xml", c.content);
    auto result = read_spreadsheetml_2003(source, dir / "out.xlsx");
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().kind, c.kind) << c.content;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.xlsx"));
  }
}

// ---------------------------------------------------------------- writer

TEST(MinimalXlsxWriter, PackageLayoutAndDrawingNumbers) {
  TempDir dir;
  const auto target = dir / "out.xlsx";
  std::vector<std::optional<SheetDrawing>> drawings(2);
  drawings[1] = SheetDrawing{"<xdr:wsDr/>",
                             "<Relationships/>",
                             {{"xl/media/image1.png", "PNG"}, {"xl/media/image2.jpeg", "JPG"}}};
  auto written = write_minimal_xlsx(target, {{"One", std::nullopt}, {"Two", std::nullopt}}, "",
                                    {worksheet_xml("A1:A1", "", "", ""),
                                     worksheet_xml("A1:A1", "", "", R"(<drawing r:id="rId1"/>)")},
                                    drawings, default_styles_xml());
  ASSERT_TRUE(written) << written.error().message;
  auto archive = Archive::open(target);
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) names.push_back(*archive->entry_name(i));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                       "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
                       "xl/worksheets/sheet2.xml", "xl/worksheets/_rels/sheet2.xml.rels",
                       "xl/drawings/drawing2.xml", "xl/drawings/_rels/drawing2.xml.rels",
                       "xl/media/image1.png", "xl/media/image2.jpeg"}));
  const auto types = part_text(target, "[Content_Types].xml");
  EXPECT_NE(types.find(R"(<Default Extension="png" ContentType="image/png"/>)"), std::string::npos);
  EXPECT_EQ(types.find(R"(Extension="jpg")"), std::string::npos);
  EXPECT_NE(types.find("/xl/drawings/drawing2.xml"), std::string::npos);
  EXPECT_EQ(types.find("/xl/drawings/drawing1.xml"), std::string::npos);
  EXPECT_NE(
      part_text(target, "xl/_rels/workbook.xml.rels")
          .find(
              R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"),
      std::string::npos);
  EXPECT_NE(
      part_text(target, "xl/worksheets/_rels/sheet2.xml.rels").find("../drawings/drawing2.xml"),
      std::string::npos);

  // zipinfo sees deflated entries stamped 1980-01-01, and every part is well-formed XML.
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/zipinfo"), "zipinfo");
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/xmllint"), "xmllint");
  {
    const std::string cmd = "/usr/bin/zipinfo -l " + target.string() + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    EXPECT_NE(out.find("80-Jan-01 00:00"), std::string::npos) << out;
    EXPECT_NE(out.find("defN"), std::string::npos) << out;
    EXPECT_EQ(out.find("stor"), std::string::npos) << out;
  }
  {
    for (const auto& name : names) {
      if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
      const auto file = dir.write("part.xml", part_text(target, name));
      EXPECT_EQ(std::system(("/usr/bin/xmllint --noout " + file.string() + " 2>/dev/null").c_str()),
                0)
          << name;
    }
  }
}

TEST(MinimalXlsxWriter, TargetIsReplacedWholeOrNotAtAll) {
  TempDir dir;
  const std::vector<ConvertedSheet> sheets{{"S", std::nullopt}};
  const std::vector<std::string> worksheets{worksheet_xml("A1:A1", "", "", "")};
  auto missing = write_minimal_xlsx(dir / "no" / "such" / "out.xlsx", sheets, "", worksheets, {},
                                    default_styles_xml());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));

  const auto target = dir.write("out.xlsx", "the old target");
  for (auto call :
       {pelto::files::Call::Write, pelto::files::Call::Fsync, pelto::files::Call::Rename}) {
    pelto::files::FaultyEnv env;
    env.fail(call, EIO);
    auto failed =
        write_minimal_xlsx(target, sheets, "", worksheets, {}, default_styles_xml(), {}, env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EngineError::Kind::Io);
    EXPECT_EQ(dir.read("out.xlsx"), "the old target");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }

  const auto old_mask = ::umask(022);
  ASSERT_TRUE(
      write_minimal_xlsx(dir / "fresh.xlsx", sheets, "", worksheets, {}, default_styles_xml()));
  ::umask(old_mask);
  EXPECT_EQ(std::filesystem::status(dir / "fresh.xlsx").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST(MinimalXlsxWriter, ControlCharactersStillGiveAPackageThatOpens) {
  TempDir dir;
  const auto source =
      dir.write("book.xml",
                "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"><Worksheet "
                "Name=\"T&#9;ab\">"
                "<Table><Row><Cell><Data Type=\"String\">lit _x0041_ &amp; "
                "&#xD;cr</Data></Cell></Row></Table>"
                "</Worksheet></Workbook>");
  auto result = convert_workbook(source, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  auto archive = Archive::open(dir / "out.xlsx");
  ASSERT_TRUE(archive);
  for (auto part : {"xl/workbook.xml", "xl/worksheets/sheet1.xml"}) {
    auto text = read_entry_to_string(*archive, part);
    ASSERT_TRUE(text && *text);
    EXPECT_TRUE(parse_xml_part(**text, part)) << part;
  }
  const auto book = read_back(dir / "out.xlsx");
  ASSERT_EQ(book.names, std::vector<std::string>{"T\tab"});
  // The package keeps the carriage return as _x000D_, and the reader gives it back.
  EXPECT_EQ(book.cells[0].at("A1"), "'lit _x0041_ & \rcr");
  EXPECT_NE(
      part_text(dir / "out.xlsx", "xl/worksheets/sheet1.xml").find("_x005F_x0041_ &amp; _x000D_cr"),
      std::string::npos);

  // A text holding characters XML cannot carry at all, through the ods path.
  const auto ods = write_ods(dir, "ctl.ods",
                             "<table:table table:name=\"N\"><table:table-row><table:table-cell "
                             "office:value-type=\"string\" office:string-value=\"a&#xFFFE;b\"/>"
                             "</table:table-row></table:table>");
  ASSERT_TRUE(convert_workbook(ods, dir / "ctl.xlsx"));
  EXPECT_EQ(read_back(dir / "ctl.xlsx").cells[0].at("A1"),
            "'a\xEF\xBF\xBE"
            "b");
}

}  // namespace
}  // namespace xlsx_engine
