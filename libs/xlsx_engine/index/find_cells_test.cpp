#include "xlsx_engine/index/find_cells.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/index/worksheet_stream.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using testing_package::write_package;
using namespace testing_workbook;

TEST(FindPattern, MatchingFollowsTheFlags) {
  const struct {
    const char* query;
    bool wildcards;
    bool entire;
    bool match_case;
    const char* candidate;
    bool found;
  } cases[] = {
      {"a*b", true, false, false, "xaxxb", true},
      {"a*b", true, false, false, "ab", true},
      {"a*b", true, true, false, " axxb ", true},  // only U+0020 is trimmed
      {"a*b", true, true, false, "xab", false},
      {"a*b", true, true, false, "\taxxb", false},
      {"~*", true, false, false, "a*b", true},
      {"~*", true, false, false, "ab", false},
      {"a**b", true, true, false, "axyzb", true},
      {"a?c", true, true, false,
       "a\xC3\xA9"
       "c",
       true},  // one character, two bytes
      {"a?c", true, true, false, "ac", false},
      {"a~", true, false, false, "xa~y", true},  // a trailing ~ is a literal
      {"a~", true, false, false, "xa", false},
      {"a*", false, false, false, "a*b", true},  // no wildcards: a literal *
      {"a*", false, false, false, "ab", false},
      {"ABC", false, false, false, "xabcx", true},
      {"ABC", false, false, true, "xabcx", false},
      {"abc", false, true, false, "  ABC ", true},
      {"\xC4\xB0stanbul", false, false, false, "\xC4\xB0STANBUL", true},  // İ
      {"\xE1\xBA\x9E", false, false, false,
       "Stra\xC3\x9F"
       "e",
       true},  // ẞ and ß
      {"\xCE\xA3\xCE\xBF\xCF\x86", false, false, false, "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x91", true},
      {"?\xCE\xBF*", true, true, false, "\xCE\xA3\xCE\x9F\xCE\xA6", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.candidate);
    const auto pattern = compile_find_pattern(c.query, c.match_case, c.entire, c.wildcards);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(match_text(*pattern, c.candidate), c.found);
  }
  EXPECT_EQ(compile_find_pattern("a**b", false, false, true)->tokens.size(), 3u);
  EXPECT_FALSE(compile_find_pattern("   ", false, false, false).has_value());
  EXPECT_FALSE(compile_find_pattern(" \xE3\x80\x80\t", false, false, false).has_value());
}

std::pair<int, std::string> run(const std::string& command) {
  return testing_package::run_command(command);
}

TEST(FindValueText, NumbersReadAsNodesStringOfThem) {
  EXPECT_EQ(cell_value_text(CellValue{true}), "1");
  EXPECT_EQ(cell_value_text(CellValue{false}), "0");
  EXPECT_EQ(cell_value_text(std::nullopt), std::nullopt);
  EXPECT_EQ(number_value_text(-0.0), "0");
  PELTO_REQUIRE_PEER(fs::exists("/usr/bin/node"), "node");
  std::vector<double> values = {1e21,
                                1e-7,
                                1e-6,
                                123456789,
                                5e-324,
                                1.5e21,
                                0.1,
                                -2.5e-8,
                                9.999999999999999e20,
                                1.7976931348623157e308};
  std::mt19937_64 random(20261231);
  while (values.size() < 3000) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int e = -330; e <= 308; ++e) values.push_back(std::pow(10.0, e) * 1.25);
  pelto::test::TempDir dir;
  std::ostringstream lines;
  lines.precision(17);
  for (const double v : values) lines << v << "\n";
  const auto input = dir.write("numbers.txt", lines.str());
  const auto [status, out] =
      run("/usr/bin/node -e 'for (const l of require(\"fs\").readFileSync(process.argv[1], "
          "\"utf8\").split(\"\\n\")) if (l) console.log(String(Number(l)))' '" +
          input.string() + "'");
  ASSERT_EQ(status, 0) << out;
  std::istringstream theirs(out);
  std::string expected;
  for (const double v : values) {
    ASSERT_TRUE(std::getline(theirs, expected));
    EXPECT_EQ(number_value_text(v), expected) << v;
  }
}

// Sessions over real workbooks; each sheet's index can be held part-way.
class FindCells : public pelto::test::TempDirTest {
 protected:
  void TearDown() override {
    for (const auto& id :
         std::vector<std::string>(registry_.order.begin(), registry_.order.end())) {
      (void)handle_close(registry_, id);
    }
  }

