// Stand-in for the system's osascript: "-e" with the one script the adapter runs, which clicks
// the Clock item of the menu bar through System Events (opening Notification Center). The click
// is left in the live desktop's state for it to take in; any other script fails as one that
// could not be compiled. A scripted run (scene.hpp) stands for a refusal, such as
// "-1743 not authorized to send Apple events" with exit status 1.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files/files.hpp"
#include "platform/desktop/scene/scene.hpp"
#include "tool_log.hpp"
#include "tool_script.hpp"

namespace {

constexpr std::string_view kClockScript =
    "tell application \"System Events\" to tell its application process \"ControlCenter\"\n"
    "        click (first menu bar item of menu bar 1 whose description is \"Clock\")\n"
    "    end tell";

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelto::desktop;
  tools::log_run("osascript", argc, argv);
  const auto file = live_scene_file();
  std::error_code ec;
  const bool live = file && std::filesystem::exists(*file, ec);
  auto scene = live ? load_scene(*file) : current_scene();
  if (!scene) return fail("osascript: " + scene.error());
  if (auto status = tools::run_script(*scene, "osascript", argc, argv)) return *status;
  if (argc != 3 || std::string_view(argv[1]) != "-e" || argv[2] != kClockScript)
    return fail("osascript: execution error: the script is not one this desktop runs (-2741)");
  if (!live) return fail("osascript: execution error: System Events got an error (-1728)");
  SceneFileLock lock(*file);
  auto state = load_scene(*file);
  if (!state) return fail("osascript: " + state.error());
  state->menu_bar_clicks.push_back("Clock");
  if (!pelto::files::write_atomic(*file, scene_json(*state)))
    return fail("osascript: cannot record the click in " + file->string());
  return 0;
}
