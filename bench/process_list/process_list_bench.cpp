// The reading behind process.list without its pause: two refreshes of the whole process table
// with arguments, as the domain makes them. Timed with hyperfine beside
// `ps -eo pid,comm,rss,stat,lstart,args` on the same table.

#include <cstdio>

#include "platform/desktop/system/processes.hpp"

int main() {
  pelto::desktop::ProcProcessTable table;
  auto first = table.list(true);
  auto second = table.list(true);
  if (!first || !second) return 1;
  std::size_t bytes = 0;
  for (const auto& p : *second) {
    bytes += p.name.size();
    for (const auto& a : p.args) bytes += a.size();
  }
  std::printf("%zu %zu\n", second->size(), bytes);
  return 0;
}
