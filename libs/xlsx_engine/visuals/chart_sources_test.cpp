#include "xlsx_engine/visuals/chart_sources.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_workbook;
using testing_package::open_package;

TEST(ChartSourceRefs, SplitsSheetNamesAndFirstCells) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Split> cases[] = {
      {"'Q1 ''24'!$B$2:$B$9", Split{{"Q1 '24", "B2"}}},
      {"'It''s'!A1", Split{{"It's", "A1"}}},
      {" Data!c5 ", Split{{"Data", "C5"}}},
      {"'!A1", Split{{"'", "A1"}}},
      {"[1]Ext!A1!B2", Split{{"[1]Ext!A1", "B2"}}},
      {"Data!A:A", std::nullopt},
      {"Data!1:1", std::nullopt},
      {"Data!Total", std::nullopt},
      {"Rates", std::nullopt},
  };
  for (const auto& [text, split] : cases) EXPECT_EQ(split_sheet_ref(text), split) << text;
  EXPECT_EQ(cell_ref_row("B12"), 12u);
  EXPECT_EQ(cell_ref_row("AB+7"), 7u);
  EXPECT_EQ(cell_ref_row("AB"), std::nullopt);
  EXPECT_EQ(cell_ref_row("A99999999999999999999"), std::nullopt);
  EXPECT_EQ(filter_number_format("General"), std::nullopt);
  EXPECT_EQ(filter_number_format("@"), std::nullopt);
  EXPECT_EQ(filter_number_format("0.0%"), "0.0%");
}

class ChartSourceFormats : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    std::string rows;
    for (int r = 1; r <= 30; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\">";
      for (char c : std::string("ABCDEFGHIJKLMNOPQRSTU")) {
        rows += std::string("<c r=\"") + c + std::to_string(r) + "\"" +
                (r == 2 && c == 'B'   ? " s=\"3\""
                 : r == 2 && c == 'C' ? " s=\"1\""
                                      : "") +
                (r == 2 && c == 'D' ? " s=\"x\"" : "") + (r == 2 && c == 'E' ? " s=\"9\"" : "") +
                "><v>1</v></c>";
      }
      rows += "</row>";
    }
    Entries entries = {
        {"xl/worksheets/sheet1.xml", worksheet("<sheetData>" + rows + "</sheetData>")},
        {"xl/worksheets/sheet2.xml", worksheet("<sheetData/>")}};
    std::string chart = "<c:chartSpace xmlns:c=\"c\"><c:chart>";
    for (char c : std::string("ABCDEFGHIJKLMNOPQRST")) {
      chart += std::string("<c:ser><c:val><c:numRef><c:f>data!$") + c + "$2:$" + c +
               "$30</c:f></c:numRef></c:val></c:ser>";
    }
    chart += "</c:chart></c:chartSpace>";
    entries.emplace_back("xl/charts/chart1.xml", chart);
    entries.emplace_back("xl/charts/chart2.xml", "<c:chartSpace><broken>");
    auto opened = open_package(temp_, entries);
    ASSERT_TRUE(opened.has_value());
    archive_.emplace(std::move(*opened));
    context_ = build_source_format_context(
        {{"Data", "xl/worksheets/sheet1.xml"}, {"\xC3\x84pfel", "xl/worksheets/sheet2.xml"}},
        styles());
  }
  static std::vector<CellStyle> styles() {
    std::vector<CellStyle> formats(4);
    formats[0].number_format = "0.000";
    formats[1].number_format = "General";
    formats[3].number_format = "0.00%";
    return formats;
  }
  std::optional<std::string> lookup(std::string_view reference) {
    ChartSources sources{*archive_, context_};
    return read_source_cell_formats(sources, reference);
  }
  std::optional<Archive> archive_;
  SourceFormatContext context_;
};

TEST_F(ChartSourceFormats, LooksUpTheFirstCellsStyleAndCachesTheAnswer) {
  EXPECT_EQ(find_sheet_part_by_name(context_, "DATA"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(find_sheet_part_by_name(context_, "\xC3\x84PFEL"), "xl/worksheets/sheet2.xml");
  EXPECT_EQ(lookup("Data!$B$2:$B$10"), "0.00%");
  EXPECT_EQ(lookup("Data!C2"), std::nullopt);  // General
  EXPECT_EQ(lookup("Data!A3"), "0.000");       // no s: format 0
  EXPECT_EQ(lookup("Data!D2"), std::nullopt);  // unreadable s
  EXPECT_EQ(lookup("Data!E2"), std::nullopt);  // no such format
  const auto opened = archive_->entries_opened();
  EXPECT_EQ(lookup("Data!B2"), "0.00%");
  EXPECT_EQ(archive_->entries_opened(), opened);

  // Below the last row: the stream ends with sheetData; the miss is cached too.
  EXPECT_EQ(lookup("Data!A31"), std::nullopt);
  EXPECT_TRUE(context_.cache.contains({"xl/worksheets/sheet1.xml", "A31"}));
  const auto after_miss = archive_->entries_opened();
  EXPECT_EQ(lookup("Data!A31"), std::nullopt);
  EXPECT_EQ(archive_->entries_opened(), after_miss);

  const auto size = context_.cache.size();
  EXPECT_EQ(lookup("Rates"), std::nullopt);
  EXPECT_EQ(lookup("Nowhere!A1"), std::nullopt);
  EXPECT_EQ(context_.cache.size(), size);
}

TEST_F(ChartSourceFormats, WarmUpStreamsEachWorksheetOnce) {
  const auto before = archive_->entries_opened();
  warm_source_format_cache(
      *archive_, context_,
      {"xl/charts/chart1.xml", "xl/charts/chart2.xml", "xl/charts/missing.xml"});
  // The two chart parts (the third is missing) and one stream of the worksheet for 20 series.
  EXPECT_EQ(archive_->entries_opened() - before, 3u);
  EXPECT_EQ(context_.cache.size(), 20u);
  const auto warmed = archive_->entries_opened();
  EXPECT_EQ(lookup("Data!B2"), "0.00%");
  EXPECT_EQ(lookup("Data!T2"), "0.000");
  EXPECT_EQ(archive_->entries_opened(), warmed);
}

}  // namespace
}  // namespace xlsx_engine
