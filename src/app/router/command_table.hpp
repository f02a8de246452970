#pragma once
// The front-end commands, one row each: the name, whether it runs inside the call or as a task,
// the arguments it reads and the handler that answers it. Each group of commands lists its own
// rows beside its handlers; the table is their concatenation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/router/command_args.hpp"
#include "app/router/front_end_router.hpp"
#include "platform/framework/result.hpp"

namespace pelto::app::router {

enum class Runs : std::uint8_t { Sync, Task };

struct CommandSpec {
  std::string_view name;
  Runs runs = Runs::Task;
  std::vector<ArgSpec> args;
  bool raw_body = false;  // reads the call's raw bytes and headers itself
  // Inside the call (Sync) or on the blocking pool (Task)...
  CommandHandler run = nullptr;
  // ...or, for a task whose work is itself asynchronous, on the asynchronous runtime.
  AsyncCommandHandler run_async = nullptr;
};

// A row whose handler runs inside the call (Sync) or on the blocking pool (Task).
CommandSpec row(std::string_view name, Runs runs, std::vector<ArgSpec> args, CommandHandler run,
                bool raw_body = false);
// A task row whose handler is itself asynchronous.
CommandSpec async_row(std::string_view name, std::vector<ArgSpec> args, AsyncCommandHandler run,
                      bool raw_body = false);

// How the rows spell their arguments.
namespace spec {
inline constexpr auto S = Runs::Sync;
inline constexpr auto T = Runs::Task;
inline ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
inline ArgSpec opt_text(std::string_view key) { return {key, ArgKind::Text, true}; }
inline ArgSpec integer(std::string_view key) { return {key, ArgKind::Integer}; }
inline ArgSpec opt_integer(std::string_view key) { return {key, ArgKind::Integer, true}; }
inline ArgSpec boolean(std::string_view key) { return {key, ArgKind::Boolean}; }
inline ArgSpec opt_boolean(std::string_view key) { return {key, ArgKind::Boolean, true}; }
inline ArgSpec text_list(std::string_view key) { return {key, ArgKind::TextList}; }
inline ArgSpec record(std::string_view key, std::string_view name, RecordCheck check = {}) {
  return {key, ArgKind::Record, false, name, std::move(check)};
}
inline ArgSpec record_list(std::string_view key, std::string_view name, RecordCheck check = {}) {
  return {key, ArgKind::RecordList, false, name, std::move(check)};
}
inline ArgSpec any(std::string_view key) { return {key, ArgKind::Any}; }
// A record argument checked by the reader that the command itself reads it with.
template <class Reader>
RecordCheck checked_by(Reader reader) {
  return [reader](const pelto::json::Value& v) -> pelto::json::Result<void> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}
}  // namespace spec

// The groups' rows.
std::vector<CommandSpec> router_command_rows();     // node runtime, proxy, device, engine
std::vector<CommandSpec> shell_command_rows();      // windows, menus, tray, system facts
std::vector<CommandSpec> workspace_command_rows();  // file-access policy, project workspaces
std::vector<CommandSpec> upload_command_rows();     // native uploads
std::vector<CommandSpec> document_command_rows();   // documents and folder browsing
std::vector<CommandSpec> browser_command_rows();    // the browser link
std::vector<CommandSpec> voice_command_rows();      // voice wake

// Every command name is this long or longer, and no longer than the next.
inline constexpr std::size_t kShortestCommandName = 12;
inline constexpr std::size_t kLongestCommandName = 41;

// The rows of every group, in group order.
const std::vector<CommandSpec>& command_table();

// Fails, naming the command, when two rows share a name, a row has no handler, or an
// asynchronous handler sits on a row that runs inside the call.
framework::Result<> check_command_table(const std::vector<CommandSpec>& table);

// An exact, case-sensitive match of the whole name; a name of a length no command has is
// refused without comparing.
const CommandSpec* find_command(std::string_view name);

}  // namespace pelto::app::router
