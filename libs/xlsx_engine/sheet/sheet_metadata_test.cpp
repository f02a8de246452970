#include "xlsx_engine/sheet/sheet_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/parts/test_package.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using testing_workbook::worksheet;

SheetMetadata meta(const std::string& body, std::uint64_t& budget,
                   const ThemePalette& palette = {}) {
  auto result = read_sheet_metadata_text(worksheet(body), palette, budget);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result.value_or(SheetMetadata{});
}

SheetMetadata meta(const std::string& body) {
  std::uint64_t budget = kOpenCellBudget;
  return meta(body, budget);
}

std::string cells(std::size_t n, std::size_t per_row = 4) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % per_row == 0) {
      if (i) out += "</row>";
      out += "<row r=\"" + std::to_string(i / per_row + 1) + "\">";
    }
    out += "<c s=\"1\"><v>1</v></c>";
  }
  if (n) out += "</row>";
  return out;
}

TEST(SheetMetadata, ExtentAndCounts) {
  auto empty = meta("");
  EXPECT_EQ(empty.row_count, 1u);
  EXPECT_EQ(empty.column_count, 1u);
  EXPECT_EQ(empty.stored_cell_count, 0u);
  EXPECT_EQ(empty.value_cell_count, 0u);
  EXPECT_EQ(empty.value_row_count, 0u);
  EXPECT_EQ(empty.value_column_count, 0u);

  // A dimension up to XFD is not trusted: the columns come from the cells.
  auto wide = meta(
      R"(<dimension ref="A1:XFD10"/><sheetData><row r="3"><c r="C3"><v>1</v></c></row></sheetData>)");
  EXPECT_EQ(wide.row_count, 10u);
  EXPECT_EQ(wide.column_count, 3u);
  EXPECT_EQ(wide.stored_cell_count, 1u);

  std::uint64_t budget = 100;
  auto trusted =
      meta(R"(<dimension ref="$A$1:$D$5000"/><sheetData>)" + cells(40) + "</sheetData>", budget);
  EXPECT_EQ(trusted.row_count, 5000u);
  EXPECT_EQ(trusted.column_count, 4u);
  EXPECT_EQ(trusted.stored_cell_count, 40u);
  EXPECT_EQ(budget, 60u);

  auto untrusted =
      meta(R"(<dimension ref="A1:B4999"/><sheetData>)" + cells(10, 2) + "</sheetData>", budget);
  EXPECT_EQ(untrusted.row_count, 4999u);
  EXPECT_EQ(untrusted.stored_cell_count, 10u);
  EXPECT_EQ(budget, 60u);

  // Stored cells reaching what is left of the budget stop the scan.
  auto stopped =
      meta(R"(<dimension ref="A1:D5000"/><sheetData>)" + cells(60) + "</sheetData>", budget);
  EXPECT_EQ(stopped.row_count, 5000u);
  EXPECT_EQ(stopped.stored_cell_count, std::nullopt);
  EXPECT_EQ(stopped.value_row_count, std::nullopt);
  EXPECT_EQ(budget, 0u);
  auto after =
      meta(R"(<dimension ref="A1:D5000"/><sheetData>)" + cells(1) + "</sheetData>", budget);
  EXPECT_EQ(after.stored_cell_count, std::nullopt);
  EXPECT_EQ(after.column_count, 4u);

  auto rows = meta(
      R"(<sheetData><row r="7"><c r="C7"/><c/><c s="0"/></row><row/><row r="100"/></sheetData>)");
  EXPECT_EQ(rows.row_count, 100u);
  EXPECT_EQ(rows.column_count, 5u);  // C, then D and E
  EXPECT_EQ(rows.stored_cell_count, 1u);

  auto valued = meta(
      R"(<sheetData><row r="1"><c r="A1" s="0"/></row><row><c r="B2"><v/></c><c><f>1</f></c></row></sheetData>)");
  EXPECT_EQ(valued.stored_cell_count, 3u);
  EXPECT_EQ(valued.value_cell_count, 2u);
  EXPECT_EQ(valued.value_row_count, 2u);
  EXPECT_EQ(valued.value_column_count, 3u);
}

