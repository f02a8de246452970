#pragma once
// What every observation reads of its request before it captures anything: the target
// process, the caller's scope (which keeps the accessibility cache of one caller from
// another's), the window hints, whether an application is named, the pause before the
// capture, and what to capture with the origin of the observation's coordinates. A value of
// the wrong JSON type counts as absent; none of these fails on a parameter's type.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/apps/waits.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::uint64_t kMaxCaptureDelayMs = 10'000;

// The member `key` of the params, else of their `target` object; null when neither holds it
// (or the params are no object).
const nlohmann::json* param_or_target_field(const MethodParams& params, std::string_view key);

// An integer a 32-bit pid can hold; none for any other value.
std::optional<std::int32_t> pid_number(const nlohmann::json& value);

// What names the target process: a pid given outright, else the selectors of an application.
struct TargetSelector {
  std::optional<std::int32_t> pid;
  AppLookup lookup;
  // True when `app`, `bundleId` or `executablePath` is a text.
  bool app_named() const { return lookup.app || lookup.bundle_id || lookup.executable_path; }
};
// `pid`, or only when it is absent `appPid`, when it is an integer a 32-bit pid can hold (any
// other value names no pid, and is never cut down to one); the texts of `app`, `bundleId` and
// `executablePath` otherwise.
TargetSelector read_target_selector(const MethodParams& params);

using AppInventory = std::function<NodeResult<std::optional<std::int32_t>>(const AppLookup&)>;
// Blocking: the given pid, else the running application the selectors name (none when none of
// them is a text, or nothing answers); several that answer are the inventory's error, so an
// observation reports it rather than going on without the target's tree.
NodeResult<std::optional<std::int32_t>> find_target_pid(const TargetSelector& selector,
                                                        const AppInventory& inventory);
// The same with the lookup as one task of the blocking pool (a task that fails is the join
// error).
pelto::async::Task<NodeResult<std::optional<std::int32_t>>> resolve_target_pid(
    TargetSelector selector, AppInventory inventory = find_app_pid);

// The trimmed `_sessionScope` and ":default", or "anonymous" when it is blank or no text.
std::string scope_key(const MethodParams& params);

// `windowId` and `windowTitle` when they are texts (blank ones included); none when suppressed.
WindowSelector window_hints(const MethodParams& params, bool suppress);
// A hint counts when it is not blank.
bool has_window_hint(const WindowSelector& hints);

// True when `app`, `bundleId` or `executablePath` is a text.
bool has_app_target(const MethodParams& params);

// What a read of the target's tree takes from a request: the target, the caller's scope, the
// window hints, and the read's depth (`maxDepth`, at most 30) and size (`maxElements`, at most
// 5,000).
struct TargetRead {
  TargetSelector selector;
  std::string scope = "anonymous";
  WindowSelector hints;
  std::uint32_t max_depth = 12;
  std::uint64_t max_elements = 150;
};
TargetRead read_target_read(const MethodParams& params);

// `delayMs` when it is a non-negative integer, at most 10,000; none otherwise.
std::optional<std::uint64_t> pre_capture_delay_ms(const MethodParams& params);

// What the observation captures: "region:x,y,w,h" for a `region` of exactly four numbers
// (other entries skipped) with a width and a height above 0, whose corner becomes the origin;
// else "display:N" for a positive `displayIndex`; else "screen".
struct CaptureSource {
  std::string source = "screen";
  double origin_x = 0, origin_y = 0;
  bool operator==(const CaptureSource&) const = default;
};
CaptureSource capture_source(const MethodParams& params);

}  // namespace pelto::node_runtime::computer_use
