#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "formula/a1.hpp"
#include "formula/result_cases.hpp"
#include "tests/support/eventually.hpp"
#include "xlsx_engine/parts/costly_packages.hpp"
#include "xlsx_engine/recalc/test_books.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_recalc;
using nlohmann::json;

class RecalcCellsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& file, const std::vector<TestSheet>& sheets,
                    bool date1904 = false, const std::string& names = "") {
    return testing_package::write_package(dir_, file, book_entries(sheets, date1904, names))
        .string();
  }
  std::string simple(const std::string& file = "book.xlsx") {
    return write(file, {{"Sheet1", num("A1", "2") + fml("B1", "A1*3", "6") + str("C1", "hi")}});
  }
  // The reported cells as "Sheet!row,col=formatted" for comparison.
  static std::vector<std::string> cells(const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list)
      out.push_back(c["sheet"].get<std::string>() + "!" + std::to_string(c["row"].get<int>()) +
                    "," + std::to_string(c["column"].get<int>()) + "=" +
                    c["formatted"].get<std::string>());
    return out;
  }

  pelto::test::TempDir dir_;
  RecalcEngine engine_;
};

TEST_F(RecalcCellsTest, LimitsAreCheckedBeforeTheFileIsTouched) {
  const std::string missing = (dir_ / "missing.xlsx").string();
  json many_edits = json::array(), too_many = json::array();
  for (int i = 0; i < 10000; ++i) many_edits.push_back(edit("Sheet1", i, 0, "1"));
  too_many = many_edits;
  too_many.push_back(edit("Sheet1", 0, 1, "1"));
  const std::uint64_t max = UINT64_MAX;
  struct Case {
    const char* what;
    json edits, reads;
    std::string want_prefix;
  } cases[] = {
      {"10,000 edits pass the limit", many_edits, json::array(), "io_error: "},
      {"10,001 edits", too_many, json::array(),
       "invalid_request: Too many recalc edits (limit 10000)."},
      {"20,000 cells", json::array(), json::array({read("Sheet1", 0, 199, 0, 99)}), "io_error: "},
      {"20,001 cells", json::array(),
       json::array({read("Sheet1", 0, 199, 0, 99), read("Sheet1", 5, 5, 5, 5)}),
       "invalid_request: Recalc read exceeds 20000 cells."},
      {"saturating products", json::array(),
       json::array({read("Sheet1", 0, max, 0, max), read("Sheet1", 0, max, 0, max)}),
       "invalid_request: Recalc read exceeds 20000 cells."},
      {"a reversed range counts one", json::array(),
       json::array({read("Sheet1", 9, 0, 0, 199), read("Sheet1", 0, 99, 0, 196),
                    read("Sheet1", 7, 3, 8, 2)}),
       "io_error: "},
  };
  for (const auto& c : cases) {
    const auto error = error_of(engine_.recalc(missing, c.edits, c.reads));
    EXPECT_TRUE(error.starts_with(c.want_prefix)) << c.what << ": " << error;
  }
  EXPECT_EQ(engine_.services->loads(), 0u);
}

