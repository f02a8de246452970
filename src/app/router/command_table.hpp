#pragma once
// The front-end commands: each name, whether it runs inside the call or as a task, and the
// arguments it reads.

#include <cstddef>
#include <string_view>
#include <vector>

#include "app/router/command_args.hpp"

namespace pelto::app::router {

enum class Runs : std::uint8_t { Sync, Task };

struct CommandSpec {
  std::string_view name;
  Runs runs = Runs::Task;
  std::vector<ArgSpec> args;
  bool raw_body = false;  // reads the call's raw bytes and headers itself
};

// Every command name is this long or longer, and no longer than the next.
inline constexpr std::size_t kShortestCommandName = 12;
inline constexpr std::size_t kLongestCommandName = 41;

const std::vector<CommandSpec>& command_table();

// An exact, case-sensitive match of the whole name; a name of a length no command has is
// refused without comparing.
const CommandSpec* find_command(std::string_view name);

}  // namespace pelto::app::router
