// take_snapshot over a scene, as the run script makes it from headless Chromium's tree of a page:
//   bench_snapshot <scene.json> <runs>
// After one snapshot that is not timed, takes <runs> more and prints the time of one, the
// scene's node count and the references given, as one JSON line. TENDRIL_HOME names where the
// references are saved.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/core/commands/take_snapshot.hpp"
#include "tendril/macos/macos_adapter.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto desktop = pelto::desktop::SimulatedDesktop::load(argv[1]);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  // The scene stands for this computer: the adapter reads its workspace through the bridge.
  const pelto::desktop::ScopedLiveDesktop live(*desktop);
  const long runs = std::atol(argv[2]);
  const tendril::macos::MacosAdapter adapter(*desktop, pelto::desktop::system_process_table());
  const tendril::CommandContext context;
  std::size_t nodes = 0, refs = 0;
  auto once = [&] {
    auto result = tendril::take_snapshot(adapter, tendril::SnapshotOptions{}, {}, context, 60'000);
    if (!result) {
      std::fprintf(stderr, "%s\n", tendril::error_one_line(result.error()).c_str());
      std::exit(1);
    }
    nodes = result->nodes_observed;
    refs = result->refs.inner.size();
  };
  once();
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) once();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  std::printf("{\"ms_per_call\": %.3f, \"nodes\": %zu, \"refs\": %zu}\n", took.count() / runs,
              nodes, refs);
  return 0;
}
