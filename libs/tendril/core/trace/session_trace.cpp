#include "tendril/core/trace/session_trace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "tendril/core/trace/trace_read.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBudgetLock = ".trace-budget.lock";
constexpr std::string_view kUsageFile = ".trace-usage.json";
constexpr std::uint64_t kUsageReadBound = 256;

std::atomic<std::uint64_t> g_sequence{0};

AdapterError invalid(std::string_view message, std::string_view suggestion) {
  return not_delivered(with_suggestion(adapter_error(ErrorCode::InvalidArgs, message), suggestion));
}

AdapterError unsafe_trace_path() {
  return invalid("Trace path must be a private user-owned regular file with one link",
                 "Use a new --trace path or replace the existing unsafe file.");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::optional<std::uint64_t> wall_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

AdapterResult<UniqueFd> open_trace_file(const fs::path& path) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const AdapterError e = io_error_from_errno(errno);
    if (e.io_kind == IoKind::PermissionDenied) return std::unexpected(unsafe_trace_path());
    return std::unexpected(e);
  }
  UniqueFd owned(fd);
  if (auto ok = check_private_file_fd(fd); !ok) {
    if (ok.error().io_kind == IoKind::PermissionDenied) return std::unexpected(unsafe_trace_path());
    return std::unexpected(ok.error());
  }
  return owned;
}

// A caller's trace file must sit in a folder that only its user can change.
AdapterResult<void> check_trace_file_folder(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(unsafe_trace_path());
  }
  return {};
}

AdapterResult<std::shared_ptr<TraceRecorder::Writer>> open_trace_writer(TraceRecorder& r,
                                                                        bool strict) {
  std::lock_guard lock(r.slot_mu);
  if (r.slot == TraceRecorder::Slot::Open) return r.writer;
  if (r.slot == TraceRecorder::Slot::Disabled) return nullptr;
  if (r.target.kind == TraceTarget::Kind::None) {
    r.slot = TraceRecorder::Slot::Disabled;
    return nullptr;
  }
  AdapterResult<UniqueFd> opened = [&]() -> AdapterResult<UniqueFd> {
    if (r.target.kind == TraceTarget::Kind::TraceFile) {
      if (auto ok = check_trace_file_folder(r.target.path); !ok) return std::unexpected(ok.error());
      return open_trace_file(r.target.path);
    }
    if (auto ok = ensure_trace_dir(r.target.path); !ok) return std::unexpected(ok.error());
    return open_trace_file(segment_file_path(r.target.path));
  }();
  if (!opened) {
    const bool invalid_args = error_code_of(opened.error()) == "INVALID_ARGS";
    if (!strict && !invalid_args) {
      r.slot = TraceRecorder::Slot::Disabled;
      return nullptr;
    }
    return std::unexpected(std::move(opened.error()));
  }
  r.writer = std::make_shared<TraceRecorder::Writer>();
  r.writer->fd = std::move(*opened);
  r.slot = TraceRecorder::Slot::Open;
  return r.writer;
}

AdapterResult<std::uint64_t> file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

