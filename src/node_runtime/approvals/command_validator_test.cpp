#include "node_runtime/approvals/command_validator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelto::node_runtime::approvals {
namespace {

using nlohmann::json;

struct Accepted {
  json command;
  std::string program;
  std::vector<std::string> args;
};

TEST(CommandValidator, AcceptedCommands) {
  const std::vector<Accepted> cases = {
      {"ls -la", "ls", {"-la"}},
      {"   ls    -la   ", "ls", {"-la"}},
      {"echo \"hello world\"", "echo", {"hello world"}},
      {"ab\"c d\"e", "abc de", {}},
      {"echo a\\'b", "echo", {"a'b"}},
      {"echo a\\ b", "echo", {"a b"}},
      {"echo\tx y", "echo\tx", {"y"}},
      {"echo ''", "echo", {}},
      {"echo x \\", "echo", {"x"}},
      {"echo 'a\\b'", "echo", {"a\\b"}},
      {"sleep 10 &", "sleep", {"10", "&"}},
      {"\xC2\xA0ls\xE3\x80\x80", "ls", {}},
      {"echo \xE2\x80\x8Ekeep", "echo", {"\xE2\x80\x8Ekeep"}},
      {json::array({"ls", "-la", "my dir"}), "ls", {"-la", "my dir"}},
      {json::array({"echo", "a\xE2\x80\x8B"}), "echo", {"a\xE2\x80\x8B"}},
      {json::array({"  ", ""}), "  ", {""}},
  };
  for (const auto& c : cases) {
    auto r = validate_command(c.command);
    ASSERT_TRUE(r.has_value()) << c.command.dump() << ": " << r.error().message();
    EXPECT_EQ(r->program, c.program) << c.command.dump();
    EXPECT_EQ(r->args, c.args) << c.command.dump();
  }
}

struct Refused {
  json command;
  std::string message;
};

TEST(CommandValidator, RefusedCommands) {
  const std::vector<Refused> cases = {
      {42, "Command must be a string or array of strings"},
      {nullptr, "Command must be a string or array of strings"},
      {json::object({{"a", 1}}), "Command must be a string or array of strings"},
      {json::array(), "Empty command array"},
      {json::array({"ls", 1}), "Non-string element in command array"},
      {"ls 'a\xE2\x80\x8B'", "Command contains zero-width Unicode character"},
      {"\xE2\x80\x8B ls", "Command contains zero-width Unicode character"},
      {"ls \xEF\xBB\xBF", "Command contains zero-width Unicode character"},
      {"ls \xE2\x80\xAE"
       "x \xE2\x80\x8B",
       "Command contains Unicode directional override"},
      {"ls \xE2\x81\xA6", "Command contains Unicode directional override"},
      {"   ", "Empty command"},
      {"", "Empty command"},
      {"''", "Empty command after parsing"},
      {"\"\"", "Empty command after parsing"},
      {"echo 'a\\'b'", "Unmatched quote in command"},
      {"echo \"abc", "Unmatched quote in command"},
      {"ls | grep x", "Argument contains dangerous operator '|': |"},
      {"a&&b", "Program name contains dangerous operator: '&&'"},
      {"echo '$HOME>x'", "Argument contains dangerous operator '>': $HOME>x"},
      {"echo \"a|b\"", "Argument contains dangerous operator '|': a|b"},
      {"echo a||b", "Argument contains dangerous operator '|': a||b"},
      {"echo `id`", "Argument contains dangerous operator '`': `id`"},
      {"echo a;b", "Argument contains dangerous operator ';': a;b"},
      {"cat <in", "Argument contains dangerous operator '<': <in"},
      {json::array({"echo", "a\nb"}), "Argument contains dangerous operator '\n': a\nb"},
      {json::array({"ec\rho"}), "Program name contains dangerous operator: '\r'"},
      {json::array({"x|y", "$z"}), "Program name contains dangerous operator: '|'"},
      {json::array({"echo", "ok", "$z", "|"}), "Argument contains dangerous operator '$': $z"},
  };
  for (const auto& c : cases) {
    auto r = validate_command(c.command);
    ASSERT_FALSE(r.has_value()) << c.command.dump();
    EXPECT_EQ(r.error().kind(), NodeError::Kind::ValidationFailed);
    EXPECT_EQ(r.error().message(), c.message) << c.command.dump();
  }
}

}  // namespace
}  // namespace pelto::node_runtime::approvals
