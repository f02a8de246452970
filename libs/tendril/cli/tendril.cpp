// The automation library's command-line program. Started with the overlay protocol marker in
// its environment it is an agent-cursor overlay process, and nothing else.

#include <cstdio>
#include <memory>

#include "platform/desktop/processes.hpp"
#include "platform/desktop/simulated_desktop.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace {

constexpr const char* kUsage = "usage: tendril (started as an agent-cursor overlay process)\n";

void print_error(const tendril::AdapterError& error) {
  std::fprintf(stderr, "tendril: %s\n", tendril::error_one_line(error).c_str());
  if (error.cause) std::fprintf(stderr, "tendril: cause: %s\n", error.cause->c_str());
}

}  // namespace

int main() {
  // The program never makes this process's live desktop: an overlay process draws on the
  // desktop of the process that started it, whose published state a desktop of its own would
  // overwrite.
  auto desktop = pelto::desktop::SimulatedDesktop::parse("{}");
  if (!desktop) {
    std::fprintf(stderr, "tendril: %s\n", desktop.error().c_str());
    return 1;
  }
  const tendril::macos::MacosAdapter adapter(*desktop, pelto::desktop::system_process_table());
  auto outcome = adapter.run_cursor_overlay_child();
  if (!outcome) {
    print_error(outcome.error());
    return 1;
  }
  if (*outcome == tendril::OverlayChildOutcome::Ended) return 0;
  std::fprintf(stderr, "tendril: not an overlay child\n%s", kUsage);
  return 2;
}
