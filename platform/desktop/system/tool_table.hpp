#pragma once
// The system tools the code runs, by absolute path: where macOS keeps them, or, when the
// PELTO_DESKTOP_TOOLS setting names a folder, that folder's program of the same name (the
// stand-ins in tests and scripts/run). Never a search along PATH, so a Linux program of the
// same name is never the one run.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelto::desktop {

enum class Tool { Screencapture, Osascript, Pgrep, Lsappinfo, Open };

inline constexpr std::string_view kToolsFolderVariable = "PELTO_DESKTOP_TOOLS";

// The program's file name ("screencapture", ...).
std::string_view tool_name(Tool tool);
// The folder the setting names; none when it is unset or empty.
std::optional<std::filesystem::path> tools_folder_setting();
// `folder`/name when a folder is given, else the tool's macOS path.
std::filesystem::path tool_path(Tool tool, const std::optional<std::filesystem::path>& folder);
// The same with the setting's folder.
std::filesystem::path tool_path(Tool tool);

}  // namespace pelto::desktop
