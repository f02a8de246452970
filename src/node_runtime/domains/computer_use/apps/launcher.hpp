#pragma once
// Target applications as a model names them (an application name, a bundle identifier or an
// executable path) turned into one running process or none, from the launch-services table
// that lsappinfo lists, the kernel's process table and the automation library's application
// inventory; the launch of an application through open; the frontmost application; and the
// name readers the policy uses. Every system tool runs by absolute path from the tool table,
// bounded in time, its process group killed when it overruns. All of it blocks.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/clock/clock.hpp"
#include "node_runtime/node_error.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::uint64_t kLsappinfoTimeoutMs = 5'000;
inline constexpr std::uint64_t kOpenTimeoutMs = 30'000;
inline constexpr std::uint64_t kInventoryTimeoutMs = 1'000;
inline constexpr std::uint64_t kLaunchWaitCapMs = 15'000;
inline constexpr std::uint64_t kPollIntervalMs = 120;

// What names a target application; each member optional.
struct AppLookup {
  std::optional<std::string> app;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
};

struct LaunchRequest {
  std::optional<std::string> app;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::uint64_t wait_ms = 3'000;
  bool activate = true;
};

// One application block of lsappinfo's listing.
struct LsappinfoEntry {
  std::string bundle_id;
  std::optional<std::string> executable_name;
  std::optional<std::int32_t> pid;
  bool operator==(const LsappinfoEntry&) const = default;
};

struct LsappinfoLookup {
  enum class Kind { Found, NotFound, Ambiguous } kind = Kind::NotFound;
  LsappinfoEntry entry;  // when found
};

// One finished run of a system tool.
using ToolRun = tendril::SystemToolRun;

// The tool run to its end within `timeout_ms` (and the thread's ambient deadline); the system's
// error text when it could not start or overran (its whole process group is killed then).
std::expected<ToolRun, std::string> run_system_tool(tendril::SystemTool tool,
                                                    std::vector<std::string> args,
                                                    std::uint64_t timeout_ms);

// The blocks of "lsappinfo list" that carry a bundle id and a pid, in order.
std::vector<LsappinfoEntry> parse_lsappinfo_list(std::string_view output);
// The one running application with this bundle id (ASCII case ignored); a second one is
// ambiguous (logged); a failing lsappinfo finds nothing.
LsappinfoLookup lsappinfo_lookup(std::string_view bundle_id);

// Trimmed, ASCII lower-cased, a trailing ".exe" dropped unless it is the whole text.
std::string normalize_exe_name(std::string_view text);
// The next application name of a JSON array from `position` on (which moves past it): a text
// element trimmed and lower-cased, non-texts and texts empty after trimming skipped; none at
// the end. The same over a list of texts.
std::optional<std::string> next_app_name_from_json(const nlohmann::json& array,
                                                   std::size_t& position);
std::optional<std::string> next_app_name_from_list(const std::vector<std::string>& names,
                                                   std::size_t& position);
// The text without its trailing "/" and "\".
std::string_view trim_path_separators(std::string_view text);
// The components between "/" and "\", the last one first.
std::vector<std::string_view> split_path_components(std::string_view text);

// The one running process the lookup names, none when nothing runs under it, or
// ExecutionFailed "AMBIGUOUS_TARGET: ..." (also logged) when several do.
NodeResult<std::optional<std::int32_t>> find_app_pid(const AppLookup& lookup);
// The same with several processes taken as none. Never fails.
std::optional<std::int32_t> resolve_app_pid(const AppLookup& lookup);

// {"app", "bundleId", "pid"} of the frontmost application, each null when it cannot be read.
nlohmann::json frontmost_app();

// What a launch opens, and so looks up: the executable path, else the bundle id, else the name.
AppLookup launch_lookup(const LaunchRequest& request);
// What open is given: the lookup's path, else its bundle id, else its name.
std::optional<std::string> launch_identifier(const LaunchRequest& request);

// Why the launch request cannot be opened (ValidationFailed), if it cannot: it names nothing, a
// name that is a path, a blank name or path, a bundle id that is not reverse-DNS, a path that
// open would read as an option.
std::optional<NodeError> launch_request_error(const LaunchRequest& request);

// Opens the application through open (the executable path, else the bundle id, else the name)
// and waits briefly for the process of what it opened to appear: the command's JSON reply, or
// ValidationFailed / ExecutionFailed.
NodeResult<nlohmann::json> launch_app(const LaunchRequest& request);

// Runs `poll_all` with the tools it runs bounded by `limit_ms` from now, or by one tool's
// bound when that is longer, so that no hung tool holds a wait past its limit and one poll.
nlohmann::json within_poll_limit(std::uint64_t limit_ms,
                                 const std::function<nlohmann::json()>& poll_all);

// Whole milliseconds on the process's clock since `start`.
std::uint64_t elapsed_ms_since(clock::Nanos start);
// Whether the front application (its pid, as frontmost_app reads it) is the process `pid`. A
// failing lsappinfo is not in front.
bool front_app_matches(std::int32_t pid);

// The launch and the front-application lookup as tasks on the blocking pool (a task that cannot
// run is the join error).
pelto::async::Task<NodeResult<nlohmann::json>> launch_app_task(LaunchRequest request);
pelto::async::Task<NodeResult<nlohmann::json>> spawn_frontmost_lookup();

// "Some(\"text\")" or "None", as the launch and lookup messages write optional texts.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace pelto::node_runtime::computer_use
