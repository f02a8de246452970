#pragma once
// The router of the pages' commands: finds the command, checks the calling window, reads
// the arguments and runs the command inside the call or as a task, answering exactly once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/proxy/background_tasks.hpp"
#include "app/proxy/proxy_state.hpp"
#include "app/router/command_args.hpp"
#include "app/screenshot/capture_screenshot.hpp"
#include "common/async/task.hpp"
#include "platform/framework/app.hpp"

namespace pelto::node_runtime {
class AppHandle;
}
namespace pelto::node_runtime::approvals {
struct ApprovalBroker;
class ExecApprovalContext;
}  // namespace pelto::node_runtime::approvals

namespace pelto::app::router {

struct RouterServices {
  std::shared_ptr<proxy::BackgroundTasks> tasks;  // where task commands run
  std::shared_ptr<ProxyState> proxy;
  std::filesystem::path data_dir;  // the application-data directory
  // The approval window every configuration's policy asks through (none: approvals answer
  // "not available").
  std::shared_ptr<pelto::node_runtime::approvals::ApprovalBroker> approvals = nullptr;
  // The policies whose prompts an answer may settle; without it, every configured avatar's.
  std::function<std::vector<std::shared_ptr<pelto::node_runtime::approvals::ExecApprovalContext>>()>
      approval_contexts = nullptr;
  // The application as the node runtime's services see it (notifications).
  std::shared_ptr<pelto::node_runtime::AppHandle> app_handle = nullptr;
  // How long a first microphone request waits for the user.
  std::chrono::milliseconds microphone_bound{60000};
  // The region selection's bounds and monitor capture.
  screenshot::CaptureSettings screenshot{};
};

// One call as a command's handler sees it.
struct CommandCall {
  framework::App& app;
  const RouterServices& services;
  std::string command;
  std::string window_label;
  framework::InvokeBody body;
  framework::Headers headers;
  Args args;
  // Set by a command whose answer is raw bytes rather than its JSON result.
  std::optional<std::string> raw_answer{};
  // Set by a task command whose answer is one JSON string held as pieces of its text, which the
  // caller may write out as they stand; its JSON result is then not used.
  std::optional<std::vector<std::string>> text_answer{};
};
using CommandHandler = std::function<framework::Result<framework::Json>(CommandCall&)>;
// A task command whose work is itself asynchronous (it waits on the node runtime's locks and
// connections) runs on the asynchronous runtime instead of the blocking pool.
using AsyncCommandHandler = std::function<pelto::async::Task<framework::Result<framework::Json>>(
    std::shared_ptr<CommandCall>)>;

// The answer of a command whose subsystem is not part of this build yet.
std::string not_available_text(std::string_view command);

// Window labels whose pages are the application's own (the canvas and remote pages are not).
bool is_app_window_label(std::string_view label);

class FrontEndRouter {
 public:
  explicit FrontEndRouter(RouterServices services);
  // False only for a name that is no command; every other call is answered.
  bool route(framework::App& app, framework::Invoke& call);
  // The names this router takes over, in table order.
  std::vector<std::string> command_names() const;

 private:
  RouterServices services_;
};

// The router of every command in the table; an error when the table is not valid (a name
// listed twice, a row without its handler), which fails start-up.
framework::Result<framework::CommandRouter> make_command_router(RouterServices services);

}  // namespace pelto::app::router
