#include "platform/desktop/system/tool_table.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace pelto::desktop {
namespace {

TEST(ToolTable, ToolsRunFromTheSettingsFolderOrTheirMacosPaths) {
  {
    pelto::test::ScopedEnv unset(std::string(kToolsFolderVariable), std::nullopt);
    EXPECT_EQ(tool_path(Tool::Screencapture), "/usr/sbin/screencapture");
    EXPECT_EQ(tool_path(Tool::Osascript), "/usr/bin/osascript");
    EXPECT_EQ(tool_path(Tool::Pgrep), "/usr/bin/pgrep");
    EXPECT_EQ(tool_path(Tool::Lsappinfo), "/usr/bin/lsappinfo");
    EXPECT_EQ(tool_path(Tool::Open), "/usr/bin/open");
  }
  {
    pelto::test::ScopedEnv empty(std::string(kToolsFolderVariable), "");
    EXPECT_EQ(tool_path(Tool::Screencapture), "/usr/sbin/screencapture");
  }
  pelto::test::ScopedEnv folder(std::string(kToolsFolderVariable), "/opt/stand-ins");
  EXPECT_EQ(tool_path(Tool::Screencapture), "/opt/stand-ins/screencapture");
  EXPECT_EQ(tool_path(Tool::Pgrep, std::nullopt), "/usr/bin/pgrep");
  // A relative folder is taken from where the process stands now, never looked up later.
  const auto relative = tool_path(Tool::Osascript, std::filesystem::path("tools"));
  EXPECT_TRUE(relative.is_absolute());
  EXPECT_EQ(relative, std::filesystem::current_path() / "tools" / "osascript");
}

}  // namespace
}  // namespace pelto::desktop
