#pragma once
// The stand-in tools record each run's arguments as one JSON line in the file that
// PELTO_DESKTOP_TOOL_LOG names, so tests can see how the application called them.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pelto::desktop::tools {

inline void log_run(const char* tool, int argc, char** argv) {
  const char* file = std::getenv("PELTO_DESKTOP_TOOL_LOG");
  if (!file || !*file) return;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string line = nlohmann::json{{"args", args}, {"tool", tool}}.dump() + "\n";
  if (std::FILE* out = std::fopen(file, "a")) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
  }
}

}  // namespace pelto::desktop::tools
