#include "platform/desktop/system/tool_table.hpp"

#include <cstdlib>
#include <string>

namespace pelto::desktop {

namespace {

struct ToolEntry {
  Tool tool;
  std::string_view name;
  std::string_view macos_path;
};

constexpr ToolEntry kTools[] = {
    {Tool::Screencapture, "screencapture", "/usr/sbin/screencapture"},
    {Tool::Osascript, "osascript", "/usr/bin/osascript"},
    {Tool::Pgrep, "pgrep", "/usr/bin/pgrep"},
    {Tool::Lsappinfo, "lsappinfo", "/usr/bin/lsappinfo"},
    {Tool::Open, "open", "/usr/bin/open"},
};

const ToolEntry& entry(Tool tool) {
  for (const auto& e : kTools) {
    if (e.tool == tool) return e;
  }
  return kTools[0];
}

}  // namespace

std::string_view tool_name(Tool tool) { return entry(tool).name; }

std::optional<std::filesystem::path> tools_folder_setting() {
  const char* folder = std::getenv(std::string(kToolsFolderVariable).c_str());
  if (!folder || !*folder) return std::nullopt;
  return std::filesystem::path(folder);
}

std::filesystem::path tool_path(Tool tool, const std::optional<std::filesystem::path>& folder) {
  // A relative folder would make the path depend on the working directory of the moment.
  if (folder) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*folder, ec);
    return (ec ? *folder : absolute) / entry(tool).name;
  }
  return std::filesystem::path(entry(tool).macos_path);
}

std::filesystem::path tool_path(Tool tool) { return tool_path(tool, tools_folder_setting()); }

}  // namespace pelto::desktop
