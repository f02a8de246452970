#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/index/worksheet_stream.hpp"
#include "xlsx_engine/model/chunk_records.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using testing_package::write_package;
using namespace testing_workbook;

std::string rows_of_cells(std::uint64_t first_row, std::uint64_t last_row) {
  std::string xml;
  for (auto r = first_row; r <= last_row; ++r) {
    xml += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c></row>)", r);
  }
  return xml;
}

// Index threads named xlsx-index-N still running in this process.
int index_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("xlsx-index-")) ++count;
  }
  return count;
}

// The reader run by hand over one sheet part, each publication noted.
class StreamTest : public pelto::test::TempDirTest {
 protected:
  struct Publication {
    std::uint64_t chunk;
    std::uint64_t through;
    bool file;
    std::size_t outline;
    friend bool operator==(const Publication&, const Publication&) = default;
  };

  EngineResult<void> stream(const std::string& sheet_xml) {
    const auto book =
        write_package(temp_, "stream.xlsx", workbook_entries({TestSheet{"S", sheet_xml, {}, {}}}));
    index_dir_ = temp_ / "index";
    fs::create_directories(index_dir_);
    auto file = open_package_file(book.string());
    EXPECT_TRUE(file.has_value());
    WorksheetStreamInputs in;
    in.file = *file;
    in.part_name = "xl/worksheets/sheet1.xml";
    in.index_dir = index_dir_;
    in.tables = tables_;
    in.picture_cells = pictures_;
    in.index = index_;
    in.cancel = &cancel_;
    in.after_publish = [this](std::uint64_t chunk) {
      std::lock_guard lock(index_->lock);
      published_.push_back(Publication{chunk, index_->indexed_through.value_or(~0ull),
                                       index_->chunks.contains(chunk), index_->outline.size()});
    };
    return read_worksheet_stream(in);
  }