bool estimate_fits(const nlohmann::json& v, std::uint64_t& allowance) {
  auto take = [&](std::uint64_t cost) {
    if (allowance < cost) return false;
    allowance -= cost;
    return true;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return take(4);
    case nlohmann::json::value_t::boolean:
      return take(5);
    case nlohmann::json::value_t::string:
      return take(6 * static_cast<std::uint64_t>(v.get_ref<const std::string&>().size()));
    case nlohmann::json::value_t::array:
      for (const auto& e : v) {
        if (!take(1) || !estimate_fits(e, allowance)) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      for (const auto& [k, e] : v.items()) {
        if (!take(6 * static_cast<std::uint64_t>(k.size()) + 4) || !estimate_fits(e, allowance)) {
          return false;
        }
      }
      return true;
    default:
      return take(32);
  }
}

AdapterResult<void> write_trace_event(int fd, std::string_view event,
                                      const std::optional<std::string>& session_id,
                                      const nlohmann::json& fields, TraceBudget* budget) {
  if (auto ok = check_trace_event_size(event, session_id, fields); !ok) {
    return std::unexpected(ok.error());
  }
  nlohmann::json record = redact_trace_value(fields);
  if (!record.is_object()) record = nlohmann::json::object();
  const auto now = wall_ms();
  if (!now) return std::unexpected(message_error("second time provided was later than self"));
  record["event"] = event;
  record["ts_ms"] = *now;
  record["seq"] = g_sequence.fetch_add(1);
  record["writer_pid"] = static_cast<std::int64_t>(::getpid());
  record["writer_proc_start_ms"] = proc_start_ms();
  if (session_id) record["session_id"] = *session_id;
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  auto size = file_size(fd);
  if (!size) return std::unexpected(size.error());
  if (saturating_add(*size, line.size()) > kTraceFileLimit) {
    return std::unexpected(
        invalid("Trace file reached the maximum supported size",
                "Start a new --trace file or rotate the existing trace before retrying."));
  }
  if (budget) {
    budget->bytes = saturating_add(budget->bytes, line.size());
    budget->events = saturating_add(budget->events, 1);
    if (auto ok = store_trace_usage(*budget); !ok) return ok;
  }
  if (pelto::files::write_fully(fd, line) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

AdapterResult<void> ensure_trace_meta(TraceRecorder& r, int fd,
                                      const std::optional<std::string>& session_id,
                                      TraceBudget* budget) {
  if (r.meta_written) return {};
  auto size = file_size(fd);
  if (!size) return std::unexpected(size.error());
  if (*size == 0) {
    const nlohmann::json meta = {{"os", "macos"},
                                 {"pid", static_cast<std::int64_t>(::getpid())},
                                 {"proc_start_ms", proc_start_ms()},
                                 {"schema", 1},
                                 {"version", "1.3.1"}};
    if (auto ok = write_trace_event(fd, "trace.meta", session_id, meta, budget); !ok) return ok;
  }
  r.meta_written = true;
  return {};
}

// Words of a key: a non-alphanumeric character ends one, a capital after a small letter or a
// digit starts one, and the last capital of a run before a small letter begins a new one.
std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  char previous = 0;
  for (const char c : key) {
    if (!is_upper(c) && !is_lower(c) && !is_digit(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      previous = 0;
      continue;
    }
    if (is_upper(c) && (is_lower(previous) || is_digit(previous)) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    } else if (is_lower(c) && is_upper(previous) && word.size() > 1) {
      const char moved = word.back();
      word.pop_back();
      words.push_back(std::move(word));
      word.assign(1, moved);
    }
    word.push_back(lower(c));
    previous = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

// The recorder's folders are private: one it makes gets 0700, one of the user's that is open
// to others is closed, one of another user is refused.
AdapterResult<void> ensure_trace_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          invalid("Refusing to write trace segments through a symlinked trace directory",
                  "Remove the symlink under the session's trace/ directory."));
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_uid != ::geteuid()) {
        return std::unexpected(
            invalid("Refusing to write trace segments into a trace directory of another user",
                    "Start a new session."));
      }
      if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(io_error_from_errno(errno));
      }
    }
  }
  if (auto ok = ensure_private_parent_dir(dir); !ok) return std::unexpected(ok.error());
  return {};
}

SessionTrace SessionTrace::to_file(fs::path file) {
  return SessionTrace(
      std::make_shared<TraceRecorder>(TraceTarget{TraceTarget::Kind::TraceFile, std::move(file)}),
      false);
}

SessionTrace SessionTrace::to_session_directory(fs::path trace_dir) {
  return SessionTrace(std::make_shared<TraceRecorder>(
                          TraceTarget{TraceTarget::Kind::SessionDirectory, std::move(trace_dir)}),
                      false);
}

SessionTrace SessionTrace::strict() const { return SessionTrace(state_, true); }

std::uint64_t proc_start_ms() {
  static const std::uint64_t start = wall_ms().value_or(0);
  return start;
}

fs::path segment_file_path(const fs::path& dir) {
  return dir / (process_segment_stem() + ".jsonl");
}

bool is_sensitive_trace_key(std::string_view key) {
  static constexpr std::array<std::string_view, 31> kWords = {
      "text",  "value",         "expected", "name",       "username",    "description", "label",
      "query", "selector",      "secret",   "token",      "password",    "title",       "url",
      "help",  "placeholder",   "subrole",  "dom",        "classes",     "body",        "key",
      "auth",  "authorization", "cookie",   "credential", "credentials", "passphrase",  "passwd",
      "pwd",   "bearer",        "apikey"};
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "actions" || lower == "key") return true;
  for (const auto& w : key_words(key)) {
    for (const auto sensitive : kWords) {
      if (w == sensitive) return true;
    }
  }
  return false;
}

nlohmann::json redact_trace_value(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(redact_trace_value(e));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : value.items()) {
    if (is_sensitive_trace_key(k)) {
      out[k] = v.is_null() ? nlohmann::json(nullptr) : nlohmann::json{{"redacted", true}};
    } else {
      out[k] = redact_trace_value(v);
    }
  }
  return out;
}

AdapterResult<void> check_trace_event_size(std::string_view event,
                                           const std::optional<std::string>& session_id,
                                           const nlohmann::json& fields) {
  std::uint64_t reserve = saturating_add(6 * static_cast<std::uint64_t>(event.size()), 512);
  if (session_id)
    reserve = saturating_add(reserve, 6 * static_cast<std::uint64_t>(session_id->size()));
  std::uint64_t allowance = reserve >= kTraceEventLimit ? 0 : kTraceEventLimit - reserve;
  if (reserve >= kTraceEventLimit || !estimate_fits(fields, allowance)) {
    return std::unexpected(
        invalid("Trace event exceeds the maximum supported event size",
                "Emit bounded metadata and omit raw application content from trace fields."));
  }
  return {};
}

