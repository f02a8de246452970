// Workbooks of a few kilobytes that cost far more to read than their size, each driven as the
// pages would drive it, through xlsx_engine_request, in a process of its own: every request's
// answer and time, and the process's peak resident memory. The cases:
//   shared-string   one shared string of 1,000,000 characters in 40 x 40 cells
//   shared-formula  one shared formula of 1,500 references over 300 x 300 cells
//   endless-cell    one inline cell of 60,000,000 characters
//   ods-repeats     one cell of 64 KiB repeated across 2,040 columns, in two tables
//   ods-cells       one cell repeated 16,384 times in 600 repeated rows (9.8 million cells)
//   spreadsheetml   a SpreadsheetML 2003 file of 245 MB
//
//   xlsx_costly_bench               every case, each written first, then read in a child process
//   xlsx_costly_bench CASE BOOK     one case over its written workbook, in this process

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/parts/costly_packages.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace xlsx_engine::costly_packages;

struct Case {
  const char* name;
  const char* file;
};
constexpr Case kCases[] = {
    {"shared-string", "strings.xlsx"}, {"shared-formula", "formulas.xlsx"},
    {"endless-cell", "endless.xlsx"},  {"ods-repeats", "repeats.ods"},
    {"ods-cells", "cells.ods"},        {"spreadsheetml", "large.xml"},
};

void write_books(const fs::path& dir) {
  write_zip(dir / "strings.xlsx", one_string_grid(40, 40, 1'000'000));
  write_zip(dir / "formulas.xlsx", shared_formula_grid(300, 300, 1500));
  write_zip(dir / "endless.xlsx", one_long_cell(60'000'000));
  write_zip(dir / "repeats.ods", ods_of_repeats(2, 1, 2040, 65536));
  write_zip(dir / "cells.ods", ods_of_repeats(1, 600, 16384, 0));
  // 245 MB of rows of ten cells, a number and nine texts.
  std::ofstream xml(dir / "large.xml", std::ios::binary);
  xml << R"(<?xml version="1.0"?><Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet"><Worksheet ss:Name="Big"><Table>)";
  std::string row;
  for (std::uint64_t r = 0; xml.tellp() < 245'000'000; ++r) {
    row = fmt::format(R"(<Row><Cell><Data ss:Type="Number">{}</Data></Cell>)", r);
    for (int c = 0; c < 9; ++c) {
      row += fmt::format(R"(<Cell><Data ss:Type="String">text {} of row {}</Data></Cell>)", c, r);
    }
    xml << row << "</Row>";
  }
  xml << "</Table></Worksheet></Workbook>";
}

class Driver {
 public:
  Driver() { xlsx_engine::install_workbook_handlers(state_); }

  // Sends one request and prints its answer, its time and the process's peak while it ran.
  json call(const std::string& what, json request) {
    request["version"] = 1;
    request["requestId"] = what;
    const std::string text = request.dump();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const auto start = std::chrono::steady_clock::now();
    auto reply = xlsx_engine::xlsx_engine_request(state_, text);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak = peak_kib();
    const std::size_t size = reply ? reply->size() : 0;
    std::string answer = "?";
    if (reply && reply->find(R"("ok":true)") != std::string::npos) {
      answer = "ok";
    } else if (reply) {
      answer = json::parse(*reply)["error"].value("code", std::string("?"));
    }
    std::printf("  %-22s %-16s %8.1f ms %10zu bytes, peak %ld MB\n", what.c_str(), answer.c_str(),
                ms, size, peak / 1024);
    // Only the small replies are read back; the others are measured, not kept.
    return size < (1u << 20) ? json::parse(reply.value_or("{}")) : json::object();
  }

  static long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

