// save_archive on the read_range benchmark's workbook (50,000 x 20 cells,
// written by openpyxl in write-only mode): a save without edits beside a copy
// and fsync of the file, a save with 1,000 scattered patched cells beside
// inflating and re-deflating the sheet at level 6, and beside them openpyxl
// loading and saving the workbook and LibreOffice converting it xlsx to xlsx.
//
//   xlsx_save_bench [google benchmark flags]
// XLSX_READ_RANGE_BENCH_DIR names a folder whose r50k.xlsx is used instead
// of writing one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xlsx_engine/archive_ops/save_archive.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kMakeScript = R"PY(
import datetime, os, sys, zipfile
from openpyxl import Workbook
path = sys.argv[1]
wb = Workbook(write_only=True)
ws = wb.create_sheet("Sheet 1")
base = datetime.datetime(2020, 1, 1)
for r in range(50000):
    row = []
    for c in range(20):
        k = c % 4
        row.append(r * 20 + c if k == 0 else "text %d" % ((r * 7 + c) % 1000) if k == 1
                   else r * 0.25 + c / 8.0 if k == 2 else base + datetime.timedelta(days=(r + c) % 5000))
    ws.append(row)
wb.save(path)
)PY";

constexpr const char* kOpenpyxlSave = R"PY(
import sys
from openpyxl import load_workbook
for line in sys.stdin:
    source, target = line.rstrip("\n").split("\t")
    load_workbook(source).save(target)
    sys.stdout.write("ok\n")
    sys.stdout.flush()
)PY";

fs::path g_dir;
fs::path g_book;
std::string g_error;

bool ensure_setup() {
  if (!g_book.empty() || !g_error.empty()) return g_error.empty();
  char dir[] = "/tmp/xlsx-save-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    g_error = "cannot create a temporary directory";
    return false;
  }
  g_dir = dir;
  if (const char* kept = std::getenv("XLSX_READ_RANGE_BENCH_DIR");
      kept && fs::exists(fs::path(kept) / "r50k.xlsx")) {
    g_book = fs::path(kept) / "r50k.xlsx";
  } else {
    g_book = g_dir / "r50k.xlsx";
    std::ofstream(g_dir / "make.py") << kMakeScript;
    if (std::system(
            fmt::format("{} '{}' '{}'", kPython, (g_dir / "make.py").string(), g_book.string())
                .c_str()) != 0) {
      g_error = "python3 with openpyxl is needed";
      return false;
    }
  }
  // 1,000 cells spread over the sheet, two per row in 500 rows.
  std::string program = R"({"rows":[)";
  for (int i = 0; i < 500; ++i) {
    const int row = 1 + i * 97;
    program += fmt::format(
        R"({}{{"row":{},"cells":[{{"col":3,"xml":"<c><v>{}</v></c>"}},{{"col":17,"xml":"<c t=\"inlineStr\"><is><t>patched</t></is></c>"}}]}})",
        i ? "," : "", row, i);
  }
  program += "]}";
  std::ofstream(g_dir / "patch.json") << program;
  std::ofstream(g_dir / "openpyxl_save.py") << kOpenpyxlSave;
  return true;
}

xlsx_engine::SaveArchiveCommand command(bool patched) {
  xlsx_engine::SaveArchiveCommand c;
  c.source_path = g_book.string();
  c.target_path = (g_dir / "saved.xlsx").string();
  if (patched) c.stream_patches = {{"xl/worksheets/sheet1.xml", (g_dir / "patch.json").string()}};
  return c;
}

void BM_SaveNoEdits(benchmark::State& state) {
  if (!ensure_setup()) return state.SkipWithError(g_error.c_str());
  xlsx_engine::SessionRegistry registry;
  for (auto _ : state) {
    if (!xlsx_engine::handle_save_archive(registry, command(false))) {
      return state.SkipWithError("save failed");
    }
  }
}

void BM_FloorCopyFsync(benchmark::State& state) {
  if (!ensure_setup()) return state.SkipWithError(g_error.c_str());
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int in = ::open(g_book.c_str(), O_RDONLY);
    const int out = ::open((g_dir / "copied.xlsx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
  }
}

void BM_SavePatch1000Cells(benchmark::State& state) {
  if (!ensure_setup()) return state.SkipWithError(g_error.c_str());
  xlsx_engine::SessionRegistry registry;
  for (auto _ : state) {
    auto saved = xlsx_engine::handle_save_archive(registry, command(true));
    if (!saved) return state.SkipWithError(saved.error().message.c_str());
  }
}

// The sheet part inflated and deflated again at level 6, into memory.
void BM_FloorInflateDeflate6(benchmark::State& state) {
  if (!ensure_setup()) return state.SkipWithError(g_error.c_str());
  std::vector<char> in(1 << 18);
  std::vector<unsigned char> out(1 << 18);
  for (auto _ : state) {
    auto archive = xlsx_engine::Archive::open(g_book);
    if (!archive) return state.SkipWithError(archive.error().message.c_str());
    auto entry = archive->open_exact("xl/worksheets/sheet1.xml");
    if (!entry) return state.SkipWithError(entry.error().message.c_str());
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::uint64_t produced = 0;
    while (true) {
      auto n = entry->read(in.data(), in.size());
      if (!n) return state.SkipWithError(n.error().message.c_str());
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(*n);
      const int flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        produced += out.size() - z.avail_out;
      } while (z.avail_out == 0);
      if (*n == 0) break;
    }
    deflateEnd(&z);
    benchmark::DoNotOptimize(produced);
  }
}

void BM_OpenpyxlLoadSave(benchmark::State& state) {
  if (!ensure_setup()) return state.SkipWithError(g_error.c_str());
  const auto line = g_book.string() + "\t" + (g_dir / "openpyxl.xlsx").string();
  const auto script = (g_dir / "openpyxl_save.py").string();
  for (auto _ : state) {
    const auto command =
        fmt::format("printf '%s\\n' '{}' | {} '{}' >/dev/null", line, kPython, script);
    if (std::system(command.c_str()) != 0) return state.SkipWithError("openpyxl failed");
  }
}

void BM_LibreOfficeXlsxToXlsx(benchmark::State& state) {
  if (!ensure_setup()) return state.SkipWithError(g_error.c_str());
  if (!fs::exists("/usr/bin/soffice")) return state.SkipWithError("LibreOffice is missing");
  for (auto _ : state) {
    const auto command = fmt::format(
        "HOME='{0}' /usr/bin/soffice --headless --norestore -env:UserInstallation=file://{0}/lo "
        "--convert-to xlsx --outdir '{0}/lo-out' '{1}' >/dev/null 2>&1",
        g_dir.string(), g_book.string());
    if (std::system(command.c_str()) != 0) return state.SkipWithError("LibreOffice failed");
  }
}

BENCHMARK(BM_SaveNoEdits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorCopyFsync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SavePatch1000Cells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorInflateDeflate6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenpyxlLoadSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LibreOfficeXlsxToXlsx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) fs::remove_all(g_dir);
  return 0;
}
