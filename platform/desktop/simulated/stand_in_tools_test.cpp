// The stand-in lsappinfo and open over a live desktop: what they list, what open starts (a real
// process in the desktop's group that the desktop then knows), and what they refuse.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/desktop/system/image_codec.hpp"
#include "platform/desktop/system/tool_table.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

using nlohmann::json;

struct Run {
  int status = -1;
  std::string out;
};

Run tool(Tool t, const std::string& args) {
  const auto run = pelto::test::run_command(tool_path(t).string() + " " + args + " 2>&1");
  return {WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.out};
}

bool group_has_processes(pid_t group) {
  return pelto::test::run_command("pgrep -g " + std::to_string(group)).status == 0;
}

class LaunchTools : public ::testing::Test {
 protected:
  void SetUp() override {
    notes = pelto::test::unique_name("Notes");
    calc = pelto::test::unique_name("Calc");
    desktop = live.start(json{{"applications",
                               {{{"name", notes},
                                 {"bundle_id", "com.example.notes"},
                                 {"executable", live.bundle(notes)},
                                 {"path", live.bundle_path(notes)}}}},
                              {"launchable",
                               {{{"name", calc},
                                 {"bundle_id", "com.example.calc"},
                                 {"executable", live.bundle(calc)},
                                 {"path", live.bundle_path(calc)}}}},
                              {"frontmost", notes}});
    ASSERT_TRUE(desktop);
  }

  pelto::test::LiveScene live;
  std::string notes, calc;
  std::shared_ptr<SimulatedDesktop> desktop;
};

TEST_F(LaunchTools, LsappinfoListsTheRunningApplicationsAndTheFront) {
  const pid_t pid = desktop->pid_of(notes);
  const auto list = tool(Tool::Lsappinfo, "list");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("\"" + notes + "\" ASN:"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("bundleID=\"com.example.notes\""), std::string::npos);
  EXPECT_NE(list.out.find("executable path=\"" + live.bundle(notes) + "\""), std::string::npos);
  EXPECT_NE(list.out.find("pid = " + std::to_string(pid) + " "), std::string::npos);

  const auto front = tool(Tool::Lsappinfo, "front");
  ASSERT_EQ(front.status, 0);
  const std::string serial = front.out.substr(0, front.out.find('\n'));
  const auto info = tool(Tool::Lsappinfo, "info -only bundleid -only name -only pid " + serial);
  EXPECT_EQ(info.out, "\"CFBundleIdentifier\"=\"com.example.notes\"\n\"LSDisplayName\"=\"" + notes +
                          "\"\n\"pid\"=" + std::to_string(pid) + "\n");
  desktop->set_frontmost(std::nullopt);
  EXPECT_EQ(tool(Tool::Lsappinfo, "front").out, "");
  EXPECT_EQ(live.runs("lsappinfo").front(), std::vector<std::string>{"list"});
}

TEST_F(LaunchTools, OpenStartsALaunchableApplicationInTheDesktopsGroup) {
  ASSERT_EQ(tool(Tool::Open, "-g -b com.example.calc").status, 0);
  // The live desktop takes in what open started: a real process of its group, not in front.
  const pid_t started = desktop->pid_of(calc);
  ASSERT_GT(started, 0);
  EXPECT_EQ(::getpgid(started), live.group());
  EXPECT_EQ(desktop->frontmost_pid(), desktop->pid_of(notes));
  EXPECT_NE(tool(Tool::Lsappinfo, "list").out.find("\"" + calc + "\""), std::string::npos);
  // Opened again by name it is only brought to the front; no second process starts.
  ASSERT_EQ(tool(Tool::Open, "-a " + calc).status, 0);
  EXPECT_EQ(desktop->frontmost_pid(), started);
  EXPECT_EQ(pelto::test::run_command("pgrep -g " + std::to_string(live.group()) + " -c").out,
            "3\n");  // the group's leader, Notes and Calc
  const pid_t group = live.group();
  desktop.reset();
  live.stop();
  EXPECT_TRUE(pelto::test::eventually([&] { return !group_has_processes(group); }));
}

TEST_F(LaunchTools, UnknownTargetsAndScriptedRunsAnswerAsScripted) {
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {"-a Nowhere", "Unable to find application named 'Nowhere'\n"},
      {"-b com.example.none",
       "LSCopyApplicationURLsForBundleIdentifier() failed while trying to determine the "
       "application with bundle identifier com.example.none.\n"},
      {"/Applications/None.app", "The file /Applications/None.app does not exist.\n"},
  };
  for (const auto& c : cases) {
    const auto run = tool(Tool::Open, c.args);
    EXPECT_EQ(run.status, 1) << c.args;
    EXPECT_EQ(run.out, c.line);
  }
  desktop->set_tool_scripts({{"lsappinfo front", {3, "", "no front\n", false}}});
  const auto front = tool(Tool::Lsappinfo, "front");
  EXPECT_EQ(front.status, 3);
  EXPECT_EQ(front.out, "no front\n");
  EXPECT_EQ(tool(Tool::Lsappinfo, "list").status, 0);
  EXPECT_EQ(live.runs("open").size(), 3u);
}

TEST(StandInTools, ScreencaptureWritesTheAskedAreaAndRefusesAMissingDisplay) {
  pelto::test::TempDir dir;
  const std::string tool = std::string(PELTO_DESKTOP_TOOLS_DIR) + "/screencapture";
  const auto out = dir.path() / "shot.png";
  ASSERT_EQ(std::system((tool + " -x -R 0,0,30,20 " + out.string()).c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  auto size = image_dimensions(png);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 60u);  // the default display is at scale 2
  EXPECT_EQ(size->height, 40u);
  const int status = std::system((tool + " -x -D 2 " + out.string() + " 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string ffmpeg = std::string(PELTO_DESKTOP_TOOLS_DIR) + "/ffmpeg";
  const int refused =
      std::system((ffmpeg + " -f x11grab -i :0 " + out.string() + " 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 1);
}

}  // namespace
}  // namespace pelto::desktop