  void open(const fs::path& book) {
    auto opened = call("open", {{"command", "open"}, {"path", book.string()}});
    if (!opened["ok"]) return;
    session_ = opened["result"]["sessionId"];
    sheet_ = opened["result"]["sheets"][0]["id"];
    // The index, waited for as a client polls it.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      auto reply = xlsx_engine::xlsx_engine_request(state_, json{{"version", 1},
                                                                 {"requestId", "poll"},
                                                                 {"command", "read_row_outline"},
                                                                 {"sessionId", session_},
                                                                 {"sheetId", sheet_}}
                                                                .dump());
      auto j = json::parse(reply.value_or("{}"));
      if (!j.value("ok", false) || j["result"]["indexingComplete"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("  %-22s %-16s %8.1f ms\n", "index", "",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }

  json range(std::uint64_t rows, std::uint64_t columns) {
    return {
        {"command", "read_range"},
        {"sessionId", session_},
        {"sheetId", sheet_},
        {"range",
         {{"startRow", 0}, {"endRow", rows - 1}, {"startColumn", 0}, {"endColumn", columns - 1}}}};
  }

  json find(const std::string& query) {
    return {{"command", "find_cells"}, {"sessionId", session_}, {"query", query}};
  }

  json sheet_command(const std::string& command) {
    return {{"command", command}, {"sessionId", session_}, {"sheetId", sheet_}};
  }

  void close() { call("close", {{"command", "close"}, {"sessionId", session_}}); }

  void convert(const fs::path& book) {
    call("convert_workbook", {{"command", "convert_workbook"},
                              {"path", book.string()},
                              {"targetPath", (book.parent_path() / "out.xlsx").string()}});
  }

  void recalc(const fs::path& book, std::uint64_t rows, std::uint64_t columns) {
    call("recalc_cells", {{"command", "recalc_cells"},
                          {"path", book.string()},
                          {"reads", json::array({{{"sheet", "Sheet1"},
                                                  {"range",
                                                   {{"startRow", 0},
                                                    {"endRow", rows - 1},
                                                    {"startColumn", 0},
                                                    {"endColumn", columns - 1}}}}})}});
  }

 private:
  xlsx_engine::EngineState state_;
  std::string session_, sheet_;
};

// The grid cases: a small read, one past the reply's budget, a search, and the file converted
// and recalculated.
struct GridCase {
  std::string_view name;
  std::uint64_t few_rows, few_columns, many_rows, many_columns;
  const char* query;
  std::uint64_t recalc_rows, recalc_columns;
};
constexpr GridCase kGrids[] = {
    {"shared-string", 2, 2, 20, 20, "a", 40, 40},
    {"shared-formula", 3, 3, 100, 300, "A401", 3, 3},
};

void run_case(std::string_view name, const fs::path& book) {
  Driver d;
  if (name == "endless-cell") {
    d.open(book);
    d.call("read_range 1x1", d.range(1, 1));
    d.close();
  }
  for (const auto& g : kGrids) {
    if (g.name != name) continue;
    d.open(book);
    d.call(fmt::format("read_range {}x{}", g.few_rows, g.few_columns),
           d.range(g.few_rows, g.few_columns));
    d.call(fmt::format("read_range {}x{}", g.many_rows, g.many_columns),
           d.range(g.many_rows, g.many_columns));
    d.call(fmt::format("find_cells {}", g.query), d.find(g.query));
    d.call("read_formula_cells", d.sheet_command("read_formula_cells"));
    d.close();
    d.recalc(book, g.recalc_rows, g.recalc_columns);
  }
  d.convert(book);
  // The engine answers the request after these.
  d.call("archive_manifest", {{"command", "archive_manifest"}, {"path", book.string()}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    run_case(argv[1], argv[2]);
    return 0;
  }
  char dir_template[] = "/tmp/xlsx-costly-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  write_books(dir);
  for (const auto& c : kCases) {
    std::printf("%s (%ju bytes)\n", c.name,
                static_cast<std::uintmax_t>(fs::file_size(dir / c.file)));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], c.name, (dir / c.file).c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::printf(
        "  %-22s %-16s %8.1f ms, peak %ld MB\n", "whole", "",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        usage.ru_maxrss / 1024);
  }
  fs::remove_all(dir);
  return 0;
}
