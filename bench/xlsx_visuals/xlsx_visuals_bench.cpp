// Opening (and closing) a workbook full of drawings as a session, beside
// openpyxl's full load of the same file, which reads the drawings, pictures
// and charts too.
//
// The workbook is written once by python3-xlsxwriter into a temporary
// directory: 10 sheets with 500 pictures each, and a data sheet of 50,000
// rows that feeds 100 line charts on the first sheet.
//
//   xlsx_visuals_bench [google benchmark flags]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/python_peer.hpp"
#include "xlsx_engine/session/open.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kMakeScript = R"PY(
import struct, sys, zlib
import xlsxwriter

def png(path, w, h):
    raw = b"".join(b"\x00" + b"\x20\x80\xc0" * w for _ in range(h))
    def chunk(t, data):
        c = struct.pack(">I", len(data)) + t + data
        return c + struct.pack(">I", zlib.crc32(t + data) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

d = sys.argv[1]
for i in range(4):
    png("%s/p%d.png" % (d, i), 24 + i, 16 + i)
wb = xlsxwriter.Workbook(d + "/visuals.xlsx")
sheets = [wb.add_worksheet("Pictures %d" % (s + 1)) for s in range(10)]
data = wb.add_worksheet("Data")
for r in range(50000):
    data.write_number(r, 0, r * 0.5)
    data.write_number(r, 1, (r * 7) % 1000)
for s, ws in enumerate(sheets):
    for k in range(500):
        ws.insert_image(k * 2, (k % 5) * 3, "%s/p%d.png" % (d, k % 4), {"description": "picture %d" % k})
for k in range(100):
    chart = wb.add_chart({"type": "line" if k % 2 else "column"})
    chart.add_series({"name": "Series %d" % k, "categories": "=Data!$A$1:$A$50000",
                      "values": "=Data!$B$1:$B$50000"})
    chart.set_title({"name": "Chart %d" % k})
    sheets[0].insert_chart(k * 20, 20, chart)
wb.close()
)PY";

// Answers one line per request line: loads the workbook whole, drawings and
// charts included, and counts its pictures and charts.
constexpr const char* kServeScript = R"PY(
import sys
from openpyxl import load_workbook
for line in sys.stdin:
    wb = load_workbook(line.rstrip("\n"))
    images = sum(len(ws._images) for ws in wb.worksheets)
    charts = sum(len(ws._charts) for ws in wb.worksheets)
    sys.stdout.write("%d %d\n" % (images, charts))
    sys.stdout.flush()
)PY";

fs::path g_dir;
std::string g_setup_error;

bool ensure_workbook() {
  if (!g_dir.empty() || !g_setup_error.empty()) return g_setup_error.empty();
  return bench_support::make_with_scripts(
      "/tmp/xlsx-visuals-bench-XXXXXX", kPython, kMakeScript, kServeScript,
      "the workbook could not be written (python3 with xlsxwriter is needed)", g_dir,
      g_setup_error);
}

void BM_EngineOpenClose(benchmark::State& state) {
  if (!ensure_workbook()) return state.SkipWithError(g_setup_error.c_str());
  xlsx_engine::SessionRegistry registry;
  xlsx_engine::OpenCommand command;
  command.path = (g_dir / "visuals.xlsx").string();
  std::size_t images = 0, charts = 0;
  for (auto _ : state) {
    auto opened = xlsx_engine::handle_open(registry, command, nullptr);
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    images = charts = 0;
    for (const auto& v : opened->visuals) {
      images += v.kind == "image";
      charts += v.kind == "chart";
    }
    if (!xlsx_engine::handle_close(registry, opened->session_id)) {
      return state.SkipWithError("close failed");
    }
  }
  state.counters["images"] = static_cast<double>(images);
  state.counters["charts"] = static_cast<double>(charts);
}

void BM_OpenpyxlLoad(benchmark::State& state) {
  if (!ensure_workbook()) return state.SkipWithError(g_setup_error.c_str());
  bench_support::PythonPeer server(kPython, g_dir / "serve.py");
  std::string reply;
  const fs::path path = g_dir / "visuals.xlsx";
  if (!server.start() || !server.ask(path.string(), reply)) {
    return state.SkipWithError("openpyxl could not load the workbook");
  }
  for (auto _ : state) {
    if (!server.ask(path.string(), reply)) return state.SkipWithError("openpyxl failed");
  }
  unsigned images = 0, charts = 0;
  std::sscanf(reply.c_str(), "%u %u", &images, &charts);
  state.counters["images"] = images;
  state.counters["charts"] = charts;
}

BENCHMARK(BM_EngineOpenClose)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpenpyxlLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) fs::remove_all(g_dir);
  return 0;
}