TEST(SheetMetadata, ViewFormatAndColumns) {
  struct Zoom {
    std::string view;
    std::optional<std::uint16_t> zoom;
  };
  const std::vector<Zoom> zooms = {
      {R"(<sheetView zoomScale="100"/>)", std::nullopt},
      {R"(<sheetView zoomScale="5"/>)", 10},
      {R"(<sheetView zoomScale="1000"/>)", 400},
      {R"(<sheetView zoomScale="84.5"/>)", 85},
      {R"(<sheetView view="pageLayout" zoomScale="60"/>)", std::nullopt},
      {R"(<sheetView view="pageBreakPreview" zoomScale="60" zoomScaleNormal="70"/>)", 70},
      {R"(<sheetView zoomScale="0" zoomScaleNormal="120"/>)", 120},
      {R"(<sheetView zoomScale="80"/><sheetView/>)", std::nullopt},
  };
  for (const auto& z : zooms) {
    SCOPED_TRACE(z.view);
    EXPECT_EQ(meta("<sheetViews>" + z.view + "</sheetViews>").zoom_scale, z.zoom);
  }

  auto view = meta(
      R"(<sheetPr><tabColor rgb="FF00B050"/><outlinePr summaryBelow="0" summaryRight="yes"/></sheetPr>)"
      R"(<sheetViews><sheetView showGridLines="0" showFormulas="1" showRowColHeaders="false" rightToLeft="true">)"
      R"(<pane xSplit="2.9" ySplit="1" state="frozen"/></sheetView></sheetViews>)"
      R"(<sheetFormatPr defaultRowHeight="0" defaultColWidth="9.5" baseColWidth="8" customHeight="1" outlineLevelRow="300" outlineLevelCol="9"/>)"
      R"(<cols><col min="0" max="0" width="3"/><col min="2" max="3" style="0"/><col min="4" max="5" outlineLevel="9" hidden="1" collapsed="true" style="2"/><col min="6" width="3"/></cols>)");
  EXPECT_EQ(view.tab_color, "#00B050");
  EXPECT_FALSE(view.outline_summary_below);
  EXPECT_TRUE(view.outline_summary_right);
  EXPECT_FALSE(view.show_grid_lines);
  EXPECT_TRUE(view.show_formulas);
  EXPECT_FALSE(view.show_row_col_headers);
  EXPECT_TRUE(view.right_to_left);
  ASSERT_TRUE(view.freeze.has_value());
  EXPECT_EQ(view.freeze->frozen_columns, 2u);
  EXPECT_EQ(view.freeze->frozen_rows, 1u);
  EXPECT_EQ(view.default_row_height, std::nullopt);
  EXPECT_EQ(view.default_column_width, 9.5);
  EXPECT_EQ(view.base_column_width, 8.0);
  EXPECT_TRUE(view.default_row_height_fixed);
  EXPECT_EQ(view.outline_level_row, 0);
  EXPECT_EQ(view.outline_level_col, 7);
  ASSERT_EQ(view.column_widths.size(), 2u);
  EXPECT_EQ(view.column_widths[0].start_column, 0u);
  EXPECT_EQ(view.column_widths[0].end_column, 0u);
  EXPECT_EQ(view.column_widths[0].width, 3.0);
  EXPECT_EQ(view.column_widths[1].start_column, 3u);
  EXPECT_EQ(view.column_widths[1].outline_level, 7);
  EXPECT_TRUE(view.column_widths[1].hidden);
  EXPECT_TRUE(view.column_widths[1].collapsed);
  EXPECT_EQ(view.column_widths[1].style_index, 2u);

  EXPECT_EQ(
      meta(R"(<sheetViews><sheetView><pane xSplit="3" state="split"/></sheetView></sheetViews>)")
          .freeze,
      std::nullopt);

  ThemePalette palette;
  palette.colors.resize(12, RgbTriple{0, 0, 0});
  palette.colors[4] = RgbTriple{0x44, 0x72, 0xC4};
  std::uint64_t budget = kOpenCellBudget;
  auto themed = meta(R"(<sheetPr><tabColor theme="4" tint="-0.5"/></sheetPr>)", budget, palette);
  EXPECT_EQ(themed.tab_color, format_tinted_hex(pack_rgb(palette.colors[4]), -0.5));
}

