// Workbooks of a few kilobytes whose cells hold far more: every reply comes back within its
// budget or as a limit error under its request's id, and the engine answers the next request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/parts/costly_packages.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using nlohmann::json;
using namespace costly_packages;

class CostlyWorkbooks : public pelto::test::TempDirTest {
 protected:
  CostlyWorkbooks() { install_workbook_handlers(state_); }

  json call(const std::string& id, const std::string& command, json keys) {
    keys["version"] = 1;
    keys["requestId"] = id;
    keys["command"] = command;
    auto reply = xlsx_engine_request(state_, keys.dump());
    EXPECT_TRUE(reply.has_value());
    last_size_ = reply ? reply->size() : 0;
    auto parsed = json::parse(reply.value_or("{}"));
    EXPECT_EQ(parsed["requestId"], id);
    return parsed;
  }

  // Opens the package and waits until its one sheet is indexed.
  void open(const Entries& entries) {
    const auto path = testing_package::write_package(temp_, "book.xlsx", entries);
    EXPECT_LT(std::filesystem::file_size(path), 300'000u);
    auto opened = call("open", "open", {{"path", path.string()}});
    ASSERT_TRUE(opened["ok"]) << opened.dump();
    session_ = opened["result"]["sessionId"];
    sheet_ = opened["result"]["sheets"][0]["id"];
    EXPECT_TRUE(pelto::test::eventually(
        [&] {
          auto outline =
              call("outline", "read_row_outline", {{"sessionId", session_}, {"sheetId", sheet_}});
          return !outline["ok"] || outline["result"]["indexingComplete"] == true;
        },
        std::chrono::seconds(60)));
  }

  json read_range(const std::string& id, std::uint64_t rows, std::uint64_t columns) {
    return call(id, "read_range",
                {{"sessionId", session_},
                 {"sheetId", sheet_},
                 {"range",
                  {{"startRow", 0},
                   {"endRow", rows - 1},
                   {"startColumn", 0},
                   {"endColumn", columns - 1}}}});
  }

  void expect_limit(const json& reply) {
    EXPECT_FALSE(reply["ok"]);
    EXPECT_EQ(reply["error"]["code"], "limit_exceeded");
    EXPECT_EQ(reply["error"]["message"],
              "The reply would exceed the engine's reply budget of 67108864 bytes.");
  }

  void expect_next_request_answered() {
    EXPECT_TRUE(call("close", "close", {{"sessionId", session_}})["ok"]);
  }

  EngineState state_;
  std::string session_, sheet_;
  std::size_t last_size_ = 0;
};

TEST_F(CostlyWorkbooks, OneLongSharedStringInEveryCell) {
  // 1,600 cells of one 1,000,000-character string: 1.6 GB shown, held once.
  open(one_string_grid(40, 40, 1'000'000));
  expect_limit(read_range("all", 20, 20));
  auto few = read_range("few", 2, 2);
  ASSERT_TRUE(few["ok"]);
  ASSERT_EQ(few["result"]["cells"].size(), 4u);
  EXPECT_EQ(few["result"]["cells"][3]["value"], std::string(1'000'000, 'a'));

  // A search stops where its reply is full, to be resumed there.
  auto found = call("find", "find_cells", {{"sessionId", session_}, {"query", "a"}});
  ASSERT_TRUE(found["ok"]);
  EXPECT_FALSE(found["result"]["complete"]);
  const auto& matches = found["result"]["matches"];
  ASSERT_GT(matches.size(), 0u);
  EXPECT_LT(last_size_, kReplyByteBudget + 4096);
  EXPECT_EQ(found["result"]["nextCursor"]["row"], matches.size() / 40);
  EXPECT_EQ(found["result"]["nextCursor"]["column"], matches.size() % 40);
  auto resumed =
      call("again", "find_cells",
           {{"sessionId", session_}, {"query", "a"}, {"resumeAt", found["result"]["nextCursor"]}});
  ASSERT_TRUE(resumed["ok"]);
  EXPECT_EQ(resumed["result"]["matches"][0]["column"], matches.size() % 40);

  EXPECT_TRUE(
      call("formulas", "read_formula_cells", {{"sessionId", session_}, {"sheetId", sheet_}})["ok"]);
  expect_next_request_answered();
}

TEST_F(CostlyWorkbooks, OneSharedFormulaOverTheWholeSheet) {
  // A1's formula of 1,500 references shared over 300 x 300 cells: 900 MB of formula text.
  open(shared_formula_grid(300, 300, 1500));
  auto corner = read_range("corner", 3, 3);
  ASSERT_TRUE(corner["ok"]);
  const auto& cells = corner["result"]["cells"];
  ASSERT_EQ(cells.size(), 9u);
  EXPECT_EQ(cells[0]["formula"], "=" + many_references(1500));
  EXPECT_EQ(cells[4]["formula"], "=" + many_references(1500, 1, 1));
  EXPECT_EQ(cells[8]["formula"], "=" + many_references(1500, 2, 2));
  expect_limit(read_range("rows", 100, 300));

  auto formulas =
      call("formulas", "read_formula_cells", {{"sessionId", session_}, {"sheetId", sheet_}});
  ASSERT_TRUE(formulas["ok"]);
  EXPECT_EQ(formulas["result"]["cells"].size(), 1u);  // the anchor; its members are in its group
  ASSERT_EQ(formulas["result"]["sharedGroups"].size(), 1u);
  EXPECT_EQ(formulas["result"]["sharedGroups"][0]["cells"].size(), 300u * 300 - 1);
  expect_next_request_answered();
}

TEST_F(CostlyWorkbooks, CellOfEndlessTextIsRefused) {
  open(one_long_cell(60'000'000));
  auto read = read_range("read", 1, 1);
  EXPECT_FALSE(read["ok"]);
  EXPECT_EQ(read["error"]["code"], "workbook_error");
  EXPECT_EQ(read["error"]["message"], "A cell holds more than 1048576 bytes of text.");
  expect_next_request_answered();

  // A shared string past the bound is refused when the workbook opens.
  const auto path =
      testing_package::write_package(temp_, "long.xlsx", one_string_grid(1, 1, 2'000'000));
  auto opened = call("open", "open", {{"path", path.string()}});
  EXPECT_EQ(opened["error"]["message"],
            "A shared string of xl/sharedStrings.xml holds more than 1048576 bytes of text.");
  EXPECT_TRUE(call("next", "open", {{"path", path.string()}})["error"].is_object());
}

}  // namespace
}  // namespace xlsx_engine
