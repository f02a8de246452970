#pragma once
// The local record of every gateway command a domain ran: one JSON line per
// invocation in a file per local day, sensitive values masked by key.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "common/sync/owned_threads.hpp"

namespace pelto::node_runtime {

using WallClock = std::chrono::system_clock;
using WallClockFn = std::function<WallClock::time_point()>;

// A copy of `value` in which every member whose key contains a sensitive word (any
// case) is masked: a string by "[REDACTED: N bytes]", anything else by "[REDACTED]".
// Masked values are never copied. In a command line or its words ("command",
// "rawCommand", "argv", "args") the credentials it carries are masked the same way: a
// word that starts "Authorization:" or "Cookie:", the value of -H/--header, -u/--user,
// -b/--cookie, --password, --token (and of -p after sshpass), the value of a NAME=value
// whose name holds KEY, SECRET, TOKEN or PASS, and the same inside a script word such as
// bash -c's. In every text, a URL's userinfo and the values of its sensitive query and
// fragment members are masked.
nlohmann::json redact_audit_value(const nlohmann::json& value);

// The params of `command` as its audit line records them: redact_audit_value, and cu_act's
// typed `text` masked whatever its key.
nlohmann::json redact_audit_params(std::string_view command, const nlohmann::json& params);

// True when the key, lower-cased, contains one of the sensitive words.
bool is_sensitive_audit_key(std::string_view key);

// RFC 3339 local time with the ±hh:mm offset; fractional seconds only when not zero,
// in 3, 6 or 9 digits.
std::string rfc3339_local(WallClock::time_point t);
// "%Y-%m-%d" of the local date.
std::string local_date(WallClock::time_point t);

// Appends `text` from `done` on to the file `name` in the private folder `folder` of
// `data_dir` (the folder opened beneath the data folder without following a link, refused when
// another user's, 0700; the file created 0600, a looser existing one tightened, never through
// a link and only a regular file of one link), advancing `done` past what was written; the
// error text, or nothing once all of it is out.
std::optional<std::string> append_private_text(const std::filesystem::path& data_dir,
                                               std::string_view folder,
                                               const std::filesystem::path& name,
                                               std::string_view text, std::size_t& done);

// What the queue of lines waiting for the writer may hold, counted in whole 4 KiB units of
// their text (each line takes at least one).
inline constexpr std::size_t kAuditQueueBytes = 8u << 20;

// The writer: lines are formatted on the calling thread and queued in memory; one thread of
// the logger's own appends them in the order they were queued, as many at once as are
// waiting, so no invocation waits for the file. A full queue makes callers wait for room;
// a line is never dropped while the logger lives.
class AuditLogger {
 public:
  // Creates the private folder "node-audit" under `data_dir`; a failure is logged and the
  // logger is made all the same.
  explicit AuditLogger(const std::filesystem::path& data_dir, WallClockFn clock = WallClock::now,
                       std::size_t queue_bytes = kAuditQueueBytes);
  // Writes what is queued (one attempt each, a failure is logged with the lines lost), then
  // ends the writer.
  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // "audit-" + local date + ".jsonl" for that moment.
  std::filesystem::path file_for(WallClock::time_point t) const;

  // The line for one finished invocation (without its line feed). `params` must be
  // redacted already.
  std::string line(std::string_view command, std::uint64_t duration_ms,
                   const std::optional<std::string>& error, nlohmann::json params,
                   bool success) const;

  struct Queue;
  // Marks an invocation that may still record a line, so a flush waits for it; released
  // when dropped.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<Queue> queue);
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    void release();

   private:
    std::shared_ptr<Queue> queue_;
  };
  Hold hold();

  // Formats the line now and queues it for the writer behind every line queued before;
  // waits only while the queue is full. The line's timestamp is read here, the file's day
  // when it is written.
  pelto::async::Task<void> record(std::string_view command, std::uint64_t duration_ms,
                                  const std::optional<std::string>& error, nlohmann::json params,
                                  bool success);

  // Until nothing is queued, being written, waiting for room or held; false when `bound`
  // passed first (the writer keeps trying).
  pelto::async::Task<bool> flush(std::chrono::milliseconds bound);

  // Lines queued or being written, and callers waiting for room (diagnostics and tests).
  std::size_t queued() const;
  std::size_t waiting() const;
  // The writer sleeps until a line wakes it, after a quiet spell (diagnostics and tests).
  bool writer_asleep() const;

 private:
  // The writer thread's loop, until the stop with nothing left queued; `file` names the day's
  // file in the folder.
  static void write_lines(Queue& queue, const std::filesystem::path& data_dir,
                          const std::function<std::filesystem::path()>& file);

  std::filesystem::path data_dir_;
  std::filesystem::path dir_;
  WallClockFn clock_;
  std::shared_ptr<Queue> queue_;
  bool direct_ = false;                       // no writer thread could be started
  pelto::sync::OwnedThreads writer_threads_;  // last: joined before the rest goes
};

}  // namespace pelto::node_runtime
