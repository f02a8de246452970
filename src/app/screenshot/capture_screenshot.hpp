#pragma once
// The region selection itself: every monitor captured at once, one full-screen overlay per
// monitor showing its frozen image, and the wait for the overlay pages to submit the chosen
// region's PNG or to cancel. One selection runs at a time in the whole application.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screenshot/selection_state.hpp"
#include "common/async/task.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app::screenshot {

using MonitorList = std::vector<std::shared_ptr<MonitorCapture>>;

struct CaptureSettings {
  // How long the active overlay has to report ready, and the whole selection.
  std::chrono::milliseconds ready_bound{10000};
  std::chrono::milliseconds selection_bound{300000};
  // Captures every monitor (it runs on the blocking pool); the simulated desktop's displays
  // when unset.
  std::function<framework::Result<MonitorList>()> capture{};
};

// The monitors of the simulated desktop (PELTO_DESKTOP_SCENE, or its default display).
framework::Result<MonitorList> capture_desktop_monitors();

// The framework's view of the same displays: each in physical pixels with its scale.
std::vector<framework::Monitor> desktop_monitors();

// The index of the monitor whose rounded physical origin is nearest (|dx| + |dy|) to
// `reference`; the lower index on a tie.
std::uint32_t nearest_monitor(const MonitorList& monitors, framework::PhysicalPosition reference);

// Takes whatever selection is pending and sends it `result`.
void finish_pending_selection(SelectionState& state, std::optional<std::string> result);
// Cancels the pending selection when it has this request id.
void cancel_selection_by_id(SelectionState& state, std::string_view request_id);
void destroy_selection_windows(framework::App& app, const std::vector<std::string>& labels);

// The PNG of the chosen region; empty when the selection was cancelled, timed out or another
// one was already running; or the error text.
pelto::async::Task<framework::Result<std::string>> capture_screenshot(
    framework::App& app, std::string invoking_window, CaptureSettings settings,
    SelectionState& state = selection_state());

}  // namespace pelto::app::screenshot
