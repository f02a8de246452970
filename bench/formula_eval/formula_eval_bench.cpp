// Full and one-edit recalculation of a generated model of 100,000 formulas (arithmetic, IF and
// ROUND, SUMIFS, a running total, VLOOKUP, INDEX/MATCH, dates), built from the cells of the
// workbook openpyxl writes (make_model.py). LibreOffice converting the same workbook is timed
// beside it with hyperfine (see the notes):
//
//   formula_eval_bench [google benchmark flags]
//   formula_eval_bench --full <dir>     one load and full recalculation, then exit
//
// The model is written once into $TMPDIR/formula_eval_bench (or the given directory).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "formula/workbook.hpp"

namespace {

namespace fs = std::filesystem;

fs::path model_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "formula_eval_bench";
}

bool ensure_model(const fs::path& dir) {
  if (fs::exists(dir / "cells.jsonl")) return true;
  fs::create_directories(dir);
  const std::string cmd =
      fmt::format("/usr/bin/python3 {}/make_model.py {}", FORMULA_EVAL_BENCH_DIR, dir.string());
  return std::system(cmd.c_str()) == 0 && fs::exists(dir / "cells.jsonl");
}

formula::Workbook load(const fs::path& dir) {
  formula::Workbook wb;
  wb.add_sheet("Model");
  wb.add_sheet("Lookup");
  std::ifstream in(dir / "cells.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    int sheet = j[0] == "Model" ? 0 : 1;
    int row = j[1], col = j[2];
    const std::string kind = j[3];
    if (kind == "f") {
      auto ok =
          wb.set_formula(sheet, row, col, j[4].get<std::string>(), formula::FormulaMode::Single);
      if (!ok)
        std::fprintf(stderr, "bad formula %s: %s\n", j[4].dump().c_str(), ok.error().c_str());
    } else if (kind == "s") {
      wb.set_value(sheet, row, col, j[4].get<std::string>());
    } else {
      wb.set_value(sheet, row, col, j[4].get<double>());
    }
  }
  return wb;
}

formula::Workbook& shared_model() {
  static formula::Workbook wb = [] {
    if (!ensure_model(model_dir())) {
      std::fprintf(stderr, "could not write the model with openpyxl\n");
      std::exit(1);
    }
    auto w = load(model_dir());
    w.recalculate();
    return w;
  }();
  return wb;
}

void BM_FullRecalc(benchmark::State& state) {
  auto& wb = shared_model();
  for (auto _ : state) {
    wb.recalculate();
    benchmark::DoNotOptimize(wb.value(0, 100, 7));
  }
  state.counters["formulas"] = double(wb.evaluated_count());
}
BENCHMARK(BM_FullRecalc)->Unit(benchmark::kMillisecond);

// An edit of a quantity 997 rows from the end: its row's formulas and the running total below.
void BM_OneEditRecalc(benchmark::State& state) {
  auto& wb = shared_model();
  const int rows = wb.used_size(0).first;
  const int row = rows - 997;
  double q = 1;
  for (auto _ : state) {
    wb.set_value(0, row, 1, q);
    q = q == 1 ? 2 : 1;
    wb.recalculate_dirty();
    benchmark::DoNotOptimize(wb.value(0, rows - 1, 7));
  }
  state.counters["dependents"] = double(wb.evaluated_count());
}
BENCHMARK(BM_OneEditRecalc)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--full") {
    fs::path dir = argv[2];
    if (!ensure_model(dir)) return 1;
    auto start = std::chrono::steady_clock::now();
    auto wb = load(dir);
    auto loaded = std::chrono::steady_clock::now();
    wb.recalculate();
    auto done = std::chrono::steady_clock::now();
    std::printf("load %.3f s, full recalculation %.3f s, %zu formulas, H12501=%s\n",
                std::chrono::duration<double>(loaded - start).count(),
                std::chrono::duration<double>(done - loaded).count(), wb.evaluated_count(),
                formula::display_text(wb.value(0, 12500, 7)).c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