TEST(SheetMetadata, FailuresAndSkeleton) {
  std::uint64_t budget = kOpenCellBudget;
  EXPECT_EQ(read_sheet_metadata_text("<worksheet><sheetData></worksheet>", {}, budget).error().kind,
            EngineError::Kind::Workbook);
  EXPECT_EQ(read_sheet_metadata_text(R"(<worksheet><dimension ref=A1/></worksheet>)", {}, budget)
                .error()
                .kind,
            EngineError::Kind::Workbook);

  const std::string part =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<x:worksheet xmlns:x="urn:x"><x:dimension ref="A1"/><x:sheetData><x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row></x:sheetData>)"
      R"(<!-- note --><x:extLst>a &amp; b<![CDATA[<raw>]]></x:extLst><x:sheetData/></x:worksheet>)";
  auto skeleton = copy_sheet_skeleton_text(part, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(skeleton.has_value()) << skeleton.error().message;
  EXPECT_EQ(
      *skeleton,
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<x:worksheet xmlns:x="urn:x"><x:dimension ref="A1"/><!-- note --><x:extLst>a &amp; b<![CDATA[<raw>]]></x:extLst></x:worksheet>)");
  EXPECT_EQ(copy_sheet_skeleton_text("<worksheet><sheetData><row>", "p").error().kind,
            EngineError::Kind::Workbook);
  EXPECT_EQ(copy_sheet_skeleton_text("<worksheet>\xFF</worksheet>", "xl/s.xml").error(),
            EngineError::workbook("xl/s.xml is not valid UTF-8."));
}

// The one-pass reading of a part gives what the metadata reader and the
// skeleton copy give one after the other: the same records, the same budget
// left, and each fault where the separate reader would report it.
TEST(SheetMetadata, OnePassMatchesTheTwoReaders) {
  const std::string trusted_cells = R"(<dimension ref="A1:D5000"/><sheetData>)" + cells(60);
  struct Case {
    const char* label;
    std::string part;
    std::uint64_t budget;
    int fails;  // 0 none, 1 the skeleton only, 2 the metadata
  };
  const std::vector<Case> cases = {
      {"plain",
       worksheet(R"(<sheetViews><sheetView zoomScale="80"/></sheetViews><sheetData>)" + cells(9) +
                 R"(</sheetData><extLst><ext uri="x"/></extLst>)"),
       kOpenCellBudget, 0},
      {"budget stops the metadata", worksheet(trusted_cells + "</sheetData><pageMargins/>"), 30, 0},
      {"no budget left", worksheet(trusted_cells + "</sheetData>"), 0, 0},
      {"fault after the budget stop", worksheet(trusted_cells + "</sheetData><a></b>"), 30, 1},
      {"bad attribute after the stop", worksheet(trusted_cells + "</sheetData><a b=c/>"), 30, 0},
      {"not UTF-8 after the stop", worksheet(trusted_cells + "</sheetData><a>\xFF</a>"), 30, 1},
      {"fault the metadata meets", worksheet("<sheetData><row></sheetData>"), kOpenCellBudget, 2},
      {"bad attribute the metadata reads", worksheet(R"(<dimension ref=A1/>)"), kOpenCellBudget, 2},
  };
  pelto::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto package = testing_package::write_package(dir, "one-pass.xlsx", {{"s.xml", c.part}});
    auto archive = Archive::open(package);
    ASSERT_TRUE(archive.has_value());
    std::uint64_t separate_budget = c.budget;
    auto metadata = read_sheet_metadata(*archive, "s.xml", {}, separate_budget);
    auto skeleton = copy_sheet_skeleton(*archive, "s.xml");
    std::uint64_t one_pass_budget = c.budget;
    auto reading = read_sheet_part(*archive, "s.xml", {}, one_pass_budget);
    EXPECT_EQ(one_pass_budget, separate_budget);
    EXPECT_EQ(!metadata ? 2 : !skeleton ? 1 : 0, c.fails);
    ASSERT_EQ(reading.has_value(), metadata.has_value());
    if (!metadata) {
      EXPECT_EQ(reading.error(), metadata.error());
      continue;
    }
    EXPECT_EQ(reading->declared_size, c.part.size());
    EXPECT_TRUE(reading->metadata == *metadata);
    EXPECT_EQ(reading->skeleton, skeleton);
  }
}

