#pragma once
// What the bridge's functions share: the process's shared workspace and displays as the
// framework gives them (raising, as the framework would, when there are none), and the
// framework's rules for texts and paths.

#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/faces/display_services.hpp"
#include "platform/desktop/faces/workspace.hpp"

namespace tendril::macos::bridge {

namespace dt = pelto::desktop;

std::shared_ptr<dt::Workspace> shared_workspace();
std::shared_ptr<dt::DisplayServices> display_services();

// Nothing but white space and newlines (an empty text too).
bool is_blank(std::string_view text);
// The last component of a path, as a file URL gives it ("/" for the root).
std::string_view last_path_component(std::string_view path);
// The exception's reason, or `fallback` when it has none.
std::string exception_reason(const dt::NsException& e, std::string_view fallback);

}  // namespace tendril::macos::bridge
