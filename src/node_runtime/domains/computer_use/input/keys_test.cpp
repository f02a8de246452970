// The key and modifier names a request gives.

#include "node_runtime/domains/computer_use/input/keys.hpp"

#include <gtest/gtest.h>

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;

TEST(ActReaders, ModifierNamesInAnyCaseAndTheirSynonyms) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Shift", "shift"},  {"ctrl", "control"},  {"CONTROL", "control"},
      {"alt", "option"},   {"Option", "option"}, {"cmd", "command"},
      {"Meta", "command"}, {"SUPER", "command"}, {"command", "command"}};
  for (const auto& [name, canonical] : names) {
    EXPECT_EQ(parse_modifier_keys(name), NodeResult<std::string>(canonical)) << name;
  }
  EXPECT_EQ(parse_modifier_keys("fn").error(),
            NodeError::validation_failed(
                "Unknown modifier 'fn', expected: shift, ctrl, alt, super/command"));
}

TEST(ActReaders, KeyNamesAreNormalisedAndANonStringIsNamedByItsPlace) {
  EXPECT_EQ(collect_key_names(json{" Page_Up ", "Esc", "CMD", "F5", "-", "Enter", "alt",
                                   "delete-back", "Arrow_Left", "page down"}),
            (NodeResult<std::vector<std::string>>(
                std::vector<std::string>{"pageup", "escape", "command", "f5", "-", "return",
                                         "option", "backspace", "left", "page down"})));
  EXPECT_EQ(collect_key_names(json{"cmd", 3}).error(),
            NodeError::validation_failed("keys[1] must be a string, got 3"));
  EXPECT_EQ(key_name_table("  "), "");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