TEST_F(RecalcCellsTest, EditsAreTypedAndReadsReportEveryCellAsked) {
  const auto path = simple();
  auto reply = engine_.recalc(path, json::array({edit("Sheet1", 0, 0, "5")}),
                              json::array({read("Sheet1", 0, 0, 0, 2), read("Sheet1", 0, 0, 1, 1),
                                           read("Sheet1", 3, 3, 0, 0)}));
  ASSERT_EQ(error_of(reply), "") << reply;
  const auto& result = reply["result"];
  EXPECT_EQ(cells(result["cells"]), (std::vector<std::string>{"Sheet1!0,0=5", "Sheet1!0,1=15",
                                                              "Sheet1!0,2=hi", "Sheet1!0,1=15"}));
  EXPECT_EQ(result["cells"][1]["number"], 15);
  EXPECT_TRUE(result["cells"][1]["isFormula"]);
  EXPECT_FALSE(result["cells"][0]["isFormula"]);
  EXPECT_FALSE(result["cells"][2].contains("number"));
  EXPECT_FALSE(result["cached"]);
  EXPECT_FALSE(result.contains("stale"));

  // Typed values keep the engine's typing rules: a percentage, a date, a formula.
  reply = engine_.recalc(
      path,
      json::array({edit("Sheet1", 0, 0, "50%"), edit("Sheet1", 1, 0, "2024-02-29"),
                   edit("Sheet1", 1, 1, "=A1>0"), edit("Sheet1", 1, 2, "=NOSUCHFUNCTION(1)")}),
      json::array({read("Sheet1", 0, 1, 0, 2)}));
  ASSERT_EQ(error_of(reply), "") << reply;
  EXPECT_EQ(
      cells(reply["result"]["cells"]),
      (std::vector<std::string>{"Sheet1!0,0=50%", "Sheet1!0,1=1.5", "Sheet1!0,2=hi",
                                "Sheet1!1,0=2/29/2024", "Sheet1!1,1=TRUE", "Sheet1!1,2=#NAME?"}));
  EXPECT_EQ(reply["result"]["cells"][4]["boolean"], true);
  EXPECT_TRUE(reply["result"]["cells"][5]["isError"]);
}

TEST_F(RecalcCellsTest, BadSheetsAndRefusedEditsFailAndCacheNothing) {
  const auto path = simple();
  EXPECT_EQ(
      error_of(engine_.recalc(path, json::array(), json::array({read("sheet1", 0, 0, 0, 0)}))),
      "invalid_request: Unknown sheet: sheet1");
  EXPECT_EQ(error_of(engine_.recalc(path, json::array({edit("Other", 0, 0, "1")}))),
            "invalid_request: Unknown sheet: Other");
  const auto refused = error_of(engine_.recalc(path, json::array({edit("Sheet1", 0, 0, "=SUM(")})));
  EXPECT_TRUE(refused.starts_with("workbook_error: Formula engine rejected an edit: ")) << refused;
  EXPECT_TRUE(error_of(engine_.recalc(path, json::array({edit("Sheet1", 1048576, 0, "1")})))
                  .starts_with("workbook_error: Formula engine rejected an edit: "));
  EXPECT_EQ(engine_.services->cached_models(), 0u);
  EXPECT_EQ(error_of(engine_.recalc((dir_ / "none.xlsx").string())).substr(0, 9), "io_error:");
  dir_.write("text.xlsx", "not a zip");
  EXPECT_TRUE(
      error_of(engine_.recalc((dir_ / "text.xlsx").string())).starts_with("workbook_error"));
}

