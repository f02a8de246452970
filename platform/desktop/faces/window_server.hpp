#pragma once
// The window-server face: the on-screen windows front to back, the displays, and the window
// lists as the window server itself answers them: arrays of Core Foundation dictionaries keyed
// by the window keys, whose values may be missing or of another type than documented.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelto::desktop {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Display {
  std::uint32_t id = 0;
  Rect bounds;             // points, top-left origin
  double scale = 1;        // pixels per point
  bool main = false;       // the first display is main unless another says so
  double refresh_hz = 60;  // its current mode's refresh rate; 0 when the mode reports none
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

// A Core Foundation value of a window list: null, a string (UTF-8 here), a boolean, a number
// that holds an integer or a float, or a dictionary.
struct CfEntry;
struct CfDictionary {
  std::vector<CfEntry> entries;
  const struct CfValue* find(std::string_view key) const;
};
struct CfValue {
  std::variant<std::monostate, std::string, bool, std::int64_t, double, CfDictionary> v;
};
struct CfEntry {
  std::string key;
  CfValue value;
};
using CfArray = std::vector<CfValue>;

using CGWindowID = std::uint32_t;
inline constexpr std::uint32_t kCGWindowListOptionAll = 0;
inline constexpr std::uint32_t kCGWindowListExcludeDesktopElements = 16;
inline constexpr CGWindowID kCGNullWindowID = 0;

// The keys of a window dictionary, and of its bounds dictionary.
inline constexpr std::string_view kCGWindowLayer = "kCGWindowLayer";
inline constexpr std::string_view kCGWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr std::string_view kCGWindowNumber = "kCGWindowNumber";
inline constexpr std::string_view kCGWindowOwnerName = "kCGWindowOwnerName";
inline constexpr std::string_view kCGWindowBounds = "kCGWindowBounds";
inline constexpr std::string_view kCGWindowName = "kCGWindowName";
inline constexpr std::string_view kCGWindowIsOnscreen = "kCGWindowIsOnscreen";

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  virtual std::vector<WindowInfo> window_list() = 0;
  virtual std::vector<Display> displays() = 0;
  // CGWindowListCopyWindowInfo: the windows front to back; nothing for a null answer.
  virtual std::optional<CfArray> copy_window_info(std::uint32_t option, CGWindowID relative_to) = 0;
  // CGWindowListCreateDescriptionFromArray: the records of the given window numbers.
  virtual std::optional<CfArray> create_window_description(
      const std::vector<CGWindowID>& windows) = 0;
};

}  // namespace pelto::desktop
