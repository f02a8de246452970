#include "app/router/command_table.hpp"

#include <set>
#include <unordered_map>

namespace pelto::app::router {

CommandSpec row(std::string_view name, Runs runs, std::vector<ArgSpec> args, CommandHandler run,
                bool raw_body) {
  return CommandSpec{name, runs, std::move(args), raw_body, std::move(run), nullptr};
}

CommandSpec async_row(std::string_view name, std::vector<ArgSpec> args, AsyncCommandHandler run,
                      bool raw_body) {
  return CommandSpec{name, Runs::Task, std::move(args), raw_body, nullptr, std::move(run)};
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> kTable = [] {
    std::vector<CommandSpec> table;
    for (auto group :
         {router_command_rows, shell_command_rows, workspace_command_rows, upload_command_rows,
          document_command_rows, browser_command_rows, voice_command_rows}) {
      for (auto& r : group()) table.push_back(std::move(r));
    }
    return table;
  }();
  return kTable;
}

framework::Result<> check_command_table(const std::vector<CommandSpec>& table) {
  std::set<std::string_view> names;
  for (const auto& spec : table) {
    const std::string name(spec.name);
    if (!names.insert(spec.name).second)
      return std::unexpected("the command " + name + " is listed twice");
    if (!spec.run && !spec.run_async)
      return std::unexpected("the command " + name + " has no handler");
    if (spec.run_async && spec.runs != Runs::Task) {
      return std::unexpected("the command " + name +
                             " runs inside the call but waits asynchronously");
    }
    if (spec.name.size() < kShortestCommandName || spec.name.size() > kLongestCommandName) {
      return std::unexpected("the command " + name + " is outside the name lengths");
    }
  }
  return {};
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  static const auto kIndex = [] {
    std::unordered_map<std::string_view, const CommandSpec*> index;
    for (const auto& c : command_table()) index.emplace(c.name, &c);
    return index;
  }();
  auto it = kIndex.find(name);
  return it == kIndex.end() ? nullptr : it->second;
}

}  // namespace pelto::app::router
