#pragma once
// The window-server face: the on-screen windows front to back, and the displays.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelto::desktop {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Display {
  std::uint32_t id = 0;
  Rect bounds;        // points, top-left origin
  double scale = 1;   // pixels per point
  bool main = false;  // the first display is main unless another says so
};

// One on-screen window as the window server lists it, front to back.
struct WindowInfo {
  std::uint32_t number = 0;
  pid_t pid = 0;
  std::string owner;
  std::string title;
  Rect bounds;
  std::int32_t layer = 0;
  bool on_screen = true;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  virtual std::vector<WindowInfo> window_list() = 0;
  virtual std::vector<Display> displays() = 0;
};

}  // namespace pelto::desktop