TEST_F(RecalcCellsTest, SheetNamesWithoutQuotesAreRepairedAndUnevaluableFormulasPinned) {
  const auto path = write(
      "links.xlsx",
      {{"Sheet1", fml("A1", "Sales 2024!B2*2", "0") + fml("A2", "'Sales 2024'!B2*3", "0") +
                      fml("A3", "[1]Prices!B2", "42") + fml("A4", "Prices!B2+[1]Prices!B2", "7") +
                      fml("A5", "NOSUCHFUNCTION(B1)", "9") + fml("A6", "[1]Prices!B2", "", "") +
                      fml("A7", "'[1]Prices'!B2&\"x\"", "old", "str") +
                      fml("A8", "LEN(\"Prices!\")+[1]Prices!B2", "3") +
                      fml("A9", "RATE(1,0,0)", "#NUM!", "e")},
       {"Sales 2024", num("B2", "10")},
       {"Prices", num("B2", "1")}});
  auto reply = engine_.recalc(path, json::array(), json::array({read("Sheet1", 0, 8, 0, 0)}));
  ASSERT_EQ(error_of(reply), "") << reply;
  EXPECT_EQ(cells(reply["result"]["cells"]),
            (std::vector<std::string>{"Sheet1!0,0=20", "Sheet1!1,0=30", "Sheet1!2,0=42",
                                      "Sheet1!3,0=#REF!", "Sheet1!4,0=9", "Sheet1!5,0=#REF!",
                                      "Sheet1!6,0=old", "Sheet1!7,0=3"}));
  const auto& c = reply["result"]["cells"];
  EXPECT_TRUE(c[0]["isFormula"]);
  EXPECT_FALSE(c[2]["isFormula"]);  // pinned to the file's value
  EXPECT_TRUE(c[3]["isFormula"]);
  EXPECT_FALSE(c[4]["isFormula"]);

  EXPECT_EQ(*quote_sheet_references("Sales 2024!B2*2", {"Sales 2024"}), "'Sales 2024'!B2*2");
  EXPECT_EQ(*quote_sheet_references("SUM(It's!A1,x.It's!A1)", {"It's"}),
            "SUM('It''s'!A1,x.It's!A1)");
  EXPECT_FALSE(quote_sheet_references("'Sales 2024'!B2&\"Sales 2024!\"", {"Sales 2024"}));
  EXPECT_EQ(blank_string_literals("\"a\"\"b\"&X"), "\" \"\" \"&X");
  for (const auto* yes : {"[1]Sheet1!A1", "'[1]Sheet name'!A1", "[1]'Sheet'!A1", "[1]!Name"})
    EXPECT_TRUE(references_external_workbook(yes)) << yes;
  for (const auto* no : {"\"[1]Sheet1!A1\"", "[1]", "T[1]", "[a]Sheet!A1", "SUM([1])"})
    EXPECT_FALSE(references_external_workbook(no)) << no;
}

TEST_F(RecalcCellsTest, StaleAuditComparesCachedValuesWithTheRecalculatedOnes) {
  const std::string cells_xml =
      num("A1", "1") + num("A2", "2") + fml("B1", "A1*2", "5") + fml("B2", "0.1+0.2", "0.3") +
      fml("B3", "A1", "1.0001") + fml("B4", "1/A3", "5") + fml("B5", "A1", "1") +
      fml("B6", "A1&\"x\"", "1x", "str") + fml("B7", "1/0", "#DIV/0!", "e") +
      "<c r=\"D1\"><f t=\"array\" ref=\"D1:D2\">A1:A2*2</f><v>2</v></c><c r=\"D2\"><v>5</v></c>";
  for (const std::string prefix : {"", "x"}) {
    SCOPED_TRACE(prefix);
    const auto path = write("stale" + prefix + ".xlsx", {{"Sheet1", cells_xml, prefix}});
    auto reply = engine_.recalc(path, json::array(), json::array(), true);
    ASSERT_EQ(error_of(reply), "") << reply;
    const auto& result = reply["result"];
    EXPECT_EQ(cells(result["cells"]), std::vector<std::string>{});
    EXPECT_EQ(cells(result["stale"]), (std::vector<std::string>{"Sheet1!0,1=2", "Sheet1!2,1=1"}));
    EXPECT_EQ(cells(result["staleUnrefreshed"]), std::vector<std::string>{"Sheet1!3,1=#DIV/0!"});
    EXPECT_TRUE(result["staleUnrefreshed"][0]["isFormula"]);
    EXPECT_EQ(cells(result["staleSpillCells"]), std::vector<std::string>{"Sheet1!1,3=4"});
    EXPECT_FALSE(result["staleSpillCells"][0]["isFormula"]);
    EXPECT_FALSE(result.contains("auditSkipped"));
  }

  // The 1904 date system skips the audit.
  const auto mac = write("mac.xlsx", {{"Sheet1", cells_xml}}, true);
  auto reply = engine_.recalc(mac, json::array(), json::array({read("Sheet1", 0, 0, 1, 1)}), true);
  ASSERT_EQ(error_of(reply), "") << reply;
  EXPECT_EQ(reply["result"]["auditSkipped"], "date1904");
  EXPECT_FALSE(reply["result"].contains("stale"));
  EXPECT_EQ(cells(reply["result"]["cells"]), std::vector<std::string>{"Sheet1!0,1=2"});

  // No formula and no reads: answered without loading the workbook.
  const auto loads = engine_.services->loads();
  const auto plain = write("plain.xlsx", {{"Sheet1", num("A1", "1") + str("A2", "&lt;f x")}});
  reply = engine_.recalc(plain, json::array(), json::array(), true);
  ASSERT_EQ(error_of(reply), "") << reply;
  for (const auto* key : {"cells", "stale", "staleSpillCells", "staleUnrefreshed"})
    EXPECT_EQ(reply["result"][key], json::array()) << key;
  EXPECT_FALSE(reply["result"]["cached"]);
  EXPECT_EQ(engine_.services->loads(), loads);
}

