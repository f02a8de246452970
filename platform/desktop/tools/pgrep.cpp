// Stand-in for the system's pgrep over the running applications of the simulated desktop: the
// form "pgrep -x [-u uid] name" prints the pid of each application whose whole name is the
// name, one a line, and exits 1 when none is. The real pgrep matches Linux's process names,
// which the kernel cuts at 15 characters, so it could never find "NotificationCenter".

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/desktop/scene/scene.hpp"
#include "tool_log.hpp"
#include "tool_script.hpp"

int main(int argc, char** argv) {
  using namespace pelto::desktop;
  tools::log_run("pgrep", argc, argv);
  auto scene = current_scene();
  if (!scene) {
    std::fprintf(stderr, "pgrep: %s\n", scene.error().c_str());
    return 2;
  }
  if (auto status = tools::run_script(*scene, "pgrep", argc, argv)) return *status;
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool exact = false;
  std::string name, user;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-x") {
      exact = true;
    } else if (args[i] == "-u" && i + 1 < args.size()) {
      user = args[++i];
    } else if (name.empty() && !args[i].empty() && args[i][0] != '-') {
      name = args[i];
    } else {
      std::fprintf(stderr, "usage: pgrep -x [-u uid] name\n");
      return 2;
    }
  }
  if (!exact || name.empty()) {
    std::fprintf(stderr, "usage: pgrep -x [-u uid] name\n");
    return 2;
  }
  // Every application of the desktop belongs to the user running it.
  if (!user.empty() && user != std::to_string(::geteuid())) return 1;
  int found = 0;
  for (const auto& a : scene->running) {
    if (a.name != name) continue;
    fmt::print("{}\n", a.pid);
    ++found;
  }
  return found ? 0 : 1;
}
