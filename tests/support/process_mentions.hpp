#pragma once

// Whether a live process names a string on its command line, read from /proc.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelto::test {

// True while a live (not yet reaped) process names `needle` on its command line. Processes end
// while /proc is read, so errors there only mean that one is gone.
inline bool process_mentions(const std::string& needle) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!cmd.empty() && cmd.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelto::test
