// The subprocess runner's cost per run: a command run to completion through
// run_bounded_subprocess, its pipes read and its exit awaited, timed in one process after a
// warm-up. `run` times the same command bare beside it with hyperfine.
//
//   bench_subprocess RUNS PROGRAM [ARG ...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tendril/macos/system/process/subprocess.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One run; false when it failed for another reason than a long output, which the runner
// reports as its own error once the child has ended.
bool run_once(const tendril::macos::SubprocessCommand& command, std::size_t& bytes) {
  auto out = tendril::macos::run_bounded_subprocess(command, "bench",
                                                    tendril::deadline_after_ms(60'000).value());
  if (out) {
    bytes = out->stdout_bytes.size();
    return true;
  }
  bytes = 0;
  return out.error().code == tendril::ErrorCode::AppUnresponsive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_subprocess RUNS PROGRAM [ARG ...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const tendril::macos::SubprocessCommand command{argv[2], {argv + 3, argv + argc}, {}, {}};
  std::size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    if (!run_once(command, bytes)) return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!run_once(command, bytes)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf(
      "runner   %-40s mean %8.3f ms  median %8.3f ms  min %8.3f ms  (%d runs, %zu bytes kept)\n",
      argv[2], sum / runs, ms[ms.size() / 2], ms.front(), runs, bytes);
  return 0;
}
