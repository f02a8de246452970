#pragma once
// The input face, shaped like Core Graphics events: event sources, mouse, keyboard and
// scroll-wheel events made from a source (a keyboard event may carry a Unicode string), posted
// at the HID event tap or to one process; the pointer's location as a new event of a source
// reads it; the seconds since the last input. Beside it the text input sources: the current
// keyboard layout and the translation of one key through it, which the platform answers only
// on the process's main thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/faces/accessibility.hpp"

namespace pelto::desktop {

// CGEventSourceStateID.
enum class EventSourceState : std::int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };

// A CGEventSourceRef; the null source (id 0) is the one the system refused.
struct EventSource {
  std::uint64_t id = 0;
  EventSourceState state = EventSourceState::HidSystem;
  bool is_null() const { return id == 0; }
};

// CGMouseButton.
inline constexpr std::uint32_t kMouseButtonLeft = 0;
inline constexpr std::uint32_t kMouseButtonRight = 1;
inline constexpr std::uint32_t kMouseButtonCenter = 2;

// One event as made and as posted.
struct InputEvent {
  // CGEventType, by its numbers.
  enum class Type : std::uint32_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    KeyDown = 10,
    KeyUp = 11,
    ScrollWheel = 22,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
  };
  Type type = Type::MouseMoved;
  AxPoint location;
  std::uint32_t button = kMouseButtonLeft;  // kCGMouseEventButtonNumber
  std::uint64_t flags = 0;                  // CGEventFlags
  std::int64_t click_state = 0;             // kCGMouseEventClickState
  std::uint16_t key_code = 0;               // kCGKeyboardEventKeycode
  std::u16string text;                      // CGEventKeyboardSetUnicodeString
  // Line units: wheel 1 is vertical, wheel 2 horizontal.
  std::int32_t wheel_dy = 0, wheel_dx = 0;
  std::uint64_t source = 0;  // the source it was made from
  // Set as it is posted: the process it went to (0: the HID event tap) and when, on the clock.
  pid_t target_pid = 0;
  std::int64_t timestamp_ns = 0;
  bool operator==(const InputEvent&) const = default;
};

// CGEventFlags of the modifier keys.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// A keyboard layout as the text input sources give it: its Unicode key layout data, which only
// key_translate reads. Data of length 0 is empty.
struct KeyboardLayoutData;
struct KeyboardLayout {
  std::string name;
  std::shared_ptr<const KeyboardLayoutData> data;
  std::size_t data_length = 0;
};

// UCKeyTranslate's answer: its status (0 noErr), the dead-key state it leaves and the UTF-16
// units it typed.
struct KeyTranslation {
  std::int32_t status = 0;
  std::uint32_t dead_key_state = 0;
  std::u16string chars;
};
inline constexpr std::uint16_t kUCKeyActionDown = 0;
inline constexpr std::int32_t kParamErr = -50;

class InputDevice {
 public:
  virtual ~InputDevice() = default;

  // CGEventSourceCreate; the null source when the system gives none.
  virtual EventSource create_event_source(EventSourceState state) = 0;
  // CGEventCreateMouseEvent, CGEventCreateKeyboardEvent and CGEventCreateScrollWheelEvent2
  // in line units with three wheels; none without a source.
  virtual std::optional<InputEvent> create_mouse_event(const EventSource& source,
                                                       InputEvent::Type type, AxPoint at,
                                                       std::uint32_t button) = 0;
  virtual std::optional<InputEvent> create_keyboard_event(const EventSource& source,
                                                          std::uint16_t key_code,
                                                          bool key_down) = 0;
  virtual std::optional<InputEvent> create_scroll_wheel_event(const EventSource& source,
                                                              std::int32_t wheel1,
                                                              std::int32_t wheel2,
                                                              std::int32_t wheel3) = 0;
  // CGEventCreate of the source and CGEventGetLocation: where the system reports the pointer
  // now; none when no event can be made.
  virtual std::optional<AxPoint> pointer_location(const EventSource& source) = 0;
  // CGEventPost at the HID event tap, and CGEventPostToPid.
  virtual void post(const InputEvent& event) = 0;
  virtual void post_to_pid(pid_t pid, const InputEvent& event) = 0;
  // Where the last pointer event put the pointer.
  virtual AxPoint pointer() = 0;
  // CGEventSourceSecondsSinceLastEventType of the HID state for any event: the events this
  // process posts count too.
  virtual double seconds_since_last_input() = 0;
  // Seconds since this process last posted an event through post or post_to_pid (infinity
  // before its first), so an input nobody else made can be told from a person's.
  virtual double seconds_since_own_input() = 0;
  // The login session's "CGSSessionScreenIsLocked" (CGSessionCopyCurrentDictionary): true when
  // it is a true boolean or a non-zero number.
  virtual bool session_screen_locked() = 0;

  // TISCopyCurrentKeyboardLayoutInputSource and its kTISPropertyUnicodeKeyLayoutData: none off
  // the main thread, or when there is no layout.
  virtual std::optional<KeyboardLayout> current_keyboard_layout() = 0;
  // LMGetKbdType.
  virtual std::uint8_t keyboard_type() = 0;
  // UCKeyTranslate of one key code with the given modifier state, keyboard type, options and
  // dead-key state.
  virtual KeyTranslation key_translate(const KeyboardLayout& layout, std::uint16_t key_code,
                                       std::uint16_t key_action, std::uint32_t modifier_key_state,
                                       std::uint32_t keyboard_type, std::uint32_t options,
                                       std::uint32_t dead_key_state) = 0;
};

}  // namespace pelto::desktop
