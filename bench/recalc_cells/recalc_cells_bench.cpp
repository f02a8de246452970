// recalc_cells on the 100,000-formula workbook of bench/formula_eval/make_model.py.
//
//   recalc_cells_bench cold MODEL.xlsx     one cold request: import, full evaluation and a
//                                          1,000-cell read; the process is timed from outside
//                                          (hyperfine) beside soffice --convert-to xlsx
//   recalc_cells_bench cached MODEL.xlsx   a cold request, then RUNS requests with one edit on
//                                          the cached model; prints both times and the resident
//                                          memory the cached model holds
//
// bench/recalc_cells/run.sh builds the model and runs both beside LibreOffice.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/recalc/recalc_cells.hpp"
#include "xlsx_engine/recalc/rels_normalize.hpp"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string request(const std::string& path, int edit_value) {
  nlohmann::json edits = nlohmann::json::array();
  if (edit_value >= 0)
    edits.push_back(
        {{"sheet", "Model"}, {"row", 1}, {"column", 1}, {"input", std::to_string(edit_value)}});
  // 100 rows by 10 columns, E to N of the model's first rows: formulas and inputs.
  nlohmann::json reads = nlohmann::json::array(
      {{{"sheet", "Model"},
        {"range", {{"startRow", 1}, {"endRow", 100}, {"startColumn", 0}, {"endColumn", 9}}}}});
  return nlohmann::json{{"version", 1}, {"requestId", "b"}, {"command", "recalc_cells"},
                        {"path", path}, {"edits", edits},   {"reads", reads}}
      .dump();
}

bool ok(const std::expected<std::string, std::string>& reply, std::size_t* cells = nullptr) {
  if (!reply) return false;
  auto j = nlohmann::json::parse(*reply);
  if (!j.value("ok", false)) {
    std::fprintf(stderr, "%s\n", reply->c_str());
    return false;
  }
  if (cells) *cells = j["result"]["cells"].size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: recalc_cells_bench cold|cached MODEL.xlsx [RUNS]\n");
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  using clock = std::chrono::steady_clock;
  auto ms_since = [](clock::time_point t) {
    return std::chrono::duration<double, std::milli>(clock::now() - t).count();
  };
  if (mode == "phases") {
    auto t = clock::now();
    auto model = xlsx_engine::normalize_package_rels(path);
    if (!model) return 1;
    const double load = ms_since(t);
    if (argc > 3 && std::string(argv[3]) == "load-only") ::_exit(0);
    t = clock::now();
    xlsx_engine::repair_sheet_quoting(*model);
    xlsx_engine::pin_unevaluable_formula_cells(*model);
    const double repair = ms_since(t);
    t = clock::now();
    model->workbook.recalculate();
    fmt::print("load {:.1f} ms, repair and pin {:.1f} ms, full evaluation {:.1f} ms\n", load,
               repair, ms_since(t));
    std::fflush(stdout);
    ::_exit(0);
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  xlsx_engine::EngineState state(std::make_unique<xlsx_engine::EngineConversionServices>());
  const long before = resident_kib();
  auto t0 = clock::now();
  std::size_t cells = 0;
  if (!ok(xlsx_engine::xlsx_engine_request(state, request(path, -1)), &cells)) return 1;
  const double cold = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  // The request ends here; releasing the cached model at process exit is not part of it.
  if (mode == "cold") ::_exit(cells == 1000 ? 0 : 1);
  const long after = resident_kib();
  double total = 0, best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t = clock::now();
    if (!ok(xlsx_engine::xlsx_engine_request(state, request(path, 50 + i % 40)))) return 1;
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
    total += ms;
    best = std::min(best, ms);
  }
  fmt::print("cold request: {:.1f} ms ({} cells read)\n", cold, cells);
  fmt::print(
      "cached request with one edit: mean {:.2f} ms, best {:.2f} ms over {} runs "
      "({:.4f} of cold)\n",
      total / runs, best, runs, total / runs / cold);
  fmt::print("resident memory: {} KiB before, {} KiB with the cached model ({} KiB held)\n", before,
             after, after - before);
  return 0;
}
