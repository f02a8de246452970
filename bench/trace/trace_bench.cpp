// Timed from outside with hyperfine:
//   write <trace dir> <n>      n events into a session trace directory, one emission each
//   read <trace dir>           the whole directory read back and merged
//   fill <trace dir> <n> <k>   n events in k segments, written directly, for the read run

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tendril/core/trace/session_trace.hpp"
#include "tendril/core/trace/trace_read.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (mode == "write" && argc >= 4) {
    tendril::CommandContext ctx{"bench", tendril::SessionTrace::to_session_directory(dir).strict(),
                                false};
    const long n = std::atol(argv[3]);
    for (long i = 0; i < n; ++i) {
      auto ok = tendril::emit_trace_event(ctx, "command.step", {{"command", "act"}, {"step", i}});
      if (!ok) {
        std::fprintf(stderr, "%s\n", tendril::automation_error_text(ok.error()).c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "read") {
    auto r = tendril::read_session_trace(dir);
    if (!r) return 1;
    std::printf("%zu\n", r->events.size());
    return 0;
  }
  if (mode == "fill" && argc >= 5) {
    std::filesystem::create_directories(dir);
    const long n = std::atol(argv[3]), k = std::atol(argv[4]);
    for (long s = 0; s < k; ++s) {
      std::ofstream out(dir / (std::to_string(1000 + s) + "-1.jsonl"));
      for (long i = s; i < n; i += k) {
        out << "{\"event\":\"command.step\",\"seq\":" << i
            << ",\"ts_ms\":" << (1'700'000'000'000 + i / 3) << ",\"writer_pid\":" << 1000 + s
            << "}\n";
      }
    }
    return 0;
  }
  return 2;
}