// Sheets of every shape the skim meets, the faults included.
struct SkimCase {
  const char* label;
  std::string body;
  std::uint64_t budget;
};

std::vector<SkimCase> skim_table() {
  std::string many;
  for (int r = 1; r <= 400; ++r) {
    many += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
            "\" t=\"inlineStr\"><is><t>a &amp; b</t></is></c><c s=\"1\"/><c><v>2</v></c>" +
            "<!-- c --><c r=\"F" + std::to_string(r) + "\"><f>1+1</f><v>2</v></c></row>";
  }
  return {
      {"no dimension", "<sheetData>" + cells(30, 5) + "</sheetData>", kOpenCellBudget},
      {"trusted dimension, budget left",
       R"(<dimension ref="A1:D5000"/><sheetData>)" + cells(60) + "</sheetData>", kOpenCellBudget},
      {"trusted dimension, budget spent",
       R"(<dimension ref="A1:D5000"/><sheetData>)" + cells(60) + "</sheetData>", 25},
      {"inline strings, formulas, comments", "<sheetData>" + many + "</sheetData>",
       kOpenCellBudget},
      {"empty and style-only cells",
       R"(<sheetData><row r="2"><c/><c r="C2"/><c s="3"/><c r="E2" s="0"></c><c r="F2"></c></row></sheetData>)",
       kOpenCellBudget},
      {"rows out of order, no references",
       R"(<sheetData><row r="9"><c><v>1</v></c><c><v>2</v></c></row><row r="3"><c r="B3"><v>1</v></c></row><row><c><v>1</v></c></row></sheetData>)",
       kOpenCellBudget},
      {"text with > and entities, CDATA",
       R"(<sheetData><row r="1"><c r="A1" t="str"><v>a > b &lt; c</v></c><c r="B1"><v><![CDATA[<1>]]></v></c><c r="C1" t="a>b"><v>&#49;</v></c></row></sheetData>)",
       kOpenCellBudget},
      {"attribute forms",
       "<sheetData><row r=\"1\"><c r='A1'\ts='1'><v>1</v></c><c r = \"B1\"><v>1</v></c>"
       "<c r=\"C&#49;\"><v>1</v></c><c x:r=\"D1\" xmlns:x=\"u\"><v>1</v></c>"
       "<c r=\"E1\" s=\"1\" t=\"n\" t=\"s\"><v>1</v></c><c r=\"F1\" s=\"1\" x><v>1</v></c>"
       "<c r=\"ZZ\"><v>1</v></c><c a=\"1\" b=\"2\" d=\"3\" e=\"4\" g=\"5\" h=\"6\" i=\"7\" "
       "j=\"8\" k=\"9\" s=\"1\"/></row></sheetData>",
       kOpenCellBudget},
      {"prefixed names",
       R"(<x:sheetData xmlns:x="u"><x:row r="4"><x:c r="B4"><x:v>1</x:v></x:c ></x:row></x:sheetData >)",
       kOpenCellBudget},
      {"other elements inside the cells",
       R"(<sheetData><col min="1" max="2" width="9"/><sheetData><c r="A7"><v>1</v></c></sheetData><dimension ref="A1:B2"/></sheetData>)",
       kOpenCellBudget},
      {"duplicated reference", R"(<sheetData><row><c r="A1" r="B1"/></row></sheetData>)",
       kOpenCellBudget},
      {"attribute without a value", R"(<sheetData><row><c r="A1" x/></row></sheetData>)",
       kOpenCellBudget},
      {"unquoted reference", R"(<sheetData><row><c r=A1/></row></sheetData>)", kOpenCellBudget},
      {"mismatched end", R"(<sheetData><row><c><v>1</c></row></sheetData>)", kOpenCellBudget},
      {"unterminated reference", R"(<sheetData><row><c><v>&amp</v></c></row></sheetData>)",
       kOpenCellBudget},
      {"tag without a name", R"(<sheetData><row><></row></sheetData>)", kOpenCellBudget},
      {"part ends in the cells", "<sheetData>" + many, kOpenCellBudget},
      {"fault after the budget stop",
       R"(<dimension ref="A1:D5000"/><sheetData>)" + cells(60) + "<c></d></sheetData>", 25},
  };
}

