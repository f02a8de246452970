#include "node_runtime/domains/computer_use/input/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/encoding/ascii.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;

bool is_key_name(std::string_view key) {
  return !key.empty() && key.find('+') == std::string_view::npos;
}

}  // namespace

NodeResult<std::string> parse_modifier_keys(std::string_view name) {
  const std::string lower = pelto::encoding::ascii_lower(name);
  if (lower == "shift") return lower;
  if (lower == "ctrl" || lower == "control") return std::string("control");
  if (lower == "alt" || lower == "option") return std::string("option");
  if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super") {
    return std::string("command");
  }
  return std::unexpected(NodeError::validation_failed(
      fmt::format("Unknown modifier '{}', expected: shift, ctrl, alt, super/command", name)));
}

std::string key_name_table(std::string_view name) {
  std::string key = pelto::encoding::ascii_lower(pelto::encoding::trim_ascii_space(name));
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"uparrow", "up"},
      {"arrowup", "up"},
      {"arrow_up", "up"},
      {"downarrow", "down"},
      {"arrowdown", "down"},
      {"arrow_down", "down"},
      {"leftarrow", "left"},
      {"arrowleft", "left"},
      {"arrow_left", "left"},
      {"rightarrow", "right"},
      {"arrowright", "right"},
      {"arrow_right", "right"},
      {"pgup", "pageup"},
      {"page_up", "pageup"},
      {"page-up", "pageup"},
      {"pgdn", "pagedown"},
      {"page_down", "pagedown"},
      {"page-down", "pagedown"},
      {"del", "forwarddelete"},
      {"forward-delete", "forwarddelete"},
      {"forward_delete", "forwarddelete"},
      {"back", "backspace"},
      {"delete-back", "backspace"},
      {"cmd", "command"},
      {"win", "command"},
      {"meta", "command"},
      {"super", "command"},
      {"windows", "command"},
      {"opt", "option"},
      {"alt", "option"},
      {"control", "ctrl"},
      {"enter", "return"},
      {"esc", "escape"},
      {"spacebar", "space"},
  };
  for (const auto& [alias, canonical] : kAliases) {
    if (key == alias) return std::string(canonical);
  }
  return key;
}

NodeResult<std::vector<std::string>> key_texts(const json& keys) {
  std::vector<std::string> texts;
  if (!keys.is_array()) return texts;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].is_string()) {
      return std::unexpected(NodeError::validation_failed(
          fmt::format("keys[{}] must be a string, got {}", i, keys[i].dump())));
    }
    texts.push_back(keys[i].get<std::string>());
  }
  return texts;
}

NodeResult<std::vector<std::string>> collect_key_names(const json& keys) {
  auto names = key_texts(keys);
  if (names) {
    for (auto& name : *names) name = key_name_table(name);
  }
  return names;
}

NodeResult<void> check_key_name(std::string_view key) {
  if (is_key_name(key)) return {};
  return std::unexpected(NodeError::validation_failed(
      "key requires one nonempty key name; use hotkey for combinations or type for text"));
}

NodeResult<void> check_hotkey_names(const std::vector<std::string>& keys) {
  if (keys.size() < 2 || keys.size() > 3) {
    return std::unexpected(NodeError::validation_failed("hotkey requires 2-3 keys"));
  }
  if (std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return is_key_name(k); })) {
    return {};
  }
  return std::unexpected(NodeError::validation_failed(
      "Hotkey keys must be separate nonempty names without '+'. For Command-plus, use keys: "
      "[\"cmd\", \"shift\", \"equal\"]"));
}

NodeResult<void> check_scroll_direction(std::string_view direction) {
  for (std::string_view d : {"up", "down", "left", "right"}) {
    if (d == direction) return {};
  }
  return std::unexpected(NodeError::validation_failed(
      fmt::format("Invalid scrollDirection '{}', expected up|down|left|right", direction)));
}

NodeResult<void> check_act_keys(const ActKeys& keys) {
  if (keys.key) {
    if (auto named = check_key_name(key_name_table(*keys.key)); !named) return named;
  }
  if (keys.hotkey) {
    std::vector<std::string> names;
    names.reserve(keys.hotkey->size());
    for (const auto& k : *keys.hotkey) names.push_back(key_name_table(k));
    if (auto named = check_hotkey_names(names); !named) return named;
  }
  if (keys.direction) {
    if (auto named = check_scroll_direction(*keys.direction); !named) return named;
  }
  if (keys.modifier) {
    if (auto modifier = parse_modifier_keys(*keys.modifier); !modifier) {
      return std::unexpected(modifier.error());
    }
  }
  return {};
}

}  // namespace pelto::node_runtime::computer_use
