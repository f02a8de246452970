// One window observation (the walk of observe_target) over a generated scene of N nodes whose every
// accessibility call takes a real 100 µs, as a call to another process does. It reports the
// time, the calls the application saw, calls per node, and how far the time stays from
// calls × 100 µs: the adapter's own share. The scene is written beside it for the Python walk
// of the same tree (walk.py, see run).

#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace {

using nlohmann::json;

constexpr int kCallDelayUs = 100;

constexpr int kGroupsPerSection = 50;

// A window of `nodes` elements in all: sections of 50 groups of ten controls each (no list
// near the 4,096 children a node may list), with texts, values, frames and actions as a form
// shows them.
json generated_scene(int nodes) {
  json sections = json::array();
  json groups = json::array();
  int made = 1;  // the window
  for (int g = 0; made < nodes; ++g) {
    if (g % kGroupsPerSection == 0) {
      if (!groups.empty()) sections.back()["children"] = std::move(groups);
      groups = json::array();
      sections.push_back({{"role", "AXGroup"}, {"frame", {0, 0, 800, 600}}});
      if (++made >= nodes) break;
    }
    json group = {{"role", "AXGroup"},
                  {"title", "Section " + std::to_string(g)},
                  {"frame", {10, 10 + g, 700, 30}},
                  {"children", json::array()}};
    ++made;
    for (int i = 0; i < 10 && made < nodes; ++i, ++made) {
      const int kind = (g + i) % 4;
      json control = {{"frame", {20 + i * 60, 12 + g, 50, 20}}};
      if (kind == 0) {
        control.update({{"role", "AXButton"}, {"title", "Save"}, {"actions", {"AXPress"}}});
      } else if (kind == 1) {
        control.update({{"role", "AXStaticText"}, {"value", "Label " + std::to_string(i)}});
      } else if (kind == 2) {
        control.update({{"role", "AXTextField"},
                        {"value", "text"},
                        {"settable", {"AXValue", "AXFocused"}},
                        {"actions", {"AXConfirm"}}});
      } else {
        control.update({{"role", "AXCheckBox"},
                        {"title", "Option"},
                        {"value", i % 2},
                        {"actions", {"AXPress"}}});
      }
      group["children"].push_back(std::move(control));
    }
    groups.push_back(std::move(group));
  }
  if (!groups.empty()) sections.back()["children"] = std::move(groups);
  return {{"faults", {{"call_delay_us", kCallDelayUs}}},
          {"applications",
           {{{"name", "Generated"},
             {"windows",
              {{{"number", 1},
                {"title", "Generated"},
                {"bounds", {0, 0, 800, 600}},
                {"tree", {{"children", std::move(sections)}}}}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  // Sleeps end when asked, not up to the default 50 us of slack later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const json scene = generated_scene(nodes);
  if (argc > 2) std::ofstream(argv[2]) << scene.dump();
  auto desktop = pelto::desktop::SimulatedDesktop::parse(scene.dump());
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  pelto::desktop::ScopedLiveDesktop live(*desktop);
  tendril::macos::MacosAdapter adapter(*desktop, pelto::desktop::system_process_table());
  auto windows = adapter.list_windows({}, tendril::deadline_after_ms(30'000).value());
  if (!windows || windows->empty()) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  tendril::TreeLimits limits;
  limits.deadline = tendril::deadline_after_ms(600'000).value();
  const std::size_t before = (*desktop)->calls().size();
  const auto start = std::chrono::steady_clock::now();
  auto raw = adapter.observe_target(
      tendril::ObservationRequest{1, tendril::SurfaceKind::Window, windows->front()}, limits);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!raw) {
    std::fprintf(stderr, "%s\n", raw.error().message.c_str());
    return 1;
  }
  const auto calls = static_cast<std::size_t>((*desktop)->calls().size() - before);
  // What the same number of 100 us sleeps takes on this machine now, alone.
  const auto slept_from = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(kCallDelayUs));
  const double slept =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - slept_from).count();
  const double floor = static_cast<double>(calls) * kCallDelayUs / 1e6;
  const auto visited = raw->stats.traversal.nodes_visited;
  std::printf(
      "ours: nodes %llu, complete %d: %.3f s, %zu calls (%.2f per node); calls x 100 us = %.3f s "
      "(ratio %.4f); the same sleeps alone %.3f s, adapter share %.2f%%\n",
      static_cast<unsigned long long>(visited), raw->complete ? 1 : 0, seconds, calls,
      static_cast<double>(calls) / static_cast<double>(visited), floor, seconds / floor, slept,
      100.0 * (seconds - slept) / seconds);
  return 0;
}
