// xlsb conversion of workbooks written by SheetJS, checked in under tests/fixtures/xlsb.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/convert/biff_formula.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;

std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(PELTO_SOURCE_DIR) / "tests/fixtures/xlsb" / name;
}

std::string sheet_xml(const std::filesystem::path& package, int n = 1) {
  auto archive = Archive::open(package);
  if (!archive) return "<no package>";
  auto text = read_entry_to_string(*archive, "xl/worksheets/sheet" + std::to_string(n) + ".xml");
  return text && *text ? **text : "<missing>";
}

// Every entry of a package, to rebuild it with one part changed.
testing_package::Entries entries_of(const std::filesystem::path& package) {
  testing_package::Entries out;
  auto archive = Archive::open(package);
  EXPECT_TRUE(archive);
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->open_index(i);
    EXPECT_TRUE(entry);
    std::string bytes;
    char buffer[4096];
    while (true) {
      auto n = entry->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      bytes.append(buffer, *n);
    }
    out.emplace_back(*archive->entry_name(i), std::move(bytes));
  }
  return out;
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
  auto text = [](const std::string& tokens) {
    return decompile_biff12_formula(tokens, 4, 4, BiffFormulaContext{});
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
