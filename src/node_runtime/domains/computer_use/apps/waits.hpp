#pragma once
// The waits an agent asks for after it launched or activated something: until a matching
// process runs (and, by default, is the front application) or until a matching window is on
// screen, polled every 120 ms on the process's clock for at most 30 s, answering a time-out
// with a hint rather than failing. All of it blocks, on the blocking pool.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "common/clock/clock.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::uint64_t kWaitCapMs = 30'000;
inline constexpr std::size_t kMaxListedWindows = 24;

struct WaitForAppRequest {
  std::optional<std::string> app;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::uint64_t timeout_ms = 4'000;
  bool require_frontmost = true;
};

struct WaitForWindowRequest {
  std::optional<std::string> window_title;
  std::optional<std::string> window_id;
  std::optional<std::string> app;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::uint64_t timeout_ms = 4'000;
};

// The running process of the lookup, when one matches.
std::optional<std::int32_t> running_app_inventory(const AppLookup& lookup);

// The owner texts a window of the request's application may carry, lower-cased and distinct.
std::vector<std::string> owner_needles(const WaitForWindowRequest& request);

NodeResult<nlohmann::json> wait_for_app(const WaitForAppRequest& request);
NodeResult<nlohmann::json> wait_for_window(const WaitForWindowRequest& request);

// The two waits as tasks on the blocking pool (a task that cannot run is the join error).
pelto::async::Task<NodeResult<nlohmann::json>> wait_for_app_task(WaitForAppRequest request);
pelto::async::Task<NodeResult<nlohmann::json>> wait_for_window_task(WaitForWindowRequest request);

}  // namespace pelto::node_runtime::computer_use
