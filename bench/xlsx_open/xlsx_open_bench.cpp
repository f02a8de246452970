// Opening (and closing) a large workbook as a session, beside openpyxl's
// read-only load listing the same sheets with their dimensions, the orcus
// import filter loading the whole workbook (when it is installed), and the
// floor of inflating and tokenizing the parts that open reads.
//
// The workbooks are written once by openpyxl into a temporary directory:
//   sheets50:   50 sheets of 200 rows x 20 columns (200,000 cells)
//   cells200k:  one sheet of 20,000 rows x 10 columns (200,000 cells)
// Cells mix numbers, strings (inline, as this openpyxl writes them) and
// formulas.
//
//   xlsx_open_bench [google benchmark flags]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/python_peer.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

#if defined(XLSX_OPEN_BENCH_ORCUS)
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/document.hpp>
#include <orcus/spreadsheet/factory.hpp>
#include <orcus/spreadsheet/sheet.hpp>
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kMakeScript = R"PY(
import sys
from openpyxl import Workbook

def fill(ws, rows, cols, tag):
    for r in range(1, rows + 1):
        row = []
        for c in range(cols):
            k = c % 4
            if k == 0:
                row.append(r * 1.5 + c)
            elif k == 1:
                row.append("%s item %d" % (tag, (r * 7 + c) % 500))
            elif k == 2:
                row.append("=A%d*2+B%d" % (r, r) if c < 26 else r)
            else:
                row.append(r * c)
        ws.append(row)

# openpyxl writes the workbook's part targets from the package root
# ("/xl/worksheets/sheet1.xml"), which orcus passes over without a word;
# relative targets name the same parts for every reader.
def relative_targets(path):
    import os, zipfile
    temp = path + ".tmp"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(b'Target="/xl/', b'Target="')
            dst.writestr(info, data)
    os.replace(temp, path)

def make(path, sheets, rows, cols):
    wb = Workbook()
    wb.remove(wb.active)
    for i in range(sheets):
        fill(wb.create_sheet("Sheet %d" % (i + 1)), rows, cols, "s%d" % i)
    wb.save(path)
    relative_targets(path)

d = sys.argv[1]
make(d + "/sheets50.xlsx", 50, 200, 20)
make(d + "/cells200k.xlsx", 1, 20000, 10)
)PY";

// Answers one line per request line: loads the workbook read-only and lists
// every sheet's name and dimensions, as a front end listing the sheets would.
constexpr const char* kServeScript = R"PY(
import sys
from openpyxl import load_workbook
for line in sys.stdin:
    wb = load_workbook(line.rstrip("\n"), read_only=True)
    listed = [(ws.title, ws.max_row, ws.max_column) for ws in wb.worksheets]
    wb.close()
    sys.stdout.write("%d %d\n" % (len(listed), sum(r * c for _, r, c in listed)))
    sys.stdout.flush()
)PY";

fs::path g_dir;
std::string g_setup_error;

const char* const kBooks[] = {"sheets50.xlsx", "cells200k.xlsx"};

bool ensure_workbooks() {
  if (!g_dir.empty() || !g_setup_error.empty()) return g_setup_error.empty();
  return bench_support::make_with_scripts(
      "/tmp/xlsx-open-bench-XXXXXX", kPython, kMakeScript, kServeScript,
      "the workbooks could not be written (python3 with openpyxl is needed)", g_dir, g_setup_error);
}

fs::path book(const benchmark::State& state) {
  return g_dir / kBooks[static_cast<std::size_t>(state.range(0))];
}

void BM_EngineOpenClose(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  xlsx_engine::SessionRegistry registry;
  xlsx_engine::OpenCommand command;
  command.path = book(state).string();
  std::size_t sheets = 0;
  for (auto _ : state) {
    auto opened = xlsx_engine::handle_open(registry, command, nullptr);
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    sheets = opened->sheets.size();
    if (!xlsx_engine::handle_close(registry, opened->session_id)) {
      return state.SkipWithError("close failed");
    }
  }
  state.counters["sheets"] = static_cast<double>(sheets);
}

