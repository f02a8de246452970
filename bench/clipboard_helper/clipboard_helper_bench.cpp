// A 64 MiB text written to the clipboard and read back through the clipboard helper: one
// write:text and one read:text, each a fresh helper, timed together after a warm-up. `run`
// times Python's subprocess piping the same bytes through cat and back beside it.
//
//   bench_clipboard_helper RUNS HELPER   (HELPER: a vetted tendril-macos-helper)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tendril/macos/input/clipboard/clipboard_helper_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace cm = tendril::macos;

// The content is made once, outside the timing, as the peer's bytes are.
bool round_trip(const tendril::ClipboardContent& content) {
  const std::string& text = std::get<0>(content);
  auto deadline = tendril::deadline_after_ms(60'000).value();
  auto written = cm::write_clipboard(content, deadline);
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
    return false;
  }
  auto read = cm::read_clipboard(tendril::ClipboardReadKind::Text, deadline);
  if (!read || !*read || std::get<0>(**read).size() != text.size()) {
    std::fprintf(stderr, "read: %s\n", read ? "wrong size" : read.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_clipboard_helper RUNS HELPER\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  ::setenv("TENDRIL_MACOS_HELPER_PATH", argv[2], 1);
  const tendril::ClipboardContent text(std::in_place_index<0>, std::string(64 << 20, 'a'));
  if (!round_trip(text)) return 1;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!round_trip(text)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf(
      "helper   write:text + read:text of 64 MiB   mean %8.1f ms  median %8.1f ms  min %8.1f ms  "
      "(%d runs)\n",
      sum / runs, ms[ms.size() / 2], ms.front(), runs);
  return 0;
}
