// One list_apps over this machine's processes, as the adapter takes it: the workspace snapshot
// and the whole process list, captured until two captures agree. Timed by hyperfine beside
// `ps -eo pid,args` on the same processes (see run).

#include <cstdio>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/macos/macos_adapter.hpp"

int main() {
  auto desktop = pelto::desktop::SimulatedDesktop::parse("{}");
  if (!desktop) return 1;
  pelto::desktop::ScopedLiveDesktop live(*desktop);
  tendril::macos::MacosAdapter adapter(*desktop, pelto::desktop::system_process_table());
  auto apps = adapter.list_apps(tendril::deadline_after_ms(30'000).value());
  if (!apps) {
    std::fprintf(stderr, "%s\n", apps.error().message.c_str());
    return 1;
  }
  std::printf("%zu applications\n", apps->size());
  return 0;
}