  std::string chunk_text(std::uint64_t n) {
    std::ifstream in(chunk_file_path(index_dir_, 0, n));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The chunk's cells as a reply shows them, what they name put in place.
  ChunkData chunk(std::uint64_t n) {
    const std::string text = chunk_text(n);
    auto data = deserialize_chunk_data(text);
    EXPECT_TRUE(data.has_value()) << text;
    // Read once the stream is done, so without the index's lock, which a caller may hold.
    SheetCellSources sources(tables_);
    sources.take_groups(*index_);
    for (auto& cell : data->cells) resolve_stored_cell(cell, &sources);
    return data.value_or(ChunkData{});
  }

  std::shared_ptr<SessionTables> tables_ = std::make_shared<SessionTables>();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pictures_;
  std::shared_ptr<SheetIndex> index_ = std::make_shared<SheetIndex>();
  std::atomic<bool> cancel_{false};
  fs::path index_dir_;
  std::vector<Publication> published_;
};

TEST_F(StreamTest, BlocksAreCutEvery256RowsAndPublishedWithTheirIndexedRow) {
  const struct {
    const char* label;
    std::string sheet_data;
    std::vector<Publication> published;
  } cases[] = {
      {"rows 0 to 300", rows_of_cells(1, 301), {{0, 255, true, 0}, {1, 300, true, 0}}},
      {"first content at row 1,000",
       rows_of_cells(1001, 1001),
       {{0, 767, false, 0}, {3, 1000, true, 0}}},
      {"no cells", "", {{0, 0, false, 0}}},
      {"row 10 after row 600",
       rows_of_cells(1, 1) + rows_of_cells(601, 601) + rows_of_cells(11, 11),
       {{0, 511, true, 0}, {2, 511, true, 0}, {0, 600, true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    index_ = std::make_shared<SheetIndex>();
    published_.clear();
    ASSERT_TRUE(stream(worksheet("<sheetData>" + c.sheet_data + "</sheetData>")).has_value());
    EXPECT_EQ(published_, c.published);
    fs::remove_all(index_dir_);
  }
}

TEST_F(StreamTest, AChunkMetAgainKeepsItsEarlierRows) {
  ASSERT_TRUE(stream(worksheet("<sheetData>" + rows_of_cells(1, 1) + rows_of_cells(601, 601) +
                               rows_of_cells(11, 11) + "</sheetData>"))
                  .has_value());
  const auto first = chunk(0);
  ASSERT_EQ(first.cells.size(), 2u);
  EXPECT_EQ(first.cells[0].row, 0u);
  EXPECT_EQ(first.cells[1].row, 10u);
  EXPECT_EQ(chunk(2).cells.size(), 1u);
  // Nothing half-written stays beside the chunk files.
  for (const auto& entry : fs::directory_iterator(index_dir_)) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(StreamTest, CellValuesByType) {
  tables_->shared_strings = {SharedStringItem{"zero", {}}, SharedStringItem{"one", {}}};
  tables_->style_differs = {false, false, false, true};
  pictures_ = {{0, 9}};
  const auto num = [](std::uint64_t column, double v, std::uint64_t style = 0) {
    CellRecord r;
    r.column = column;
    r.value = CellValue{v};
    r.style_index = style;
    return r;
  };
  const auto text = [](std::uint64_t column, std::string v) {
    CellRecord r;
    r.column = column;
    r.value = CellValue{std::move(v)};
    r.style_index = 0;
    return r;
  };
  const auto flag = [](std::uint64_t column, bool v) {
    CellRecord r;
    r.column = column;
    r.value = CellValue{v};
    r.style_index = 0;
    return r;
  };
  CellRecord nan_cell;
  nan_cell.column = 5;
  nan_cell.style_index = 0;  // NaN is written as null and reads back as no value
  CellRecord styled_empty;
  styled_empty.column = 7;
  styled_empty.style_index = 3;
  CellRecord styled_picture = styled_empty;
  styled_picture.column = 9;
  CellRecord formula = num(11, 6.0);
  formula.formula = "=SUM(A1:A3)";
  CellRecord runs = text(13, "ab");
  RichRun bold_a;
  bold_a.text = "a";
  bold_a.bold = true;
  RichRun plain_b;
  plain_b.text = "b";
  runs.rich = std::vector<RichRun>{bold_a, plain_b};
  CellRecord error = text(15, "#N/A");

  ASSERT_TRUE(
      stream(
          worksheet(
              R"(<sheetData><row r="1">)"
              R"(<c r="A1" t="b"><v>true</v></c>)"  // only "1" is true
              R"(<c r="B1" t="b"/>)"                // no v: false
              R"(<c r="C1"><v> 12 </v></c>)"        // a number between spaces
              R"(<c r="D1"><v>12abc</v></c>)"       // text
              R"(<c r="E1" t="s"><v>999</v></c>)"   // no such string, no record
              R"(<c r="F1"><v>NaN</v></c>)"
              R"(<c r="G1" s="2"/>)"                       // a style like the default
              R"(<c r="H1" s="3"/>)"                       // a style that differs
              R"(<c r="I1" s="3" t="s"><v>1</v></c>)"      // column 8
              R"(<c r="J1" s="3"><f>1+1</f><v>2</v></c>)"  // a picture cell
              R"(<c r="K1" t="s"><v>1</v></c>)"
              R"(<c r="L1"><f>SUM(A1:A3)</f><v>6</v></c>)"
              R"(<c r="M1" t="inlineStr"><is><r><t>plain</t></r></is></c>)"
              R"(<c r="N1" t="inlineStr"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r></is></c>)"
              R"(<c r="O1" t="inlineStr"><is><t xml:space="preserve"> kept </t></is></c>)"
              R"(<c r="P1" t="e"><v>#N/A</v></c>)"
              R"(<c r="Q1" t="inlineStr"><is><t> trimmed </t></is></c>)"
              R"(</row></sheetData>)"))
          .has_value());
  CellRecord string_styled = text(8, "one");
  string_styled.style_index = 3;
  const std::vector<CellRecord> expected = {
      flag(0, false),     flag(1, false), num(2, 12.0),        text(3, "12abc"),
      nan_cell,           styled_empty,   string_styled,       styled_picture,
      text(10, "one"),    formula,        text(12, "plain"),   runs,
      text(14, " kept "), error,          text(16, "trimmed"),
  };
  EXPECT_EQ(chunk(0).cells, expected);
  std::lock_guard lock(index_->lock);
  ASSERT_EQ(index_->formula_cells.size(), 1u);
  EXPECT_EQ(index_->formula_cells[0], formula);
}

TEST_F(StreamTest, SharedFormulaMembersAreExpandedAndGroupsStoredAtTheEndBySi) {
  ASSERT_TRUE(
      stream(
          worksheet(R"(<sheetData><row r="1">)"
                    R"(<c r="A1"><f t="shared" ref="A1:A3" si="1">B1*2</f><v>2</v></c>)"
                    R"(<c r="C1"><f t="shared" ref="C1:C2" si="0">D1+1</f><v>1</v></c>)"
                    R"(<c r="E1"><f t="shared" ref="E1:E2" si="2">_xlfn.CONCAT(F1)</f></c></row>)"
                    R"(<row r="2"><c r="A2"><f t="shared" si="1"/><v>4</v></c>)"
                    R"(<c r="C2"><f t="shared" si="0"></f><v>1</v></c>)"
                    R"(<c r="E2"><f t="shared" si="2"/></c></row>)"
                    R"(</sheetData>)"))
          .has_value());
  const auto cells = chunk(0).cells;
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(cells[3].formula, "=B2*2");
  EXPECT_EQ(cells[4].formula, "=D2+1");
  // A member's moved text loses the function prefix as the anchor's does.
  EXPECT_EQ(cells[2].formula, "=CONCAT(F1)");
  EXPECT_EQ(cells[5].formula, "=CONCAT(F2)");
  std::lock_guard lock(index_->lock);
  // The members have no copy of their own among the formula cells.
  ASSERT_EQ(index_->formula_cells.size(), 3u);
  EXPECT_EQ(index_->formula_cells[0].formula, "=B1*2");
  ASSERT_EQ(index_->shared_groups.size(), 3u);
  EXPECT_EQ(index_->shared_groups[0].si, 0u);
  EXPECT_EQ(index_->shared_groups[1].si, 1u);
  EXPECT_EQ(index_->shared_groups[1].formula, "=B1*2");
}

TEST_F(StreamTest, OutlineRowsGrowWithEachBlockAndRowNumbersFollowTheRules) {
  std::string rows;
  for (int r = 1; r <= 600; r += 100) {
    rows += fmt::format(R"(<row r="{}" outlineLevel="9" hidden="1"><c><v>1</v></c></row>)", r);
  }
  // Rows and cells without r follow on from the last ones.
  rows += R"(<row collapsed="1" ht="-3"><c><v>1</v></c><c><v>2</v></c></row>)";
  rows += R"(<row r="0" ht="20" customHeight="1" s="4" customFormat="1"/>)";
  ASSERT_TRUE(stream(worksheet("<sheetData>" + rows + "</sheetData>")).has_value());
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0].outline, 3u);
  EXPECT_EQ(published_[1].outline, 7u);
  std::lock_guard lock(index_->lock);
  EXPECT_EQ(index_->outline[0].level, 7u);  // above 7 is stored as 7
  EXPECT_TRUE(index_->outline[0].hidden);
  EXPECT_EQ(index_->outline[6].row, 501u);
  EXPECT_TRUE(index_->outline[6].collapsed);
  const auto last = chunk(1);
  ASSERT_EQ(last.cells.size(), 5u);
  EXPECT_EQ(last.cells[4].row, 501u);
  EXPECT_EQ(last.cells[4].column, 1u);
  ASSERT_EQ(last.rows.size(), 5u);
  EXPECT_FALSE(last.rows[3].height.has_value());  // a negative height is no height
  EXPECT_EQ(last.rows[4], (RowProperty{502, 20.0, true, false, {}, false, 4}));
}

TEST_F(StreamTest, CancelStopsAfterTheCurrentEventWithSuccessAndNoGroups) {
  cancel_ = false;
  std::atomic<int> publications{0};
  std::string rows = R"(<row r="1"><c r="A1"><f t="shared" ref="A1:A2" si="0">B1</f></c></row>)";
  rows += rows_of_cells(2, 2000);
  const auto book = write_package(
      temp_, "cancel.xlsx",
      workbook_entries({TestSheet{"S", worksheet("<sheetData>" + rows + "</sheetData>"), {}, {}}}));
  index_dir_ = temp_ / "index";
  fs::create_directories(index_dir_);
  WorksheetStreamInputs in;
  in.file = *open_package_file(book.string());
  in.part_name = "xl/worksheets/sheet1.xml";
  in.index_dir = index_dir_;
  in.tables = tables_;
  in.index = index_;
  in.cancel = &cancel_;
  in.after_publish = [&](std::uint64_t) {
    if (++publications == 2) cancel_ = true;
  };
  ASSERT_TRUE(read_worksheet_stream(in).has_value());
  EXPECT_EQ(publications, 2);
  std::lock_guard lock(index_->lock);
  EXPECT_EQ(index_->indexed_through, 511u);
  EXPECT_TRUE(index_->shared_groups.empty());
}

// What one reading of a sheet part leaves: its answer, every publication, the chunk files'
// bytes and what the index holds at the end.
struct StreamOutcome {
  std::string answer;
  std::vector<std::string> publications;
  std::map<std::string, std::string> files;
  std::string index;
  friend bool operator==(const StreamOutcome&, const StreamOutcome&) = default;
};

class PiecesTest : public pelto::test::TempDirTest {
 protected:
  StreamOutcome read(const fs::path& book, std::optional<std::size_t> piece_bytes) {
    const fs::path dir = temp_ / fmt::format("index-{}", runs_++);
    fs::create_directories(dir);
    auto index = std::make_shared<SheetIndex>();
    StreamOutcome out;
    WorksheetStreamInputs in;
    in.file = *open_package_file(book.string());
    in.part_name = "xl/worksheets/sheet1.xml";
    in.index_dir = dir;
    in.tables = tables_;
    in.index = index;
    in.pieces_from = piece_bytes ? 0 : std::numeric_limits<std::uint64_t>::max();
    in.piece_bytes = piece_bytes;
    in.after_publish = [&](std::uint64_t chunk) {
      std::lock_guard lock(index->lock);
      out.publications.push_back(fmt::format("{} through {} outline {} formulas {}", chunk,
                                             index->indexed_through.value_or(~0ull),
                                             index->outline.size(), index->formula_cells.size()));
    };
    auto answer = read_worksheet_stream(in);
    out.answer = answer ? "ok" : answer.error().reply_message();
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream file(entry.path(), std::ios::binary);
      out.files[entry.path().filename().string()] =
          std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    std::lock_guard lock(index->lock);
    ReadRangeResult records;
    static_cast<SheetRecords&>(records) = index->records;
    nlohmann::json j = {{"through", index->indexed_through.value_or(~0ull)},
                        {"formulas", index->formula_cells},
                        {"truncated", index->formula_cells_truncated},
                        {"outline", index->outline},
                        {"groups", index->shared_groups},
                        {"records", records},
                        {"media", index->header_footer_media}};
    for (const auto& [chunk, path] : index->chunks) j["chunks"].push_back(chunk);
    out.index = j.dump();
    return out;
  }

  std::shared_ptr<SessionTables> tables_ = std::make_shared<SessionTables>();
  int runs_ = 0;
};

// Rows read in pieces on helpers leave what one reader of the whole part leaves, whatever
// the sheet holds and wherever the pieces are cut: a cut at every row, and cuts that fall
// anywhere else (inside comments, texts and tags, which the part is then read whole for).
TEST_F(PiecesTest, RowsReadInPiecesLeaveWhatTheWholeReadLeaves) {
  tables_->shared_strings = {SharedStringItem{"zero", {}}, SharedStringItem{"one", {}}};
  tables_->style_differs = {false, true};
  std::string mixed;
  for (int r = 1; r <= 700; ++r) {
    mixed += fmt::format(
        R"(<row r="{0}" spans="1:6"{1}><c r="A{0}"><v>{0}.5</v></c><c r="B{0}" t="s"><v>{2}</v></c>)"
        R"(<c r="C{0}" t="inlineStr"><is><r><rPr><b/></rPr><t>a{0}</t></r><r><t> b</t></r></is></c>)"
        R"(<c r="D{0}" s="1"/><c r="E{0}" t="b"><v>1</v></c><c r="F{0}"><f>A{0}*2</f><v>{0}</v></c></row>)",
        r, r % 50 == 0 ? R"( outlineLevel="1" hidden="1")" : "", r % 2);
  }
  std::string shared =
      R"(<row r="1"><c r="A1"><f t="shared" ref="A1:A900" si="0">B1+1</f></c></row>)";
  for (int r = 2; r <= 900; ++r) {
    shared +=
        fmt::format(R"(<row r="{0}"><c r="A{0}"><f t="shared" si="0"/><v>1</v></c></row>)", r);
  }
  std::string numberless;
  for (int r = 0; r < 300; ++r)
    numberless += R"(<row><c><v>1</v></c><c t="str"><v>x</v></c></row>)";
  const std::string sheet_end = R"(<mergeCells count="1"><mergeCell ref="A1:B2"/></mergeCells>)"
                                R"(<headerFooter><oddHeader>&amp;Ctop</oddHeader></headerFooter>)";
  const struct {
    const char* label;
    std::string part;
  } cases[] = {
      {"values of every kind, outline rows",
       worksheet(R"(<dimension ref="A1:F700"/><sheetData>)" + mixed + "</sheetData>" + sheet_end)},
      {"shared formulas across pieces", worksheet("<sheetData>" + shared + "</sheetData>")},
      {"rows without numbers", worksheet("<sheetData>" + numberless + "</sheetData>")},
      {"rows out of order, a chunk met again",
       worksheet("<sheetData>" + rows_of_cells(1, 1) + rows_of_cells(601, 900) +
                 rows_of_cells(11, 300) + "</sheetData>")},
      {"white space, comments and references between rows",
       worksheet("<sheetData>\n  " + rows_of_cells(1, 300) + "<!-- <row r=\"5\"> -->\n" +
                 rows_of_cells(301, 302) + "&#32;<?pi x?>" + rows_of_cells(303, 600) +
                 "\n</sheetData>")},
      {"an element between rows", worksheet("<sheetData>" + rows_of_cells(1, 300) + "<extLst/>" +
                                            rows_of_cells(301, 600) + "</sheetData>")},
      {"a row start inside a comment before the rows",
       worksheet("<!-- <row r=\"1\"> --><sheetData>" + rows_of_cells(1, 400) + "</sheetData>")},
      {"a row start in an attribute before the rows",
       worksheet(R"(<sheetPr codeName="<row >"/><sheetData>)" + rows_of_cells(1, 400) +
                 "</sheetData>")},
      {"the rows' end inside a text and a row start inside a text",
       worksheet(
           "<sheetData>" + rows_of_cells(1, 300) +
           R"(<row r="301"><c r="A301" t="str"><v><![CDATA[<row a</sheetData>]]></v></c></row>)" +
           rows_of_cells(302, 400) + "</sheetData>")},
      {"cells and rows after the sheet data",
       worksheet("<sheetData>" + rows_of_cells(1, 300) + "</sheetData>" + rows_of_cells(700, 701) +
                 R"(<c r="B3"><v>1</v></c>)")},
      {"cells before the sheet data",
       worksheet(R"(<c r="B3"><v>1</v></c><sheetData>)" + rows_of_cells(1, 300) + "</sheetData>")},
      {"prefixed names",
       worksheet(
           R"(<x:sheetData xmlns:x="u"><x:row r="4"><x:c r="B4"><x:v>1</x:v></x:c></x:row><x:row r="5"/></x:sheetData>)")},
      {"a mismatched end halfway",
       worksheet("<sheetData>" + rows_of_cells(1, 500) + R"(<row r="501"><c><v>1</c></row>)" +
                 rows_of_cells(502, 600) + "</sheetData>")},
      {"a bad reference halfway", worksheet("<sheetData>" + rows_of_cells(1, 500) +
                                            R"(<row r="501"><c t="str"><v>&#xD800;</v></c></row>)" +
                                            rows_of_cells(502, 600) + "</sheetData>")},
      {"the part ends in the rows", worksheet("<sheetData>" + rows_of_cells(1, 600))},
      {"no sheet data end", worksheet("<sheetData>" + rows_of_cells(1, 600) + "</sheetDat>")},
      {"a fault after the rows",
       worksheet("<sheetData>" + rows_of_cells(1, 600) + "</sheetData><mergeCells></mergeCell>")},
      {"no rows", worksheet("<sheetData></sheetData>" + sheet_end)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto book = write_package(temp_, fmt::format("pieces-{}.xlsx", runs_),
                                    workbook_entries({TestSheet{"S", c.part, {}, {}}}));
    const auto whole = read(book, std::nullopt);
    EXPECT_FALSE(whole.publications.empty() && whole.answer == "ok");
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{700}, std::size_t{5000}}) {
      SCOPED_TRACE(bytes);
      EXPECT_EQ(read(book, bytes), whole);
    }
  }
}

// A cancel while the rows are read in pieces ends the read at once with success, stops the
// helpers, publishes no further piece and stores no groups or records.
TEST_F(PiecesTest, CancelStopsThePiecesWithSuccess) {
  std::string rows = R"(<row r="1"><c r="A1"><f t="shared" ref="A1:A2" si="0">B1</f></c></row>)";
  rows += rows_of_cells(2, 20000);
  const auto book = write_package(
      temp_, "cancel.xlsx",
      workbook_entries({TestSheet{"S", worksheet("<sheetData>" + rows + "</sheetData>"), {}, {}}}));
  const fs::path dir = temp_ / "index";
  fs::create_directories(dir);
  auto index = std::make_shared<SheetIndex>();
  std::atomic<bool> cancel{false};
  std::atomic<int> publications{0};
  WorksheetStreamInputs in;
  in.file = *open_package_file(book.string());
  in.part_name = "xl/worksheets/sheet1.xml";
  in.index_dir = dir;
  in.tables = tables_;
  in.index = index;
  in.cancel = &cancel;
  in.pieces_from = 0;
  in.piece_bytes = 2000;
  in.after_publish = [&](std::uint64_t) {
    if (++publications == 2) cancel = true;
  };
  ASSERT_TRUE(read_worksheet_stream(in).has_value());
  // The piece being taken when the cancel came may still publish its own blocks.
  EXPECT_GE(publications, 2);
  EXPECT_LT(publications, 10);
  std::lock_guard lock(index->lock);
  EXPECT_TRUE(index->shared_groups.empty());
  EXPECT_LT(index->indexed_through.value_or(0), 5000u);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

// Workbooks opened as sessions and read through the commands.
class IndexCommands : public pelto::test::TempDirTest {
 protected:
  void TearDown() override {
    for (const auto& id :
         std::vector<std::string>(registry_.order.begin(), registry_.order.end())) {
      (void)handle_close(registry_, id);
    }
  }

  OpenResult open(const fs::path& path) {
    OpenCommand command;
    command.path = path.string();
    auto opened = handle_open(registry_, command, nullptr);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return opened.value_or(OpenResult{});
  }

  OpenResult open_sheet(const std::string& sheet_xml, const std::string& file = "book.xlsx") {
    return open(write_package(temp_, file, workbook_entries({TestSheet{"S", sheet_xml, {}, {}}})));
  }

  EngineResult<ReadRangeResult> read(const OpenResult& book, CellRange range,
                                     std::string sheet_id = "") {
    return handle_read_range(
        registry_,
        ReadRangeCommand{book.session_id, sheet_id.empty() ? book.sheets[0].id : sheet_id, range});
  }

  // Polls until the sheet's index is complete or failed.
  void wait_indexed(const OpenResult& book, std::size_t position = 0) {
    auto* session = find_session(registry_, book.session_id);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(ensure_index_thread(*session, position).has_value());
    auto& index = *session->slots[position].index;
    ASSERT_TRUE(pelto::test::eventually(
        [&] {
          std::lock_guard lock(index.lock);
          return index.complete || index.error.has_value();
        },
        std::chrono::seconds(60)));
  }

  SessionRegistry registry_;
};

TEST_F(IndexCommands, ReadRangeChecksRunInOrderAndAFailedCheckStartsNoThread) {
  // 1,000 rows and 102 columns.
  const auto book = open_sheet(worksheet(
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="1000"><c r="CX1000"><v>2</v></c></row></sheetData>)"));
  ASSERT_EQ(book.sheets[0].row_count, 1000u);
  ASSERT_EQ(book.sheets[0].column_count, 102u);
  const std::string limit = "Range exceeds the 100000 cell response limit.";
  const struct {
    std::string session;
    std::string sheet;
    CellRange range;
    std::string message;
  } refusals[] = {
      {"nope", book.sheets[0].id, {0, 0, 0, 0}, "Unknown workbook session."},
      {book.session_id, "sheet-9", {0, 0, 0, 0}, "Unknown worksheet."},
      {book.session_id, book.sheets[0].id, {5, 4, 0, 5000}, "Range boundaries are reversed."},
      {book.session_id, book.sheets[0].id, {0, 0, 3, 2}, "Range boundaries are reversed."},
      {book.session_id, book.sheets[0].id, {0, 1000, 0, 0}, "Range is outside the worksheet."},
      {book.session_id, book.sheets[0].id, {0, 0, 0, 102}, "Range is outside the worksheet."},
      {book.session_id, book.sheets[0].id, {0, 999, 0, 100}, limit},
  };
  for (const auto& r : refusals) {
    auto result = handle_read_range(registry_, ReadRangeCommand{r.session, r.sheet, r.range});
    ASSERT_FALSE(result.has_value()) << r.message;
    EXPECT_EQ(result.error(), EngineError::invalid_request(r.message));
  }
  EXPECT_EQ(index_threads(), 0);

  auto whole = read(book, {0, 999, 0, 99});  // 100,000 cells
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  wait_indexed(book);
  auto last = read(book, {999, 999, 0, 101});
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->indexing_complete);
  ASSERT_EQ(last->cells.size(), 1u);
  EXPECT_EQ(last->cells[0].column, 101u);
  EXPECT_EQ(find_session(registry_, book.session_id)->slots[0].index_started, true);
}

TEST_F(IndexCommands, RowsPastTheLastCellComeBackOnceComplete) {
  const auto book = open_sheet(
      worksheet(R"(<dimension ref="A1:A400"/><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                R"(<row r="300" hidden="1"/><row r="400" ht="30" customHeight="1"/></sheetData>)"));
  ASSERT_GE(book.sheets[0].row_count, 400u);
  wait_indexed(book);
  auto result = read(book, {0, 399, 0, 0});
  ASSERT_TRUE(result.has_value());
  // Row 299 moved the index past block 0; the last cell is in row 0.
  EXPECT_EQ(result->indexed_through_row, 255u);
  ASSERT_EQ(result->rows.size(), 2u);
  EXPECT_EQ(result->rows[0].row, 299u);
  EXPECT_TRUE(result->rows[0].hidden);
  EXPECT_EQ(result->rows[1].height, 30.0);
}

TEST_F(IndexCommands, FormulaCellsStopAtTheCapWithoutGroups) {
  std::string rows = R"(<row r="1"><c r="B1"><f t="shared" ref="B1:B2" si="0">A1</f></c></row>)";
  rows += R"(<row r="2"><c r="B2"><f t="shared" si="0"/></c></row>)";
  for (int r = 3; r <= 100'002; ++r) {
    rows += fmt::format(R"(<row r="{0}"><c r="A{0}"><f>{0}</f></c></row>)", r);
  }
  const auto book = open_sheet(worksheet("<sheetData>" + rows + "</sheetData>"));
  wait_indexed(book);
  auto formulas = handle_read_formula_cells(
      registry_, ReadFormulaCellsCommand{book.session_id, book.sheets[0].id});
  ASSERT_TRUE(formulas.has_value());
  EXPECT_EQ(formulas->cells.size(), 100'000u);  // of 100,001 with their own formula
  EXPECT_EQ(formulas->cells.back().formula, "=100001");
  EXPECT_TRUE(formulas->truncated);
  EXPECT_TRUE(formulas->shared_groups.empty());
  EXPECT_TRUE(formulas->indexing_complete);
}

TEST_F(IndexCommands, TheSessionReadsThePackageItOpenedEvenWhenReplaced) {
  const auto sheet = [](const std::string& text) {
    return TestSheet{"S",
                     worksheet(R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>)" + text +
                               R"(</t></is></c><c r="B1" t="s"><v>0</v></c></row></sheetData>)"),
                     {},
                     {}};
  };
  auto entries = [&](const std::string& text) {
    auto e = workbook_entries({sheet(text)});
    e.emplace_back(
        "xl/sharedStrings.xml",
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" + text +
            "-shared</t></si></sst>");
    return e;
  };
  const auto path = write_package(temp_, "book.xlsx", entries("old"));
  const auto book = open(path);
  const auto replacement = write_package(temp_, "new.xlsx", entries("new"));
  fs::rename(replacement, path);
  wait_indexed(book);
  auto result = read(book, {0, 0, 0, 1});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->cells.size(), 2u);
  EXPECT_EQ(result->cells[0].value, CellValue{std::string("old")});
  EXPECT_EQ(result->cells[1].value, CellValue{std::string("old-shared")});
}

// Reading a sheet starts the indexes of the sheets after it, not before it,
// so the next sheet read is found indexed.
TEST_F(IndexCommands, ReadingASheetIndexesTheSheetsAfterIt) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no index ahead";
  std::vector<TestSheet> sheets;
  for (const char* name : {"A", "B", "C"}) {
    sheets.push_back(
        TestSheet{name, worksheet("<sheetData>" + rows_of_cells(1, 300) + "</sheetData>"), {}, {}});
  }
  const auto book = open(write_package(temp_, "three.xlsx", workbook_entries(sheets)));
  ASSERT_EQ(book.sheets.size(), 3u);
  ASSERT_TRUE(read(book, {0, 9, 0, 0}, book.sheets[1].id).has_value());
  auto* session = find_session(registry_, book.session_id);
  EXPECT_FALSE(session->slots[0].index_started);
  EXPECT_TRUE(session->slots[1].index_started);
  ASSERT_TRUE(session->slots[2].index_started);
  wait_indexed(book, 2);
  auto last = read(book, {0, 299, 0, 0}, book.sheets[2].id);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_TRUE(last->indexing_complete);
  EXPECT_EQ(last->cells.size(), 300u);
  EXPECT_FALSE(session->slots[0].index_started);
}

TEST_F(IndexCommands, CloseWhileIndexingJoinsTheThreadAndLeavesNoFiles) {
  const auto book =
      open_sheet(worksheet("<sheetData>" + rows_of_cells(1, 200'000) + "</sheetData>"));
  auto early = read(book, {0, 99, 0, 0});
  ASSERT_TRUE(early.has_value());
  const fs::path dir = find_session(registry_, book.session_id)->index_dir;
  ASSERT_TRUE(fs::exists(dir));
  ASSERT_TRUE(handle_close(registry_, book.session_id).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(index_threads(), 0);
}

TEST_F(IndexCommands, MalformedXmlHalfwayKeepsEarlierBlocksAndFailsEveryLaterCall) {
  const auto book =
      open_sheet(worksheet("<sheetData>" + rows_of_cells(1, 600) +
                           R"(<row r="601"><c r="A601"><v>&#0;</v></c></row></sheetData>)"));
  wait_indexed(book);
  auto* session = find_session(registry_, book.session_id);
  {
    auto& index = *session->slots[0].index;
    std::lock_guard lock(index.lock);
    ASSERT_TRUE(index.error.has_value());
    EXPECT_TRUE(index.chunks.contains(0) && index.chunks.contains(1));
    EXPECT_TRUE(fs::exists(index.chunks.at(1)));
  }
  const std::string message = *session->slots[0].index->error;
  const EngineError expected = EngineError::workbook(message);
  auto range = read(book, {0, 0, 0, 0});
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error(), expected);
  const auto outline =
      handle_read_row_outline(registry_, ReadRowOutlineCommand{book.session_id, book.sheets[0].id});
  ASSERT_FALSE(outline.has_value());
  EXPECT_EQ(outline.error(), expected);
  const auto formulas = handle_read_formula_cells(
      registry_, ReadFormulaCellsCommand{book.session_id, book.sheets[0].id});
  ASSERT_FALSE(formulas.has_value());
  EXPECT_EQ(formulas.error(), expected);
}

TEST_F(IndexCommands, AJumpFarAheadAnswersWithoutWaiting) {
  const auto book = open_sheet(worksheet(R"(<dimension ref="A1:A900000"/><sheetData>)" +
                                         rows_of_cells(1, 1) + "</sheetData>"));
  // Before anything is published the gap is startRow itself.
  auto far = read(book, {800'000, 800'010, 0, 0});
  ASSERT_TRUE(far.has_value());
  EXPECT_TRUE(far->cells.empty());
  wait_indexed(book);
  auto again = read(book, {800'000, 800'010, 0, 0});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->indexing_complete);
  EXPECT_EQ(again->indexed_through_row, 0u);
}

// A read over many blocks is transcoded in runs side by side: the runs join
// in order, with gaps, row-only blocks and the earliest broken block's error.
TEST_F(IndexCommands, ALongReadIsTheDecodedRecordsAndTheFirstBrokenBlocksError) {
  std::string rows;
  for (int r = 1; r <= 5000; ++r) {
    if (r > 1500 && r < 3000) continue;
    if (r % 700 == 0) {
      rows += fmt::format(R"(<row r="{}" hidden="1"/>)", r);
      continue;
    }
    rows += fmt::format(
        R"(<row r="{0}"{1}><c r="A{0}"><v>{0}.5</v></c><c r="B{0}" t="inlineStr"><is><t>t{0} "q"</t></is></c></row>)",
        r, r % 300 == 0 ? R"( ht="20" customHeight="1")" : "");
  }
  const auto book = open_sheet(worksheet("<sheetData>" + rows + "</sheetData>"));
  wait_indexed(book);
  const auto text_of = [&](CellRange range) {
    return handle_read_range_text(registry_,
                                  ReadRangeCommand{book.session_id, book.sheets[0].id, range});
  };
  for (const CellRange range : {CellRange{10, 4990, 0, 1}, CellRange{0, 4999, 1, 1},
                                CellRange{1400, 3100, 0, 0}, CellRange{0, 700, 0, 1}}) {
    auto decoded = read(book, range);
    ASSERT_TRUE(decoded.has_value());
    auto text = text_of(range);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, read_range_result_text(*decoded)) << range.start_row << "-" << range.end_row;
  }
  auto* session = find_session(registry_, book.session_id);
  {
    auto& index = *session->slots[0].index;
    std::lock_guard lock(index.lock);
    ASSERT_TRUE(index.chunks.contains(14) && index.chunks.contains(18));
    std::ofstream(index.chunks.at(14), std::ios::trunc) << R"({"cells":[{"row":)";
    std::ofstream(index.chunks.at(18), std::ios::trunc) << "[";
  }
  auto decoded = read(book, {0, 4999, 0, 1});
  ASSERT_FALSE(decoded.has_value());
  auto text = text_of({0, 4999, 0, 1});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), decoded.error());
  // A file that cannot be read is reported before a broken chunk ahead of it.
  fs::path gone;
  {
    auto& index = *session->slots[0].index;
    std::lock_guard lock(index.lock);
    gone = index.chunks.at(18);
  }
  fs::remove(gone);
  text = text_of({0, 4999, 0, 1});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), read_chunk_text(gone).error());
}

