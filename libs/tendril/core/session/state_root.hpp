#pragma once
// The state root, session directories and manifests, and the per-trace artifact budget.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "tendril/core/cursor/overlay_config.hpp"
#include "tendril/core/model/session_id.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

inline constexpr std::string_view kHomeVariable = "TENDRIL_HOME";

// Reads one environment variable; tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// TENDRIL_HOME when set (strictly checked), else $HOME/.tendril. Computed afresh each call.
AdapterResult<std::filesystem::path> automation_home_dir();
AdapterResult<std::filesystem::path> automation_home_dir(const EnvLookup& env);

// The state root without an id, else root/sessions/<id>.
AdapterResult<std::filesystem::path> session_dir(const std::optional<std::string>& id);
AdapterResult<std::filesystem::path> session_dir(const std::optional<std::string>& id,
                                                 const EnvLookup& env);

enum class TraceSwitch : std::uint8_t { On, Off };
enum class TraceLevel : std::uint8_t { Full, Events };

struct SessionManifest {
  std::string id;
  std::optional<std::string> name;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> ended_at;
  TraceSwitch trace = TraceSwitch::Off;
  TraceLevel artifacts = TraceLevel::Events;
  CursorOverlayConfig cursor_overlay;
};

pelto::json::Result<SessionManifest> parse_session_manifest(std::string_view text);

inline constexpr std::uint64_t kSessionManifestLimit = 65'536;

// Whether the session exists, is still open and lets the agent cursor be drawn
// (for this agent, when several agents share the session). Never an error.
bool session_overlay_manifest(std::string_view session_id,
                              const std::optional<std::string>& agent_id);
bool session_overlay_manifest(std::string_view session_id,
                              const std::optional<std::string>& agent_id, const EnvLookup& env);

struct ArtifactUsage {
  std::uint64_t screenshot_bytes = 0;
  std::uint32_t screenshot_count = 0;
  std::uint64_t refmap_bytes = 0;
  bool operator==(const ArtifactUsage&) const = default;
};

inline constexpr std::uint32_t kMaxScreenshots = 200;
inline constexpr std::uint64_t kMaxScreenshotBytes = 134'217'728;
inline constexpr std::uint64_t kArtifactLedgerLimit = 256;

struct ArtifactScan {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Skip reasons are short words the trace records; they are never shown as errors.
using SkipReason = std::string_view;

std::expected<FileLockGuard, SkipReason> lock_artifact_budget(
    const std::filesystem::path& trace_dir, const Deadline& deadline);
std::expected<ArtifactUsage, SkipReason> load_artifact_usage(
    const std::filesystem::path& trace_dir);
std::expected<void, SkipReason> store_artifact_usage(const std::filesystem::path& trace_dir,
                                                     const ArtifactUsage& usage);
void store_artifact_usage_if_regular(const std::filesystem::path& trace_dir,
                                     const std::filesystem::path& file_path,
                                     const ArtifactUsage& usage);
std::expected<ArtifactScan, SkipReason> rescan_artifact_dir(const std::filesystem::path& directory);
// Charges and writes one screenshot; nothing when it was admitted and written.
std::optional<SkipReason> reserve_screenshot_budget(const std::filesystem::path& trace_dir,
                                                    const std::filesystem::path& file_path,
                                                    std::string_view image,
                                                    const Deadline& deadline);
std::string artifact_relative_path(const std::filesystem::path& trace_dir,
                                   const std::filesystem::path& file_path);

}  // namespace tendril
