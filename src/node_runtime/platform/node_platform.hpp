#pragma once
// The platform layer the command domains run programs and capture tools through,
// so that no domain touches the operating system directly.
//
// This library sits below the node runtime, so it uses only NodeError's inline
// constructors and never links the runtime itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::platform {

using Environment = std::map<std::string, std::string>;

// The result of running one program to its end (or to its time-out).
struct CommandOutput {
  std::string stdout_text;     // lossy UTF-8; empty after a time-out
  std::string stderr_text;     // lossy UTF-8; the time-out message after a time-out
  std::int32_t exit_code = 0;  // -1 when a signal or the time-out ended the program
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
};

struct RecordOptions {
  std::optional<std::string> format;          // container and extension; "mp4" when absent
  std::optional<std::uint32_t> fps;           // 30 when absent
  std::optional<std::uint32_t> screen_index;  // counted from 1; the first screen when absent
  double duration_secs = 0;
  std::optional<bool> include_audio;
};

class NodePlatform {
 public:
  virtual ~NodePlatform() = default;

  virtual std::string os_name() const = 0;
  virtual std::string default_shell() const = 0;
  virtual std::string shell_command_flag() const = 0;
  virtual std::vector<std::string> restricted_env_prefixes() const = 0;
  virtual std::filesystem::path data_dir() const = 0;
  virtual std::filesystem::path transfers_dir() const = 0;
  virtual std::filesystem::path security_dir() const = 0;

  // An existing file for a command name, or CommandNotFound.
  virtual pelto::async::Task<NodeResult<std::filesystem::path>> find_command(
      std::string name) const = 0;

  // A CommandOutput whenever the program started and its end was observed (also on
  // failure or time-out); ExecutionFailed when it could not start or be waited for.
  // The child runs in its own process group, which a time-out or an abandoned call kills.
  virtual pelto::async::Task<NodeResult<CommandOutput>> spawn_command(
      std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
      std::optional<Environment> extra_env, std::optional<std::uint64_t> timeout_ms) const = 0;

  // PNG bytes of the captured target ("window", "display:N", "region:x,y,w,h", anything else
  // for the whole screen).
  virtual pelto::async::Task<NodeResult<std::string>> take_screenshot(std::string target) const = 0;
  // The user's selection, or nothing when the user cancelled.
  virtual pelto::async::Task<NodeResult<std::optional<std::string>>> interactive_screenshot()
      const = 0;
  virtual pelto::async::Task<NodeResult<std::string>> record_screen(
      RecordOptions options) const = 0;

  // The application's environment without the restricted prefixes, plus `extra`.
  virtual Environment sanitized_environment(const std::optional<Environment>& extra) const = 0;
};

// What a PATH search looks at; absent members come from the process.
struct SearchContext {
  std::optional<std::string> path;            // the PATH value
  std::optional<std::filesystem::path> cwd;   // the working directory
  std::optional<std::filesystem::path> home;  // for "~" entries
};

// The first executable regular file for `name` along PATH (or the name itself when it has a
// directory part), or nothing.
std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  const SearchContext& context = {});

// HOME when set and not empty, else the user database's entry for this user.
std::optional<std::filesystem::path> home_directory();

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `path` (following symbolic links) is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace pelto::node_runtime::platform
