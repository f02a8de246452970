#pragma once
// Reading a session's trace directory back: every process's segment under fixed safety
// limits, merged into one time-ordered list, commands paired, and everything odd reported
// as a warning rather than a failure.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/response/error.hpp"

namespace tendril {

inline constexpr std::size_t kTraceMaxEntries = 4'096;
inline constexpr std::uint64_t kTraceMaxInputBytes = 33'554'432;
inline constexpr std::uint64_t kTraceMaxEvents = 100'000;
inline constexpr std::size_t kTraceMaxLineBytes = 8'388'608;
inline constexpr std::size_t kTraceReportCap = 500;
inline constexpr std::uint64_t kTraceSchema = 1;

struct TraceReadOptions {
  std::optional<std::string> prefix;  // event-name prefix filter
  std::size_t limit = 0;              // the most recent this many; 0: all
};

// A command still running in the reading process, not to be reported as unfinished.
struct CurrentCommand {
  std::string command;
  std::uint32_t writer_pid = 0;
  std::optional<std::uint64_t> writer_proc_start_ms;
};

struct SegmentName {
  std::string stem;
  std::uint32_t pid = 0;
  std::uint64_t ms = 0;
};

struct SegmentSummary {
  std::string stem;
  std::uint64_t records = 0;
  std::uint64_t malformed = 0;
  std::uint32_t pid = 0;
  std::uint64_t schema = 0;
};

enum class TraceWarningKind : std::uint8_t {
  ForeignFile = 0,
  UnreadableSegment = 1,
  SymlinkedSegment = 2,
  NewerSchema = 3,
  UnpairedCommand = 4,
};

struct TraceWarning {
  TraceWarningKind kind;
  std::string text;
};

struct SessionTraceRead {
  std::vector<nlohmann::json> events;
  std::uint64_t total = 0;               // merged records before the filter
  std::optional<std::uint64_t> matched;  // with a filter: records that passed it
  bool truncated = false;
  std::vector<SegmentSummary> segments;  // by stem, at most 500
  std::vector<TraceWarning> warnings;    // in the order met, at most 500
};

// "<pid>-<ms>.jsonl" with a pid that fits 32 bits and ms 64; not a ".tmp" stem.
std::optional<SegmentName> parse_segment_name(std::string_view name);

AdapterResult<SessionTraceRead> read_session_trace(
    const std::filesystem::path& dir, const TraceReadOptions& options = {},
    const std::optional<CurrentCommand>& current = {});

}  // namespace tendril
