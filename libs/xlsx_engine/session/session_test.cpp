#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/model/source_formats.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using testing_package::write_package;
using namespace testing_workbook;

EngineResult<OpenResult> open_path(SessionRegistry& registry, const fs::path& path,
                                   const std::atomic<bool>* cancel = nullptr,
                                   const OpenObserver* observer = nullptr) {
  OpenCommand command;
  command.path = path.string();
  return handle_open(registry, command, cancel, observer);
}

class Sessions : public pelto::test::TempDirTest {
 protected:
  fs::path book(const std::string& file = "book.xlsx") {
    return write_package(temp_, file, workbook_entries({simple_sheet("One"), simple_sheet("Two")}));
  }
  SessionRegistry registry_;
};

struct Refusal {
  const char* label;
  std::function<fs::path(const pelto::test::TempDir&)> make;
  EngineError::Kind kind;
  std::string message;  // empty: the ZIP reader's own text, not checked here
};

TEST_F(Sessions, OpenRefusesUnusablePackages) {
  const auto filler = [](std::size_t total) {
    return [total](const pelto::test::TempDir& dir) {
      auto e = workbook_entries({simple_sheet("S")});
      for (std::size_t i = e.size(); i < total; ++i) e.emplace_back("f/" + std::to_string(i), "");
      return write_package(dir, "many-" + std::to_string(total) + ".xlsx", e);
    };
  };
  const std::vector<Refusal> cases = {
      {"compound file",
       [](const pelto::test::TempDir& dir) {
         return dir.write("legacy.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) +
                                            std::string(504, '\0'));
       },
       EngineError::Kind::Workbook,
       "This workbook is password-protected and must be decrypted by the host application."},
      {"fewer than 8 bytes",
       [](const pelto::test::TempDir& dir) {
         return dir.write("short.xlsx", std::string("\xD0\xCF\x11\xE0", 4));
       },
       EngineError::Kind::Workbook, ""},
      {"10,001 entries", filler(10'001), EngineError::Kind::Workbook,
       "Workbook contains too many ZIP entries."},
      {"entry above the root",
       [](const pelto::test::TempDir& dir) {
         auto e = workbook_entries({simple_sheet("S")});
         e.emplace_back("xl/../../evil.txt", "x");
         return write_package(dir, "dots.xlsx", e);
       },
       EngineError::Kind::Workbook, "Workbook contains an unsafe ZIP path."},
      {"no sheets",
       [](const pelto::test::TempDir& dir) {
         return write_package(dir, "none.xlsx", workbook_entries({}));
       },
       EngineError::Kind::Workbook, "Workbook contains no readable worksheets."},
      {"missing relationship",
       [](const pelto::test::TempDir& dir) {
         auto e = workbook_entries({simple_sheet("S")});
         for (auto& [name, text] : e) {
           if (name == "xl/workbook.xml") {
             text.replace(text.find("r:id=\"rId1\""), 11, "r:id=\"rId9\"");
           }
         }
         return write_package(dir, "norel.xlsx", e);
       },
       EngineError::Kind::Workbook, "Missing worksheet relationship rId9."},
      {"missing file", [](const pelto::test::TempDir& dir) { return dir / "absent.xlsx"; },
       EngineError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = open_path(registry_, c.make(temp_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    } else {
      EXPECT_FALSE(result.error().message.empty());
    }
  }
  EXPECT_TRUE(registry_.sessions.empty());
  EXPECT_TRUE(registry_.order.empty());

  // The short file gets the ZIP reader's own description.
  auto short_open = Archive::open(temp_ / "short.xlsx");
  ASSERT_FALSE(short_open.has_value());
  EXPECT_EQ(open_path(registry_, temp_ / "short.xlsx").error().message, short_open.error().message);

  auto exactly = open_path(registry_, filler(10'000)(temp_));
  ASSERT_TRUE(exactly.has_value()) << exactly.error().message;
  EXPECT_EQ(exactly->entry_count, 10'000u);
}

TEST_F(Sessions, OpenReportsSheetsAndCreatesPrivateIndexDir) {
  const auto path = book();
  auto first = open_path(registry_, path);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = open_path(registry_, path);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_EQ(first->session_id.size(), 36u);
  EXPECT_EQ(first->session_id[14], '4');
  EXPECT_EQ(first->name, "book.xlsx");
  ASSERT_EQ(first->sheets.size(), 2u);
  EXPECT_EQ(first->sheets[0].id, "sheet-1");
  EXPECT_EQ(first->sheets[1].name, "Two");
  EXPECT_EQ(first->sheets[0].row_count, 2u);
  EXPECT_EQ(first->sheets[0].column_count, 2u);
  EXPECT_GT(first->sheets[0].source_xml_bytes, 0u);

  const auto dir = session_index_dir_path(first->session_id);
  EXPECT_EQ(dir.filename().string(), "vostrane-ai-excel-" + first->session_id);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(find_session_path(registry_, first->session_id), path.string());

  // A name that is not UTF-8 is replaced.
  const auto odd = temp_ / std::string("b\xFF.xlsx");
  fs::copy_file(path, odd);
  auto renamed = open_path(registry_, odd);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "workbook.xlsx");
}

TEST_F(Sessions, EleventhOpenEvictsTheOldestAndCloseTwiceIsRefused) {
  const auto path = book();
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    auto opened = open_path(registry_, path);
    ASSERT_TRUE(opened.has_value());
    ids.push_back(opened->session_id);
    if (i == 0) {
      ASSERT_TRUE(fs::exists(session_index_dir_path(ids[0])));
    }
  }
  EXPECT_EQ(registry_.sessions.size(), 10u);
  EXPECT_FALSE(fs::exists(session_index_dir_path(ids[0])));
  EXPECT_TRUE(fs::exists(session_index_dir_path(ids[1])));
  auto evicted = handle_close(registry_, ids[0]);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_EQ(evicted.error(), EngineError::invalid_request("Unknown workbook session."));

  ASSERT_TRUE(handle_close(registry_, ids[5]).has_value());
  EXPECT_FALSE(fs::exists(session_index_dir_path(ids[5])));
  auto again = handle_close(registry_, ids[5]);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineError::invalid_request("Unknown workbook session."));
  EXPECT_EQ(registry_.order.size(), 9u);

  // A directory removed from outside is no error.
  fs::remove_all(session_index_dir_path(ids[6]));
  EXPECT_TRUE(handle_close(registry_, ids[6]).has_value());
}

std::size_t index_dirs_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    n += e.path().filename().string().starts_with("vostrane-ai-excel-");
  }
  return n;
}

TEST_F(Sessions, CancelBetweenSheetsLeavesNothingBehind) {
  const auto path = book();
  pelto::test::TempDir scratch;
  // Index directories go to $TMPDIR; point it at the test's own directory so
  // what a failed open leaves behind can be counted.
  pelto::test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  auto kept = open_path(registry_, path);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(session_index_dir_path(kept->session_id).parent_path(), scratch.path());

  std::atomic<bool> cancel{false};
  OpenObserver observer;
  std::vector<std::size_t> seen;
  observer.before_sheet = [&](std::size_t i) {
    seen.push_back(i);
    if (i == 1) cancel.store(true);
  };
  auto result = open_path(registry_, path, &cancel, &observer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::cancelled());
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(registry_.sessions.size(), 1u);
  EXPECT_EQ(registry_.order, std::deque<std::string>{kept->session_id});
  EXPECT_EQ(index_dirs_in(scratch.path()), 1u);

  // A flag raised before open starts stops it at once.
  std::atomic<bool> raised{true};
  EXPECT_EQ(open_path(registry_, path, &raised).error(), EngineError::cancelled());
  ASSERT_TRUE(handle_close(registry_, kept->session_id).has_value());
  EXPECT_EQ(index_dirs_in(scratch.path()), 0u);
}

// The sheet parts are read side by side, yet the cell budget is drawn in
// workbook order: the first trusted sheet keeps its counts, the next stops
// where the budget runs out, a later one at its sheetData.
TEST_F(Sessions, SheetsReadTogetherDrawTheBudgetInWorkbookOrder) {
  const auto big = [](const std::string& name) {
    std::string body = R"(<dimension ref="A1:T75000"/><sheetData>)";
    body.reserve(17 << 20);
    for (int r = 1; r <= 75'000; ++r) {
      body += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < 20; ++c) body += "<c s=\"1\"/>";
      body += "</row>";
    }
    body += "</sheetData>";
    return TestSheet{name, worksheet(body), {}, {}};
  };
  const TestSheet small{"Small",
                        worksheet(R"(<dimension ref="A1:D5000"/><sheetData><row r="1">)"
                                  R"(<c r="A1"><v>1</v></c></row></sheetData>)"),
                        {},
                        {}};
  const auto path =
      write_package(temp_, "budget.xlsx",
                    workbook_entries({simple_sheet("First"), big("Big1"), big("Big2"), small}));
  auto opened = open_path(registry_, path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const auto& sheets = opened->sheets;
  ASSERT_EQ(sheets.size(), 4u);
  EXPECT_TRUE(sheets[0].stored_cell_count.has_value());
  EXPECT_EQ(sheets[1].stored_cell_count, 1'500'000u);
  EXPECT_EQ(sheets[2].stored_cell_count, std::nullopt);
  EXPECT_EQ(sheets[2].value_cell_count, std::nullopt);
  EXPECT_EQ(sheets[2].row_count, 75'000u);
  EXPECT_EQ(sheets[2].column_count, 20u);
  EXPECT_EQ(sheets[3].stored_cell_count, std::nullopt);
  EXPECT_EQ(sheets[3].row_count, 5'000u);
  EXPECT_EQ(sheets[3].column_count, 4u);
}

TEST_F(Sessions, CancelWhileTheIndexDirIsMadeRemovesIt) {
  std::atomic<bool> cancel{true};
  const std::string id = "00000000-0000-4000-8000-" + std::to_string(::getpid()) + "abcd";
  auto made = create_session_index_dir(id, &cancel);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), EngineError::cancelled());
  EXPECT_FALSE(fs::exists(session_index_dir_path(id)));
}

// An index body that sleeps on its sheet's condition variable until the
// session is shut down.
void wait_for_shutdown(const IndexThreadContext& context) {
  std::unique_lock lock(context.index->lock);
  context.index->changed.wait(lock, [&] { return context.cancel->load(); });
}

TEST_F(Sessions, OpenCloseCyclesWithWaitingIndexThreadsNeverHang) {
  const auto path = book();
  for (int i = 0; i < 1000; ++i) {
    auto opened = open_path(registry_, path);
    ASSERT_TRUE(opened.has_value());
    auto* session = find_session(registry_, opened->session_id);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(start_index_thread(*session, i % 2, wait_for_shutdown).value_or(false), true);
    EXPECT_EQ(start_index_thread(*session, i % 2, wait_for_shutdown).value_or(true), false);
    if (i % 3 == 0) std::this_thread::yield();
    ASSERT_TRUE(handle_close(registry_, opened->session_id).has_value());
  }
  EXPECT_TRUE(registry_.sessions.empty());
}

TEST_F(Sessions, EvictionAndTeardownJoinIndexThreads) {
  const auto path = book();
  std::atomic<int> ended{0};
  {
    SessionRegistry registry;
    for (int i = 0; i < 12; ++i) {
      auto opened = open_path(registry, path);
      ASSERT_TRUE(opened.has_value());
      auto* session = find_session(registry, opened->session_id);
      ASSERT_TRUE(start_index_thread(*session, 0, [&](const IndexThreadContext& c) {
                    wait_for_shutdown(c);
                    ++ended;
                  }).has_value());
    }
    EXPECT_EQ(ended.load(), 2);  // the two evicted sessions
  }
  EXPECT_EQ(ended.load(), 12);
}

TEST_F(Sessions, CommandsTravelTheRequestRoad) {
  EngineState state;
  install_workbook_handlers(state);
  const auto path = book();
  auto call = [&](const std::string& text) {
    auto reply = xlsx_engine_request(state, text);
    EXPECT_TRUE(reply.has_value());
    return nlohmann::json::parse(reply.value_or("{}"));
  };
  auto opened = call(R"({"version":1,"requestId":"a","command":"open","path":)" +
                     nlohmann::json(path.string()).dump() + R"(,"shortDateFormat":"yyyy/m/d"})");
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  const auto& result = opened["result"];
  EXPECT_EQ(result["name"], "book.xlsx");
  EXPECT_EQ(result["shortDateFormat"], "yyyy/m/d");
  EXPECT_EQ(result["sheets"].size(), 2u);
  EXPECT_TRUE(result["sheets"][0]["tables"].is_array());
  EXPECT_TRUE(result["visuals"].is_array());
  const auto id = result["sessionId"].get<std::string>();
  const std::string close =
      R"({"version":1,"requestId":"b","command":"close","sessionId":")" + id + "\"}";
  EXPECT_TRUE(call(close)["ok"].get<bool>());
  auto again = call(close);
  EXPECT_EQ(again["error"]["code"], "invalid_request");
  EXPECT_EQ(again["error"]["message"], "Unknown workbook session.");
  auto manifest = call(R"({"version":1,"requestId":"c","command":"archive_manifest","path":)" +
                       nlohmann::json(path.string()).dump() + "}");
  EXPECT_TRUE(manifest["ok"].get<bool>()) << manifest.dump();
}

TEST(SourceFormats, SheetNamesAreLowerCasedWithUnicodeRules) {
  CellStyle dated;
  dated.number_format = "yyyy-mm-dd";
  auto context = build_source_format_context({{"\xC3\x84rger DATA", "xl/worksheets/sheet1.xml"},
                                              {"\xCE\xA3\xCE\xA3", "xl/worksheets/sheet2.xml"}},
                                             {CellStyle{}, dated});
  ASSERT_EQ(context.sheets.size(), 2u);
  EXPECT_EQ(context.sheets[0].first, "\xC3\xA4rger data");
  EXPECT_EQ(context.sheets[1].second, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(context.format_codes,
            (std::vector<std::optional<std::string>>{std::nullopt, "yyyy-mm-dd"}));
  EXPECT_TRUE(context.cache.empty());
}

}  // namespace
}  // namespace xlsx_engine