  OpenResult open(const std::vector<TestSheet>& sheets) {
    OpenCommand command;
    command.path =
        write_package(temp_, "book" + std::to_string(++books_) + ".xlsx", workbook_entries(sheets))
            .string();
    auto opened = handle_open(registry_, command, nullptr);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return opened.value_or(OpenResult{});
  }

  // The sheet's index thread stands still after publishing rows 0-255 with
  // these cells, until the session ends.
  void stall_after_first_block(const OpenResult& book, std::size_t position,
                               std::vector<CellRecord> cells) {
    auto* session = find_session(registry_, book.session_id);
    auto started = start_index_thread(
        *session, position, [cells = std::move(cells)](const IndexThreadContext& c) {
          const auto path = chunk_file_path(c.index_dir, c.sheet_position, 0);
          std::ofstream(path) << serialize_chunk_data(ChunkData{cells, {}});
          std::unique_lock lock(c.index->lock);
          c.index->chunks[0] = path;
          c.index->indexed_through = 255;
          c.index->changed.notify_all();
          c.index->changed.wait(lock, [&] { return c.cancel->load(); });
        });
    ASSERT_TRUE(started.value_or(false));
  }

  EngineResult<FindCellsResult> find(const OpenResult& book, std::string query,
                                     std::function<void(FindCellsCommand&)> adjust = {},
                                     const std::atomic<bool>* cancel = nullptr,
                                     const FindOptions& options = {}) {
    FindCellsCommand command;
    command.session_id = book.session_id;
    command.query = std::move(query);
    if (adjust) adjust(command);
    return handle_find_cells(registry_, command, cancel, options);
  }

  SessionRegistry registry_;
  int books_ = 0;
};

TestSheet sheet_of(const std::string& name, const std::string& rows) {
  return TestSheet{name, worksheet("<sheetData>" + rows + "</sheetData>"), {}, {}};
}