// The parts open reads through: the workbook part, its relationships, the
// theme, styles, shared strings and every worksheet.
std::vector<std::string> read_parts(xlsx_engine::Archive& archive) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto name = archive.entry_name(i);
    if (!name) continue;
    if (name->ends_with(".xml") || name->ends_with(".rels")) {
      if (name->starts_with("xl/")) parts.push_back(*name);
    }
  }
  return parts;
}

// Every byte of those parts inflated and every XML event pulled once.
void BM_InflateTokenizeFloor(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  std::uint64_t bytes = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    auto archive = xlsx_engine::Archive::open(book(state));
    if (!archive) return state.SkipWithError(archive.error().message.c_str());
    bytes = 0;
    events = 0;
    for (const auto& part : read_parts(*archive)) {
      auto entry = xlsx_engine::open_entry_by_name(*archive, part);
      if (!entry) return state.SkipWithError(entry.error().message.c_str());
      bytes += entry->declared_size();
      auto reader = xlsx_engine::entry_xml_reader(*entry);
      while (true) {
        auto event = reader.next();
        if (!event) return state.SkipWithError(event.error().message.c_str());
        if (event->kind == xlsx_engine::XmlEventKind::Eof) break;
        ++events;
      }
    }
    benchmark::DoNotOptimize(events);
  }
  state.counters["xmlBytes"] = static_cast<double>(bytes);
  state.counters["events"] = static_cast<double>(events);
}

// The same parts inflated only.
void BM_InflateFloor(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  std::vector<char> buffer(xlsx_engine::kPartReadBuffer);
  for (auto _ : state) {
    auto archive = xlsx_engine::Archive::open(book(state));
    if (!archive) return state.SkipWithError(archive.error().message.c_str());
    std::uint64_t total = 0;
    for (const auto& part : read_parts(*archive)) {
      auto entry = xlsx_engine::open_entry_by_name(*archive, part);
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
}

void BM_OpenpyxlReadOnly(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  bench_support::PythonPeer server(kPython, g_dir / "serve.py");
  std::string reply;
  if (!server.start() || !server.ask(book(state).string(), reply)) {
    return state.SkipWithError("openpyxl could not load the workbook");
  }
  for (auto _ : state) {
    if (!server.ask(book(state).string(), reply)) return state.SkipWithError("openpyxl failed");
  }
  state.counters["sheets"] = std::atof(reply.c_str());
}

#if defined(XLSX_OPEN_BENCH_ORCUS)
// Every cell, string and formula into orcus's document model: more work
// than listing the sheets, the cost of a reader that loads it all.
void BM_OrcusLoad(benchmark::State& state) {
  if (!ensure_workbooks()) return state.SkipWithError(g_setup_error.c_str());
  state.SetLabel(kBooks[state.range(0)]);
  std::size_t sheets = 0;
  for (auto _ : state) {
    orcus::spreadsheet::document doc{orcus::spreadsheet::range_size_t{1'048'576, 16'384}};
    orcus::spreadsheet::import_factory factory(doc);
    orcus::orcus_xlsx app(&factory);
    app.read_file(book(state).string());
    sheets = doc.get_sheet_count();
    std::size_t extent = 0;
    for (std::size_t i = 0; i < sheets; ++i) {
      const auto range =
          doc.get_sheet(static_cast<orcus::spreadsheet::sheet_t>(i))->get_data_range();
      extent += static_cast<std::size_t>(range.last.row + range.last.column);
    }
    benchmark::DoNotOptimize(extent);
  }
  state.counters["sheets"] = static_cast<double>(sheets);
}
BENCHMARK(BM_OrcusLoad)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_EngineOpenClose)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateTokenizeFloor)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateFloor)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenpyxlReadOnly)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) fs::remove_all(g_dir);
  return 0;
}
