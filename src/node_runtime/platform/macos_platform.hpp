#pragma once
// The one NodePlatform the application is built with. It answers as the macOS
// platform does; programs and capture tools are real child processes: commands and ffmpeg
// found along PATH, screencapture by absolute path from the desktop's tool table, so tests
// can put stand-in tools in their place.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::platform {

struct PlatformOptions {
  // Default: pelto::files::app_data_dir() at creation.
  std::optional<std::filesystem::path> data_dir;
  // Default: home_directory() at each lookup. Used by the toolchain-manager lookup.
  std::optional<std::filesystem::path> home;
  // Default: the process's PATH. Used to find commands and ffmpeg.
  std::optional<std::string> search_path;
  // Default: the PELTO_DESKTOP_TOOLS setting at each capture. The folder screencapture is run
  // from; without one, its macOS path. Never a search along PATH.
  std::optional<std::filesystem::path> tools_dir;
  // Each captured stream keeps at most this many bytes, then a marker line.
  std::size_t output_limit = std::size_t{16} << 20;
  // How long output is still read after the program exited, for descendants that keep
  // the pipes open; when it runs out they are killed with the group.
  std::chrono::milliseconds drain_after_exit{1000};
};

// Appended to a captured stream that hit the output limit.
std::string output_truncated_marker(std::size_t limit);

inline constexpr std::uint64_t kDefaultSpawnTimeoutMs = 300'000;

class MacosPlatform final : public NodePlatform {
 public:
  explicit MacosPlatform(PlatformOptions options = {});
  static std::shared_ptr<NodePlatform> create(PlatformOptions options = {}) {
    return std::make_shared<MacosPlatform>(std::move(options));
  }

  std::string os_name() const override { return "darwin"; }
  std::string default_shell() const override { return "/bin/zsh"; }
  std::string shell_command_flag() const override { return "-c"; }
  std::vector<std::string> restricted_env_prefixes() const override;
  std::filesystem::path data_dir() const override { return data_dir_; }
  std::filesystem::path transfers_dir() const override { return data_dir_ / "transfers"; }
  std::filesystem::path security_dir() const override { return data_dir_ / "security"; }

  pelto::async::Task<NodeResult<std::filesystem::path>> find_command(
      std::string name) const override;
  pelto::async::Task<NodeResult<CommandOutput>> spawn_command(
      std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
      std::optional<Environment> extra_env, std::optional<std::uint64_t> timeout_ms) const override;
  pelto::async::Task<NodeResult<std::string>> take_screenshot(std::string target) const override;
  pelto::async::Task<NodeResult<std::optional<std::string>>> interactive_screenshot()
      const override;
  pelto::async::Task<NodeResult<std::string>> record_screen(RecordOptions options) const override;
  Environment sanitized_environment(const std::optional<Environment>& extra) const override;

  // PATH search with this platform's search path.
  std::optional<std::filesystem::path> find_in_path(std::string_view name) const;
  // The toolchain-manager fallback of find_command, without the PATH step.
  std::optional<std::filesystem::path> find_in_version_managers(std::string_view name) const;

 private:
  std::optional<std::filesystem::path> home() const;
  std::filesystem::path screencapture() const;

  PlatformOptions options_;
  std::filesystem::path data_dir_;
};

// The screencapture arguments a screenshot target selects, before the file path.
std::vector<std::string> screenshot_target_args(std::string_view target);
// The ffmpeg arguments for a recording into `file`.
std::vector<std::string> record_screen_args(const RecordOptions& options, const std::string& file);

}  // namespace pelto::node_runtime::platform