AdapterResult<void> store_trace_usage(const TraceBudget& budget) {
  if (budget.bytes > kSessionTraceBytes || budget.events > kSessionTraceEvents ||
      budget.entries > kSessionTraceEntries) {
    return std::unexpected(
        invalid("Session trace reached its reader-compatible recording limit",
                "Start a new session to continue recording; the existing trace remains readable."));
  }
  const std::string text =
      nlohmann::json::array({budget.bytes, budget.events, budget.entries}).dump();
  if (auto ok = write_private_file(budget.dir / kUsageFile, text); !ok)
    return std::unexpected(ok.error());
  return {};
}

AdapterResult<TraceBudget> load_trace_budget(const fs::path& dir) {
  if (auto ok = ensure_trace_dir(dir); !ok) return std::unexpected(ok.error());
  auto deadline = deadline_after_ms(50);
  if (!deadline) return std::unexpected(deadline.error());
  auto lock = acquire_file_lock(dir / kBudgetLock, *deadline, "ref store lock");
  if (!lock) return std::unexpected(lock.error());
  TraceBudget budget{dir, std::move(*lock), 0, 0, 0};

  bool rebuild = false;
  auto usage = read_file_bounded(dir / kUsageFile, kUsageReadBound);
  if (usage) {
    // A damaged budget file is rebuilt from the directory, as a missing one is.
    const auto parsed = nlohmann::json::parse(*usage, nullptr, false);
    if (parsed.is_array() && parsed.size() == 3 && parsed[0].is_number_unsigned() &&
        parsed[1].is_number_unsigned() && parsed[2].is_number_unsigned()) {
      budget.bytes = parsed[0].get<std::uint64_t>();
      budget.events = parsed[1].get<std::uint64_t>();
      budget.entries = parsed[2].get<std::uint64_t>();
    } else {
      rebuild = true;
    }
  } else if (usage.error().io_kind == IoKind::NotFound) {
    rebuild = true;
  } else {
    return std::unexpected(usage.error());
  }

  if (rebuild) {
    std::uint64_t entries = 1;
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      if (entries == kSessionTraceEntries) {
        return std::unexpected(
            invalid("Session trace has too many directory entries to continue recording",
                    "Start a new session."));
      }
      ++entries;
      const std::string name = it->path().filename().string();
      if (name == kUsageFile) --entries;  // counted as the file about to be written
      if (!parse_segment_name(name)) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
      bytes = saturating_add(bytes, static_cast<std::uint64_t>(st.st_size));
    }
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
    auto read = read_session_trace(dir);
    if (!read) return std::unexpected(read.error());
    for (const auto& w : read->warnings) {
      if (w.kind == TraceWarningKind::UnreadableSegment ||
          w.kind == TraceWarningKind::SymlinkedSegment) {
        return std::unexpected(
            invalid("Cannot initialize recording limits from an unreadable session trace",
                    "Start a new session."));
      }
    }
    budget.bytes = bytes;
    budget.events = read->total;
    budget.entries = entries;
  }

  struct stat st{};
  if (::lstat(segment_file_path(dir).c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error_from_errno(errno));
    budget.entries = saturating_add(budget.entries, 1);
    if (auto ok = store_trace_usage(budget); !ok) return std::unexpected(ok.error());
  } else if (rebuild) {
    if (auto ok = store_trace_usage(budget); !ok) return std::unexpected(ok.error());
  }
  return budget;
}

bool trace_capture_enabled(const SessionTrace& trace) {
  auto& r = *trace.state();
  if (r.target.kind == TraceTarget::Kind::None) return false;
  std::lock_guard lock(r.slot_mu);
  return r.slot != TraceRecorder::Slot::Disabled;
}

AdapterResult<void> emit_trace_event(const CommandContext& context, std::string_view event,
                                     nlohmann::json fields) {
  TraceRecorder& r = *context.trace.state();
  const bool strict = context.trace.is_strict();
  std::lock_guard emission(r.emission);
  std::optional<TraceBudget> budget;
  if (r.target.kind == TraceTarget::Kind::SessionDirectory) {
    auto loaded = load_trace_budget(r.target.path);
    if (!loaded) {
      if (strict) return std::unexpected(std::move(loaded.error()));
      return {};
    }
    budget = std::move(*loaded);
  }
  auto writer = open_trace_writer(r, strict);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (!*writer) return {};
  std::lock_guard write_lock((*writer)->mu);
  const int fd = (*writer)->fd.get();
  AdapterResult<void> result = [&]() -> AdapterResult<void> {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    }
    AdapterResult<void> written =
        ensure_trace_meta(r, fd, context.session_id, budget ? &*budget : nullptr);
    if (written) {
      written =
          write_trace_event(fd, event, context.session_id, fields, budget ? &*budget : nullptr);
    }
    if (::flock(fd, LOCK_UN) != 0 && written) return std::unexpected(io_error_from_errno(errno));
    return written;
  }();
  if (!result && strict) return result;
  return {};
}

}  // namespace tendril
