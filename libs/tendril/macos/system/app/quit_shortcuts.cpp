#include "tendril/macos/system/app/quit_shortcuts.hpp"

#include <array>

#include "common/encoding/ascii.hpp"

namespace tendril::macos {

namespace {

constexpr std::array<std::string_view, 5> kQuitShortcuts = {"cmd+q", "cmd+shift+q", "cmd+alt+esc",
                                                            "ctrl+cmd+q", "cmd+shift+delete"};

std::string_view short_name(std::string_view part) {
  if (part == "command") return "cmd";
  if (part == "control") return "ctrl";
  if (part == "option") return "alt";
  if (part == "escape") return "esc";
  if (part == "enter") return "return";
  if (part == "backspace") return "delete";
  return part;
}

}  // namespace

NormalizedCombo normalize_key_combo(std::string_view text) {
  const std::string lower = pelto::encoding::ascii_lower(text);
  NormalizedCombo out;
  std::string_view rest(lower);
  while (true) {
    const std::size_t plus = rest.find('+');
    const std::string_view part = short_name(rest.substr(0, plus));
    if (part == "cmd" || part == "ctrl" || part == "alt" || part == "shift") {
      out.modifiers.emplace(part);
    } else {
      out.key = std::string(part);
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return out;
}

bool is_quit_shortcut(const KeyCombo& combo) {
  std::string text;
  for (const auto& m : combo.modifiers) text += m + "+";
  text += combo.key;
  const NormalizedCombo given = normalize_key_combo(text);
  for (const std::string_view shortcut : kQuitShortcuts) {
    const NormalizedCombo quit = normalize_key_combo(shortcut);
    if (quit.key != given.key) continue;
    bool all = true;
    for (const auto& m : quit.modifiers) all = all && given.modifiers.contains(m);
    if (all) return true;
  }
  return false;
}

}  // namespace tendril::macos