TEST_F(FindCells, LookInChoosesTheTextTested) {
  const auto book = open(
      {sheet_of("S", R"(<row r="1"><c r="A1" t="b"><v>1</v></c><c r="B1"><f>A1</f><v>5</v></c>)"
                     R"(<c r="C1" t="inlineStr"><is><t>true</t></is></c><c r="D1"><v>1e21</v></c>)"
                     R"(<c r="E1"><v>123456789</v></c></row>)")});
  const auto cells = [&](const std::string& query, LookIn look_in, bool entire) {
    auto found = find(book, query, [&](FindCellsCommand& c) {
      c.look_in = look_in;
      c.match_entire_cell = entire;
    });
    EXPECT_TRUE(found.has_value());
    std::vector<std::uint64_t> columns;
    for (const auto& m : found.value_or(FindCellsResult{}).matches) columns.push_back(m.column);
    return columns;
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(cells("1", LookIn::Values, true), V{0});
  EXPECT_EQ(cells("true", LookIn::Values, true), V{2});
  EXPECT_EQ(cells("5", LookIn::Formulas, true), V{});
  EXPECT_EQ(cells("5", LookIn::Both, true), V{1});
  EXPECT_EQ(cells("5", LookIn::FormulasOnly, true), V{});
  EXPECT_EQ(cells("a1", LookIn::FormulasOnly, false), V{1});
  EXPECT_EQ(cells("1e+21", LookIn::Values, true), V{3});
  EXPECT_EQ(cells("123456789", LookIn::Formulas, true), V{4});
  auto found = find(book, "=A1", [](FindCellsCommand& c) { c.look_in = LookIn::Both; });
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_EQ(found->matches[0].value_text, "5");
  EXPECT_EQ(found->matches[0].formula_text, "=A1");
  EXPECT_TRUE(found->complete);
}

TEST_F(FindCells, PagesResumeWithoutDuplicatesOrGaps) {
  std::vector<TestSheet> sheets;
  for (int s = 0; s < 3; ++s) {
    std::string rows;
    for (int r = 1; r <= 700; r += 37) {
      rows += fmt::format(
          R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>hit {0}</t></is></c><c r="C{0}" t="inlineStr"><is><t>miss</t></is></c><c r="D{0}" t="inlineStr"><is><t>HIT</t></is></c></row>)",
          r);
    }
    sheets.push_back(sheet_of("S" + std::to_string(s), rows));
  }
  const auto book = open(sheets);
  auto all = find(book, "hit");
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(all->complete);
  ASSERT_EQ(all->matches.size(), 3u * 19 * 2);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> paged;
  std::optional<FindCursor> cursor;
  for (int page = 0; page < 100; ++page) {
    auto found = find(book, "hit", [&](FindCellsCommand& c) {
      c.limit = 7;
      c.resume_at = cursor;
    });
    ASSERT_TRUE(found.has_value());
    EXPECT_LE(found->matches.size(), 7u);
    for (const auto& m : found->matches) paged.emplace_back(m.sheet_id, m.row, m.column);
    if (found->complete) {
      EXPECT_FALSE(found->next_cursor.has_value());
      break;
    }
    ASSERT_TRUE(found->next_cursor.has_value());
    cursor = FindCursor{found->next_cursor->sheet_id, found->next_cursor->row,
                        found->next_cursor->column};
  }
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> whole;
  for (const auto& m : all->matches) whole.emplace_back(m.sheet_id, m.row, m.column);
  EXPECT_EQ(paged, whole);

  // Exactly the limit, then one more.
  const auto last_sheet = [&](std::uint64_t limit) {
    return find(book, "hit", [&](FindCellsCommand& c) {
      c.sheet_id = book.sheets[2].id;
      c.limit = limit;
    });
  };
  auto exact = last_sheet(38);
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->complete);
  EXPECT_FALSE(exact->next_cursor.has_value());
  auto short_one = last_sheet(37);
  ASSERT_TRUE(short_one.has_value());
  EXPECT_FALSE(short_one->complete);
  EXPECT_TRUE(short_one->indexing_complete);
  ASSERT_TRUE(short_one->next_cursor.has_value());
  EXPECT_EQ(short_one->next_cursor->row, all->matches.back().row);
  EXPECT_EQ(short_one->next_cursor->column, 3u);
  auto zero = last_sheet(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->matches.size(), 1u);

  // A cursor in a sheet after the only one searched.
  auto after = find(book, "hit", [&](FindCellsCommand& c) {
    c.sheet_id = book.sheets[0].id;
    c.resume_at = FindCursor{book.sheets[1].id, 0, 0};
  });
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->complete);
  EXPECT_TRUE(after->matches.empty());

  const struct {
    std::function<void(FindCellsCommand&)> adjust;
    std::string message;
  } refusals[] = {
      {[](FindCellsCommand& c) { c.session_id = "gone"; }, "Unknown workbook session."},
      {[](FindCellsCommand& c) { c.query = " \t "; }, "Find query is empty."},
      {[](FindCellsCommand& c) { c.sheet_id = "sheet-99"; }, "Unknown worksheet."},
      {[](FindCellsCommand& c) { c.resume_at = FindCursor{"sheet-99", 0, 0}; },
       "Unknown cursor worksheet."},
  };
  for (const auto& r : refusals) {
    auto refused = find(book, "hit", r.adjust);
    ASSERT_FALSE(refused.has_value()) << r.message;
    EXPECT_EQ(refused.error(), EngineError::invalid_request(r.message));
  }
}

