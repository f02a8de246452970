#pragma once
// What the domain asks of the desktop beside the accessibility tree, through the automation
// library's adapter: the process's accessibility permission, its test and refusal, and the input
// of the main display.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "node_runtime/node_error.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kAccessibilityRequired =
    "Accessibility permission required. Open System Settings → Privacy & Security → "
    "Accessibility and enable PeLto AI Studio.";

// Asks whether the process is trusted for accessibility; with `prompt` the system shows its
// permission prompt when it is not. Without an adapter the process's permission is asked, which
// needs no desktop.
bool accessibility_trusted(bool prompt, const tendril::SystemAdapter& adapter);
bool accessibility_trusted(bool prompt);
// Whether the accessibility tree can be read: the automation engine started and the process
// is trusted for accessibility (asked without the prompt).
bool accessibility_available();
// PermissionDenied with kAccessibilityRequired unless trusted; never prompts.
NodeResult<void> require_accessibility_permission(const tendril::SystemAdapter& adapter);
NodeResult<void> require_accessibility_permission();

// The input of the main display over the adapter, which must outlive it; ExecutionFailed
// "Failed to init automation engine: {}" when the display cannot be captured.
NodeResult<std::unique_ptr<tendril::DisplayInput>> new_gui_engine(
    const tendril::InputAdapter& adapter);
// The live desktop's main display's width and height in points, from an input built to learn
// them and let go at once; new_gui_engine's failure otherwise.
NodeResult<std::pair<std::size_t, std::size_t>> main_display_points();

}  // namespace pelto::node_runtime::computer_use