// The fast way over the cells counts what the reader taking every event
// counts, and fails where it fails, on sheets of every shape; so does the
// one-pass reading, whose skeleton stays the separate copy's.
TEST(SheetMetadata, SkimmedCellsCountAsEveryEvent) {
  const auto cases = skim_table();
  pelto::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string part = worksheet(c.body);
    std::uint64_t every_budget = c.budget;
    auto every = read_sheet_metadata_events(part, {}, every_budget);
    std::uint64_t skim_budget = c.budget;
    auto skimmed = read_sheet_metadata_text(part, {}, skim_budget);
    EXPECT_EQ(skim_budget, every_budget);
    ASSERT_EQ(skimmed.has_value(), every.has_value())
        << (every ? skimmed.error().message : every.error().message);
    if (!every) {
      EXPECT_EQ(skimmed.error(), every.error());
    } else {
      EXPECT_TRUE(*skimmed == *every);
    }

    const auto package = testing_package::write_package(dir, "skim.xlsx", {{"s.xml", part}});
    auto archive = Archive::open(package);
    ASSERT_TRUE(archive.has_value());
    std::uint64_t part_budget = c.budget;
    auto reading = read_sheet_part(*archive, "s.xml", {}, part_budget);
    ASSERT_EQ(reading.has_value(), every.has_value());
    if (!every) {
      EXPECT_EQ(reading.error(), every.error());
      continue;
    }
    EXPECT_EQ(part_budget, every_budget);
    EXPECT_TRUE(reading->metadata == *every);
    EXPECT_EQ(reading->skeleton, copy_sheet_skeleton_text(part, "s.xml"));
  }
}

