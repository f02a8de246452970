// Reading every cell of a large workbook: ours (open, the whole index, and
// every cell in 5,000-row read_range requests through xlsx_engine_request,
// replies included) beside the floor of inflating the sheet parts, orcus
// loading the whole document, openpyxl read-only, and SheetJS and ExcelJS on
// node when a scratch folder holds them (XLSX_BENCH_NODE_MODULES). On a fully
// indexed session: find_cells for a needle that matches nothing beside
// read_range of every cell, and openpyxl scanning the values for it.
//
// The workbooks are written by openpyxl in write-only mode, columns cycling
// integer, text (about 1,000 different strings), float and date:
//   r50k:    one sheet of 50,000 rows x 20 columns
//   r500k:   one sheet of 500,000 rows x 20 columns
//   four50k: four such sheets of 50,000 rows
//
// The escaper that puts one reply into the page channel's line runs beside a plain copy of
// the same bytes (BM_EscapeReply, BM_FloorCopyReply).
//
//   xlsx_read_range_bench [google benchmark flags]
//   xlsx_read_range_bench --make DIR    writes the workbooks into DIR and keeps them
//   xlsx_read_range_bench --drive BOOK  one whole read of BOOK (for /usr/bin/time -v's peak memory)
//   xlsx_read_range_bench --first BOOK  open and rows 0-99 only, the read timed
//   xlsx_read_range_bench --phases BOOK open, the whole index, then the reads, each timed
//   xlsx_read_range_bench --orcus BOOK  orcus loading BOOK whole (the peer beside --drive)
// XLSX_READ_RANGE_BENCH_DIR names a folder of workbooks made by --make, so a run
// does not write them again.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"

#if defined(XLSX_READ_RANGE_BENCH_ORCUS)
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/document.hpp>
#include <orcus/spreadsheet/factory.hpp>
#include <orcus/spreadsheet/sheet.hpp>
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNode = "/usr/bin/node";

constexpr const char* kMakeScript = R"PY(
import datetime, os, sys, zipfile
from openpyxl import Workbook

def rows(count):
    base = datetime.datetime(2020, 1, 1)
    for r in range(count):
        row = []
        for c in range(20):
            k = c % 4
            if k == 0:
                row.append(r * 20 + c)
            elif k == 1:
                row.append("text %d" % ((r * 7 + c) % 1000))
            elif k == 2:
                row.append(r * 0.25 + c / 8.0)
            else:
                row.append(base + datetime.timedelta(days=(r + c) % 5000))
        yield row

# openpyxl writes the workbook's part targets from the package root, which
# some readers pass over; relative targets name the same parts for all.
def relative_targets(path):
    temp = path + ".tmp"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(b'Target="/xl/', b'Target="')
            dst.writestr(info, data)
    os.replace(temp, path)

def make(path, sheets, count):
    if os.path.exists(path):
        return
    wb = Workbook(write_only=True)
    for i in range(sheets):
        ws = wb.create_sheet("Sheet %d" % (i + 1))
        for row in rows(count):
            ws.append(row)
    wb.save(path)
    relative_targets(path)

d = sys.argv[1]
make(d + "/r50k.xlsx", 1, 50000)
make(d + "/four50k.xlsx", 4, 50000)
make(d + "/r500k.xlsx", 1, 500000)
)PY";

// One line in, one line out: every value of every sheet, read-only.
constexpr const char* kOpenpyxlServe = R"PY(
import sys
from openpyxl import load_workbook
for line in sys.stdin:
    wb = load_workbook(line.rstrip("\n"), read_only=True)
    n = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            for v in row:
                if v is not None:
                    n += 1
    wb.close()
    sys.stdout.write("%d\n" % n)
    sys.stdout.flush()
)PY";

// The same read, testing each value's text for a needle that matches nothing.
constexpr const char* kOpenpyxlFind = R"PY(
import sys
from openpyxl import load_workbook
for line in sys.stdin:
    wb = load_workbook(line.rstrip("\n"), read_only=True)
    n = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            for v in row:
                if v is not None and "zq#nothing" in str(v).lower():
                    n += 1
    wb.close()
    sys.stdout.write("%d\n" % n)
    sys.stdout.flush()
)PY";

