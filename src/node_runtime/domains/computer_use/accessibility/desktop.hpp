#pragma once
// The desktop faces the domain reaches beside the automation library: the process's
// accessibility permission, its test and refusal, and the input engine of the main display.

#include <memory>
#include <string_view>

#include "node_runtime/node_error.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/system/input_engine.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kAccessibilityRequired =
    "Accessibility permission required. Open System Settings → Privacy & Security → "
    "Accessibility and enable PeLto AI Studio.";

// The process's permissions, as the system answers them.
desktop::Permissions& permissions();

// Asks whether the process is trusted for accessibility; with `prompt` the system shows its
// permission prompt when it is not.
bool accessibility_trusted(bool prompt, desktop::Permissions& face = permissions());
// Whether the accessibility tree can be read: the automation engine started and the process
// is trusted for accessibility (asked without the prompt).
bool accessibility_available(desktop::Permissions& face = permissions());
// PermissionDenied with kAccessibilityRequired unless trusted; never prompts.
NodeResult<void> require_accessibility_permission(desktop::Permissions& face = permissions());

// The input engine of the main display, over the given faces or the live desktop's;
// ExecutionFailed "Failed to init automation engine: {}" when the display cannot be captured.
NodeResult<desktop::InputEngine> new_gui_engine(std::shared_ptr<desktop::DisplayServices> displays,
                                                std::shared_ptr<desktop::InputDevice> input);
NodeResult<desktop::InputEngine> new_gui_engine();

}  // namespace pelto::node_runtime::computer_use