// Rows counted in pieces on helpers give what one reading of the whole part gives, on every
// sheet of the skim's table and on those whose counts cross pieces: the outcome or fault, the
// metadata, the skeleton, the budget left and whether it counted, with a cut at every row and
// cuts that fall anywhere else.
TEST(SheetMetadata, RowsCountedInPiecesGiveWhatTheWholeReadGives) {
  std::string numberless;
  for (int r = 1; r <= 300; ++r) {
    numberless += fmt::format(
        R"(<row r="{0}"><c r="C{0}"><v>1</v></c><c s="1"/></row><row><c/><c><v>1</v></c></row>)",
        3 * r);
  }
  const std::string trusted = R"(<dimension ref="A1:D5000"/><sheetData>)";
  std::vector<SkimCase> table = skim_table();
  const std::vector<SkimCase> crossing = {
      {"rows without numbers after numbered rows", "<sheetData>" + numberless + "</sheetData>",
       kOpenCellBudget},
      {"budget spent in a later piece", trusted + cells(2000) + "</sheetData>", 1500},
      {"budget spent at the last cell", trusted + cells(2000) + "</sheetData>", 2000},
      {"budget left after the rows", trusted + cells(2000) + "</sheetData>", 2001},
      {"no budget left", trusted + cells(2000) + "</sheetData>", 0},
      {"elements between rows",
       trusted + cells(800) +
           R"(<col min="1" max="2" width="9"/><dimension ref="A1:B2"/><sheetData/>)" + cells(800) +
           "</sheetData>",
       kOpenCellBudget},
      {"the sheet data closed between rows",
       trusted + cells(800) + "<sheetData></sheetData>" + cells(800) + "</sheetData>", 1000},
      {"a bad attribute between rows",
       "<sheetData>" + cells(800) + "<col min=1/>" + cells(800) + "</sheetData>", kOpenCellBudget},
      {"a fault in a later piece after the budget stop",
       trusted + cells(800) + "<row><c></d></row>" + cells(800) + "</sheetData>", 100},
      {"a row start in a comment between rows",
       "<sheetData>" + cells(800) + "<!-- <row r=\"1\"> -->" + cells(800) + "</sheetData>",
       kOpenCellBudget},
      {"rows after the sheet data",
       "<sheetData>" + cells(800) + "</sheetData>" + cells(40) + R"(<pageMargins/>)",
       kOpenCellBudget},
  };
  table.insert(table.end(), crossing.begin(), crossing.end());
  pelto::test::TempDir dir;
  struct Outcome {
    std::string answer;
    std::uint64_t budget = 0;
    bool budget_used = false;
    std::optional<SheetPartReading> reading;
  };
  const auto read = [&](const std::filesystem::path& package, std::uint64_t budget,
                        std::optional<std::size_t> piece_bytes) {
    auto archive = Archive::open(package);
    EXPECT_TRUE(archive.has_value());
    Outcome out;
    out.budget = budget;
    SheetPartPieces pieces;
    pieces.from = piece_bytes ? 0 : std::numeric_limits<std::uint64_t>::max();
    pieces.bytes = piece_bytes.value_or(kPieceBytes);
    auto reading = read_sheet_part(*archive, "s.xml", {}, out.budget, &out.budget_used, pieces);
    out.answer = reading ? "ok" : reading.error().reply_message();
    if (reading) out.reading = std::move(*reading);
    return out;
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.label);
    const auto package =
        testing_package::write_package(dir, "pieces.xlsx", {{"s.xml", worksheet(c.body)}});
    const auto whole = read(package, c.budget, std::nullopt);
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{700}, std::size_t{5000}}) {
      SCOPED_TRACE(bytes);
      const auto apart = read(package, c.budget, bytes);
      EXPECT_EQ(apart.answer, whole.answer);
      EXPECT_EQ(apart.budget, whole.budget);
      EXPECT_EQ(apart.budget_used, whole.budget_used);
      ASSERT_EQ(apart.reading.has_value(), whole.reading.has_value());
      if (!whole.reading) continue;
      EXPECT_EQ(apart.reading->declared_size, whole.reading->declared_size);
      EXPECT_TRUE(apart.reading->metadata == whole.reading->metadata);
      EXPECT_EQ(apart.reading->skeleton, whole.reading->skeleton);
    }
  }
}