constexpr const char* kSheetJsServe = R"JS(
const XLSX = require("xlsx");
const rl = require("readline").createInterface({input: process.stdin});
rl.on("line", (path) => {
  const wb = XLSX.readFile(path, {dense: true, cellDates: false});
  let n = 0;
  for (const name of wb.SheetNames) {
    for (const row of wb.Sheets[name]["!data"] || []) if (row) for (const c of row) if (c) n++;
  }
  process.stdout.write(n + "\n");
});
)JS";

constexpr const char* kExcelJsServe = R"JS(
const ExcelJS = require("exceljs");
const rl = require("readline").createInterface({input: process.stdin});
rl.on("line", async (path) => {
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.readFile(path);
  let n = 0;
  wb.eachSheet((ws) => ws.eachRow((row) => row.eachCell(() => n++)));
  process.stdout.write(n + "\n");
});
)JS";

fs::path g_dir;
bool g_keep = false;
std::string g_setup_error;

const char* const kBooks[] = {"r50k.xlsx", "r500k.xlsx", "four50k.xlsx"};

bool make_workbooks(const fs::path& dir) {
  std::ofstream(dir / "make.py") << kMakeScript;
  const auto command =
      fmt::format("{} '{}' '{}' 2>&1", kPython, (dir / "make.py").string(), dir.string());
  return std::system(command.c_str()) == 0;
}

bool ensure_workbooks() {
  if (!g_dir.empty() || !g_setup_error.empty()) return g_setup_error.empty();
  if (const char* kept = std::getenv("XLSX_READ_RANGE_BENCH_DIR")) {
    g_dir = kept;
    g_keep = true;
  } else {
    char dir[] = "/tmp/xlsx-read-range-bench-XXXXXX";
    if (!mkdtemp(dir)) {
      g_setup_error = "cannot create a temporary directory";
      return false;
    }
    g_dir = dir;
  }
  if (!make_workbooks(g_dir)) {
    g_setup_error = "the workbooks could not be written (python3 with openpyxl is needed)";
    return false;
  }
  std::ofstream(g_dir / "openpyxl_serve.py") << kOpenpyxlServe;
  std::ofstream(g_dir / "openpyxl_find.py") << kOpenpyxlFind;
  std::ofstream(g_dir / "sheetjs_serve.js") << kSheetJsServe;
  std::ofstream(g_dir / "exceljs_serve.js") << kExcelJsServe;
  return true;
}

fs::path book(const benchmark::State& state) {
  return g_dir / kBooks[static_cast<std::size_t>(state.range(0))];
}

std::string escaped(const std::string& text) { return nlohmann::json(text).dump(); }

struct ReadTotals {
  std::uint64_t cells = 0;
  std::uint64_t reply_bytes = 0;
};

