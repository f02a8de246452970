// The computer-use element records of a scene's front window:
//   bench_cu_elements <scene.json> <runs> <records.json>
// Three figures, each the time of one call after a first that is not timed: the whole of
// surfaces_to_elements at scale 2 with every record written as JSON text; the records and
// their JSON made from one capture taken beforehand (build_ax_element_tree,
// append_ax_element_json), the part that is the bridge's own; and the same through a JSON tree
// per record (ax_element_json and dump), for comparison. Printed as one JSON line; the records
// of the last call are written to <records.json> for the comparison. TENDRIL_HOME names where
// the snapshot's references are saved.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/processes.hpp"

namespace {

namespace cu = pelto::node_runtime::computer_use;

std::size_t count(const cu::AxElement& e) {
  std::size_t n = 1;
  for (const auto& c : e.children) n += count(c);
  return n;
}

template <class F>
double ms_per_call(long runs, F&& once) {
  once();
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) once();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  return took.count() / static_cast<double>(runs);
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto desktop = pelto::desktop::SimulatedDesktop::load(argv[1]);
  if (!desktop) fail(desktop.error());
  const pelto::desktop::ScopedLiveDesktop live(*desktop);
  const long runs = std::atol(argv[2]);
  const tendril::macos::MacosAdapter adapter(*desktop, pelto::desktop::system_process_table());
  std::string text;
  std::size_t records = 0;
  auto write = [&](const std::vector<cu::AxElement>& elements) {
    text.clear();
    text.push_back('[');
    records = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i != 0) text.push_back(',');
      cu::append_ax_element_json(text, elements[i]);
      records += count(elements[i]);
    }
    text.push_back(']');
  };
  auto write_through_trees = [&](const std::vector<cu::AxElement>& elements) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : elements) out.push_back(cu::ax_element_json(e));
    text = out.dump();
  };
  const double whole = ms_per_call(runs, [&] {
    auto elements = cu::surfaces_to_elements(adapter, std::nullopt, {}, 50, 2.0);
    if (!elements) fail(elements.error().message());
    write(*elements);
  });
  auto captures = cu::capture_target_surfaces(adapter, std::nullopt, {}, 50);
  if (!captures) fail(captures.error().message());
  auto records_of_capture = [&] {
    std::vector<cu::AxElement> elements;
    for (std::size_t i = 0; i < captures->size(); ++i)
      elements.push_back(
          cu::build_ax_element_tree((*captures)[i].snapshot.tree, std::to_string(i), 2.0));
    return elements;
  };
  const double through_trees =
      ms_per_call(runs, [&] { write_through_trees(records_of_capture()); });
  const std::string tree_text = text;
  const double own = ms_per_call(runs, [&] { write(records_of_capture()); });
  if (text != tree_text) fail("the records' text differs from their trees' text");
  std::ofstream(argv[3]) << text;
  std::printf(
      "{\"whole_ms_per_call\": %.3f, \"records_and_json_ms_per_call\": %.3f, "
      "\"records_and_json_through_trees_ms_per_call\": %.3f, \"records\": %zu, \"bytes\": %zu}\n",
      whole, own, through_trees, records, text.size());
  return 0;
}
