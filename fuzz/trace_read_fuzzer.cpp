// Reading a session's trace directory back: the input holds up to three segment files (cut at
// NUL bytes) written as the segments of three processes, and a fourth text is written under a
// name that is not a segment's. The reader answers within its limits and reports what is odd
// as warnings, with or without a filter and a limit.

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "tendril/core/trace/trace_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto dir = pelto::fuzz::scratch_dir() / "trace";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const auto parts = pelto::fuzz::split_parts(pelto::fuzz::as_text(data, size), {"", "", "", ""});
  const char* names[] = {"100-1000.jsonl", "200-2000.jsonl", "300-1500.jsonl", "notes.txt"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].empty()) pelto::fuzz::write_file(dir / names[i], parts[i]);
  }
  for (const auto& options :
       {tendril::TraceReadOptions{}, tendril::TraceReadOptions{std::string("cmd."), 3}}) {
    auto read = tendril::read_session_trace(dir, options, tendril::CurrentCommand{"act", 100, {}});
    if (!read) continue;
    if (read->segments.size() > tendril::kTraceReportCap ||
        read->warnings.size() > tendril::kTraceReportCap) {
      pelto::fuzz::fail("a report past its cap");
    }
    if (options.limit != 0 && read->events.size() > options.limit) {
      pelto::fuzz::fail("more events than the limit");
    }
  }
  (void)tendril::parse_segment_name(parts[0]);
  return 0;
}