// The bytes a page is answered with for each of those sheets: open, then every cell and the
// row outline once the index is done, as digests taken before the read path was made faster.
// Work on the skim, the index or the writers must leave every one of them as it is.
TEST(SheetMetadata, TheRepliesOverEverySkimmedSheetKeepTheirBytes) {
  const std::map<std::string, std::string> golden = {
      {"no dimension", "55cdb8c3997eb72110b0af40969dabbf82a678694f5b335a3ded266addbc4582"},
      {"trusted dimension, budget left",
       "9c95c8a7234ead22a3e448d37ca60f61246235ae4b0d083cfbda1cca1e1f5929"},
      {"trusted dimension, budget spent",
       "9c95c8a7234ead22a3e448d37ca60f61246235ae4b0d083cfbda1cca1e1f5929"},
      {"inline strings, formulas, comments",
       "594139ef8a89d74b26a8cd0f53b11a6caaa7aad2b5244ec126ebda4ef67e8274"},
      {"empty and style-only cells",
       "25c1fa152e7cf2b938d92b2f44852818c527931d614735bc9ee6fa5db0d7dcd3"},
      {"rows out of order, no references",
       "833a3e9419c1169fb3ae23fa0f2d0b737bfe67521e662cabd5f780e89c394676"},
      {"text with > and entities, CDATA",
       "331c7315fc67f232224ad359d003a4eca427fc1712d951b1d0893f01ab93da97"},
      {"attribute forms", "63203dacc19ece9eac87d2a7db52ea3f92826484d010dc0762c273cdea5b3006"},
      {"prefixed names", "5ad8403492a3b48077dd192214d7fd8c8bfcc7d1c0bb9432c01fffedf13612a9"},
      {"other elements inside the cells",
       "b25780fc337d59f2970ce75eec76290d6013e08d67a5bd6905d96b740475a992"},
      {"duplicated reference", "ff9b781d67e43cf85d0a01478151e542758b37d462c7b1732ff53c1d0e6b9ec3"},
      {"attribute without a value",
       "72996d018da3e1a0332e7e77c0c29e6d27809e4a2c5e97255a7b269fe241e2eb"},
      {"unquoted reference", "2f1763f519f76dc0a44766115e9ae766fa97b4d302cdbffab23dfe8a46fb6d71"},
      {"mismatched end", "bf690f9f72e906a239fcf36432dfa051397a09ede0a1d0be4123d7d5f919cce8"},
      {"unterminated reference",
       "cf7dccb414e1a6786c4379aa132934642e7cff717593e0a4df0de0a3d9e855e7"},
      {"tag without a name", "c594d458bb2c88c424f4173a3519bd82004aa481e1c6b4af00247c2d340c8a87"},
      {"part ends in the cells",
       "a2b37d8c7626020c7aaca8bba2173957da16dd1d7537e7969d2cd297d33c40bc"},
      {"fault after the budget stop",
       "03bc77d04c979cebfe9451c1e04a8d70aa6c1eaedaf8fc1b1a9e932a9010947d"},
  };

  pelto::test::TempDir dir;
  EngineState state;
  install_workbook_handlers(state);
  const auto call = [&](const std::string& command, const std::string& fields) {
    auto reply = xlsx_engine_request(
        state, R"({"version":1,"requestId":"g","command":")" + command + "\"" + fields + "}");
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  };
  for (const auto& c : skim_table()) {
    SCOPED_TRACE(c.label);
    const auto path = testing_package::write_package(
        dir, "golden.xlsx",
        testing_workbook::workbook_entries(
            {testing_workbook::TestSheet{"S", worksheet(c.body), {}, {}}}));
    pelto::encoding::Sha256 digest;
    std::string opened = call("open", R"(,"path":")" + path.string() + "\"");
    const auto parsed = nlohmann::json::parse(opened);
    std::string session;
    if (parsed["ok"] == true) session = parsed["result"]["sessionId"].get<std::string>();
    // The session's id and the folder are the run's own; everything else is compared.
    const auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
      if (from.empty()) return text;
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
      return text;
    };
    const auto stable = [&](std::string text) {
      return replace_all(replace_all(std::move(text), session, "SESSION"), path.string(), "PATH");
    };
    digest.update(stable(opened));
    if (!session.empty()) {
      for (const auto& sheet : parsed["result"]["sheets"]) {
        const std::string ids = R"(,"sessionId":")" + session + R"(","sheetId":")" +
                                sheet["id"].get<std::string>() + "\"";
        const auto rows = std::max<std::uint64_t>(sheet["rowCount"].get<std::uint64_t>(), 1);
        const auto columns = std::max<std::uint64_t>(sheet["columnCount"].get<std::uint64_t>(), 1);
        std::string range;
        ASSERT_TRUE(pelto::test::eventually([&] {
          range = call("read_range",
                       ids + R"(,"range":{"startRow":0,"endRow":)" + std::to_string(rows - 1) +
                           R"(,"startColumn":0,"endColumn":)" + std::to_string(columns - 1) + "}");
          return range.find("\"indexingComplete\":true") != std::string::npos ||
                 range.find("\"ok\":false") != std::string::npos;
        }));
        digest.update(stable(range));
        digest.update(stable(call("read_row_outline", ids)));
      }
      call("close", R"(,"sessionId":")" + session + "\"");
    }
    const auto hex = digest.finish_hex();
    const auto expected = golden.find(c.label);
    EXPECT_TRUE(expected != golden.end() && expected->second == hex)
        << "{\"" << c.label << "\", \"" << hex << "\"},";
  }
}

}  // namespace
}  // namespace xlsx_engine