TEST(ReadRangeText, IsTheJsonWritersBytes) {
  ReadRangeResult result;
  CellRecord a;
  a.row = 3;
  a.column = 2;
  a.value = CellValue{std::string("q\"\\\n\t\x01\x7f \xC3\xA9 \xF0\x9F\x98\x80")};
  a.formula = "=A1&\"x\"";
  a.array_ref = "C4:C5";
  a.style_index = 9;
  a.rich = std::vector<RichRun>{
      RichRun{"x", true, false, true, false, "#FF0000", 11.5, "Arial", "superscript"},
      RichRun{"y", false, false, false, false, {}, {}, {}, {}}};
  CellRecord broken;
  broken.value = CellValue{std::string("bad \xFF\xFE utf8 \xC3")};
  result.cells = {a, broken};
  for (const double v :
       {0.0, -0.0, 5.0, 0.1, 1e21, 1.5e-7, 123456789.0, 5e-324, -2.5e300,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    CellRecord c;
    c.row = 7;
    c.value = CellValue{v};
    result.cells.push_back(c);
  }
  CellRecord flag;
  flag.value = CellValue{true};
  result.cells.push_back(flag);
  result.rows = {RowProperty{1, 15.25, true, true, 3, true, 2},
                 RowProperty{2, {}, false, false, {}, false, {}}};
  result.indexed_through_row = 255;
  result.merges = {CellRange{0, 1, 0, 1}};
  result.hyperlinks = {HyperlinkInfo{0, 0, "https://example.com/?a=1&b=\"2\""}};
  result.row_breaks = {4, 9};
  for (const bool complete : {false, true}) {
    result.indexing_complete = complete;
    nlohmann::json j;
    to_json(j, result);
    EXPECT_EQ(read_range_result_text(result),
              j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  result = ReadRangeResult{};
  nlohmann::json empty;
  to_json(empty, result);
  EXPECT_EQ(read_range_result_text(result), empty.dump());
}

TEST(ReadRangeText, StoredChunksCopiedAcrossEqualTheDecodedRecords) {
  ChunkData chunk;
  const std::vector<std::optional<CellValue>> values = {
      std::nullopt,
      CellValue{5.0},
      CellValue{-0.0},
      CellValue{1e21},
      CellValue{0.1},
      CellValue{1e15},
      CellValue{123456789012345.0},
      CellValue{1234567890123456.0},
      CellValue{1.5e-7},
      CellValue{true},
      CellValue{false},
      CellValue{std::string("plain")},
      CellValue{std::string("esc \" \\ \n \x01 \xC3\xA9")},
      CellValue{std::string("bad \xFF")}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    CellRecord c;
    c.row = i;
    c.column = i % 3;
    c.value = values[i];
    if (i % 2) c.formula = "=A1&\"\t\"";
    if (i % 4 == 1) c.array_ref = "A1:B2";
    if (i % 3) c.style_index = i;
    // The longest indexes: 19 digits, and 20 at the top of the range.
    if (i == 7) c.style_index = 1'000'000'000'000'000'000ull;
    if (i == 8) c.style_index = std::numeric_limits<std::uint64_t>::max();
    if (i == 5)
      c.rich = std::vector<RichRun>{{"r", true, false, false, true, "#00FF00", 9.0, {}, {}}};
    chunk.cells.push_back(c);
  }
  chunk.rows = {RowProperty{2, 12.5, true, true, 1, true, 3},
                RowProperty{9, {}, false, false, {}, false, {}}};
  const std::string stored = serialize_chunk_data(chunk);
  for (const CellRange range : {CellRange{0, 100, 0, 100}, CellRange{3, 9, 1, 2}}) {
    ChunkReplyText ours;
    ASSERT_TRUE(transcode_chunk_to_reply(stored, range, ours).has_value());
    ChunkReplyText decoded;
    for (const auto& c : chunk.cells) {
      CellRecord read_back =
          *deserialize_chunk_data(serialize_chunk_data(ChunkData{{c}, {}}))->cells.begin();
      if (c.row < range.start_row || c.row > range.end_row || c.column < range.start_column ||
          c.column > range.end_column) {
        continue;
      }
      if (decoded.cell_count++) decoded.cells.push_back(',');
      append_reply_cell(decoded.cells, read_back);
    }
    for (const auto& r : chunk.rows) {
      if (r.row < range.start_row || r.row > range.end_row) continue;
      if (decoded.row_count++) decoded.rows.push_back(',');
      append_reply_row(decoded.rows, r);
    }
    EXPECT_EQ(ours.cells, decoded.cells);
    EXPECT_EQ(ours.rows, decoded.rows);
    EXPECT_EQ(ours.cell_count, decoded.cell_count);
  }
}

TEST(SharedStringBounds, ATableBeyondItsBoundsFailsNamingThePart) {
  const std::string sst =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>abcdef</t></si><si><t>ghij</t></si><si/></sst>)";
  EXPECT_TRUE(read_shared_strings_text(sst, {}, SharedStringLimits{10, 3}).has_value());
  const auto bytes = read_shared_strings_text(sst, {}, SharedStringLimits{9, 3});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(
      bytes.error(),
      EngineError::workbook("xl/sharedStrings.xml holds more than 9 bytes of shared string text."));
  const auto entries = read_shared_strings_text(sst, {}, SharedStringLimits{100, 2});
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error(),
            EngineError::workbook("xl/sharedStrings.xml holds more than 2 shared strings."));
}

TEST_F(IndexCommands, TheRequestRoadAnswersReadRangeRowOutlineAndFormulaCells) {
  EngineState state;
  install_workbook_handlers(state);
  const auto path = write_package(
      temp_, "road.xlsx",
      workbook_entries({TestSheet{
          "S",
          worksheet(
              R"(<sheetData><row r="2" outlineLevel="1"><c r="B2"><f>1+1</f><v>2</v></c></row></sheetData>)"),
          {},
          {}}}));
  const auto call = [&](const std::string& command, const std::string& fields) {
    const auto reply = xlsx_engine_request(
        state, R"({"version":1,"requestId":"r","command":")" + command + "\"" + fields + "}");
    EXPECT_TRUE(reply.has_value());
    return nlohmann::json::parse(reply.value_or("{}"));
  };
  auto opened = call("open", R"(,"path":")" + path.string() + "\"");
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  const std::string ids = R"(,"sessionId":")" + opened["result"]["sessionId"].get<std::string>() +
                          R"(","sheetId":")" +
                          opened["result"]["sheets"][0]["id"].get<std::string>() + "\"";
  nlohmann::json range;
  ASSERT_TRUE(pelto::test::eventually([&] {
    range = call("read_range",
                 ids + R"(,"range":{"startRow":0,"endRow":1,"startColumn":0,"endColumn":1})");
    return range["result"]["indexingComplete"] == true;
  }));
  EXPECT_EQ(range["result"]["cells"],
            nlohmann::json::parse(
                R"([{"column":1,"formula":"=1+1","row":1,"styleIndex":0,"value":2.0}])"));
  EXPECT_EQ(range["result"]["indexedThroughRow"], 1);
  EXPECT_EQ(call("read_row_outline", ids)["result"],
            nlohmann::json::parse(R"({"indexingComplete":true,"rows":[{"level":1,"row":1}]})"));
  const auto formulas = call("read_formula_cells", ids)["result"];
  EXPECT_EQ(formulas["cells"].size(), 1u);
  EXPECT_EQ(formulas["truncated"], false);
  EXPECT_EQ(call("close", R"(,"sessionId":")" + opened["result"]["sessionId"].get<std::string>() +
                              "\"")["ok"],
            true);
}

}  // namespace
}  // namespace xlsx_engine

