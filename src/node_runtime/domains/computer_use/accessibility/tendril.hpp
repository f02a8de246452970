#pragma once
// The computer-use domain's way into the automation library: the process-wide engine handle
// (the library's macOS adapter over the live desktop and the system's process table, or the
// text of the failure that kept it from starting), library errors described as the domain
// reports them, the deadlines of its calls, the running applications, and the window server's
// list of windows. Every operation blocks; callers run them on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/node_error.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kBridgeLog = "computer_use/accessibility/tendril";

// The adapter, or ExecutionFailed "accessibility engine unavailable: " and the start failure,
// which is kept for the life of the process (and logged once).
NodeResult<std::shared_ptr<const tendril::macos::MacosAdapter>> accessibility_engine();

// "CODE: text", and " (suggestion)" for a structured error that carries one.
std::string describe_automation_error(const tendril::AdapterError& error);

// A deadline `timeout_ms` from now (within the thread's ambient one); its failure described.
NodeResult<tendril::Deadline> bridge_deadline(std::uint64_t timeout_ms);

// The library's running applications, read within `timeout_ms`; failures described.
NodeResult<std::vector<tendril::AppRecord>> list_running_apps_within(std::uint64_t timeout_ms);

// One window of the window server's on-screen list.
struct CgWindow {
  std::string title;
  std::string owner_name;
  std::optional<std::string> id;  // "w-" and the window number, from number 1 on
  double left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t owner_pid = 0;
  std::int32_t layer = 0;
  bool is_on_screen = true;
  bool operator==(const CgWindow&) const = default;
};

// The window server's windows, front to back; empty when there is no list. Never fails.
std::vector<CgWindow> list_cg_windows();
// The entries that are on screen, in list order.
std::vector<CgWindow> on_screen_cg_windows(const std::vector<CgWindow>& windows);
// Appends `text` with its ASCII letters lower-cased, unless it is empty or already listed.
void push_unique_lowercase(std::vector<std::string>& list, std::string_view text);

}  // namespace pelto::node_runtime::computer_use
