#pragma once
// A scene of the simulated desktop: its displays, the windows on them (front to back, as
// the window server lists them) and the frontmost application, read from a small JSON
// file. The file named by PELTO_DESKTOP_SCENE is the desktop the application and the
// stand-in tools see; without it the desktop is one 1440 x 900 point display at scale 2.
//
//   {"displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "scale": 2}],
//    "windows": [{"number": 7, "owner": "Notes", "pid": 0, "title": "Untitled",
//                 "bounds": [100, 80, 600, 400], "color": "#3366cc"}],
//    "frontmost": "Notes"}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/window_server.hpp"

namespace pelto::desktop {

struct SceneWindow {
  std::uint32_t number = 0;
  std::string owner;  // the owning application's name
  std::int32_t pid = 0;
  std::string title;
  Rect bounds;
  std::int32_t layer = 0;
  bool on_screen = true;
  std::uint32_t color = 0x808080;  // 0xRRGGBB fill
};

struct Scene {
  std::vector<Display> displays;
  std::vector<SceneWindow> windows;  // front to back
  std::optional<std::string> frontmost;

  const Display* main_display() const;
  const Display* display(std::size_t index) const;
  // The front window of the frontmost application, on screen and at layer 0.
  const SceneWindow* frontmost_window() const;
};

inline constexpr std::string_view kSceneVariable = "PELTO_DESKTOP_SCENE";

Scene default_scene();
std::expected<Scene, std::string> parse_scene(std::string_view json_text);
std::expected<Scene, std::string> load_scene(const std::filesystem::path& file);
// The scene PELTO_DESKTOP_SCENE names, or the default one when it is unset.
std::expected<Scene, std::string> current_scene();

}  // namespace pelto::desktop
