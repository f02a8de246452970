#pragma once
// The input face: synthetic pointer and keyboard events as posted, the pointer's position and
// the time since the last input.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/desktop/accessibility.hpp"

namespace pelto::desktop {

// A synthetic input event as posted.
struct InputEvent {
  enum class Type {
    MouseMoved,
    LeftMouseDown,
    LeftMouseUp,
    RightMouseDown,
    RightMouseUp,
    ScrollWheel,
    KeyDown,
    KeyUp
  };
  Type type = Type::MouseMoved;
  AxPoint location;
  std::uint64_t flags = 0;  // modifier flags
  std::int64_t click_state = 0;
  std::string key;  // key events: the key name
  std::int32_t wheel_dx = 0, wheel_dy = 0;
  pid_t target_pid = 0;  // 0: posted to the whole session
  bool operator==(const InputEvent&) const = default;
};

inline constexpr std::uint64_t kFlagShift = 1ull << 17;
inline constexpr std::uint64_t kFlagControl = 1ull << 18;
inline constexpr std::uint64_t kFlagOption = 1ull << 19;
inline constexpr std::uint64_t kFlagCommand = 1ull << 20;

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual void post(const InputEvent& event) = 0;
  virtual AxPoint pointer() = 0;
  virtual double seconds_since_last_input() = 0;
};

}  // namespace pelto::desktop
