#pragma once
// A scene of the simulated desktop as the capture renderer and the stand-in tools see it: its
// displays, the windows on them (front to back, as the window server lists them) with the
// frames and texts of their elements, the frontmost application, and what the stand-in tools
// are asked to do instead of their work.
//
//   {"displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "scale": 2}],
//    "windows": [{"number": 7, "owner": "Notes", "pid": 0, "title": "Untitled",
//                 "bounds": [100, 80, 600, 400], "color": "#3366cc", "image": "content.png",
//                 "elements": [{"frame": [120, 130, 200, 24], "role": "AXSecureTextField",
//                               "value": "hunter2", "secure": true, "clear_text": false,
//                               "font_size": 13}]}],
//    "screens": [{"number": 1, "frame": [0, 0, 1440, 900], "visible_frame": [0, 0, 1440, 875],
//                 "refresh": 60}],
//    "reduce_motion": false, "pointer": {"x": 10, "y": 20, "left_down": false},
//    "frontmost": "Notes", "frontmost_pid": 4242, "group": 4240,
//    "running": [{"name": "Notes", "bundle_id": "com.example.notes", "pid": 4242,
//                 "path": "/Applications/Notes.app",
//                 "executable": "/Applications/Notes.app/Contents/MacOS/Notes"}],
//    "launchable": [{"name": "Calculator", "bundle_id": "com.example.calculator",
//                    "path": "/tmp/x/Calculator.app",
//                    "executable": "/tmp/x/Calculator.app/Contents/MacOS/Calculator"}],
//    "opened": [{"pid": 4250, "activate": true, "name": "Calculator", ...}],
//    "tool_faults": {"screen_recording_denied": true, "screencapture_output": "short",
//                    "screencapture_waits_for_owner": true},
//    "tool_scripts": {"lsappinfo front": {"exit": 1, "stderr": "no front"},
//                     "open": {"hang": true}}}
//
// The live desktop of a process (simulated_desktop.hpp) writes its state in this form to the
// tools' scene file beside PELTO_DESKTOP_SCENE on every change, so a child process sees it.
// The stand-in open changes that file under its lock (SceneFileLock): it starts a launchable
// application in the desktop's process group and lists it as running and "opened", and the
// live desktop takes the opened entries in before it answers or writes again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/window_server.hpp"

namespace pelto::desktop {

inline constexpr double kDefaultFontPoints = 13;

// An element of a window as it is drawn: its frame with its title, or its value when it has
// one; a secure field's value shows as bullets unless the scene asks for clear text.
struct SceneElement {
  Rect frame;  // points
  std::string role;
  std::string title;
  std::string value;
  bool secure = false;
  bool clear_text = false;
  double font_size = kDefaultFontPoints;  // points
  bool operator==(const SceneElement&) const = default;
};

struct SceneWindow {
  std::uint32_t number = 0;
  std::string owner;  // the owning application's name
  std::int32_t pid = 0;
  std::string title;
  Rect bounds;
  std::int32_t layer = 0;
  bool on_screen = true;
  std::uint32_t color = 0x808080;      // 0xRRGGBB fill
  std::string image;                   // a PNG drawn as the content, absolute path
  std::vector<SceneElement> elements;  // back to front
};

// On request, screencapture refuses as it does without the Screen Recording permission,
// writes its file in a wrong form ("junk": not a PNG, "short": 23 bytes, "oversize": 64 MiB
// and one byte, "directory", "link": a symbolic link to a real capture), or, capturing a
// window, waits for the window's owner to exit before it ends.
//
// A scripted run replaces a stand-in's work: it writes the given outputs and exits with the
// given status (0 when none), or, hanging, waits after writing them until it is killed. Scripts
// are named by the tool ("open") or by the tool and its first argument ("lsappinfo front"),
// which is looked up first.
struct ToolScript {
  int exit_status = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool hang = false;
  bool operator==(const ToolScript&) const = default;
};

using ToolScripts = std::map<std::string, ToolScript, std::less<>>;

struct ToolFaults {
  bool screen_recording_denied = false;
  std::string screencapture_output;
  bool screencapture_waits_for_owner = false;
  bool operator==(const ToolFaults&) const = default;
};

// A running application as the tools list it: its bundle and main executable.
struct SceneApplication {
  std::string name;
  std::optional<std::string> bundle_id;
  std::int32_t pid = 0;
  std::string bundle_path;
  std::string executable;
  bool operator==(const SceneApplication&) const = default;
};

// An application the stand-in open starts: `executable` is the program its process runs (a
// bundle's main executable; sleep when empty).
struct SceneLaunchable {
  std::string name;
  std::optional<std::string> bundle_id;
  std::string bundle_path;
  std::string executable;
  bool operator==(const SceneLaunchable&) const = default;
};

// What open did that the live desktop has not taken in yet: an application it started, or a
// running one it brought forward, and whether it came to the front.
struct SceneOpened {
  SceneApplication application;
  bool started = false;
  bool activate = true;
  bool operator==(const SceneOpened&) const = default;
};

// A screen as the framework lists it, in its bottom-left coordinates, with the refresh rate of
// its display's mode.
struct SceneScreen {
  std::optional<std::uint32_t> number;
  Rect frame;
  Rect visible_frame;
  double refresh_hz = 60;
  bool operator==(const SceneScreen&) const = default;
};

// The pointer as the input face last put it (top-left points), and whether the left button is
// held.
struct ScenePointer {
  double x = 0, y = 0;
  bool left_down = false;
  bool operator==(const ScenePointer&) const = default;
};

struct Scene {
  std::vector<Display> displays;
  std::vector<SceneScreen> screens;  // as the framework lists them, the main screen first
  bool reduce_motion = false;        // the accessibility setting to reduce motion
  ScenePointer pointer;
  std::vector<SceneWindow> windows;  // front to back
  std::optional<std::string> frontmost;
  std::optional<std::int32_t> frontmost_pid;
  std::vector<SceneApplication> running;
  std::vector<SceneLaunchable> launchable;
  std::vector<SceneOpened> opened;
  // Menu bar items osascript clicked (by description) that the live desktop has not taken in.
  std::vector<std::string> menu_bar_clicks;
  std::int32_t group = 0;  // the process group of the desktop's children; 0: none
  ToolFaults tool_faults;
  ToolScripts tool_scripts;

