#include "tendril/macos/system/app/quit_shortcuts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tendril::macos {
namespace {

TEST(QuitShortcuts, ModifiersAreASubsetAndNamesAreShortened) {
  struct Case {
    KeyCombo combo;
    bool quits;
  };
  const std::vector<Case> cases = {
      {{{"cmd"}, "q"}, true},
      {{{"Cmd"}, "Q"}, true},
      {{{"command"}, "q"}, true},
      {{{"cmd", "alt"}, "q"}, true},
      {{{"cmd", "shift"}, "backspace"}, true},
      {{{"ctrl", "option", "command"}, "escape"}, true},
      {{{"cmd", "alt"}, "escape"}, true},
      {{{"cmd"}, "delete"}, false},
      {{{"cmd"}, " q"}, false},
      {{{}, "q"}, false},
      {{{"cmd"}, "w"}, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& m : c.combo.modifiers) text += m + "+";
    EXPECT_EQ(is_quit_shortcut(c.combo), c.quits) << text << c.combo.key;
  }
  EXPECT_EQ(normalize_key_combo("Control+Enter+x"), (NormalizedCombo{{"ctrl"}, "x"}));
}

}  // namespace
}  // namespace tendril::macos
