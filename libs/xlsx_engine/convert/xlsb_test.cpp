// xlsb conversion of workbooks written by SheetJS, checked in under tests/fixtures/xlsb.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xlsx_engine/convert/xlsb_test_book.hpp"
#include "xlsx_engine/convert/biff_formula.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/convert/xlsx_book.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;
using xlsb_test_book::entries_of;
using xlsb_test_book::f64;
using xlsb_test_book::u16;
using xlsb_test_book::u32;
using xlsb_test_book::wide;

std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(PELTO_SOURCE_DIR) / "tests/fixtures/xlsb" / name;
}

std::string sheet_xml(const std::filesystem::path& package, int n = 1) {
  auto archive = Archive::open(package);
  if (!archive) return "<no package>";
  auto text = read_entry_to_string(*archive, "xl/worksheets/sheet" + std::to_string(n) + ".xml");
  return text && *text ? **text : "<missing>";
}

TEST(XlsbConversion, ValuesDatesAndTexts) {
  TempDir dir;
  // An extension that selects no reader: the xlsb reader, third in line, takes it.
  std::filesystem::copy_file(fixture("sheetjs_values.xlsb"), dir / "book.bin");
  auto result = convert_workbook(dir / "book.bin", dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->sheets, 2u);
  const auto xml = sheet_xml(dir / "out.xlsx");
  for (
      auto piece : {
          R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">text</t></is></c>)",
          "<t xml:space=\"preserve\">\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 &quot;q&quot;</t>",
          R"(<c r="C1"><v>42</v></c><c r="D1"><v>-0.5</v></c><c r="E1" t="b"><v>1</v></c><c r="F1" t="b"><v>0</v></c>)",
          R"(<c r="A2"><v>1000000000000000</v></c><c r="B2"><v>0.1</v></c><c r="C2"><v>123456789</v></c>)",
          R"(<c r="F2" t="inlineStr">)",
          R"(<c r="A3" s="2"><v>45351.25</v></c><c r="B3" s="1"><v>45351</v></c>)",
          R"(<c r="C3" t="e"><v>#DIV/0!</v></c><c r="D3"><v>3</v></c>)",
      }) {
    EXPECT_NE(xml.find(piece), std::string::npos) << piece << "\n" << xml;
  }
  EXPECT_NE(sheet_xml(dir / "out.xlsx", 2)
                .find(R"(<c r="B2" t="inlineStr"><is><t xml:space="preserve">y</t>)"),
            std::string::npos);
  // A 1904-based workbook keeps its calendar date: 2024-02-29.
  ASSERT_TRUE(convert_workbook(fixture("sheetjs_1904.xlsb"), dir / "1904.xlsx"));
  EXPECT_NE(sheet_xml(dir / "1904.xlsx").find(R"(<c r="A1" s="1"><v>45351</v></c>)"),
            std::string::npos);
}

// sheetjs_formulas.xlsb is sheetjs_values.xlsb with D3 replaced by five BIFF12 formula records.
TEST(XlsbConversion, FormulaTokens) {
  TempDir dir;
  auto result = convert_workbook(fixture("sheetjs_formulas.xlsb"), dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  const auto xml = sheet_xml(dir / "out.xlsx");
  for (auto piece : {
           R"(<c r="D3"><f>A1*2+SUM(B2:C2)</f><v>0</v></c>)",
           R"(<f>IF($A$2&gt;0,&quot;yes&quot;,&quot;no&quot;)</f>)",
           R"(<f>ROUND(PI(),2)</f>)",
           R"(<f>SUM(B:B)</f>)",
           R"(<c r="H3"><f>($C1-D$2)^1.5</f><v>0</v></c>)",
       }) {
    EXPECT_NE(xml.find(piece), std::string::npos) << piece << "\n" << xml;
  }
  auto text = [](const std::string& tokens, const std::string& extra = {}) {
    return decompile_biff12_formula(tokens, extra, 4, 4, BiffFormulaContext{});
  };
  const std::string le_row1 = std::string("\x00\x00\x00\x00", 4);
  // Whole rows, string literals with non-Latin text, relative forms, and what cannot be printed.
  EXPECT_EQ(text("\x25" + le_row1 + std::string("\x02\x00\x00\x00", 4) +
                 std::string("\x00\x00\xFF\x3F", 4)),
            "$1:$3");
  EXPECT_EQ(text(std::string("\x17\x02\x00\xE9\x00\x22\x6F", 7)), "\"\xC3\xA9\xE6\xBC\xA2\"");
  EXPECT_EQ(text("\x2C" + std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6)), "D4");  // one up, one left
  EXPECT_EQ(text("\x3A\x00\x00" + le_row1 + std::string("\x00\xC0", 2)),
            std::nullopt);                                        // no sheets known
  EXPECT_EQ(text(std::string("\x24\x00\x00", 3)), std::nullopt);  // cut inside the token
  // Array constants: the values after the tokens, each with its type byte.
  const auto array = "\x40" + std::string(14, '\0');
  EXPECT_EQ(text(array, u32(1) + u32(3) + "\x04" + std::string("\x2A\x00\x00\x00", 4) +
                            std::string("\x02\x00", 2) + "\x01" + wide("", 2)),
            "{#N/A,FALSE,\"\"}");
  for (const auto& bad : {
           u32(1) + u32(1) + "\x01" + u16(3) + u16('a'),        // a string cut short
           u32(0x10000) + u32(0x10000) + std::string(8, '\0'),  // counts past the bytes there
           u32(1) + u32(1) + "\x07" + f64(1),                   // no such value type
           u32(1) + u32(1) + std::string(1, '\0') + f64(std::numeric_limits<double>::infinity()),
       }) {
    EXPECT_EQ(text(array, bad), std::nullopt);
  }
  EXPECT_EQ(text(array), std::nullopt);  // no values at all
}

