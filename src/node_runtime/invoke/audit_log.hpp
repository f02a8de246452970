#pragma once
// The local record of every gateway command a domain ran: one JSON line per
// invocation in a file per local day, sensitive values masked by key.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"

namespace pelto::node_runtime {

using WallClock = std::chrono::system_clock;
using WallClockFn = std::function<WallClock::time_point()>;

// A copy of `value` in which every member whose key contains a sensitive word (any
// case) is masked: a string by "[REDACTED: N bytes]", anything else by "[REDACTED]".
// Masked values are never copied. In a command line or its words ("command",
// "rawCommand", "argv", "args"), the word after -H or --header and a word that starts
// "Authorization:" or "Cookie:" are masked the same way.
nlohmann::json redact_audit_value(const nlohmann::json& value);

// True when the key, lower-cased, contains one of the sensitive words.
bool is_sensitive_audit_key(std::string_view key);

// RFC 3339 local time with the ±hh:mm offset; fractional seconds only when not zero,
// in 3, 6 or 9 digits.
std::string rfc3339_local(WallClock::time_point t);
// "%Y-%m-%d" of the local date.
std::string local_date(WallClock::time_point t);

class AuditLogger {
 public:
  // Creates "node-audit" under `data_dir` (mode 0700); a failure is logged and the
  // logger is made all the same.
  explicit AuditLogger(const std::filesystem::path& data_dir, WallClockFn clock = WallClock::now);

  const std::filesystem::path& dir() const { return dir_; }
  // "audit-" + local date + ".jsonl" for that moment.
  std::filesystem::path file_for(WallClock::time_point t) const;

  // The line for one finished invocation (without its line feed). `params` must be
  // redacted already.
  std::string line(std::string_view command, std::uint64_t duration_ms,
                   const std::optional<std::string>& error, nlohmann::json params,
                   bool success) const;

  // Appends one line to the file of the current local day with one write; blocking.
  // False when the file could not be written (logged as a rate-limited warning).
  bool append(std::string_view command, std::uint64_t duration_ms,
              const std::optional<std::string>& error, nlohmann::json params, bool success);

  // `append` on the blocking pool.
  pelto::async::Task<bool> write(std::string command, std::uint64_t duration_ms,
                                 std::optional<std::string> error, nlohmann::json params,
                                 bool success);

 private:
  void warn_write_failed(const std::string& text);

  std::filesystem::path dir_;
  WallClockFn clock_;
  std::atomic<std::int64_t> last_warning_ms_{INT64_MIN};
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace pelto::node_runtime
