#pragma once

// Whether a live process names a string on its command line, read from /proc.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace pelto::test {

// True while a live (not yet reaped) process names `needle` on its command line. Processes end
// while /proc is read, so errors there only mean that one is gone: the file is read with plain
// reads, since a stream's read of a process that just ended throws (ESRCH) instead of ending.
inline bool process_mentions(const std::string& needle) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) cmd.append(buffer, std::size_t(got));
    ::close(fd);
    if (!cmd.empty() && cmd.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelto::test