// Names, other sheets, another workbook, array constants, shared and array formulas, in a
// workbook built from BIFF12 records.
TEST(XlsbConversion, LinkedFormulas) {
  TempDir dir;
  const auto source = xlsb_test_book::write_linked_book(dir, "linked.xlsb");
  auto result = convert_workbook(source, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  const auto xml = sheet_xml(dir / "out.xlsx");
  for (auto piece : {
           R"(<c r="A2"><f>Rate*A1</f><v>1</v></c>)",
           R"(<c r="C2"><f>'Second sheet'!A1+SUM('Data:Second sheet'!B1:C1)</f><v>67</v></c>)",
           R"(<c r="D2"><v>7</v></c>)",  // another workbook: the value stays, the formula goes
           R"(<c r="E2"><f>COUNTA({1,-2.5;&quot;a&quot;,TRUE})</f><v>4</v></c>)",
           R"(<c r="F2"><f>SUMIFS(A1:C1,A1:C1,&quot;&gt;2&quot;)</f><v>7</v></c>)",
           R"(<c r="G2"><f>IFERROR(A1/0,-1)</f><v>-1</v></c>)",
           R"(<c r="A3"><f>A1+B$1</f><v>5</v></c><c r="B3"><f>B1+C$1</f><v>7</v></c>)",
           R"(<c r="D3"><f>A1:A2*2</f><v>4</v></c>)",
           R"(<c r="A4"><f>A2+B$1</f><v>4</v></c><c r="B4"><f>B2+C$1</f><v>4.5</v></c>)",
           R"(<c r="D4"><v>2</v></c>)",  // inside the array formula, off its anchor
           R"(<c r="A5"><f>'Second sheet'!A1*2</f><v>20</v></c>)",
           R"(<c r="B5"><f>'Second sheet'!B1*2</f><v>40</v></c>)",
       }) {
    EXPECT_NE(xml.find(piece), std::string::npos) << piece << "\n" << xml;
  }
}

// Workbooks that SheetJS (the npm package xlsx, a test peer scripts/setup puts under the build
// tree) writes as xlsb from values it is given, with inline and shared strings and both date
// systems: the conversion gives back every value as it was given. (SheetJS writes no formulas into
// xlsb, and it stores some numbers near the smallest doubles, such as 1E-300, as other numbers,
// which its own reader and ours both read back, so none of those is given.)
constexpr const char* kSheetJsWriter = R"JS(
const fs = require("fs");
const XLSX = require(process.argv[2]);
const spec = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
for (const book of spec.books) {
  const wb = XLSX.utils.book_new();
  for (const sheet of spec.sheets) {
    const ws = {};
    let last = {r: 0, c: 0};
    for (const [ref, t, v, z] of sheet.cells) {
      ws[ref] = z ? {t, v, z} : {t, v};
      const at = XLSX.utils.decode_cell(ref);
      last = {r: Math.max(last.r, at.r), c: Math.max(last.c, at.c)};
    }
    ws["!ref"] = "A1:" + XLSX.utils.encode_cell(last);
    XLSX.utils.book_append_sheet(wb, ws, sheet.name);
  }
  if (book.date1904) wb.Workbook = {WBProps: {date1904: true}};
  XLSX.writeFile(wb, book.path, {bookType: "xlsb", bookSST: book.sst});
}
)JS";

