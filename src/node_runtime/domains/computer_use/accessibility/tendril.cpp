#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"
#include "platform/desktop/live_desktop.hpp"
#include "platform/desktop/processes.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

// Why the engine could not start; none once it has. Decided by the first caller.
const std::optional<std::string>& engine_start_failure() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    if (auto faces = desktop::live_desktop_faces(); !faces) {
      failure = faces.error();
    } else if (auto started = tendril::macos::ensure_cocoa_runtime(); !started) {
      failure = describe_automation_error(started.error());
    }
    if (failure) {
      pelto::log::get(kBridgeLog)
          ->error("[cu/tendril] accessibility engine unavailable: {}", *failure);
    }
  });
  return failure;
}

}  // namespace

std::string describe_automation_error(const tendril::AdapterError& error) {
  std::string out =
      fmt::format("{}: {}", tendril::error_code_of(error), tendril::automation_error_text(error));
  if (error.source == tendril::ErrorSource::Structured && error.suggestion)
    out += fmt::format(" ({})", *error.suggestion);
  return out;
}

NodeResult<std::shared_ptr<const tendril::macos::MacosAdapter>> accessibility_engine() {
  if (const auto& failure = engine_start_failure()) {
    return std::unexpected(
        NodeError::execution_failed("accessibility engine unavailable: " + *failure));
  }
  // The adapter keeps no state, so one over the process's desktop of the moment is the same
  // engine (the desktop is made once; a test may stand another scene in for it).
  auto faces = desktop::live_desktop_faces();
  if (!faces) {
    return std::unexpected(
        NodeError::execution_failed("accessibility engine unavailable: " + faces.error()));
  }
  return std::make_shared<const tendril::macos::MacosAdapter>(faces->desktop,
                                                              desktop::system_process_table());
}

NodeResult<tendril::Deadline> bridge_deadline(std::uint64_t timeout_ms) {
  auto deadline = tendril::bounded_deadline(timeout_ms);
  if (!deadline)
    return std::unexpected(
        NodeError::execution_failed(describe_automation_error(deadline.error())));
  return *deadline;
}

NodeResult<std::vector<tendril::AppRecord>> list_running_apps_within(std::uint64_t timeout_ms) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  auto deadline = bridge_deadline(timeout_ms);
  if (!deadline) return std::unexpected(deadline.error());
  auto apps = (*engine)->list_apps(*deadline);
  if (!apps)
    return std::unexpected(NodeError::execution_failed(describe_automation_error(apps.error())));
  return std::move(*apps);
}

std::vector<CgWindow> list_cg_windows() {
  auto faces = desktop::live_desktop_faces();
  if (!faces) return {};
  std::vector<CgWindow> out;
  for (const auto& w : faces->desktop->window_list()) {
    CgWindow window;
    window.title = w.title;
    window.owner_name = w.owner;
    if (w.number >= 1) window.id = fmt::format("w-{}", w.number);
    window.left = w.bounds.x;
    window.top = w.bounds.y;
    window.right = w.bounds.x + std::max(w.bounds.width, 0.0);
    window.bottom = w.bounds.y + std::max(w.bounds.height, 0.0);
    window.owner_pid = w.pid;
    window.layer = w.layer;
    window.is_on_screen = w.on_screen;
    out.push_back(std::move(window));
  }
  return out;
}

std::vector<CgWindow> on_screen_cg_windows(const std::vector<CgWindow>& windows) {
  std::vector<CgWindow> out;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(out),
               [](const CgWindow& w) { return w.is_on_screen; });
  return out;
}

void push_unique_lowercase(std::vector<std::string>& list, std::string_view text) {
  std::string lowered = encoding::ascii_lower(text);
  if (lowered.empty() || std::find(list.begin(), list.end(), lowered) != list.end()) return;
  list.push_back(std::move(lowered));
}

}  // namespace pelto::node_runtime::computer_use
