#include "tendril/macos/system/window/focus.hpp"

#include <fmt/format.h>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

using dt::AxRef;

namespace {

// AXRaise under the write time-out; an application that does not support it is left as it is.
AdapterResult<void> raise_element(dt::Accessibility& ax, const AxRef& window, Instant until) {
  if (auto armed = arm(ax, window, until, CallPolicy::Write); !armed) {
    return std::unexpected(not_delivered(std::move(armed.error())));
  }
  auto raised = map_ax_mutation_error("AXRaise", "AXUIElementPerformAction",
                                      ax.perform_action(window, "AXRaise"));
  if (!raised) return std::unexpected(std::move(raised.error()));
  return {};
}

// Brings the application forward through the workspace; false when no running application has
// the pid, it refused, or the framework raised.
bool activate_application(dt::Workspace& workspace, pid_t pid) {
  try {
    auto app = workspace.running_application_with_pid(pid);
    return app && app->activate(dt::kActivateIgnoringOtherApps);
  } catch (const dt::NsException&) {
    return false;
  }
}

}  // namespace

AdapterResult<void> raise_window(const Platform& p, const WindowRecord& window, Deadline d) {
  if (window.process_instance) {
    if (auto ok =
            ensure_process_instance_unchanged(p.processes, window.pid, *window.process_instance,
                                              "The window's process instance is no longer running");
        !ok) {
      return std::unexpected(not_delivered(std::move(ok.error())));
    }
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  auto element = resolve_window_by_title(p, window, *until);
  if (!element) return std::unexpected(not_delivered(std::move(element.error())));
  if (auto raised = raise_element(p.desktop, *element, *until); !raised) return raised;
  if (!activate_application(p.desktop, window.pid)) {
    return std::unexpected(adapter_error(
        ErrorCode::AppNotFound, fmt::format("Application '{}' is not running", window.app_name)));
  }
  return {};
}

AdapterResult<void> focus_application_window(const Platform& p, const ProcessTarget& target,
                                             Deadline d) {
  if (auto ok =
          ensure_process_instance_unchanged(p.processes, static_cast<std::int32_t>(target.pid),
                                            target.instance, kTargetInstanceEnded);
      !ok) {
    return std::unexpected(not_delivered(std::move(ok.error())));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  const AxRef app = p.desktop.create_application(static_cast<pid_t>(target.pid));
  std::optional<AxRef> window;
  for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"}) {
    Read r = copy_until(p.desktop, app, attribute, *until);
    if (r.code == 0 && (window = as_element(r.value))) break;
  }
  if (!window) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::WindowNotFound,
                      "The application has no focused or main window to bring forward")));
  }
  if (auto raised = raise_element(p.desktop, *window, *until); !raised) return raised;
  if (!activate_application(p.desktop, static_cast<pid_t>(target.pid))) {
    return std::unexpected(
        adapter_error(ErrorCode::AppNotFound, "The application is no longer running"));
  }
  return {};
}

}  // namespace tendril::macos