namespace xlsx_engine {
namespace {

// Layout and print records of hand-made sheet parts.
class LayoutRecords : public IndexCommands {
 protected:
  ReadRangeResult records_of(const std::string& body, const std::string& rels = "") {
    const auto book =
        open(write_package(temp_, "layout" + std::to_string(++books_) + ".xlsx",
                           workbook_entries({TestSheet{"S", worksheet(body), {}, rels}})));
    wait_indexed(book);
    auto result = read(book, {0, 0, 0, 0});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result.value_or(ReadRangeResult{});
  }
  int books_ = 0;
};

const std::string kCell =
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="40"><c r="Z40"><v>1</v></c></row></sheetData>)";

TEST_F(LayoutRecords, MergesAndHyperlinks) {
  const auto rels = std::string(
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://example.com/a" TargetMode="External"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="x.png"/>)"
      R"(</Relationships>)");
  const auto r = records_of(
      kCell +
          R"(<mergeCells><mergeCell ref="A1"/><mergeCell ref="B2:A1"/><mergeCell ref="$A$1:$B$2"/></mergeCells>)"
          R"(<hyperlinks><hyperlink ref="B3:C4" location="Sheet2!A1"/><hyperlink ref="A1" r:id="rId1"/>)"
          R"(<hyperlink ref="A2" r:id="rId2" location="X!A1"/><hyperlink ref="A3" r:id="rId9"/></hyperlinks>)",
      rels);
  EXPECT_EQ(r.merges, (std::vector<CellRange>{{0, 1, 0, 1}}));
  // Only the link on A1 lies in the range read.
  ASSERT_EQ(r.hyperlinks.size(), 1u);
  EXPECT_EQ(r.hyperlinks[0].target, "https://example.com/a");
}

TEST_F(LayoutRecords, AutoFilterColumnsAndTheirLimits) {
  const auto r = records_of(
      R"(<customSheetViews><customSheetView guid="{1}"><autoFilter ref="C1:C9"/><rowBreaks><brk id="3" man="1"/></rowBreaks></customSheetView></customSheetViews>)" +
      kCell +
      R"(<autoFilter ref="A1:D20"><filterColumn><filters><filter val="x"/></filters></filterColumn>)"
      R"(<filterColumn colId="1"><filters blank="1"/></filterColumn>)"
      R"(<filterColumn colId="2"><customFilters and="1"><customFilter operator="equal" val="a"/><customFilter operator="lessThan" val="5"/><customFilter val="c"/></customFilters></filterColumn>)"
      R"(<filterColumn colId="3"><customFilters><customFilter operator="contains" val="b"/></customFilters></filterColumn>)"
      R"(</autoFilter><autoFilter ref="A1:A2"/>)");
  EXPECT_EQ(r.auto_filter, (CellRange{0, 19, 0, 3}));
  ASSERT_EQ(r.auto_filter_columns.size(), 2u);
  EXPECT_EQ(r.auto_filter_columns[0].col_id, 1u);
  EXPECT_TRUE(r.auto_filter_columns[0].blank);
  EXPECT_EQ(r.auto_filter_columns[0].values, std::vector<std::string>{});
  ASSERT_TRUE(r.auto_filter_columns[1].customs.has_value());
  const auto& customs = *r.auto_filter_columns[1].customs;
  EXPECT_TRUE(customs.and_joined);
  ASSERT_EQ(customs.filters.size(), 2u);
  EXPECT_FALSE(customs.filters[0].operator_text.has_value());
  EXPECT_EQ(customs.filters[1].operator_text, "lessThan");
  EXPECT_TRUE(r.row_breaks.empty());  // a custom view's breaks are left out
}

TEST_F(LayoutRecords, BreaksProtectedRangesAndPageSetup) {
  std::string breaks = "<rowBreaks>";
  for (int i = 1; i <= 1'100; ++i) breaks += fmt::format(R"(<brk id="{}" man="1"/>)", i);
  breaks +=
      R"(<brk id="2000"/></rowBreaks><colBreaks><brk id="4" man="true"/><brk id="5" man="0"/></colBreaks>)";
  const std::string header = std::string(499, 'h') + "\xF0\x9F\x98\x80" + std::string(100, 't');
  const auto r = records_of(
      R"(<sheetPr><pageSetUpPr fitToPage="1"/></sheetPr>)" + kCell +
      R"(<protectedRanges><protectedRange name="P" sqref="A1:B2" password="CC23"/><protectedRange name="Q" sqref="C1"><securityDescriptor>x</securityDescriptor></protectedRange><protectedRange sqref="D1"/></protectedRanges>)"
      R"(<printOptions gridLines="1"/><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)"
      R"(<pageSetup paperSize="9" scale="5" orientation="landscape" fitToHeight="0"/>)"
      R"(<headerFooter scaleWithDoc="0" differentFirst="1"><oddHeader>)" +
      header +
      R"(</oddHeader><oddHeader>more</oddHeader><evenFooter>&amp;P</evenFooter></headerFooter>)" +
      breaks);
  EXPECT_EQ(r.row_breaks.size(), 1'023u);
  EXPECT_EQ(r.col_breaks, std::vector<std::uint64_t>{4});
  ASSERT_EQ(r.protected_ranges.size(), 2u);
  EXPECT_TRUE(r.protected_ranges[0].has_password);
  EXPECT_TRUE(r.protected_ranges[1].has_password);
  ASSERT_TRUE(r.page_setup.has_value());
  const auto& p = *r.page_setup;
  EXPECT_TRUE(p.fit_to_page);
  EXPECT_TRUE(p.print_gridlines);
  ASSERT_TRUE(p.margins.has_value());
  EXPECT_EQ(p.margins->top, 0.75);
  EXPECT_EQ(p.paper_size, 9u);
  EXPECT_FALSE(p.scale.has_value());
  EXPECT_EQ(p.fit_to_height, 0u);
  EXPECT_EQ(p.orientation, "landscape");
  EXPECT_TRUE(p.header_footer_fixed_size);
  EXPECT_TRUE(p.different_first);
  // Two oddHeaders make one text, cut before the character that would cross 500 units.
  EXPECT_EQ(p.odd_header, std::string(499, 'h'));
  EXPECT_EQ(p.even_footer, "&P");

  const auto defaults = records_of(
      kCell +
      R"(<pageMargins left="0.7" right="11" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)"
      R"(<pageSetup paperSize="0" scale="5"/>)");
  EXPECT_FALSE(defaults.page_setup.has_value());
}

TEST_F(LayoutRecords, RecordsComeOnlyOnceTheIndexIsComplete) {
  const auto book = open(write_package(
      temp_, "late.xlsx",
      workbook_entries(
          {TestSheet{"S",
                     worksheet(kCell + R"(<mergeCells><mergeCell ref="A1:B2"/></mergeCells>)"
                                       R"(<pageSetup orientation="portrait"/>)"),
                     {},
                     {}}})));
  auto* session = find_session(registry_, book.session_id);
  // An index that has published its cells but not yet finished.
  ASSERT_TRUE(start_index_thread(*session, 0, [](const IndexThreadContext& c) {
                std::unique_lock lock(c.index->lock);
                c.index->records.merges = {CellRange{0, 1, 0, 1}};
                c.index->records.page_setup = PageSetupInfo{};
                c.index->indexed_through = 255;
                c.index->changed.wait(lock, [&] { return c.cancel->load(); });
              }).value_or(false));
  auto early = read(book, {30, 39, 20, 25});
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->page_setup.has_value());
  EXPECT_TRUE(early->merges.empty());  // outside the range
  auto inside = read(book, {1, 1, 1, 1});
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->merges.size(), 1u);
  EXPECT_FALSE(inside->page_setup.has_value());

  const auto done = open(write_package(
      temp_, "done.xlsx",
      workbook_entries(
          {TestSheet{"S", worksheet(kCell + R"(<pageSetup orientation="portrait"/>)"), {}, {}}})));
  wait_indexed(done);
  auto far = read(done, {39, 39, 25, 25});
  ASSERT_TRUE(far.has_value());
  ASSERT_TRUE(far->page_setup.has_value());
  EXPECT_EQ(far->page_setup->orientation, "portrait");
}

}  // namespace
}  // namespace xlsx_engine