TEST(XlsbConversion, WorkbooksSheetJsWritesKeepTheValuesItWasGiven) {
  const auto peer = std::filesystem::path(PELTO_BUILD_DIR) / "test-peers/node_modules/xlsx";
  PELTO_REQUIRE_PEER(
      std::filesystem::exists(peer / "package.json") && std::filesystem::exists("/usr/bin/node"),
      "SheetJS (npm xlsx under the build tree's test-peers, from scripts/setup)");
  TempDir dir;
  // [cell, SheetJS type, value, number format]; errors by their BIFF codes.
  const auto sheets = nlohmann::json::parse(R"JSON([
    {"name": "Data", "cells": [
      ["A1", "n", 42], ["B1", "n", -0.5], ["C1", "n", 1e15], ["D1", "n", 0.1],
      ["E1", "n", 123456789.125], ["F1", "n", 1e-20], ["H1", "n", 1e300], ["G1", "n", -1234567890123],
      ["A2", "s", "text"], ["B2", "s", "été 漢字 \"q\" <&>"], ["C2", "s", ""],
      ["D2", "s", "line\nbreak"], ["E2", "s", "  spaced  "],
      ["A3", "b", true], ["B3", "b", false],
      ["A4", "e", 7], ["B4", "e", 42], ["C4", "e", 15], ["D4", "e", 23], ["E4", "e", 29],
      ["F4", "e", 36], ["G4", "e", 0],
      ["A5", "n", 45351.25, "yyyy-mm-dd hh:mm"], ["B5", "n", 45351, "m/d/yyyy"],
      ["C5", "n", 0.5, "h:mm"],
      ["Z100", "n", 7], ["AB2000", "s", "last"]]},
    {"name": "Second 'sheet'", "cells": [["A1", "s", "text"], ["B2", "n", 2]]}
  ])JSON");
  nlohmann::json books = nlohmann::json::array();
  for (const auto& [file, sst, date1904] :
       {std::tuple{"inline.xlsb", false, false}, std::tuple{"shared.xlsb", true, false},
        std::tuple{"mac.xlsb", true, true}})
    books.push_back({{"path", (dir / file).string()}, {"sst", sst}, {"date1904", date1904}});
  dir.write("spec.json", nlohmann::json{{"sheets", sheets}, {"books", books}}.dump());
  const auto script = dir.write("write.js", kSheetJsWriter);
  const auto run =
      pelto::test::run_command("/usr/bin/node '" + script.string() + "' '" + peer.string() + "' '" +
                               (dir / "spec.json").string() + "' 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;

  const std::map<int, std::string> errors{{0, "#NULL!"}, {7, "#DIV/0!"}, {15, "#VALUE!"},
                                          {23, "#REF!"}, {29, "#NAME?"}, {36, "#NUM!"},
                                          {42, "#N/A"}};
  for (const auto& book : books) {
    const std::filesystem::path path = book["path"].get<std::string>();
    SCOPED_TRACE(path.filename().string());
    const auto target = dir / (path.stem().string() + ".xlsx");
    auto result = convert_workbook(path, target);
    ASSERT_TRUE(result) << result.error().message;
    auto back = open_xlsx_book(target);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ((*back)->sheet_names(), (std::vector<std::string>{"Data", "Second 'sheet'"}));
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      auto sheet = (*back)->read_sheet(i);
      ASSERT_TRUE(sheet) << sheet.error();
      std::map<std::string, LegacyValue> got;
      for (const auto& c : sheet->cells) {
        // A text the package holds once reads back as that text.
        const auto* shared = std::get_if<SharedText>(&c.value);
        got[cell_ref(c.row, c.column)] = shared ? LegacyValue(*shared->text) : c.value;
      }
      for (const auto& cell : sheets[i]["cells"]) {
        const std::string ref = cell[0], type = cell[1];
        LegacyValue want;
        if (type == "n" && cell.size() > 3)
          want = DateTimeSerial{cell[2].get<double>()};
        else if (type == "n")
          want = cell[2].get<double>();
        else if (type == "s")
          want = cell[2].get<std::string>();
        else if (type == "b")
          want = cell[2].get<bool>();
        else
          want = CellErrorText{errors.at(cell[2].get<int>())};
        EXPECT_TRUE(got.contains(ref) && got[ref] == want) << ref << " " << cell.dump();
      }
    }
  }
}

TEST(XlsbConversion, Refusals) {
  TempDir dir;
  const auto entries = entries_of(fixture("sheetjs_values.xlsb"));
  struct Case {
    std::string part;
    std::string bytes;  // replaces the part
    std::string message;
  };
  std::string sheet;
  for (const auto& [name, data] : entries) {
    if (name == "xl/worksheets/sheet1.bin") sheet = data;
  }
  ASSERT_FALSE(sheet.empty());
  for (const auto& c : std::vector<Case>{
           {"xl/worksheets/sheet1.bin", sheet + std::string("\x05\x64\x00\x00", 4),
            "Sheet Data: xl/worksheets/sheet1.bin: a record runs past the end of its part"},
           {"xl/worksheets/sheet1.bin", sheet + std::string("\x80\x80\x80", 3),
            "Sheet Data: xl/worksheets/sheet1.bin: a record header is longer than it may be"},
       }) {
    auto changed = entries;
    for (auto& [name, data] : changed) {
      if (name == c.part) data = c.bytes;
    }
    const auto source = testing_package::write_package(dir, "bad.xlsb", changed);
    auto result = convert_workbook(source, dir / "bad.xlsx");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.xlsx"));
  }
  // An xlsx package named .xlsb: only the xlsb reader is asked.
  const auto xlsx =
      testing_package::write_package(dir, "wrong.xlsb", {{"xl/workbook.xml", "<workbook/>"}});
  auto wrong = convert_workbook(xlsx, dir / "wrong.xlsx");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "Unable to read the workbook: not an xlsb package: xl/workbook.bin is missing");
}

}  // namespace
}  // namespace xlsx_engine
