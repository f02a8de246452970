#include "tendril/macos/input/key_names.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tendril::macos {

namespace dt = pelto::desktop;

namespace {

struct NamedKey {
  std::string_view name;
  std::uint16_t code;
};

constexpr NamedKey kKeys[] = {
    {"a", 0},        {"s", 1},          {"d", 2},
    {"f", 3},        {"h", 4},          {"g", 5},
    {"z", 6},        {"x", 7},          {"c", 8},
    {"v", 9},        {"b", 11},         {"q", 12},
    {"w", 13},       {"e", 14},         {"r", 15},
    {"y", 16},       {"t", 17},         {"o", 31},
    {"u", 32},       {"i", 34},         {"p", 35},
    {"l", 37},       {"j", 38},         {"k", 40},
    {"n", 45},       {"m", 46},         {"1", 18},
    {"2", 19},       {"3", 20},         {"4", 21},
    {"6", 22},       {"5", 23},         {"9", 25},
    {"7", 26},       {"8", 28},         {"0", 29},
    {"return", 36},  {"enter", 36},     {"tab", 48},
    {"space", 49},   {"delete", 51},    {"backspace", 51},
    {"escape", 53},  {"esc", 53},       {"cmd", 55},
    {"command", 55}, {"shift", 56},     {"alt", 58},
    {"option", 58},  {"ctrl", 59},      {"control", 59},
    {"f1", 122},     {"f2", 120},       {"f3", 99},
    {"f4", 118},     {"f5", 96},        {"f6", 97},
    {"f7", 98},      {"f8", 100},       {"f9", 101},
    {"f10", 109},    {"f11", 103},      {"f12", 111},
    {"home", 115},   {"pageup", 116},   {"forwarddelete", 117},
    {"end", 119},    {"pagedown", 121}, {"left", 123},
    {"right", 124},  {"down", 125},     {"up", 126},
};

constexpr std::pair<std::string_view, char> kPunctuation[] = {
    {"comma", ','},  {"period", '.'},      {"slash", '/'},        {"semicolon", ';'},
    {"quote", '\''}, {"leftbracket", '['}, {"rightbracket", ']'}, {"backslash", '\\'},
    {"minus", '-'},  {"equal", '='},       {"grave", '`'},
};

constexpr std::uint16_t kLayoutKeyCodes = 128;

AdapterError layout_unreadable(char c) {
  return not_delivered(with_suggestion(
      adapter_error(ErrorCode::ActionFailed,
                    fmt::format("Could not read the active keyboard layout to resolve '{}'", c)),
      "Nothing was sent; the layout is readable only from the process main thread. Retry from "
      "the main thread or with a named key"));
}

// The first key code whose key, unmodified and without a pending dead key, types exactly the
// character.
AdapterResult<std::uint16_t> layout_key_code(dt::InputDevice& input, char c) {
  const auto layout = input.current_keyboard_layout();
  if (!layout || !layout->data || layout->data_length == 0)
    return std::unexpected(layout_unreadable(c));
  const std::uint8_t keyboard = input.keyboard_type();
  for (std::uint16_t code = 0; code < kLayoutKeyCodes; ++code) {
    const dt::KeyTranslation t =
        input.key_translate(*layout, code, dt::kUCKeyActionDown, 0, keyboard, 0, 0);
    if (t.status != 0 || t.dead_key_state != 0 || t.chars.size() != 1) continue;
    const char16_t unit = t.chars.front();
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    if (unit == static_cast<char16_t>(static_cast<unsigned char>(c))) return code;
  }
  return std::unexpected(with_suggestion(
      adapter_error(ErrorCode::InvalidArgs,
                    fmt::format("No unmodified key types '{}' in the active keyboard layout", c)),
      "This symbol needs a modifier or is missing in the active layout; nothing was sent"));
}

}  // namespace

std::optional<char> named_punctuation_key(std::string_view key) {
  for (const auto& [name, c] : kPunctuation) {
    if (key == name || (key.size() == 1 && key.front() == c)) return c;
  }
  return std::nullopt;
}

AdapterResult<std::uint16_t> resolve_key_code(dt::InputDevice& input, std::string_view key) {
  for (const NamedKey& k : kKeys) {
    if (k.name == key) return k.code;
  }
  if (auto c = named_punctuation_key(key)) return layout_key_code(input, *c);
  return std::unexpected(with_suggestion(
      adapter_error(ErrorCode::InvalidArgs, fmt::format("Unknown key: '{}'", key)),
      "Valid keys: a-z, 0-9, return, escape, tab, space, delete, left, right, up, down, f1-f12, "
      "and , . / ; ' [ ] \\ - = ` (or comma, period, slash, semicolon, quote, leftbracket, "
      "rightbracket, backslash, minus, equal, grave)"));
}

}  // namespace tendril::macos