namespace xlsx_engine {
namespace {

// Conditional formats, validations and protection of hand-made sheet parts.
class RuleRecords : public LayoutRecords {};

TEST_F(RuleRecords, DataBarsTakeTheirLinkedExtensionSettings) {
  const auto bar = [](const std::string& classic, const std::string& id,
                      const std::string& extension) {
    return R"(<conditionalFormatting sqref="A1:A10"><cfRule type="dataBar" priority="1"><dataBar )" +
           classic + R"(><cfvo type="min"/><cfvo type="max"/><color rgb="FF638EC6"/></dataBar>)" +
           (id.empty() ? ""
                       : R"(<extLst><ext uri="{B025F937-C7B1-47D3-B67F-A62EFF666E3E}"><x14:id>)" +
                             id + "</x14:id></ext></extLst>") +
           R"(</cfRule></conditionalFormatting>)" +
           R"(<extLst><ext uri="{78C0D931-6437-407d-A8EE-F0AAD7539E65}"><x14:conditionalFormattings><x14:conditionalFormatting><x14:cfRule type="dataBar" id="{L}"><x14:dataBar )" +
           extension +
           R"(><x14:cfvo type="autoMin"/><x14:cfvo type="max"/><x14:negativeFillColor rgb="FFFF0000"/><x14:axisColor rgb="FF000000"/></x14:dataBar></x14:cfRule><xm:sqref>A1:A10</xm:sqref></x14:conditionalFormatting></x14:conditionalFormattings></ext></extLst>)";
  };
  const struct {
    const char* label;
    std::string classic, id, extension;
    std::uint32_t min, max;
    bool linked;
  } cases[] = {
      {"10 and 90 become 0 and 100 when linked", "", "{L}", "", 0, 100, true},
      {"150 gives 100, spaced 20 gives 20", R"(minLength="150" maxLength=" 20 ")", "{X}", "", 100,
       20, false},
      {"an unlinked id is ignored", "", "{other}", R"(minLength="5")", 10, 90, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = records_of(kCell + bar(c.classic, c.id, c.extension));
    ASSERT_EQ(r.conditional_rules.size(), 1u);
    const auto& rule = r.conditional_rules[0];
    EXPECT_EQ(rule.min_length, c.min);
    EXPECT_EQ(rule.max_length, c.max);
    EXPECT_EQ(rule.colors, std::vector<std::string>{"#638EC6"});
    ASSERT_EQ(rule.cfvos.size(), 2u);
    EXPECT_EQ(rule.cfvos[0].kind, c.linked ? "autoMin" : "min");
    EXPECT_EQ(rule.cfvos[1].kind, "max");
    EXPECT_EQ(rule.negative_color.has_value(), c.linked);
    EXPECT_EQ(rule.negative_same_as_positive.has_value(), c.linked);
  }
  const auto classic = records_of(
      kCell +
      R"(<conditionalFormatting sqref="A1 B2:C3"><cfRule type="cellIs" dxfId="2" priority="-3" operator="greaterThan"><formula>5</formula><formula>"a&lt;b"</formula></cfRule>)"
      R"(<cfRule priority="x"><iconSet><cfvo gte="0"/><cfvo type="percent" val="50" gte="1"/></iconSet></cfRule></conditionalFormatting>)");
  ASSERT_EQ(classic.conditional_rules.size(), 2u);
  const auto& first = classic.conditional_rules[0];
  EXPECT_EQ(first.ranges.size(), 2u);
  EXPECT_EQ(first.priority, -3);
  EXPECT_EQ(first.dxf_index, 2u);
  EXPECT_EQ(first.formulas, (std::vector<std::string>{"5", "\"a<b\""}));
  const auto& second = classic.conditional_rules[1];
  EXPECT_EQ(second.rule_type, "unknown");
  EXPECT_EQ(second.priority, 0);
  EXPECT_EQ(second.icon_set_name, "3TrafficLights1");
  ASSERT_EQ(second.cfvos.size(), 2u);
  EXPECT_EQ(second.cfvos[0].kind, "num");
  EXPECT_EQ(second.cfvos[0].gte, false);
  EXPECT_FALSE(second.cfvos[1].gte.has_value());
}

TEST_F(RuleRecords, ValidationsInBothForms) {
  const auto r = records_of(
      kCell +
      R"(<dataValidations><dataValidation sqref="A1:A5" type="whole" operator="between" allowBlank="1" showDropDown="1" showErrorMessage="1" error="no"><formula1>1</formula1><formula2>9</formula2></dataValidation>)"
      R"(<dataValidation sqref="" type="list"/><dataValidation sqref="B1"/></dataValidations>)"
      R"(<extLst><ext uri="{cce6a557-97bc-4b89-adb6-d9c93caab3df}"><x14:dataValidations>)"
      R"(<x14:dataValidation type="list"><x14:formula1><xm:f>Lists!$A$1:$A$3</xm:f></x14:formula1><xm:sqref>C1:C4</xm:sqref></x14:dataValidation>)"
      R"(<x14:dataValidation type="list"><x14:formula1><xm:f>Lost</xm:f></x14:formula1></x14:dataValidation>)"
      R"(</x14:dataValidations></ext></extLst>)");
  ASSERT_EQ(r.data_validations.size(), 3u);
  const auto& whole = r.data_validations[0];
  EXPECT_EQ(whole.rule_type, "whole");
  EXPECT_EQ(whole.formulas, (std::vector<std::string>{"1", "9"}));
  EXPECT_TRUE(whole.suppress_dropdown);
  EXPECT_TRUE(whole.allow_blank);
  EXPECT_EQ(whole.error, "no");
  EXPECT_EQ(r.data_validations[1].rule_type, "none");
  const auto& newer = r.data_validations[2];
  EXPECT_EQ(newer.formulas, std::vector<std::string>{"Lists!$A$1:$A$3"});
  EXPECT_EQ(newer.ranges, (std::vector<CellRange>{{0, 3, 2, 2}}));
}

TEST_F(RuleRecords, SheetProtectionAllowancesAndPasswords) {
  const auto plain = records_of(kCell + R"(<sheetProtection sheet="1"/>)");
  ASSERT_TRUE(plain.sheet_protection.has_value());
  const auto& p = *plain.sheet_protection;
  EXPECT_TRUE(p.is_protected);
  EXPECT_FALSE(p.has_password);
  EXPECT_FALSE(p.password.has_value());
  EXPECT_TRUE(p.allow.select_locked_cells && p.allow.select_unlocked_cells && p.allow.objects &&
              p.allow.scenarios);
  EXPECT_FALSE(p.allow.format_cells || p.allow.format_columns || p.allow.format_rows ||
               p.allow.insert_columns || p.allow.insert_rows || p.allow.insert_hyperlinks ||
               p.allow.delete_columns || p.allow.delete_rows || p.allow.sort ||
               p.allow.auto_filter || p.allow.pivot_tables);

  const auto flags = records_of(
      kCell +
      R"(<sheetProtection formatCells="0" selectLockedCells="1" hashValue="h" password="CC23"/>)");
  const auto& f = *flags.sheet_protection;
  EXPECT_TRUE(f.allow.format_cells);
  EXPECT_FALSE(f.allow.select_locked_cells);
  EXPECT_TRUE(f.has_password);
  ASSERT_TRUE(f.password.has_value());
  const auto* modern = std::get_if<ModernPassword>(&*f.password);
  ASSERT_NE(modern, nullptr);
  EXPECT_EQ(modern->algorithm_name, "SHA-512");
  EXPECT_EQ(modern->hash_value, "h");
  EXPECT_EQ(modern->salt_value, "");
}

}  // namespace
}  // namespace xlsx_engine
