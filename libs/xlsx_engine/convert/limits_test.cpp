// Conversion sources built to cost far more than their size: text repeated across cells, one
// shared string shown by every cell, a cell of endless text, deep markup, a shared formula of
// many parentheses. Each is refused with the conversion's limit error or converted whole.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/xlsx_engine/convert/xls_test_book.hpp"
#include "tests/support/xlsx_engine/convert/xlsb_test_book.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/costly_packages.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;

std::string part(const std::filesystem::path& package, std::string_view name) {
  auto archive = Archive::open(package);
  if (!archive) return "<no package>";
  auto text = read_entry_to_string(*archive, name);
  return text && *text ? **text : "<missing>";
}

std::string refusal(const std::filesystem::path& source, const TempDir& dir) {
  auto result = convert_workbook(source, dir / "out.xlsx");
  if (result) return "converted";
  EXPECT_FALSE(std::filesystem::exists(dir / "out.xlsx"));
  return result.error().message;
}

constexpr std::string_view kOdsHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet><table:table table:name="Sheet1">)";
constexpr std::string_view kOdsTail =
    "</table:table></office:spreadsheet></office:body></office:document-content>";

std::filesystem::path ods(const TempDir& dir, std::string_view rows) {
  return testing_package::write_package(
      dir, "book.ods",
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml", std::string(kOdsHead) + std::string(rows) + std::string(kOdsTail)}});
}

// One content.xml of `head`, `count` times `unit`, then `tail`, deflated without ever holding
// the middle: each full-flushed block of units compresses to the same bytes, so one is
// compressed and repeated, and the checksum of the repeats is combined.
std::filesystem::path ods_of_repeated_text(const TempDir& dir, std::string_view head,
                                           const std::string& unit, std::size_t count,
                                           std::string_view tail) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto squeeze = [&](std::string_view in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string data = squeeze(head, Z_FULL_FLUSH);
  const std::string block = squeeze(unit, Z_FULL_FLUSH);
  EXPECT_EQ(squeeze(unit, Z_FULL_FLUSH), block);  // the repeat is byte for byte the same
  for (std::size_t k = 1; k < count; ++k) data += block;
  data += squeeze(tail, Z_FINISH);
  deflateEnd(&z);

  auto crc_of = [](std::string_view s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong crc = crc_of(head);
  const uLong unit_crc = crc_of(unit);
  for (std::size_t k = 0; k < count; ++k) crc = crc32_combine(crc, unit_crc, unit.size());
  crc = crc32_combine(crc, crc_of(tail), tail.size());
  const std::uint64_t size = head.size() + unit.size() * count + tail.size();
  EXPECT_LE(size, 0xFFFFFFFFu);

  auto le = [](std::uint64_t v, int bytes) { return xlsb_test_book::le(v, bytes); };
  const std::string name = "content.xml";
  auto common = [&] {
    return le(20, 2) + le(0, 2) + le(8, 2) + le(0, 2) + le(0x21, 2) + le(crc, 4) +
           le(data.size(), 4) + le(size, 4) + le(name.size(), 2) + le(0, 2);
  };
  std::string zip = le(0x04034b50, 4) + common() + name + data;
  const std::string central = le(0x02014b50, 4) + le(20, 2) + common() + le(0, 2) + le(0, 2) +
                              le(0, 2) + le(0, 4) + le(0, 4) + name;
  const auto central_at = zip.size();
  zip += central + le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) +
         le(central.size(), 4) + le(central_at, 4) + le(0, 2);
  const auto path = dir / "book.ods";
  std::ofstream(path, std::ios::binary) << zip;
  return path;
}

// What the package holds once: the shared string table written, and the cells that name it.
void expect_one_shared_string(const std::filesystem::path& package, std::size_t bytes) {
  const auto strings = part(package, "xl/sharedStrings.xml");
  EXPECT_NE(strings.find(R"(uniqueCount="1")"), std::string::npos) << strings.substr(0, 300);
  EXPECT_LT(strings.size(), bytes + 400);
  EXPECT_GE(strings.size(), bytes);
}

TEST(ConversionLimits, OdsTextRepeatedAcrossTheColumnsIsCountedAndWrittenOnce) {
  TempDir dir;
  // 64 KiB of text in one cell repeated across every column: 1 GiB shown for 505 bytes read,
  // and with eight repeated rows 8 GiB, all of it one text.
  const std::string cell =
      R"(<table:table-cell table:number-columns-repeated="16384" office:value-type="string"><text:p><text:s text:c="65536"/></text:p></table:table-cell>)";
  for (const char* rows : {"1", "8"}) {
    SCOPED_TRACE(rows);
    const auto path = ods(dir, std::string(R"(<table:table-row table:number-rows-repeated=")") +
                                   rows + "\">" + cell + "</table:table-row>");
    auto result = convert_workbook(path, dir / "out.xlsx");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->cells, 16384u * std::stoul(rows));
    EXPECT_LT(std::filesystem::file_size(dir / "out.xlsx"), 2u << 20);
    expect_one_shared_string(dir / "out.xlsx", 65536);
    EXPECT_NE(part(dir / "out.xlsx", "xl/worksheets/sheet1.xml")
                  .find(std::string(R"(<c r="XFD)") + rows + R"(" t="s"><v>0</v></c>)"),
              std::string::npos);
  }
  // Repeated cells past the budget fail the sheet: 9.8 million from 492 bytes.
  std::filesystem::remove(dir / "out.xlsx");
  EXPECT_EQ(
      refusal(
          ods(dir,
              R"(<table:table-row table:number-rows-repeated="600"><table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/></table:table-row>)"),
          dir),
      "Sheet Sheet1: too many repeated cells.");
}

TEST(ConversionLimits, OdsCellRepeatedInTwoTablesIsWrittenOncePerTable) {
  TempDir dir;
  // 64 KiB shown in 2,040 columns of two tables: 268 MB of sheet parts for 505 bytes.
  const auto path = testing_package::write_package(
      dir, "book.ods", costly_packages::ods_of_repeats(2, 1, 2040, 65536));
  EXPECT_LT(std::filesystem::file_size(path), 1000u);
  auto result = convert_workbook(path, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->cells, 4080u);
  EXPECT_LT(std::filesystem::file_size(dir / "out.xlsx"), 100'000u);
  EXPECT_NE(part(dir / "out.xlsx", "xl/sharedStrings.xml").find(R"(uniqueCount="2")"),
            std::string::npos);
}

TEST(ConversionLimits, OdsCellOfEndlessTextIsRefusedAsItStreams) {
  TempDir dir;
  // 900 MiB of text in one cell, deflated to under a megabyte.
  const std::string head =
      std::string(kOdsHead) +
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>)";
  const std::string tail = "</text:p></table:table-cell></table:table-row>" + std::string(kOdsTail);
  const auto path = ods_of_repeated_text(dir, head, std::string(1 << 20, 'a'), 900, tail);
  EXPECT_LT(std::filesystem::file_size(path), 2u << 20);
  EXPECT_EQ(refusal(path, dir), "Sheet Sheet1: too much text in one cell.");
}

// The SST holds one string of 65,535 characters (in CONTINUE records, each starting with its
// option byte); every LABELSST cell shows it.
std::string xls_of_one_long_string(std::size_t cells) {
  using namespace xls_test_book;
  const std::string text(65535, 'x');
  std::string sst = rec(0x00FC, le32(cells) + le32(1) + le16(65535) + str8(text.substr(0, 8000)));
  for (std::size_t at = 8000; at < text.size(); at += 8000) {
    sst += rec(0x003C, str8(text.substr(at, 8000)));
  }
  std::string records;
  for (std::size_t k = 0; k < cells; ++k) {
    records += rec(0x00FD, cell(static_cast<std::uint16_t>(k / 200), k % 200, 0) + le32(0));
  }
  return workbook_stream(sst, {{"Sheet1", records}});
}

TEST(ConversionLimits, XlsSharedStringShownByEveryCellIsHeldOnce) {
  TempDir dir;
  // 20,000 cells of one string of 65,535 characters: 350 KB that would write 1.3 GB.
  const auto path = xls_test_book::write_compound(dir, "book.xls", xls_of_one_long_string(20000));
  EXPECT_LT(std::filesystem::file_size(path), 20000 * 15 + 70'000u);
  auto result = convert_workbook(path, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->cells, 20000u);
  expect_one_shared_string(dir / "out.xlsx", 65535);
  EXPECT_NE(
      part(dir / "out.xlsx", "xl/worksheets/sheet1.xml").find(R"(<c r="C1" t="s"><v>0</v></c>)"),
      std::string::npos);
}

TEST(ConversionLimits, XlsbSharedStringShownByEveryCellIsHeldOnce) {
  using namespace xlsb_test_book;
  TempDir dir;
  auto entries = entries_of(std::filesystem::path(PELTO_SOURCE_DIR) / "tests/fixtures/xlsb" /
                            "sheetjs_values.xlsb");
  std::string strings = record(159, u32(1) + u32(1)) +
                        record(19, std::string(1, '\0') + wide(std::string(65535, 'y'))) +
                        record(160);
  std::string rows = row_header(0);
  // Short-form shared-string cells: style, then the string's index.
  for (int k = 0; k < 10000; ++k) rows += record(18, u32(0) + u32(0));
  std::erase_if(entries, [](const auto& e) { return e.first == "xl/sharedStrings.bin"; });
  entries.emplace_back("xl/sharedStrings.bin", strings);
  for (auto& [name, bytes] : entries) {
    if (name == "xl/worksheets/sheet1.bin") bytes = sheet_part(rows);
  }
  const auto path = testing_package::write_package(dir, "book.xlsb", entries);
  EXPECT_LT(std::filesystem::file_size(path), 20'000u);
  auto result = convert_workbook(path, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  expect_one_shared_string(dir / "out.xlsx", 65535);
}

// A few kilobytes of xlsx whose cells show far more: one long shared string in every cell, one
// shared formula of many references over a grid. The package written holds each once.
TEST(ConversionLimits, XlsxSharedStringAndSharedFormulaAreWrittenOnce) {
  using namespace costly_packages;
  TempDir dir;
  const auto strings =
      testing_package::write_package(dir, "strings.xlsx", one_string_grid(40, 40, 1'000'000));
  auto converted = convert_workbook(strings, dir / "strings-out.xlsx");
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->cells, 1600u);
  expect_one_shared_string(dir / "strings-out.xlsx", 1'000'000);

  const auto formulas =
      testing_package::write_package(dir, "formulas.xlsx", shared_formula_grid(300, 300, 1500));
  converted = convert_workbook(formulas, dir / "formulas-out.xlsx");
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->cells, 90000u);
  const auto sheet = part(dir / "formulas-out.xlsx", "xl/worksheets/sheet1.xml");
  EXPECT_LT(sheet.size(), 5u << 20);
  EXPECT_NE(sheet.find(R"(<c r="A1"><f t="shared" ref="A1:KN300" si="0">)" + many_references(1500) +
                       "</f><v>0</v></c>"),
            std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="KN300"><f t="shared" si="0"/><v>0</v></c>)"), std::string::npos);
}

// The SpreadsheetML file streams, and its cells spend the budget every source spends.
TEST(ConversionLimits, SpreadsheetMlSpendsTheConversionBudget) {
  TempDir dir;
  const std::string xml =
      R"(<?xml version="1.0"?><Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet"><Worksheet Name="S"><Table><Row><Cell><Data Type="String">)" +
      std::string((1 << 20) + 1, 'x') + "</Data></Cell></Row></Table></Worksheet></Workbook>";
  const auto path = dir / "long.xml";
  std::ofstream(path) << xml;
  EXPECT_EQ(refusal(path, dir), "Sheet S: too much text in one cell.");
}

TEST(ConversionLimits, SpreadsheetMlDataNestedDeeplyIsJoinedWithoutRecursion) {
  TempDir dir;
  std::string open, close;
  for (int k = 0; k < 60000; ++k) {
    open += "<Data>";
    close += "</Data>";
  }
  const std::string xml =
      R"(<?xml version="1.0"?><Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet"><Worksheet Name="S"><Table><Row><Cell><Data Type="String">a)" +
      open + "b" + close + "c</Data></Cell></Row></Table></Worksheet></Workbook>";
  const auto path = dir / "deep.xml";
  std::ofstream(path) << xml;
  auto result = convert_workbook(path, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(
      part(dir / "out.xlsx", "xl/worksheets/sheet1.xml").find(R"(<t xml:space="preserve">abc</t>)"),
      std::string::npos);
}

// Every cell of a shared formula of many parentheses gets its text, each cell's own.
TEST(ConversionLimits, XlsSharedFormulaIsDecompiledOnce) {
  using namespace xls_test_book;
  TempDir dir;
  // A1 relative (ptgRefN, one column to the left of B) wrapped in 2,000 parentheses, and 2,100
  // cells that point at it: 68 KB.
  const std::string tokens = "\x4C" + le16(0) + le16(0xC0FF) + std::string(2000, '\x15');
  constexpr int kCells = 2100;
  std::string records =
      rec(0x04BC, le16(0) + le16(kCells - 1) + std::string(1, '\x01') + std::string(1, '\x01') +
                      le16(0) + le16(tokens.size()) + tokens);
  // Each FORMULA record: cell, cached number, flags, chn, then ptgExp to the anchor B1.
  for (int k = 0; k < kCells; ++k) {
    records += rec(0x0006, cell(static_cast<std::uint16_t>(k), 1, 0) + f64(0) + le16(0) + le32(0) +
                               le16(5) + "\x01" + le16(0) + le16(1));
  }
  const std::string stream = workbook_stream("", {{"Sheet1", records}});
  const auto path = write_compound(dir, "shared.xls", stream);
  EXPECT_LT(std::filesystem::file_size(path), 100'000u);
  auto result = convert_workbook(path, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->cells, static_cast<std::uint64_t>(kCells));
  const auto sheet = part(dir / "out.xlsx", "xl/worksheets/sheet1.xml");
  const std::string last = "<f>" + std::string(2000, '(') + "A2100" + std::string(2000, ')');
  EXPECT_NE(sheet.find(last), std::string::npos);
}

TEST(ConversionLimits, XlsbSharedFormulaIsDecompiledOnce) {
  using namespace xlsb_test_book;
  TempDir dir;
  auto entries = entries_of(std::filesystem::path(PELTO_SOURCE_DIR) / "tests/fixtures/xlsb" /
                            "sheetjs_values.xlsb");
  // B1 shared down 5,000 rows: A1 (relative, one column to the left) in 2,000 parentheses.
  constexpr std::uint32_t kRows = 5000;
  const std::string tokens = "\x2C" + u32(0) + u16(0xC000 | 0x3FFF) + std::string(2000, '\x15');
  std::string rows;
  for (std::uint32_t r = 0; r < kRows; ++r) {
    rows += row_header(r) + exp_formula(1, 0, 0, 1);
    if (r == 0) rows += record(427, u32(0) + u32(kRows - 1) + u32(1) + u32(1) + parsed(tokens));
  }
  for (auto& [name, bytes] : entries) {
    if (name == "xl/worksheets/sheet1.bin") bytes = sheet_part(rows);
  }
  const auto path = testing_package::write_package(dir, "book.xlsb", entries);
  EXPECT_LT(std::filesystem::file_size(path), 20'000u);
  auto result = convert_workbook(path, dir / "out.xlsx");
  ASSERT_TRUE(result) << result.error().message;
  const auto sheet = part(dir / "out.xlsx", "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<f>" + std::string(2000, '(') + "A5000" + std::string(2000, ')')),
            std::string::npos);
}

}  // namespace
}  // namespace xlsx_engine
