#pragma once
// The names of keys and modifiers as a request gives them, each mapped onto one name, and what
// a key, a hotkey and a scroll accept.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

// "shift", "control", "option" or "command" for a name in any case and its synonyms.
NodeResult<std::string> parse_modifier_keys(std::string_view name);

// A key name trimmed and lower-cased, its aliases mapped to one name each (cmd and its kin to
// command, alt to option, control to ctrl, esc to escape, page_up to pageup, ...). Every text is
// accepted; a blank one is the empty name.
std::string key_name_table(std::string_view name);
// The texts of a "keys" array as given; "keys[i] must be a string, got v".
NodeResult<std::vector<std::string>> key_texts(const nlohmann::json& keys);
// The names of a "keys" array through key_name_table; "keys[i] must be a string, got v".
NodeResult<std::vector<std::string>> collect_key_names(const nlohmann::json& keys);
// A key act's one name (normalised): not empty and no combination.
NodeResult<void> check_key_name(std::string_view key);
// A hotkey's names (normalised): each one key, none empty.
NodeResult<void> check_hotkey_names(const std::vector<std::string>& keys);
// "up", "down", "left" or "right".
NodeResult<void> check_scroll_direction(std::string_view direction);

// The keys one act names, as given: a key act's one name, a hotkey's names, or a scroll's
// direction and the modifier it holds; what the act does not name is left out.
struct ActKeys {
  std::optional<std::string_view> key;
  const std::vector<std::string>* hotkey = nullptr;
  std::optional<std::string_view> direction;
  std::optional<std::string_view> modifier;
};
// Each named part checked, in that order (names through key_name_table); the first refusal.
NodeResult<void> check_act_keys(const ActKeys& keys);

}  // namespace pelto::node_runtime::computer_use