// The budget of one request: the recalculation stops past it with an error that names it, the lock
// is free at once for the next request, and the next request on the same file succeeds.
TEST_F(RecalcCellsTest, ABudgetStopsARunawayRecalculationAndTheNextRequestRuns) {
  const auto path =
      write("heavy.xlsx",
            {{"Sheet1", num("A1", "2") + fml("B1", "A1*3", "6") +
                            fml("C1", "SUM(MMULT(SEQUENCE(3000,3000),SEQUENCE(3000,3000)))", "0") +
                            fml("D1", "ROWS(SEQUENCE(10000,16)&REPT(\"a\",30000))", "0") +
                            fml("E1", "ROWS(SEQUENCE(1048576,16)&REPT(\"a\",30000))", "0")}});
  const std::string bytes =
      "workbook_error: The recalculation stopped: a formula builds arrays of more than 67108864 "
      "bytes, the array byte budget of one formula.";
  EXPECT_EQ(
      error_of(engine_.recalc(path, json::array(), json::array({read("Sheet1", 0, 0, 0, 4)}))),
      bytes);
  EXPECT_EQ(engine_.services->cached_models(), 0u);
  // Each formula alone goes past the budget too.
  EXPECT_EQ(error_of(engine_.recalc(
                path, json::array({edit("Sheet1", 0, 2, "1"), edit("Sheet1", 0, 4, "1")}))),
            bytes);
  EXPECT_EQ(error_of(engine_.recalc(
                path, json::array({edit("Sheet1", 0, 2, "1"), edit("Sheet1", 0, 3, "1")}))),
            bytes);
  auto reply = engine_.recalc(path,
                              json::array({edit("Sheet1", 0, 2, "1"), edit("Sheet1", 0, 3, "1"),
                                           edit("Sheet1", 0, 4, "1")}),
                              json::array({read("Sheet1", 0, 0, 0, 4)}));
  ASSERT_EQ(error_of(reply), "") << reply;
  EXPECT_EQ(cells(reply["result"]["cells"]),
            (std::vector<std::string>{"Sheet1!0,0=2", "Sheet1!0,1=6", "Sheet1!0,2=1",
                                      "Sheet1!0,3=1", "Sheet1!0,4=1"}));

  // The work budget, lowered: a product within the byte budget is refused by its steps.
  formula::EvaluationLimits limits;
  limits.work = 50'000'000;
  engine_.services->set_limits(limits);
  const auto mmult =
      write("mmult.xlsx",
            {{"Sheet1", fml("A1", "SUM(MMULT(SEQUENCE(500,500),SEQUENCE(500,500)))", "0")}});
  EXPECT_EQ(error_of(engine_.recalc(mmult)),
            "workbook_error: The recalculation stopped: its formulas need more than 50000000 steps "
            "(array elements and iterations), the work budget of one recalculation.");
  EXPECT_EQ(error_of(engine_.recalc(
                path, json::array({edit("Sheet1", 0, 2, "1"), edit("Sheet1", 0, 3, "1"),
                                   edit("Sheet1", 0, 4, "1")}))),
            "");
}

