// resolve_locator over a scene, as the run script generates it:
//   bench_locator <scene.json> <query.json> <runs>
// The query is JSON of "role", "name", "has" and "has_not". After one resolution that is not
// timed, resolves <runs> more (each observes the window whole, then evaluates) and prints the
// time of one, the nodes read, the clauses, the matches and the bytes of the evaluation's memos,
// as one JSON line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/core/commands/resolve_locator.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace {

tendril::LocatorQuery query_of(const nlohmann::json& j) {
  tendril::LocatorQuery q;
  if (j.contains("role")) q.role = j.at("role").get<std::string>();
  if (j.contains("name")) q.name = j.at("name").get<std::string>();
  if (j.contains("has")) q.has = std::make_unique<tendril::LocatorQuery>(query_of(j.at("has")));
  if (j.contains("has_not"))
    q.has_not = std::make_unique<tendril::LocatorQuery>(query_of(j.at("has_not")));
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto desktop = pelto::desktop::SimulatedDesktop::load(argv[1]);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  std::ifstream query_file(argv[2]);
  const tendril::LocatorQuery query = query_of(nlohmann::json::parse(query_file));
  // The scene stands for this computer: the adapter reads its workspace through the bridge.
  const pelto::desktop::ScopedLiveDesktop live(*desktop);
  const long runs = std::atol(argv[3]);
  const tendril::macos::MacosAdapter adapter(*desktop, pelto::desktop::system_process_table());
  tendril::QueryStats stats;
  std::uint32_t matches = 0;
  auto once = [&] {
    tendril::LocatorOptions options;
    options.selection = tendril::selection::kAll;
    auto found = tendril::resolve_locator_command(adapter, query, {}, std::move(options), 60'000);
    if (!found) {
      std::fprintf(stderr, "%s\n", tendril::error_one_line(found.error()).c_str());
      std::exit(1);
    }
    stats = found->query_stats;
    matches = found->match_count;
  };
  once();
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) once();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  const std::uint64_t nodes = stats.traversal.nodes_visited;
  const std::uint64_t clauses = stats.evaluation.query_clause_count;
  std::printf(
      "{\"ms_per_call\": %.3f, \"nodes\": %llu, \"clauses\": %llu, \"matches\": %u, "
      "\"memo_bytes\": %llu}\n",
      took.count() / runs, static_cast<unsigned long long>(nodes),
      static_cast<unsigned long long>(clauses), matches,
      static_cast<unsigned long long>(3 * nodes * clauses));
  return 0;
}
