#pragma once
// The logging plugin's log file: every log line also goes to a size-limited file.

#include <filesystem>
#include <memory>

namespace pelto::app {

// Each file holds at most this many bytes before it is rotated.
inline constexpr std::size_t kLogFileBytes = 40'000;

class LogFile {
 public:
  // Starts copying log lines to `path` (its directory is created); nothing is attached
  // when the file cannot be opened, and `attached()` tells.
  explicit LogFile(const std::filesystem::path& path);
  ~LogFile();  // stops copying
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  bool attached() const { return sink_ != nullptr; }

 private:
  std::shared_ptr<void> sink_;
};

}  // namespace pelto::app
