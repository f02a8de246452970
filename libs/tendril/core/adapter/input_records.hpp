#pragma once
// The records the input operations of the adapter take: one pointer input, a drag between two
// points, a standalone key transition and what the clipboard holds.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tendril/core/model/records.hpp"

namespace tendril {

enum class Modifier : std::uint8_t { Cmd, Ctrl, Alt, Shift };

enum class MouseButton : std::uint8_t { Left, Right, Other };

struct MouseInput {
  enum class Kind : std::uint8_t { Move, Down, Up, Click, Wheel };
  std::vector<Modifier> modifiers;  // flags of every event of the input
  Kind kind = Kind::Move;
  std::uint32_t count = 1;            // clicks
  double wheel_dx = 0, wheel_dy = 0;  // lines: horizontal, vertical
  double x = 0, y = 0;                // global points, top-left origin
  MouseButton button = MouseButton::Left;
};

// A left-button drag in global points, top-left origin.
struct PointerDrag {
  std::optional<std::uint64_t> duration_ms;    // travel; 300 ms when absent
  std::optional<std::uint64_t> drop_delay_ms;  // held over the destination; 500 ms when absent
  Point from;
  Point to;
};

struct KeyTransition {
  std::vector<std::string> modifiers;
  std::string key;
  bool down = true;
};

struct ClipboardImage {
  std::string bytes;  // passed through as they are
  double scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ClipboardImage&) const = default;
};

// Text (UTF-8), an image, or file URLs, in this order.
using ClipboardContent = std::variant<std::string, ClipboardImage, std::vector<std::string>>;

enum class ClipboardReadKind : std::uint8_t { Auto, Text, Image, FileUrls };

// One item of the general pasteboard: each of its types, in order, with its data.
struct PasteboardEntry {
  std::string type;
  std::string data;
  bool operator==(const PasteboardEntry&) const = default;
};
struct PasteboardItem {
  std::vector<PasteboardEntry> entries;
  bool operator==(const PasteboardItem&) const = default;
};

// What the user's own input looks like now: whether the session's screen is locked, and the
// seconds since the last input from any source and since the last this process posted.
struct UserInputState {
  bool screen_locked = false;
  double seconds_since_input = 0;
  double seconds_since_own_input = 0;
};

}  // namespace tendril
