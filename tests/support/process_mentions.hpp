#pragma once

// Whether a live process names a string on its command line, read from /proc.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelto::test {

// True while a live (not yet reaped) process names `needle` on its command line.
inline bool process_mentions(const std::string& needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!cmd.empty() && cmd.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelto::test
