// fs.search over a generated tree of 100,000 files beside `grep -rl` on the
// same tree. Every file holds its own name, so grep's content match and the
// search's name match find the same files; `find -iname` is shown too as the
// name-only peer.
//
//   bench_fs_search [--tree=DIR] [benchmark flags]
// Without --tree a tree is generated under $TMPDIR and removed afterwards.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "node_runtime/domains/filesystem/fs_walk.hpp"

namespace fs = std::filesystem;
namespace fsd = pelto::node_runtime::filesystem;

namespace {

constexpr int kTopDirs = 10;
constexpr int kSubDirs = 10;
constexpr int kFilesPerDir = 1000;  // 10 × 10 × 1000 = 100,000 files
constexpr int kNeedleEvery = 97;    // about 1,031 files carry the pattern in their name
const char* const kPattern = "needle";

fs::path g_tree;

void generate(const fs::path& root) {
  int n = 0;
  for (int a = 0; a < kTopDirs; ++a) {
    for (int b = 0; b < kSubDirs; ++b) {
      const fs::path dir = root / ("top" + std::to_string(a)) / ("sub" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f, ++n) {
        const std::string name =
            (n % kNeedleEvery == 0 ? "Report-NEEDLE-" : "report-") + std::to_string(n) + ".txt";
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string body = (n % kNeedleEvery == 0 ? "needle " : "plain ") + name + "\n";
        if (fd >= 0) {
          (void)::write(fd, body.data(), body.size());
          ::close(fd);
        }
      }
    }
  }
}

std::size_t count_lines(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::size_t lines = 0;
  char buf[65536];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) {
    for (std::size_t i = 0; i < got; ++i) lines += buf[i] == '\n';
  }
  ::pclose(pipe);
  return lines;
}

void BM_FsSearch(benchmark::State& state) {
  fsd::SearchRequest request;
  auto root = fsd::locate(g_tree, {g_tree}, fsd::Admit::Read);
  if (!root) {
    state.SkipWithError(root.error().message().c_str());
    return;
  }
  request.root = std::move(*root);
  request.pattern = kPattern;
  request.max_results = 1'000'000;
  std::size_t found = 0, walked = 0;
  for (auto _ : state) {
    auto result = fsd::search_blocking(request);
    found = result["results"].size();
    walked = result["walked"].get<std::size_t>();
    benchmark::DoNotOptimize(result);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.counters["walked"] = static_cast<double>(walked);
}

void BM_GrepRl(benchmark::State& state) {
  const std::string command =
      "LC_ALL=C grep -rl " + std::string(kPattern) + " '" + g_tree.native() + "'";
  std::size_t found = 0;
  for (auto _ : state) found = count_lines(command);
  state.counters["matches"] = static_cast<double>(found);
}

void BM_FindIname(benchmark::State& state) {
  const std::string command = "LC_ALL=C find '" + g_tree.native() + "' -iname '*" + kPattern + "*'";
  std::size_t found = 0;
  for (auto _ : state) found = count_lines(command);
  state.counters["matches"] = static_cast<double>(found);
}

}  // namespace

BENCHMARK(BM_FsSearch)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GrepRl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  bool generated = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--tree=")) g_tree = arg.substr(7);
  }
  if (g_tree.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelto-fs-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    g_tree = templ;
    std::cerr << "generating " << kTopDirs * kSubDirs * kFilesPerDir << " files under " << g_tree
              << "\n";
    generate(g_tree);
    generated = true;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (generated) fs::remove_all(g_tree);
  return 0;
}
