#pragma once
// Opens a URL with the system's opener: the program of PELTO_OPEN_PROGRAM (default
// "xdg-open"), started without a shell with the URL as its only argument. The launch is not
// waited for; the child is reaped when it ends.

#include <string>

#include "platform/desktop/faces/desktop_error.hpp"

namespace pelto::desktop {

inline constexpr const char* kOpenProgramSetting = "PELTO_OPEN_PROGRAM";

// A program that cannot be started is Failed, with the system's description.
DesktopResult<void> open_url(const std::string& url);

}  // namespace pelto::desktop
