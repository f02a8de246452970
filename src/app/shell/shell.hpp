#pragma once
// The application shell: start-up (app_run and the setup hook), the run, window and
// second-launch events, and quit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/net/browser_hub_state.hpp"
#include "app/proxy/proxy_state.hpp"
#include "app/shell/runtime_lifecycle.hpp"
#include "app/startup/log_file.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/node_runtime.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/page_channel.hpp"
#include "platform/framework/single_instance.hpp"

namespace pelto::node_runtime::approvals {
struct ApprovalBroker;
}

namespace pelto::node_runtime::policy {
class FsPolicyState;
}

namespace pelto::app::proxy {
class BackgroundTasks;
}

namespace pelto::app {

class MenuState;

struct ShellHooks {
  // Told the name of each start-up step as it happens.
  std::function<void(std::string_view)> on_step;
  // Called once the application object exists, before any plugin is registered.
  std::function<void(framework::App&)> on_app_created;
  // The uptime clock that dates drops.
  std::function<std::chrono::steady_clock::time_point()> uptime_now = [] {
    return std::chrono::steady_clock::now();
  };
  // How long quit waits for the node runtime to disconnect, and the wait that measures it
  // (tests pass the time at once).
  std::chrono::milliseconds quit_disconnect_bound{2000};
  std::function<pelto::async::Task<void>(std::chrono::milliseconds)> quit_timer =
      [](std::chrono::milliseconds bound) { return pelto::async::sleep_for(bound); };
  // The node runtime's lifecycle operations.
  std::function<std::shared_ptr<RuntimeLifecycle>(
      std::shared_ptr<pelto::node_runtime::NodeRuntime>)>
      lifecycle = [](std::shared_ptr<pelto::node_runtime::NodeRuntime> runtime) {
        return std::make_shared<NodeRuntimeLifecycle>(std::move(runtime));
      };
  // Ends the process when the framework can no longer take the exit request.
  std::function<void(int)> process_exit;
};

struct ShellOptions {
  std::vector<std::string> args;  // the process arguments, the executable first
  bool page_channel = false;      // drive the pages over standard input and output
  int channel_in = 0;             // a file descriptor; standard input unless a test gives another
  std::ostream* channel_out = nullptr;
  ShellHooks hooks;
};

// Names of the plugins, in registration order.
std::vector<std::string> plugin_order();
// The window labels whose state is never saved or restored.
std::vector<std::string> window_state_excluded_labels();
inline constexpr std::string_view kMiniChatShortcut = "Cmd+Shift+T";
inline constexpr std::string_view kSnapshotScheme = "pelto-snapshot";
inline constexpr std::string_view kSingleInstanceSocket = "single-instance.sock";
// The log file, under the data directory's "logs".
inline constexpr std::string_view kLogFileName = "pelto.log";

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Everything of app_run before the event loop: an exit code when start-up ends the
  // process (handed to the running instance, or a fatal error), else nothing.
  std::optional<int> start();
  // The event loop; the exit code. The single-instance socket closes with the loop.
  int run();

  framework::App& app() { return *app_; }
  const std::shared_ptr<framework::App>& app_handle() const { return app_; }
  pelto::async::Runtime& runtime() { return runtime_; }
  const std::shared_ptr<ProxyState>& proxy() const { return proxy_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The setup hook.
  framework::Result<> setup(framework::App& app);
  void handle_run_event(framework::App& app, framework::RunEvent& event);
  void window_event_handler(framework::Window& window, framework::WindowEvent& event);
  void handle_second_instance(framework::App& app, const std::vector<std::string>& args,
                              const std::string& cwd);
  void handle_menu_event(framework::App& app, const std::string& id);
  // The tray's Quit: disconnects the node runtime within the bound, then exits with 0.
  pelto::async::Task<void> quit_app();
  void start_quit();

 private:
  // The jobs of start(), in order: each goes on, or ends the start-up with an exit code.
  std::optional<int> bypass_proxy_for_local_networks();
  std::optional<int> take_single_instance();
  std::optional<int> prepare_automation_home();
  std::optional<int> create_proxy_state();
  std::optional<int> create_app();
  std::optional<int> register_plugins();
  std::optional<int> install_command_router();
  std::optional<int> create_context();
  std::optional<int> build_app();
  // The plugins with settings or work of their own.
  void setup_logging_plugin(framework::Plugin& plugin);
  void setup_single_instance_plugin(framework::Plugin& plugin);
  void setup_navigation_plugin(framework::Plugin& plugin);
  void setup_window_state_plugin(framework::Plugin& plugin);
  void setup_global_shortcut_plugin(framework::Plugin& plugin);
  // The longer steps of setup.
  void register_mini_chat_shortcut(framework::App& app);
  framework::Result<> create_node_runtime(
      framework::App& app, std::shared_ptr<MenuState> menu_state,
      std::shared_ptr<pelto::node_runtime::policy::FsPolicyState> fs_policy);
  void start_browser_link(framework::App& app);

  void step(std::string_view name);
  pelto::async::TaskHandle spawn_owned(pelto::async::Task<void> task, std::string label);
  void spawn_service(pelto::async::Task<void> task, std::string label);

  ShellOptions options_;
  std::filesystem::path data_dir_;
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<ProxyState> proxy_;
  // The desktop services every part is composed with.
  pelto::desktop::DesktopServices desktop_ = pelto::desktop::desktop_services();
  std::shared_ptr<proxy::BackgroundTasks> background_;
  std::unique_ptr<framework::SingleInstance> instance_;
  std::unique_ptr<LogFile> log_file_;
  std::unique_ptr<framework::PageChannel> channel_;
  std::shared_ptr<pelto::node_runtime::approvals::ApprovalBroker> approvals_;
  std::shared_ptr<pelto::node_runtime::AppHandle> app_handle_;
  std::mutex tasks_mu_;
  std::vector<pelto::async::TaskHandle> tasks_;
  // Tasks that run for the life of the application (the browser link's), cancelled first.
  std::vector<pelto::async::TaskHandle> service_tasks_;
};

// Starts the application and runs it until it exits; the process exit code.
int app_run(ShellOptions options);

}  // namespace pelto::app