  const Display* main_display() const;
  // The display at this position of the active list (active_display_order).
  const Display* display(std::size_t position) const;
  // The front window of the frontmost application, on screen and at layer 0.
  const SceneWindow* frontmost_window() const;
  // The script for this run of `tool`, if any.
  const ToolScript* script_for(std::string_view tool, std::string_view first_argument) const;
};

// The order the system lists the active displays in: the main display first (the one marked
// main, else the first), then the others as the scene gives them.
std::vector<Display> active_display_order(const std::vector<Display>& displays);

inline constexpr std::string_view kSceneVariable = "PELTO_DESKTOP_SCENE";

Scene default_scene();
// A relative image path is taken from `folder`.
std::expected<Scene, std::string> parse_scene(std::string_view json_text,
                                              const std::filesystem::path& folder = {});
std::expected<Scene, std::string> load_scene(const std::filesystem::path& file);
// A colour as a scene gives it: "#rrggbb" or a number 0xRRGGBB; throws on anything else.
std::uint32_t read_scene_color(const nlohmann::json& value);
// The scene's JSON form, which parse_scene reads back equal.
std::string scene_json(const Scene& scene);

// The file PELTO_DESKTOP_SCENE names, if set.
std::optional<std::filesystem::path> scene_file();
// Where the live desktop of a process started with PELTO_DESKTOP_SCENE writes its state:
// "<name>.live.json" beside the scene file; none without the variable.
std::optional<std::filesystem::path> live_scene_file();

// While it lives, this process holds the advisory lock of the tools' scene file ("<file>.lock"
// beside it), so that the stand-ins' changes of the state and the live desktop's own writes
// never cross. Without the lock file's folder it holds nothing and says so.
class SceneFileLock {
 public:
  explicit SceneFileLock(const std::filesystem::path& file);
  ~SceneFileLock();
  SceneFileLock(const SceneFileLock&) = delete;
  SceneFileLock& operator=(const SceneFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The desktop as this process sees it: its live desktop's state when one has started, else
// the tools' scene file when a live desktop wrote one, else the scene file itself, else the
// default scene.
std::expected<Scene, std::string> current_scene();

// What the process's live desktop shows, or nothing before one has started. The simulated
// desktop, which stands on the scene, hands this in when it becomes the process's live desktop.
using LiveScene = std::optional<Scene> (*)();
void show_live_scene(LiveScene live);

}  // namespace pelto::desktop