TEST_F(FindCells, LimitsAboveTheCapCountAsTheCap) {
  std::string rows;
  for (int r = 1; r <= 50'001; ++r) {
    rows +=
        fmt::format(R"(<row r="{0}"><c r="A{0}"><v>7</v></c><c r="B{0}"><v>7</v></c></row>)", r);
  }
  const auto book = open({sheet_of("S", rows)});
  auto found = find(book, "7", [](FindCellsCommand& c) {
    c.limit = 250'000;
    c.match_entire_cell = true;
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->matches.size(), 100'000u);
  ASSERT_TRUE(found->next_cursor.has_value());
  EXPECT_EQ(found->next_cursor->row, 50'000u);
  EXPECT_EQ(found->next_cursor->column, 0u);
}

std::vector<CellRecord> text_cells(std::uint64_t count, const std::string& text) {
  std::vector<CellRecord> cells;
  for (std::uint64_t r = 0; r < count; ++r) {
    CellRecord c;
    c.row = r;
    c.value = CellValue{text};
    c.style_index = 0;
    cells.push_back(c);
  }
  return cells;
}

TEST_F(FindCells, AnUnreadyChunkStopsWithACursorAtIt) {
  const auto book = open({sheet_of("S", R"(<row r="1000"><c r="A1000"><v>1</v></c></row>)")});
  stall_after_first_block(book, 0, text_cells(3, "needle"));
  auto found = find(book, "needle");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->matches.size(), 3u);
  EXPECT_FALSE(found->complete);
  EXPECT_FALSE(found->indexing_complete);
  ASSERT_TRUE(found->next_cursor.has_value());
  EXPECT_EQ(found->next_cursor->row, 256u);
  EXPECT_EQ(found->next_cursor->column, 0u);
}

TEST_F(FindCells, TheBudgetHoldsBeforeEveryChunkButTheRequestsFirst) {
  // Four one-block sheets whose indexes stand still before completing.
  std::vector<TestSheet> sheets;
  for (int s = 0; s < 4; ++s) {
    sheets.push_back(
        sheet_of("S" + std::to_string(s), R"(<row r="200"><c r="A200"><v>1</v></c></row>)"));
  }
  const auto book = open(sheets);
  for (std::size_t s = 0; s < 4; ++s) stall_after_first_block(book, s, text_cells(2, "needle"));
  // The clock jumps past the budget as soon as the search has begun.
  int reads = 0;
  const auto start = std::chrono::steady_clock::now();
  FindOptions late{[&] { return reads++ == 0 ? start : start + std::chrono::seconds(9); }};
  std::optional<FindCursor> cursor;
  for (std::size_t next = 1; next < 4; ++next) {
    reads = 0;
    auto found =
        find(book, "needle", [&](FindCellsCommand& c) { c.resume_at = cursor; }, nullptr, late);
    ASSERT_TRUE(found.has_value());
    // Each request searches its first chunk, so every request makes progress.
    EXPECT_EQ(found->matches.size(), 2u);
    EXPECT_EQ(found->matches[0].sheet_id, book.sheets[next - 1].id);
    EXPECT_FALSE(found->complete);
    EXPECT_TRUE(found->indexing_complete);
    ASSERT_TRUE(found->next_cursor.has_value());
    EXPECT_EQ(found->next_cursor->sheet_id, book.sheets[next].id);
    EXPECT_EQ(found->next_cursor->row, 0u);
    cursor = FindCursor{found->next_cursor->sheet_id, 0, 0};
  }
}

// Matching a wildcard query against some part of a cell is one pass over the cell's text: four
// cells of a million characters that hold no "b" are searched in moments, where trying the
// pattern from every position again is the square of that; a cancel raised before the chunk is
// read ends the search there.
TEST_F(FindCells, AWildcardSearchOfLongCellsIsOnePassOverEach) {
  const auto book = open({sheet_of("S", R"(<row r="200"><c r="A200"><v>1</v></c></row>)")});
  stall_after_first_block(book, 0, text_cells(4, std::string(1'000'000, 'a')));
  const auto with_wildcards = [](bool entire) {
    return [entire](FindCellsCommand& c) {
      c.wildcards = true;
      c.match_entire_cell = entire;
    };
  };
  auto found = find(book, "a*b", with_wildcards(false));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->matches.empty());
  EXPECT_TRUE(found->complete);
  found = find(book, "a?a*a", with_wildcards(false));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->matches.size(), 4u);
  found = find(book, "*a?b*", with_wildcards(true));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->matches.empty());
  std::atomic<bool> cancel{true};
  found = find(book, "a*b", with_wildcards(false), &cancel);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), EngineError::cancelled());
}

TEST_F(FindCells, ACancelFromAnotherThreadStopsTheSearch) {
  const auto book = open({sheet_of("S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
                                        R"(<row r="2000"><c r="A2000"><v>1</v></c></row>)")});
  auto warm = find(book, "x");  // indexes the sheet
  ASSERT_TRUE(warm.has_value());
  ASSERT_TRUE(pelto::test::eventually([&] {
    auto again = find(book, "x");
    return again && again->complete;
  }));
  std::atomic<bool> cancel{false};
  int reads = 0;
  // The second reading of the clock comes before the second chunk.
  FindOptions raise_on_second_chunk{[&] {
    if (++reads == 2) std::thread([&] { cancel = true; }).join();
    return std::chrono::steady_clock::now();
  }};
  auto found = find(book, "x", {}, &cancel, raise_on_second_chunk);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), EngineError::cancelled());
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace xlsx_engine