// Counts the cell objects of a read_range reply: each has one "column" key.
// The client's own count of the cells in a reply, kept cheap beside the
// engine's work: memchr for the key's rare letter, then the key around it.
std::uint64_t count_cells(const std::string& reply) {
  static constexpr std::string_view kKey = "\"column\":";
  constexpr std::size_t kRare = 5;  // the 'm'
  std::uint64_t n = 0;
  const std::string_view text(reply);
  std::size_t at = kRare;
  while (at < text.size()) {
    const void* hit = std::memchr(text.data() + at, 'm', text.size() - at);
    if (!hit) break;
    const auto m = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (text.compare(m - kRare, kKey.size(), kKey) == 0) ++n;
    at = m + 1;
  }
  return n;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// open, then every row of every sheet in 5,000-row read_ranges, then close;
// `first_only` stops after rows 0-99 of the first sheet. With `phases`, the
// index is let finish before the reads and each phase's time is printed.
bool engine_read(const fs::path& path, ReadTotals& totals, bool first_only = false,
                 bool phases = false, std::string* first_reply = nullptr) {
  const auto started = Clock::now();
  xlsx_engine::EngineState state;
  xlsx_engine::install_workbook_handlers(state);
  auto opened = xlsx_engine::xlsx_engine_request(
      state,
      R"({"version":1,"requestId":"o","command":"open","path":)" + escaped(path.string()) + "}");
  if (!opened) return false;
  const auto reply = nlohmann::json::parse(*opened);
  if (!reply["ok"].get<bool>()) return false;
  const auto& result = reply["result"];
  const std::string session = result["sessionId"];
  if (phases) {
    std::fprintf(stderr, "open %.3f s\n", seconds_since(started));
    const auto indexing = Clock::now();
    for (const auto& sheet : result["sheets"]) {
      while (true) {
        auto outline = xlsx_engine::xlsx_engine_request(
            state,
            fmt::format(
                R"({{"version":1,"requestId":"p","command":"read_row_outline","sessionId":{},"sheetId":{}}})",
                escaped(session), escaped(sheet["id"].get<std::string>())));
        if (!outline) return false;
        if (outline->find("\"indexingComplete\":true") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::fprintf(stderr, "index %.3f s\n", seconds_since(indexing));
  }
  const auto reading = Clock::now();
  for (const auto& sheet : result["sheets"]) {
    const std::uint64_t rows = sheet["rowCount"];
    const std::uint64_t columns = sheet["columnCount"];
    const std::uint64_t step = first_only ? 100 : 5000;
    for (std::uint64_t start = 0; start < rows;) {
      const std::uint64_t end = std::min(rows, start + step) - 1;
      auto text = xlsx_engine::xlsx_engine_request(
          state,
          fmt::format(
              R"({{"version":1,"requestId":"r","command":"read_range","sessionId":{},"sheetId":{},"range":{{"startRow":{},"endRow":{},"startColumn":0,"endColumn":{}}}}})",
              escaped(session), escaped(sheet["id"].get<std::string>()), start, end, columns - 1));
      if (!text) return false;
      // A slice the index has not reached within the wait is asked again.
      const auto through_at = text->rfind("\"indexedThroughRow\":");
      const auto complete = text->rfind("\"indexingComplete\":true") != std::string::npos;
      if (through_at == std::string::npos) return false;
      const auto through = std::strtoull(text->c_str() + through_at + 20, nullptr, 10);
      if (!complete && (text->compare(through_at + 20, 4, "null") == 0 || through < end)) {
        continue;
      }
      totals.cells += count_cells(*text);
      totals.reply_bytes += text->size();
      if (first_reply && first_reply->empty()) *first_reply = *text;
      start = end + 1;
      if (first_only) {
        std::fprintf(stderr, "rows 0-99 %.1f ms after open\n", seconds_since(reading) * 1e3);
        break;
      }
    }
    if (first_only) break;
  }
  if (phases) std::fprintf(stderr, "reads %.3f s\n", seconds_since(reading));
  auto closed = xlsx_engine::xlsx_engine_request(
      state,
      R"({"version":1,"requestId":"c","command":"close","sessionId":)" + escaped(session) + "}");
  return closed.has_value();
}

void BM_OursOpenIndexReadAll(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  ReadTotals totals;
  for (auto _ : state) {
    totals = {};
    if (!engine_read(book(state), totals)) return state.SkipWithError("the engine failed");
  }
  state.counters["cells"] = static_cast<double>(totals.cells);
  state.counters["replyMB"] = static_cast<double>(totals.reply_bytes) / 1e6;
}

void BM_OursFirstRows(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  ReadTotals totals;
  for (auto _ : state) {
    totals = {};
    if (!engine_read(book(state), totals, true)) return state.SkipWithError("the engine failed");
  }
  state.counters["cells"] = static_cast<double>(totals.cells);
}

// One session whose sheets are fully indexed; the searches and reads below
// run on it.
struct IndexedSession {
  xlsx_engine::EngineState state;
  std::string session;
  std::vector<std::pair<std::string, std::uint64_t>> sheets;  // id, rows
  std::uint64_t columns = 0;

  bool open(const fs::path& path) {
    xlsx_engine::install_workbook_handlers(state);
    auto opened = xlsx_engine::xlsx_engine_request(
        state,
        R"({"version":1,"requestId":"o","command":"open","path":)" + escaped(path.string()) + "}");
    if (!opened) return false;
    const auto reply = nlohmann::json::parse(*opened);
    if (!reply["ok"].get<bool>()) return false;
    session = reply["result"]["sessionId"];
    for (const auto& sheet : reply["result"]["sheets"]) {
      sheets.emplace_back(sheet["id"], sheet["rowCount"]);
      columns = sheet["columnCount"];
      while (true) {
        auto outline = request(fmt::format(
            R"({{"version":1,"requestId":"p","command":"read_row_outline","sessionId":{},"sheetId":{}}})",
            escaped(session), escaped(sheets.back().first)));
        if (outline.empty()) return false;
        if (outline.find("\"indexingComplete\":true") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  std::string request(const std::string& text) {
    auto reply = xlsx_engine::xlsx_engine_request(state, text);
    return reply ? *reply : std::string();
  }
};

void BM_OursFindNothingIndexed(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  IndexedSession indexed;
  if (!indexed.open(book(state))) return state.SkipWithError("the engine failed");
  const auto request = fmt::format(
      R"({{"version":1,"requestId":"f","command":"find_cells","sessionId":{},"query":"zq#nothing","lookIn":"values"}})",
      escaped(indexed.session));
  for (auto _ : state) {
    const auto reply = indexed.request(request);
    if (reply.find("\"complete\":true") == std::string::npos) {
      return state.SkipWithError("the search did not complete");
    }
  }
}

void BM_OursReadAllIndexed(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  IndexedSession indexed;
  if (!indexed.open(book(state))) return state.SkipWithError("the engine failed");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& [id, rows] : indexed.sheets) {
      for (std::uint64_t start = 0; start < rows; start += 5000) {
        bytes +=
            indexed
                .request(fmt::format(
                    R"({{"version":1,"requestId":"r","command":"read_range","sessionId":{},"sheetId":{},"range":{{"startRow":{},"endRow":{},"startColumn":0,"endColumn":{}}}}})",
                    escaped(indexed.session), escaped(id), start, std::min(rows, start + 5000) - 1,
                    indexed.columns - 1))
                .size();
      }
    }
  }
  state.counters["replyMB"] = static_cast<double>(bytes) / 1e6;
}

void BM_OpenpyxlFindNothing(benchmark::State& state);

// Every worksheet part inflated, nothing else.
void BM_FloorInflateSheets(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto archive = xlsx_engine::Archive::open(book(state));
    if (!archive) return state.SkipWithError(archive.error().message.c_str());
    total = 0;
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      auto name = archive->entry_name(i);
      if (!name || !name->starts_with("xl/worksheets/sheet")) continue;
      auto entry = archive->open_index(i);
      if (!entry) return state.SkipWithError(entry.error().message.c_str());
      while (true) {
        auto n = entry->read(buffer.data(), buffer.size());
        if (!n) return state.SkipWithError(n.error().message.c_str());
        if (*n == 0) break;
        total += *n;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["xmlMB"] = static_cast<double>(total) / 1e6;
}

// A child serving one read per line over two pipes, started once, so the
// interpreter's start and its imports are not timed.
class LineServer {
 public:
  bool start(const char* program, const fs::path& script, const std::string& env = "") {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      if (!env.empty()) ::setenv("NODE_PATH", env.c_str(), 1);
      ::execl(program, program, script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    return in_ && out_;
  }
  bool load(const fs::path& path, std::string& reply) {
    if (std::fprintf(in_, "%s\n", path.c_str()) < 0 || std::fflush(in_) != 0) return false;
    char line[256];
    if (!std::fgets(line, sizeof line, out_)) return false;
    reply = line;
    return true;
  }
  ~LineServer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

void run_server(benchmark::State& state, const char* program, const char* script,
                const std::string& env) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  LineServer server;
  std::string reply;
  if (!server.start(program, g_dir / script, env) || !server.load(book(state), reply)) {
    return state.SkipWithError("the peer could not read the workbook");
  }
  for (auto _ : state) {
    if (!server.load(book(state), reply)) return state.SkipWithError("the peer failed");
  }
  state.counters["cells"] = std::atof(reply.c_str());
}

void BM_OpenpyxlReadOnly(benchmark::State& state) {
  run_server(state, kPython, "openpyxl_serve.py", "");
}

void BM_OpenpyxlFindNothing(benchmark::State& state) {
  run_server(state, kPython, "openpyxl_find.py", "");
}

std::string node_modules() {
  const char* dir = std::getenv("XLSX_BENCH_NODE_MODULES");
  return dir ? dir : "";
}

void BM_SheetJs(benchmark::State& state) {
  if (node_modules().empty()) return state.SkipWithError("XLSX_BENCH_NODE_MODULES is not set");
  run_server(state, kNode, "sheetjs_serve.js", node_modules());
}

void BM_ExcelJs(benchmark::State& state) {
  if (node_modules().empty()) return state.SkipWithError("XLSX_BENCH_NODE_MODULES is not set");
  run_server(state, kNode, "exceljs_serve.js", node_modules());
}

#if defined(XLSX_READ_RANGE_BENCH_ORCUS)
std::size_t orcus_load(const std::string& path) {
  orcus::spreadsheet::document doc{orcus::spreadsheet::range_size_t{1'048'576, 16'384}};
  orcus::spreadsheet::import_factory factory(doc);
  orcus::orcus_xlsx app(&factory);
  app.read_file(path);
  return doc.get_sheet_count();
}

void BM_OrcusLoad(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(orcus_load(book(state).string()));
}
BENCHMARK(BM_OrcusLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The page channel carries each reply as a JSON string inside its own line: the escaper
// over one 5,000-row reply of r50k, beside a plain copy of the same bytes.
const std::string& one_reply() {
  static const std::string reply = [] {
    std::string text;
    ReadTotals totals;
    if (ensure_workbooks()) engine_read(g_dir / kBooks[0], totals, false, false, &text);
    return text;
  }();
  return reply;
}

void BM_EscapeReply(benchmark::State& state) {
  const std::string& reply = one_reply();
  if (reply.empty()) return state.SkipWithError("the engine failed");
  std::string out;
  for (auto _ : state) {
    out.clear();
    pelto::json::append_string(out, reply);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_FloorCopyReply(benchmark::State& state) {
  const std::string& reply = one_reply();
  if (reply.empty()) return state.SkipWithError("the engine failed");
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(reply);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_EscapeReply)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FloorCopyReply)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FloorInflateSheets)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursOpenIndexReadAll)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFirstRows)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFindNothingIndexed)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OursReadAllIndexed)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenpyxlFindNothing)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_OpenpyxlReadOnly)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_SheetJs)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_ExcelJs)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && (std::strcmp(argv[1], "--drive") == 0 || std::strcmp(argv[1], "--first") == 0 ||
                    std::strcmp(argv[1], "--phases") == 0)) {
    ReadTotals totals;
    const bool first = std::strcmp(argv[1], "--first") == 0;
    if (!engine_read(argv[2], totals, first, std::strcmp(argv[1], "--phases") == 0)) return 1;
    std::printf("%llu cells\n", static_cast<unsigned long long>(totals.cells));
    return 0;
  }
#if defined(XLSX_READ_RANGE_BENCH_ORCUS)
  if (argc == 3 && std::strcmp(argv[1], "--orcus") == 0) {
    std::printf("%zu sheets\n", orcus_load(argv[2]));
    return 0;
  }
#endif
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    fs::create_directories(argv[2]);
    return make_workbooks(argv[2]) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty() && !g_keep) fs::remove_all(g_dir);
  return 0;
}
