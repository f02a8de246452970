#include "app/router/shell_commands.hpp"

#include "app/mini_chat.hpp"
#include "app/node_panel.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
using Answer = fw::Result<fw::Json>;

Answer null_or(fw::Result<> r) {
  if (!r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

Answer toggle_mini_chat_window(CommandCall& call) { return null_or(toggle_mini_chat(call.app)); }

Answer show_mini_chat_window(CommandCall& call) { return null_or(present_mini_chat(call.app)); }

Answer hide_mini_chat_window(CommandCall& call) {
  if (auto window = call.app.window(kMiniChatLabel)) (void)hide_mini_chat(*window);
  return fw::Json(nullptr);
}

Answer open_node_panel_command(CommandCall& call) {
  return null_or(open_node_panel(call.app, call.args.text("tab")));
}

}  // namespace

const std::unordered_map<std::string_view, CommandHandler>& shell_commands() {
  static const std::unordered_map<std::string_view, CommandHandler> kHandlers{
      {"toggle_mini_chat_window", toggle_mini_chat_window},
      {"show_mini_chat_window", show_mini_chat_window},
      {"hide_mini_chat_window", hide_mini_chat_window},
      {"open_node_panel", open_node_panel_command},
  };
  return kHandlers;
}

}  // namespace pelto::app::router
