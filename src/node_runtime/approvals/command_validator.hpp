#pragma once
// Turns the `command` parameter of a shell-command request into a program and its
// arguments, refusing hidden Unicode characters, unbalanced quotes and shell operators.
// Nothing here ever reaches a shell: the words are later handed to the spawner as they are.

#include <array>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::approvals {

struct ValidatedCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ValidatedCommand&) const = default;
};

// The operators refused anywhere in the program or an argument, in the order they are tested.
inline constexpr std::array<std::string_view, 10> kDangerousOperators = {
    "|", ">", "<", "`", "$", ";", "&&", "||", "\n", "\r"};

// A JSON string (a command line) or an array of strings (program, then arguments).
NodeResult<ValidatedCommand> validate_command(const nlohmann::json& command);

NodeResult<> check_program_operators(std::string_view program);
NodeResult<> check_argument_operators(const std::vector<std::string>& args);

// Decodes UTF-8 (invalid bytes become U+FFFD), for scanning by code point.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

}  // namespace pelto::node_runtime::approvals
