#include "tendril/core/trace/trace_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <queue>
#include <tuple>

#include "common/encoding/encoding.hpp"

namespace tendril {

namespace fs = std::filesystem;

namespace {

AdapterError over_limit(std::string_view what) {
  AdapterError e = adapter_error(ErrorCode::InvalidArgs,
                                 "Trace exceeds the safety limit of " + std::string(what));
  e = with_suggestion(std::move(e),
                      "Read a smaller trace directory; --limit only limits output, not input.");
  return not_delivered(std::move(e));
}

template <class T>
bool all_digits_to(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

struct Record {
  nlohmann::json value;
  std::uint64_t line = 0;
  std::uint64_t ts = 0;
};

struct Segment {
  SegmentName name;
  std::vector<Record> records;
  SegmentSummary summary;
};

struct Budget {
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
};

enum class ReadOutcome { Ok, Failed };

// Reads one segment's lines; a read error drops its records (a warning), a limit fails all.
AdapterResult<ReadOutcome> read_segment(int fd, Segment& segment, Budget& budget,
                                        std::vector<TraceWarning>& warnings) {
  std::string line;
  bool overlong = false;
  char buf[8192];
  std::uint64_t line_no = 0;
  bool meta_seen = false;
  auto finish_line = [&](bool terminated) -> AdapterResult<void> {
    ++line_no;
    const std::uint64_t length =
        (overlong ? kTraceMaxLineBytes + 3 : line.size()) + (terminated ? 1 : 0);
    budget.bytes += length;
    if (budget.bytes > kTraceMaxInputBytes) return std::unexpected(over_limit("32 MiB of input"));
    const bool empty = terminated && line.empty() && !overlong;
    if (!empty) {
      nlohmann::json value;
      bool ok = terminated && !overlong && line.size() <= kTraceMaxLineBytes &&
                pelto::encoding::is_valid_utf8(line);
      if (ok) {
        value = nlohmann::json::parse(line, nullptr, false);
        ok = value.is_object();
      }
      if (!ok) {
        ++segment.summary.malformed;
      } else {
        if (++budget.events > kTraceMaxEvents) return std::unexpected(over_limit("100,000 events"));
        std::uint64_t ts = 0;
        if (auto it = value.find("ts_ms"); it != value.end() && it->is_number_unsigned()) {
          ts = it->get<std::uint64_t>();
        }
        if (!meta_seen && value.value("event", nlohmann::json()) == "trace.meta") {
          meta_seen = true;
          if (auto it = value.find("schema"); it != value.end() && it->is_number_unsigned()) {
            segment.summary.schema = it->get<std::uint64_t>();
            if (segment.summary.schema >= 2) {
              warnings.push_back({TraceWarningKind::NewerSchema,
                                  "Segment schema " + std::to_string(segment.summary.schema) +
                                      " exceeds reader maximum " + std::to_string(kTraceSchema)});
            }
          }
        }
        segment.records.push_back({std::move(value), line_no, ts});
        ++segment.summary.records;
      }
    }
    line.clear();
    overlong = false;
    return {};
  };
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warnings.push_back(
          {TraceWarningKind::UnreadableSegment,
           "Skipping unreadable segment " + segment.name.stem + ".jsonl: " + std::strerror(errno)});
      segment.records.clear();
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        line.append(part);
        if (line.size() > kTraceMaxLineBytes + 2) {
          overlong = true;
          line.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      if (auto done = finish_line(true); !done) return std::unexpected(done.error());
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || overlong) {
    if (auto done = finish_line(false); !done) return std::unexpected(done.error());
  }
  return ReadOutcome::Ok;
}

}  // namespace

std::optional<SegmentName> parse_segment_name(std::string_view name) {
  if (!name.ends_with(".jsonl")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 6);
  if (stem.ends_with(".tmp")) return std::nullopt;
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  SegmentName out;
  if (!all_digits_to(stem.substr(0, dash), out.pid) ||
      !all_digits_to(stem.substr(dash + 1), out.ms)) {
    return std::nullopt;
  }
  out.stem = std::string(stem);
  return out;
}

AdapterResult<SessionTraceRead> read_session_trace(const fs::path& dir,
                                                   const TraceReadOptions& options,
                                                   const std::optional<CurrentCommand>& current) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    AdapterError e = adapter_error(ErrorCode::InvalidArgs, "Trace directory does not exist");
    e = with_suggestion(std::move(e),
                        "Run `session start` with tracing enabled, or pass `--session <id>`.");
    return std::unexpected(not_delivered(std::move(e)));
  }
  SessionTraceRead out;
  std::vector<Segment> segments;
  Budget budget;
  std::size_t entries = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error_to_adapter_error(io_error_from_errno(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error_to_adapter_error(io_error_from_errno(ec.value())));
    if (++entries > kTraceMaxEntries) return std::unexpected(over_limit("4,096 directory entries"));
    const std::string name = it->path().filename().string();
    if (!pelto::encoding::is_valid_utf8(name) || name.ends_with(".jsonl.tmp")) continue;
    struct stat st{};
    const bool have_stat = ::lstat(it->path().c_str(), &st) == 0;
    if ((name == "screens" || name == "refmaps") && have_stat && S_ISDIR(st.st_mode)) continue;
    auto segment_name = parse_segment_name(name);
    if (!segment_name) {
      if (!name.starts_with(".")) {
        out.warnings.push_back(
            {TraceWarningKind::ForeignFile, "Ignoring foreign file in trace directory: " + name});
      }
      continue;
    }
    if (have_stat && S_ISLNK(st.st_mode)) {
      out.warnings.push_back(
          {TraceWarningKind::SymlinkedSegment, "Skipping symlinked segment: " + name});
      continue;
    }
    auto unreadable = [&](std::string why) {
      out.warnings.push_back({TraceWarningKind::UnreadableSegment,
                              "Skipping unreadable segment " + name + ": " + why});
    };
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      unreadable(std::strerror(errno));
      continue;
    }
    struct stat fst{};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      unreadable("not a regular file");
      ::close(fd);
      continue;
    }
    Segment segment;
    segment.name = *segment_name;
    segment.summary.stem = segment.name.stem;
    segment.summary.pid = segment.name.pid;
    auto read = read_segment(fd, segment, budget, out.warnings);
    ::close(fd);
    if (!read) return std::unexpected(read.error());
    if (*read == ReadOutcome::Ok) segments.push_back(std::move(segment));
  }
  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.name.stem < b.name.stem; });

  using Key = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::size_t>;
  std::priority_queue<Key, std::vector<Key>, std::greater<>> heap;
  std::vector<std::size_t> cursor(segments.size(), 0);
  auto push_next = [&](std::size_t s) {
    if (cursor[s] >= segments[s].records.size()) return;
    const Record& r = segments[s].records[cursor[s]];
    heap.emplace(r.ts, segments[s].name.pid, r.line, s);
  };
  for (std::size_t s = 0; s < segments.size(); ++s) push_next(s);
  std::vector<nlohmann::json> merged;
  while (!heap.empty()) {
    const std::size_t s = std::get<3>(heap.top());
    heap.pop();
    nlohmann::json record = std::move(segments[s].records[cursor[s]].value);
    ++cursor[s];
    if (!record.contains("writer_pid")) record["writer_pid"] = segments[s].name.pid;
    if (!record.contains("segment")) record["segment"] = segments[s].name.stem;
    merged.push_back(std::move(record));
    push_next(s);
  }

  struct Open {
    std::string command;
    std::string segment;
    nlohmann::json writer_pid;
    nlohmann::json proc_start;
  };
  std::map<std::string, Open> open;
  std::vector<TraceWarning> unpaired;
  for (const auto& record : merged) {
    const auto event = record.value("event", nlohmann::json());
    if (event != "command.start" && event != "command.end") continue;
    const auto command_it = record.find("command");
    const std::string command = command_it != record.end() && command_it->is_string()
                                    ? command_it->get<std::string>()
                                    : "unknown";
    const std::string segment =
        record["segment"].is_string() ? record["segment"].get<std::string>() : "";
    const std::string key = segment + ":" + record["writer_pid"].dump() + ":" + command;
    if (event == "command.start") {
      open[key] = {command, segment, record["writer_pid"],
                   record.value("writer_proc_start_ms", nlohmann::json())};
    } else if (open.erase(key) == 0) {
      unpaired.push_back({TraceWarningKind::UnpairedCommand,
                          "Unpaired command.end for '" + command + "' in segment " + segment});
    }
  }
  for (const auto& [_, entry] : open) {
    if (current && entry.command == current->command && entry.writer_pid == current->writer_pid &&
        entry.proc_start == (current->writer_proc_start_ms
                                 ? nlohmann::json(*current->writer_proc_start_ms)
                                 : nlohmann::json())) {
      continue;
    }
    unpaired.push_back(
        {TraceWarningKind::UnpairedCommand,
         "Unpaired command.start for '" + entry.command + "' in segment " + entry.segment});
  }
  for (auto& w : unpaired) out.warnings.push_back(std::move(w));

  out.total = merged.size();
  if (options.prefix) {
    std::vector<nlohmann::json> kept;
    for (auto& r : merged) {
      const auto e = r.find("event");
      if (e != r.end() && e->is_string() &&
          e->get_ref<const std::string&>().starts_with(*options.prefix)) {
        kept.push_back(std::move(r));
      }
    }
    out.matched = kept.size();
    merged = std::move(kept);
  }
  if (options.limit > 0 && options.limit < merged.size()) {
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(options.limit));
    out.truncated = true;
  }
  out.events = std::move(merged);
  for (auto& s : segments) {
    if (out.segments.size() >= kTraceReportCap) break;
    out.segments.push_back(std::move(s.summary));
  }
  if (out.warnings.size() > kTraceReportCap) out.warnings.resize(kTraceReportCap);
  return out;
}

}  // namespace tendril