// A cancel ends a recalculation whichever step it is at: one waiting for the lock is answered at
// once while the running job goes on, and a running one stops between the periods of a loop that
// would otherwise run for seconds, before the work budget would stop it.
TEST_F(RecalcCellsTest, ACancelEndsAWaitingOrRunningRecalculationAtOnce) {
  const auto path = simple();
  const auto ask = [&](const std::string& id, const std::string& file) {
    return engine_.request({{"command", "recalc_cells"},
                            {"requestId", id},
                            {"path", file},
                            {"edits", json::array()},
                            {"reads", json::array({read("Sheet1", 0, 0, 0, 1)})}});
  };
  engine_.services->while_recalculating([&] {
    std::atomic<bool> answered{false};
    json reply;
    std::thread waiting([&] {
      reply = ask("waiting", path);
      answered = true;
    });
    EXPECT_TRUE(
        pelto::test::eventually([&] { return engine_.services->recalcs_in_progress() == 1; }));
    engine_.request({{"command", "cancel"}, {"targetRequestId", "waiting"}});
    // Answered while the lock is still held.
    EXPECT_TRUE(pelto::test::eventually([&] { return answered.load(); }));
    waiting.join();
    EXPECT_EQ(error_of(reply), "cancelled: Request was cancelled by the client.");
  });
  EXPECT_EQ(engine_.services->loads(), 0u);

  // A billion periods of principal: seconds of work before the budget's two billion steps.
  const auto heavy =
      write("heavy.xlsx", {{"Sheet1", fml("A1", "CUMPRINC(1E-9,1E+9,1,1,1E+9,0)", "0")}});
  json reply;
  std::chrono::steady_clock::time_point answered_at;
  std::thread running([&] {
    reply = ask("running", heavy);
    answered_at = std::chrono::steady_clock::now();
  });
  // Loaded: from here on it evaluates.
  EXPECT_TRUE(pelto::test::eventually([&] { return engine_.services->loads() == 1; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  engine_.request({{"command", "cancel"}, {"targetRequestId", "running"}});
  running.join();
  EXPECT_EQ(error_of(reply), "cancelled: Request was cancelled by the client.");
  std::printf("cancel to answer: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - cancelled_at)
                      .count()));
  // The engine goes on with the next request.
  EXPECT_EQ(error_of(ask("next", path)), "");
}

// CELL reads what the file's styles say of a cell: its number format, protection and alignment.
TEST_F(RecalcCellsTest, CellReportsTheStyleTheFileGivesTheCell) {
  auto entries = book_entries(
      {{"Sheet1",
        "<c r=\"A1\" s=\"1\"><v>-5</v></c><c r=\"A2\" s=\"2\" "
        "t=\"inlineStr\"><is><t>x</t></is></c>" +
            fml("B1", "CELL(\"format\",A1)", "", "str") +
            fml("B2", "CELL(\"color\",A1)&CELL(\"protect\",A1)&CELL(\"protect\",A2)", "", "str") +
            fml("B3", "CELL(\"prefix\",A2)&CELL(\"address\",Other!C3)", "", "str")},
       {"Other", num("C3", "1")}});
  entries.emplace_back(
      "xl/styles.xml",
      std::string("<styleSheet xmlns=\"") + kMain +
          "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" "
          "formatCode=\"#,##0.00;[Red]-#,##0.00\"/></numFmts><cellXfs count=\"3\"><xf "
          "numFmtId=\"0\"/><xf numFmtId=\"164\" applyNumberFormat=\"1\"/><xf numFmtId=\"0\" "
          "applyProtection=\"1\" applyAlignment=\"1\"><alignment "
          "horizontal=\"center\"/><protection "
          "locked=\"0\"/></xf></cellXfs></styleSheet>");
  const auto path = testing_package::write_package(dir_, "styled.xlsx", entries).string();
  auto reply = engine_.recalc(path, json::array(), json::array({read("Sheet1", 0, 2, 1, 1)}));
  ASSERT_EQ(error_of(reply), "") << reply;
  EXPECT_EQ(
      cells(reply["result"]["cells"]),
      (std::vector<std::string>{"Sheet1!0,1=,2-", "Sheet1!1,1=110", "Sheet1!2,1=^Other!$C$3"}));
}

// Formulas whose results follow LibreOffice or the published rule, in a workbook file: the
// cells they read and each formula in column H of its own row, without a cached value.
TEST_F(RecalcCellsTest, FormulaResultsAreTheOnesTheRulesGive) {
  using formula::result_cases::kResultCases;
  std::map<std::uint64_t, std::string> rows;
  for (const auto& [ref, value] : formula::result_cases::kResultData) {
    const auto row = formula::a1::parse_cell(ref)->row + 1;
    if (value.is_text()) {
      rows[row] += str(ref, value.text());
    } else if (value.is_bool()) {
      rows[row] += "<c r=\"" + ref + "\" t=\"b\"><v>" + (value.boolean() ? "1" : "0") + "</v></c>";
    } else {
      rows[row] += num(ref, formula::number_text(value.number()));
    }
  }
  for (std::size_t i = 0; i < kResultCases.size(); ++i)
    rows[i + 1] += fml("H" + std::to_string(i + 1), kResultCases[i].formula, "");
  std::string xml;
  for (const auto& [row, cells] : rows)
    xml += "<row r=\"" + std::to_string(row) + "\">" + cells + "</row>";
  const auto path = write("results.xlsx", {{"Data", xml}});
  auto reply = engine_.recalc(path, json::array(),
                              json::array({read("Data", 0, kResultCases.size() - 1, 7, 7)}));
  ASSERT_EQ(error_of(reply), "") << reply;
  const auto& got = reply["result"]["cells"];
  ASSERT_EQ(got.size(), kResultCases.size()) << got;
  for (std::size_t i = 0; i < kResultCases.size(); ++i) {
    const auto& want = kResultCases[i].want;
    const auto& cell = got[i];
    SCOPED_TRACE(kResultCases[i].formula);
    EXPECT_EQ(cell["row"], i);
    EXPECT_TRUE(cell["isFormula"]);
    EXPECT_EQ(cell["isError"], want.is_error());
    if (want.is_number()) {
      ASSERT_TRUE(cell.contains("number")) << cell;
      EXPECT_NEAR(cell["number"].get<double>(), want.number(), 1e-12 * std::fabs(want.number()));
    } else {
      EXPECT_FALSE(cell.contains("number")) << cell;
      EXPECT_EQ(cell["formatted"], formula::display_text(want));
    }
  }
}

// A cancel naming a recalculation reaches it while it waits for the lock (and, through the same
// flag, while it evaluates); other recalculations go on.
TEST_F(RecalcCellsTest, ACancelReachesARecalculationInProgress) {
  const auto path = simple();
  json cancelled_reply;
  std::thread waiting;
  engine_.services->while_recalculating([&] {
    waiting = std::thread([&] {
      cancelled_reply = engine_.request({{"command", "recalc_cells"},
                                         {"requestId", "slow"},
                                         {"path", path},
                                         {"edits", json::array()},
                                         {"reads", json::array({read("Sheet1", 0, 0, 0, 1)})}});
    });
    EXPECT_TRUE(
        pelto::test::eventually([&] { return engine_.services->recalcs_in_progress() == 1; }));
    auto ack = engine_.request({{"command", "cancel"}, {"targetRequestId", "slow"}});
    EXPECT_EQ(ack["result"]["cancelled"], true);
  });
  waiting.join();
  EXPECT_EQ(error_of(cancelled_reply), "cancelled: Request was cancelled by the client.");
  EXPECT_EQ(engine_.services->recalcs_in_progress(), 0u);
  EXPECT_EQ(engine_.services->loads(), 0u);
  // The cancel was for that request only.
  EXPECT_EQ(
      error_of(engine_.recalc(path, json::array(), json::array({read("Sheet1", 0, 0, 0, 1)}))), "");
}

class RecalcCacheTest : public RecalcCellsTest {
 protected:
  json run(const std::string& path, json edits = json::array()) {
    auto reply = engine_.recalc(path, std::move(edits), json::array({read("Sheet1", 0, 0, 1, 1)}));
    EXPECT_EQ(error_of(reply), "") << reply;
    return reply["result"];
  }
  static void touch(const std::string& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(RecalcCacheTest, AnUnchangedFileReusesItsModelWithoutEvaluating) {
  const auto path = simple();
  // Two threads at once: the jobs run one after the other, and one of them reuses the model.
  json first, second;
  std::thread a([&] { first = run(path); });
  std::thread b([&] { second = run(path); });
  a.join();
  b.join();
  EXPECT_NE(first["cached"], second["cached"]);
  EXPECT_EQ(engine_.services->loads(), 1u);
  EXPECT_EQ(engine_.services->evaluations(), 1u);
  EXPECT_EQ(first["cells"], second["cells"]);

  // A symbolic link and a path with "." share the entry.
  std::filesystem::create_symlink(path, dir_ / "link.xlsx");
  EXPECT_TRUE(run((dir_ / "link.xlsx").string())["cached"]);
  EXPECT_TRUE(run((dir_ / "." / "book.xlsx").string())["cached"]);
  EXPECT_EQ(engine_.services->evaluations(), 1u);

  // A new modification time, then a new length, load again.
  touch(path, 1'000'000);
  EXPECT_FALSE(run(path)["cached"]);
  write("book.xlsx", {{"Sheet1", num("A1", "2") + fml("B1", "A1*3", "6") + str("C1", "hello")}});
  touch(path, 1'000'000);
  EXPECT_FALSE(run(path)["cached"]);
  EXPECT_EQ(engine_.services->loads(), 3u);
}

TEST_F(RecalcCacheTest, EditsReuseTheModelOnlyWhileTheyCoverTheEarlierOnes) {
  const auto path = simple();
  EXPECT_EQ(run(path, json::array({edit("Sheet1", 0, 0, "4")}))["cells"][0]["number"], 12);
  auto again = run(path, json::array({edit("Sheet1", 0, 0, "5"), edit("Sheet1", 0, 2, "x")}));
  EXPECT_TRUE(again["cached"]);
  EXPECT_EQ(again["cells"][0]["number"], 15);
  const auto evaluations = engine_.services->evaluations();
  EXPECT_TRUE(
      run(path, json::array({edit("Sheet1", 0, 0, "5"), edit("Sheet1", 0, 2, "x")}))["cached"]);
  EXPECT_EQ(engine_.services->evaluations(), evaluations);  // nothing new typed
  // The cell C1 is no longer edited: the model holds an edit the request does not ask for.
  auto dropped = run(path, json::array({edit("Sheet1", 0, 0, "5")}));
  EXPECT_FALSE(dropped["cached"]);
  EXPECT_EQ(dropped["cells"][0]["number"], 15);
  auto none = run(path);
  EXPECT_FALSE(none["cached"]);
  EXPECT_EQ(none["cells"][0]["number"], 6);
}

TEST_F(RecalcCacheTest, TheCacheHoldsTwoModelsAndOneLargeFile) {
  const auto a = simple("a.xlsx"), b = simple("b.xlsx"), c = simple("c.xlsx");
  run(a);
  run(b);
  run(c);  // pushes a, the least recently used, out
  EXPECT_EQ(engine_.services->cached_models(), 2u);
  EXPECT_TRUE(run(c)["cached"]);
  EXPECT_TRUE(run(b)["cached"]);
  EXPECT_FALSE(run(a)["cached"]);  // and now c is out
  EXPECT_FALSE(run(c)["cached"]);

  // Two files above 8,000,000 bytes never stay together.
  auto large = [&](const std::string& file) {
    auto entries = book_entries({{"Sheet1", num("A1", "2") + fml("B1", "A1*3", "6")}});
    std::string noise(8'100'000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : noise) ch = char(rng());
    entries.emplace_back("xl/media/noise.bin", noise);
    const auto path = testing_package::write_package(dir_, file, entries).string();
    EXPECT_GT(std::filesystem::file_size(path), 8'000'000u);
    return path;
  };
  for (const auto& p : {a, b, c}) engine_.services->evict_recalc_cache_for_path(p);
  EXPECT_EQ(engine_.services->cached_models(), 0u);
  const auto big1 = large("big1.xlsx"), big2 = large("big2.xlsx");
  run(big1);
  run(big2);
  EXPECT_EQ(engine_.services->cached_models(), 1u);
  EXPECT_TRUE(run(big2)["cached"]);
  EXPECT_FALSE(run(big1)["cached"]);
}

TEST_F(RecalcCacheTest, EvictionsDuringAJobWaitForItsEnd) {
  const auto path = simple();
  run(path);
  // close while a recalculation holds the lock returns at once and queues the path.
  engine_.services->while_recalculating([&] {
    std::thread closer([&] { engine_.services->evict_recalc_cache_for_path(path); });
    closer.join();
    EXPECT_EQ(engine_.services->cached_models_unlocked(), 1u);
  });
  EXPECT_FALSE(run(path)["cached"]);
  // An eviction without a running job drops the model at once.
  engine_.services->evict_recalc_cache_for_path(path);
  EXPECT_EQ(engine_.services->cached_models(), 0u);
  run(path);
  // save_archive over the file queues its eviction before writing.
  auto saved = engine_.request({{"command", "save_archive"},
                                {"sourcePath", simple("source.xlsx")},
                                {"targetPath", path},
                                {"replacements", json::array()},
                                {"removals", json::array()},
                                {"additions", json::array()},
                                {"streamPatches", json::array()}});
  EXPECT_EQ(error_of(saved), "") << saved;
  EXPECT_FALSE(run(path)["cached"]);
}

// A group's members each count what its formula reads, and a model that would hold too much
// is refused before it is built; a read of many long texts stops at the reply's budget.
TEST_F(RecalcCellsTest, CostlyWorkbooksAreRefusedWithinTheirBudgets) {
  using namespace costly_packages;
  const auto formulas =
      testing_package::write_package(dir_, "formulas.xlsx", shared_formula_grid(300, 300, 1500));
  EXPECT_EQ(
      error_of(engine_.recalc(formulas.string(), json::array(),
                              json::array({read("Sheet1", 0, 2, 0, 2)}))),
      "workbook_error: Formula engine import failed: the formulas read more than 4000000 cell "
      "areas in all (a shared formula counted at each of its cells), more than one "
      "recalculation holds");
  // Within the bound the group's members compute from the one formula.
  const auto fewer =
      testing_package::write_package(dir_, "fewer.xlsx", shared_formula_grid(20, 20, 1500));
  auto fewer_reply = engine_.recalc(fewer.string(), json::array({edit("Sheet1", 401, 401, "2")}),
                                    json::array({read("Sheet1", 0, 1, 0, 1)}));
  ASSERT_EQ(error_of(fewer_reply), "");
  EXPECT_EQ(
      cells(fewer_reply["result"]["cells"]),
      (std::vector<std::string>{"Sheet1!0,0=2", "Sheet1!0,1=2", "Sheet1!1,0=2", "Sheet1!1,1=2"}));

  // 20,000 cells of 32,767 characters, the most a cell shows: 655 MB of reply.
  const auto strings =
      testing_package::write_package(dir_, "strings.xlsx", one_string_grid(100, 200, 32767));
  EXPECT_EQ(error_of(engine_.recalc(strings.string(), json::array(),
                                    json::array({read("Sheet1", 0, 99, 0, 199)}))),
            "limit_exceeded: The reply would exceed the engine's reply budget of 67108864 bytes.");
  auto few =
      engine_.recalc(strings.string(), json::array(), json::array({read("Sheet1", 0, 1, 0, 1)}));
  ASSERT_EQ(error_of(few), "");
  ASSERT_EQ(few["result"]["cells"].size(), 4u);
  EXPECT_EQ(few["result"]["cells"][3]["formatted"].get<std::string>().size(), 32767u);
}

}  // namespace
}  // namespace xlsx_engine
