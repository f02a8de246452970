#pragma once
// The session trace recorder: events as JSON lines, into one trace file the caller names or
// into a session's trace directory, where every process appends to a segment of its own
// under a shared budget that keeps the directory readable by the trace reader. Every event
// passes a size guard and a redaction of sensitive values first. In the default lenient
// mode recording failures are swallowed so that tracing never disturbs automation; strict
// mode reports them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/model/cursor_overlay.hpp"
#include "tendril/core/model/post_action_wait.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/storage/private_files.hpp"

namespace tendril {

inline constexpr std::uint64_t kTraceEventLimit = 1'048'576;
inline constexpr std::uint64_t kTraceFileLimit = 67'108'864;
inline constexpr std::uint64_t kSessionTraceBytes = 33'554'432;
inline constexpr std::uint64_t kSessionTraceEvents = 100'000;
inline constexpr std::uint64_t kSessionTraceEntries = 4'080;

struct TraceTarget {
  enum class Kind : std::uint8_t { None, TraceFile, SessionDirectory } kind = Kind::None;
  std::filesystem::path path;
};

// The shared state of one recorder.
struct TraceRecorder {
  enum class Slot : std::uint8_t { Unopened, Open, Disabled };
  struct Writer {
    std::mutex mu;
    UniqueFd fd;
  };

  explicit TraceRecorder(TraceTarget t) : target(std::move(t)) {}

  const TraceTarget target;
  std::mutex emission;
  std::mutex slot_mu;
  Slot slot = Slot::Unopened;
  std::shared_ptr<Writer> writer;
  bool meta_written = false;
};

// The recorder handle a command context carries.
class SessionTrace {
 public:
  SessionTrace() : state_(std::make_shared<TraceRecorder>(TraceTarget{})) {}
  static SessionTrace to_file(std::filesystem::path file);
  static SessionTrace to_session_directory(std::filesystem::path trace_dir);

  // The same recorder, reporting recording failures.
  SessionTrace strict() const;
  bool is_strict() const { return strict_; }
  const std::shared_ptr<TraceRecorder>& state() const { return state_; }

 private:
  explicit SessionTrace(std::shared_ptr<TraceRecorder> state, bool strict)
      : state_(std::move(state)), strict_(strict) {}
  std::shared_ptr<TraceRecorder> state_;
  bool strict_ = false;
};

// What a library command is handed by its caller (the fields the recorder, the reference
// loader, the agent-cursor presentation and the post-action wait read). The key-combination
// command may move the pointer only with `allow_cursor_move`.
struct CommandContext {
  std::optional<std::string> session_id;
  SessionTrace trace;
  bool capture_artifacts = false;
  CursorPresentation cursor = {};
  std::optional<PostActionWait> post_action_wait = std::nullopt;
  bool allow_cursor_move = false;
};

// One session budget: counters and the held .trace-budget.lock.
struct TraceBudget {
  std::filesystem::path dir;
  FileLockGuard lock;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
  std::uint64_t entries = 0;
};

AdapterResult<void> emit_trace_event(const CommandContext& context, std::string_view event,
                                     nlohmann::json fields);
bool trace_capture_enabled(const SessionTrace& trace);

AdapterResult<TraceBudget> load_trace_budget(const std::filesystem::path& dir);
AdapterResult<void> store_trace_usage(const TraceBudget& budget);
// A trace directory (or one below it) that is not a link: created with mode 0700 when
// missing, closed to others when it is the user's.
AdapterResult<void> ensure_trace_dir(const std::filesystem::path& dir);
// This process's segment in `dir`.
std::filesystem::path segment_file_path(const std::filesystem::path& dir);

// Sensitive members keep their key; a non-null value becomes {"redacted": true}.
nlohmann::json redact_trace_value(const nlohmann::json& value);
bool is_sensitive_trace_key(std::string_view key);
// Fails when the event may not fit into one record of 1 MiB.
AdapterResult<void> check_trace_event_size(std::string_view event,
                                           const std::optional<std::string>& session_id,
                                           const nlohmann::json& fields);

// Wall-clock ms at this process's first need, then fixed.
std::uint64_t proc_start_ms();

}  // namespace tendril
