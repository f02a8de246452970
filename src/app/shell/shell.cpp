#include "app/shell/shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "app/documents/documents.hpp"
#include "app/menu/menu_bar.hpp"
#include "app/menu/tray.hpp"
#include "app/navigation/navigation_guard.hpp"
#include "app/net/native_upload.hpp"
#include "app/proxy/proxy_router.hpp"
#include "app/router/front_end_router.hpp"
#include "app/router/system_commands.hpp"
#include "app/screenshot/capture_screenshot.hpp"
#include "app/screenshot/overlay_page.hpp"
#include "app/screenshot/selection_state.hpp"
#include "app/startup/startup_env.hpp"
#include "app/windows/framework_app_handle.hpp"
#include "app/windows/mini_chat.hpp"
#include "common/async/blocking.hpp"
#include "common/async/cancellation_token.hpp"
#include "common/async/deadline.hpp"
#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/approvals/exec_approvals.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"
#include "node_runtime/domains/browser_runtime/link_start.hpp"
#include "node_runtime/domains/domain_set.hpp"
#include "node_runtime/domains/workspace/project_commands.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/policy/fs_policy.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "platform/desktop/system/image_codec.hpp"
#include "platform/desktop/system/pasteboard.hpp"
#include "platform/framework/stores.hpp"
#include "platform/webview/chromium_engine.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app"); }

constexpr std::size_t kContextStackBytes = 8u << 20;

fw::AppConfig app_config() {
  fw::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kProductVersion);
  config.identifier = "ai.pelto.studio";
  config.resource_dir = default_resource_dir();
  fw::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = config.product_name;
  main.size = {1280, 800};
  main.min_size = fw::Size{800, 600};
  config.windows.push_back(main);
  config.content_security_policy =
      "default-src 'self'; "
      "script-src 'self' 'wasm-unsafe-eval' https://accounts.google.com "
      "https://challenges.cloudflare.com; "
      "style-src 'self' 'unsafe-inline' https:; "
      "img-src 'self' data: blob: http: https: http://pelto-snapshot.localhost pelto-snapshot:; "
      "font-src 'self' data: blob: https:; "
      "media-src 'self' data: blob:; "
      "worker-src 'self' blob:; "
      "connect-src 'self' ipc: app: http: https: ws: wss:; "
      "frame-src 'self' https://accounts.google.com https://challenges.cloudflare.com; "
      "object-src 'none'; base-uri 'self'; form-action 'self'";
  return config;
}

// Runs `work` on a new thread with an 8 MiB stack and waits for it; false when the thread
// cannot be created.
bool run_on_large_stack(std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0;
  pthread_t thread;
  auto* heap = new std::function<void()>(std::move(work));
  ok = ok &&
       pthread_create(
           &thread, &attr,
           [](void* arg) -> void* {
             std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
             (*f)();
             return nullptr;
           },
           heap) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete heap;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

void fatal(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

// The node runtime's events reach every page through the application.
class AppEventSink final : public pelto::node_runtime::EventSink {
 public:
  explicit AppEventSink(std::weak_ptr<fw::App> app) : app_(std::move(app)) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (auto app = app_.lock()) (void)app->emit(std::string(name), payload);
  }

 private:
  std::weak_ptr<fw::App> app_;
};

// The tray's exec-approval mark at start: the stored policy's quick mode, or none.
std::string stored_exec_mode(const std::filesystem::path& data_dir) {
  namespace ap = pelto::node_runtime::approvals;
  auto loaded = ap::load_approval_config(data_dir / "security" / ap::kExecApprovalsFile);
  auto config = loaded.state == ap::LoadedConfig::State::Loaded ? loaded.config
                                                                : ap::default_approval_config();
  if (loaded.state == ap::LoadedConfig::State::Unreadable) return "";
  if (config.security == ap::SecurityMode::Full) return "auto-all";
  if (config.security != ap::SecurityMode::Allowlist) return "";
  if (config.ask == ap::AskMode::Off) return "auto-safe";
  if (config.ask == ap::AskMode::OnMiss) return "ask";
  return "";
}

// The tray's menu state: the labels, the stored approval mode, and a tray rebuilt on a change.
std::shared_ptr<MenuState> tray_menu_state(std::weak_ptr<fw::App> app, MenuTranslations labels,
                                           const std::filesystem::path& data_dir) {
  auto menu_state = std::make_shared<MenuState>([app = std::move(app)] {
    if (auto a = app.lock()) schedule_tray_rebuild(*a);
  });
  menu_state->set_translations(std::move(labels));
  menu_state->set_menu_exec_mode(stored_exec_mode(data_dir));
  return menu_state;
}

// The channel's view of the simulated desktop: what the notification centre delivered, and
// the permission answers a test scripts.
void add_desktop_verbs(fw::PageChannel& channel) {
  channel.add_driver_verb("notifications", [](fw::App&, const fw::Json&) -> fw::Result<fw::Json> {
    fw::Json out = fw::Json::array();
    for (const auto& d : pelto::desktop::simulated_notification_center()->delivered())
      out.push_back({{"title", d.notification.title}, {"body", d.notification.informative_text}});
    return out;
  });
  channel.add_driver_verb("pasteboard", [](fw::App&, const fw::Json&) -> fw::Result<fw::Json> {
    auto board = pelto::desktop::simulated_pasteboard();
    auto text = board->data(pelto::desktop::kPasteboardText);
    fw::Json image = nullptr;
    if (auto png = board->data(pelto::desktop::kPasteboardPng)) {
      if (auto size = pelto::desktop::image_dimensions(*png))
        image = {{"width", size->width}, {"height", size->height}, {"bytes", png->size()}};
    }
    return fw::Json{{"string", text ? fw::Json(*text) : fw::Json(nullptr)},
                    {"image", std::move(image)},
                    {"changeCount", board->change_count()}};
  });
  channel.add_driver_verb(
      "permissions", [](fw::App&, const fw::Json& line) -> fw::Result<fw::Json> {
        auto permissions = pelto::desktop::simulated_permissions();
        auto s = permissions->script();
        s.screen_preflight = line.value("screenPreflight", s.screen_preflight);
        s.screen_request = line.value("screenRequest", s.screen_request);
        s.screen_probe = line.value("screenProbe", s.screen_probe);
        s.accessibility = line.value("accessibility", s.accessibility);
        s.microphone = line.value("microphone", s.microphone);
        if (auto it = line.find("microphoneAnswer"); it != line.end())
          s.microphone_answer = it->is_null() ? std::nullopt : std::optional<bool>(it->get<bool>());
        if (auto it = line.find("microphoneDelayMs"); it != line.end())
          s.microphone_delay = std::chrono::milliseconds(it->get<int>());
        permissions->set_script(s);
        auto asked = permissions->asked();
        return fw::Json{{"screenPreflights", asked.screen_preflights},
                        {"screenRequests", asked.screen_requests},
                        {"screenProbes", asked.screen_probes},
                        {"accessibilityPrompts", asked.accessibility_prompts},
                        {"accessibilityChecks", asked.accessibility_checks},
                        {"microphoneRequests", asked.microphone_requests}};
      });
}

}  // namespace

std::vector<std::string> plugin_order() {
  return {"logging",
          "single-instance",
          "desktop-navigation",
          "dialog",
          "fs",
          "http",
          "notification",
          "os",
          "process",
          "shell",
          "store",
          "updater",
          "window-state",
          "global-shortcut"};
}

std::vector<std::string> window_state_excluded_labels() {
  std::vector<std::string> labels = {"canvas", "approval", "mini-chat"};
  for (int i = 0; i < 16; ++i) labels.push_back("screenshot-selection-" + std::to_string(i));
  return labels;
}

Shell::Shell(ShellOptions options)
    : options_(std::move(options)), data_dir_(pelto::files::app_data_dir()) {
  if (!options_.hooks.process_exit) {
    options_.hooks.process_exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
}

Shell::~Shell() {
  channel_.reset();
  instance_.reset();
  log_file_.reset();
  std::vector<pelto::async::TaskHandle> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& t : service_tasks_) t.cancel();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.wait_for(std::chrono::seconds(3));
  runtime_.stop();
}

void Shell::spawn_service(pelto::async::Task<void> task, std::string label) {
  auto handle = spawn_owned(std::move(task), std::move(label));
  std::lock_guard lock(tasks_mu_);
  service_tasks_.push_back(std::move(handle));
}

void Shell::step(std::string_view name) {
  if (options_.hooks.on_step) options_.hooks.on_step(name);
}

pelto::async::TaskHandle Shell::spawn_owned(pelto::async::Task<void> task, std::string label) {
  auto handle = pelto::async::spawn(runtime_.executor(), std::move(task), std::move(label));
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const pelto::async::TaskHandle& t) { return t.finished(); });
  tasks_.push_back(handle);
  return handle;
}

std::optional<int> Shell::start() {
  // Each job goes on, or ends the start-up with the process's exit code.
  using Job = std::optional<int> (Shell::*)();
  static constexpr Job kJobs[] = {
      &Shell::bypass_proxy_for_local_networks,
      &Shell::take_single_instance,
      &Shell::prepare_automation_home,
      &Shell::create_proxy_state,
      &Shell::create_app,
      &Shell::register_plugins,
      &Shell::install_command_router,
      &Shell::create_context,
      &Shell::build_app,
  };
  for (const Job job : kJobs) {
    if (auto code = (this->*job)()) return code;
  }
  if (channel_) {
    channel_->start([this] { start_quit(); });
  } else {
    // Without a window system nothing can keep the application open: it starts up, then
    // exits the way the framework's own exit request does.
    app_->exit(0);
  }
  return std::nullopt;
}

std::optional<int> Shell::bypass_proxy_for_local_networks() {
  if (auto r = apply_no_proxy_extension(); !r) {
    fatal(r.error().message);
    return 1;
  }
  step("no_proxy");
  return std::nullopt;
}

// A second launch hands over before it touches anything the running instance owns: going on
// would clear the running instance's stored snapshots.
std::optional<int> Shell::take_single_instance() {
  (void)pelto::files::ensure_dir(data_dir_, pelto::files::kPrivateDirMode);
  auto acquired = fw::SingleInstance::acquire(data_dir_ / kSingleInstanceSocket, options_.args,
                                              current_directory().value_or(""));
  if (!acquired && acquired.error().instance_running) {
    fatal("another instance is running and did not take this launch: " + acquired.error().message);
    return 1;
  } else if (!acquired) {
    logger()->warn("[single-instance] {}; starting without single-instance activation",
                   acquired.error().message);
  } else if (!*acquired) {
    logger()->info("[single-instance] handed the launch to the running instance");
    return 0;
  } else {
    instance_ = std::move(*acquired);
  }
  step("single_instance");
  return std::nullopt;
}

// The automation library's state root.
std::optional<int> Shell::prepare_automation_home() {
  if (auto r = prepare_tendril_home(data_dir_); !r) {
    fatal(r.error().message);
    return 1;
  }
  step("tendril_home");
  return std::nullopt;
}

std::optional<int> Shell::create_proxy_state() {
  auto proxy = ProxyState::create(std::string(kDefaultApiBaseUrl));
  if (!proxy) {
    fatal(proxy.error().message);
    return 1;
  }
  proxy_ = std::move(*proxy);
  step("proxy_state");
  return std::nullopt;
}

std::optional<int> Shell::create_app() {
  app_ = std::make_shared<fw::App>(app_config());
  // Windows on external addresses (the canvas) get real pages; the browser starts with the
  // first of them.
  app_->set_web_engine(std::make_shared<webview::ChromiumEngine>());
  app_->set_monitors(screenshot::desktop_monitors());
  screenshot::install_overlay_page(app_->assets());
  if (options_.page_channel) {
    if (!options_.channel_out) fw::widen_output_pipe(STDOUT_FILENO);
    channel_ = std::make_unique<fw::PageChannel>(
        app_, options_.channel_in, options_.channel_out ? *options_.channel_out : std::cout);
    add_desktop_verbs(*channel_);
  }
  if (options_.hooks.on_app_created) options_.hooks.on_app_created(*app_);
  // Forwarded page requests, task commands and navigation events run here.
  background_ = std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  return std::nullopt;
}

// The plugins in order; those with settings or work of their own get them from their row.
std::optional<int> Shell::register_plugins() {
  using Setup = void (Shell::*)(fw::Plugin& plugin);
  static const std::map<std::string, Setup, std::less<>> kSetups = {
      {"logging", &Shell::setup_logging_plugin},
      {"single-instance", &Shell::setup_single_instance_plugin},
      {"desktop-navigation", &Shell::setup_navigation_plugin},
      {"window-state", &Shell::setup_window_state_plugin},
      {"global-shortcut", &Shell::setup_global_shortcut_plugin},
  };
  for (const auto& name : plugin_order()) {
    fw::Plugin plugin{name, fw::Json::object(), {}};
    if (auto it = kSetups.find(name); it != kSetups.end()) (this->*(it->second))(plugin);
    app_->register_plugin(std::move(plugin));
    step("plugin:" + name);
  }
  return std::nullopt;
}

void Shell::setup_logging_plugin(fw::Plugin& plugin) {
  pelto::log::init(spdlog::level::info);
  auto file = data_dir_ / "logs" / kLogFileName;
  log_file_ = std::make_unique<LogFile>(file);
  plugin.settings = {{"level", "info"},
                     {"websocket_level", "warn"},
                     {"file", log_file_->attached() ? fw::Json(file.string()) : fw::Json(nullptr)},
                     {"max_file_bytes", kLogFileBytes}};
}

void Shell::setup_single_instance_plugin(fw::Plugin&) {
  if (!instance_) return;
  std::weak_ptr<fw::App> weak = app_;
  instance_->start([this, weak](std::vector<std::string> args, std::string cwd) {
    auto a = weak.lock();
    if (!a) return;
    a->run_on_main([this, a, args = std::move(args), cwd = std::move(cwd)] {
      handle_second_instance(*a, args, cwd);
    });
  });
}

void Shell::setup_navigation_plugin(fw::Plugin& plugin) {
  plugin = navigation::navigation_plugin(proxy_, background_);
}

void Shell::setup_window_state_plugin(fw::Plugin& plugin) {
  auto excluded = window_state_excluded_labels();
  plugin.settings = {
      {"file", ".window-state.json"},
      {"state", {"size", "position", "maximized", "visible", "decorations", "fullscreen"}},
      {"excluded", excluded}};
  fw::WindowStateStore::install(*app_,
                                std::make_shared<fw::WindowStateStore>(
                                    data_dir_ / ".window-state.json",
                                    std::set<std::string>(excluded.begin(), excluded.end())));
}

// The URI schemes register between window state and global shortcuts.
void Shell::setup_global_shortcut_plugin(fw::Plugin&) {
  app_->register_uri_scheme(std::string(kSnapshotScheme), screenshot::snapshot_scheme_handler);
  step("scheme:pelto-snapshot");
  app_->set_app_scheme_handler(
      proxy::make_proxy_router({proxy_, background_, proxy::shell_builtin_documents()}));
  step("app_scheme_handler");
  app_->set_shortcut_handler(handle_global_shortcut);
}

// The command router, with the approval window that every configuration's policy asks
// through and the router answers, then the window and menu event handlers.
std::optional<int> Shell::install_command_router() {
  auto& app = *app_;
  app_handle_ = std::make_shared<FrameworkAppHandle>(app_);
  approvals_ = pelto::node_runtime::approvals::approval_broker(app_handle_);
  // The application is its own bundle here, so the notification centre knows it.
  pelto::desktop::name_application_bundle(app.config().identifier);
  router::RouterServices services{background_, proxy_, data_dir_, approvals_};
  services.app_handle = app_handle_;
  auto command_router = router::make_command_router(std::move(services));
  if (!command_router) {
    fatal(command_router.error().message);
    return 1;
  }
  app.set_command_router(std::move(*command_router));
  step("command_router");
  app.set_window_event_handler(
      [this](fw::Window& w, fw::WindowEvent& e) { window_event_handler(w, e); });
  app.set_menu_event_handler(
      [this](fw::App& a, const std::string& id) { handle_menu_event(a, id); });
  step("window_event_handler");
  return std::nullopt;
}

// The generated context (embedded assets and their policy) on an 8 MiB stack.
std::optional<int> Shell::create_context() {
  bool context_ok = false;
  if (!run_on_large_stack([&] {
        app_->assets().set_content_security_policy(app_->config().content_security_policy);
        context_ok = true;
      })) {
    fatal("unable to create thread with 8MiB stack");
    return 1;
  }
  if (!context_ok) {
    fatal("the generated context failed during creation");
    return 101;
  }
  step("context");
  return std::nullopt;
}

// Builds the application, which runs setup.
std::optional<int> Shell::build_app() {
  if (auto r = app_->build([this](fw::App& a) { return setup(a); }); !r) {
    fatal("error while building the application: " + r.error().message);
    return 1;
  }
  step("build");
  return std::nullopt;
}

int Shell::run() {
  step("run");
  int code = app_->run([this](fw::App& a, fw::RunEvent& e) { handle_run_event(a, e); });
  instance_.reset();
  return code;
}

// The framework runs this once, on the main thread, before it handles the first event: the
// states registered here are there for every page command and window event.
fw::Result<> Shell::setup(fw::App& app) {
  if (auto main = app.window("main")) (void)main->show();
  step("setup:show_main");

  // Looked up by type for the rest of the process's life; the document named on the command line
  // waits for the pages in the pending-document state.
  app.manage(proxy_);
  app.manage(std::make_shared<PendingDocumentState>());
  app.manage(std::make_shared<DroppedFilesState>(options_.hooks.uptime_now));
  app.manage(std::make_shared<RecentDocumentPaths>());
  app.manage(std::make_shared<NativeUploadState>());
  app.manage(std::make_shared<SpreadsheetEngineState>());
  step("setup:states");

  if (auto path = document_from_arguments(options_.args, current_directory())) {
    queue_document_open(app, *path);
  }
  step("setup:document_argument");

  // The menu bar and the tray take their labels from the application's name; the tray's menu
  // state is registered once the tray it rebuilds exists.
  auto labels = labels_for_app_name(app.config().product_name);
  auto menu_state = tray_menu_state(app_, labels, data_dir_);
  auto menu = menu_build(app, labels);
  if (!menu) return std::unexpected(menu.error());
  if (auto set = app.set_menu(std::move(*menu)); !set) return set;
  step("setup:menu_bar");
  app.set_tray_event_handler(
      [](fw::App& a, const fw::TrayEvent& e) { handle_tray_icon_event(a, e); });
  if (auto r = create_tray_icon(app, *menu_state, false); !r) return r;
  app.manage(menu_state);
  step("setup:tray");

  register_mini_chat_shortcut(app);
  step("setup:shortcut");

  // What the node runtime is created with: its folders, the file-access policy and an uploads
  // folder without what an earlier run abandoned there.
  create_runtime_directories(data_dir_);
  step("setup:runtime_dirs");
  // The file-system domain's own reader: a missing or unreadable file gives the default folders.
  auto fs_policy = pelto::node_runtime::policy::load_fs_policy_state(data_dir_ / "fs_policy.json");
  step("setup:fs_policy");
  clean_abandoned_uploads(data_dir_);
  step("setup:abandoned_uploads");

  if (auto created = create_node_runtime(app, menu_state, fs_policy); !created) return created;
  step("setup:node_runtime");

  start_browser_link(app);
  step("setup:browser_link");

  app.manage(make_voice_wake_state(app, data_dir_, load_voice_wake_enabled(data_dir_),
                                   pelto::desktop::audio_host_from_environment()));
  step("setup:voice_wake");
  return {};
}

// Without the shortcut the mini chat is still one tray entry away, so a refusal only warns.
void Shell::register_mini_chat_shortcut(fw::App& app) {
  auto log = pelto::log::get("app::mini_chat");
  if (auto r = app.register_shortcut(std::string(kMiniChatShortcut)); r) {
    log->info("[mini_chat] global shortcut registered: {}", kMiniChatShortcut);
  } else {
    log->warn(
        "[mini_chat] failed to register global shortcut '{}': {}. Tray menu entry remains "
        "available.",
        kMiniChatShortcut, r.error().message);
  }
}

// The node runtime, idle until the pages configure it (it logs its own start-up line). Its
// connections and invocations run on the shell's asynchronous runtime; its events go to the
// pages.
fw::Result<> Shell::create_node_runtime(
    fw::App& app, std::shared_ptr<MenuState> menu_state,
    std::shared_ptr<pelto::node_runtime::policy::FsPolicyState> fs_policy) {
  auto host = std::make_shared<pelto::node_runtime::NodeHost>();
  host->executor = runtime_.executor();
  host->data_dir = data_dir_;
  host->events = std::make_shared<AppEventSink>(app_);
  host->menu = std::move(menu_state);
  host->app = app_handle_;
  host->ensure_screen_capture_access = [permissions = desktop_.permissions] {
    return ensure_screen_capture_access(*permissions);
  };
  host->accessibility_trusted = [permissions = desktop_.permissions](bool prompt) {
    return permissions->accessibility_trusted(prompt);
  };
  // Node events the application's own pages emit reach the avatars' connections; other pages
  // (the canvas) cannot emit them at all.
  host->subscribe_node_events =
      [weak = std::weak_ptr<fw::App>(app_)](
          std::function<void(std::string payload)> forward) -> std::function<void()> {
    auto a = weak.lock();
    if (!a) return {};
    auto id = a->listen("node-runtime:send-node-event",
                        [forward](const std::string& label, const fw::Json& payload) {
                          if (router::is_app_window_label(label)) forward(payload.dump());
                        });
    return [weak, id] {
      if (auto a = weak.lock()) a->unlisten(id);
    };
  };
  host->approvals = pelto::node_runtime::approvals::exec_approval_services(approvals_);
  host->approval_broker = approvals_;
  host->paths = fs_policy;
  auto workspace = std::make_shared<pelto::node_runtime::workspace::WorkspaceState>(
      data_dir_ / "project-workspaces");
  app.manage(workspace);
  app.manage(fs_policy);
  auto domains = pelto::node_runtime::domain_set({workspace, desktop_});
  if (auto unique = pelto::node_runtime::check_command_names(domains); !unique) {
    return std::unexpected(unique.error());
  }
  app.manage(pelto::node_runtime::NodeRuntime::create(std::move(host), std::move(domains)));
  return {};
}

// The browser link: the badge reaches the extensions through the hub, its events reach the
// pages, and the link starts without start-up waiting for it.
void Shell::start_browser_link(fw::App& app) {
  namespace br = pelto::node_runtime::browser_runtime;
  auto hub = br::browser_link_hub();
  app.manage(std::make_shared<BrowserHubState>(hub));
  spawn_service(br::forward_extension_events(app_handle_, hub->events().subscribe()),
                "browser_extension_events");
  std::optional<std::filesystem::path> resources;
  if (!app.config().resource_dir.empty()) resources = app.config().resource_dir;
  auto options = br::default_link_start_options(data_dir_, resources);
  options.spawn = [this](pelto::async::Task<void> task, std::string label) {
    spawn_service(std::move(task), std::move(label));
  };
  spawn_service(br::browser_link_start(hub, std::move(options), runtime_.executor()),
                "browser_link_start");
}

void Shell::handle_run_event(fw::App& app, fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEvent::Kind::ExitRequested: {
      auto runtime = app.try_state<pelto::node_runtime::NodeRuntime>();
      if (!runtime) return;
      logger()->info("ExitRequested: requesting NodeRuntime shutdown");
      auto lifecycle = options_.hooks.lifecycle(runtime);
      spawn_owned(
          [](std::shared_ptr<RuntimeLifecycle> l) -> pelto::async::Task<void> {
            co_await l->disconnect();
          }(lifecycle),
          "disconnect_runtime");
      return;
    }
    case fw::RunEvent::Kind::Opened: {
      for (const auto& url : event.urls) {
        auto path = file_url_to_path(url);
        if (path && is_office_document(*path)) queue_document_open(app, *path);
      }
      show_main_window(app);
      return;
    }
    default:
      return;
  }
}

void Shell::window_event_handler(fw::Window& window, fw::WindowEvent& event) {
  auto& app = window.app();
  const auto& label = window.label();
  switch (event.kind) {
    case fw::WindowEvent::Kind::CloseRequested:
      if (label == "main" || label == "approval") {
        (void)window.hide();
        event.prevent_close = true;
      } else if (label == kMiniChatLabel) {
        (void)hide_mini_chat(window);
        event.prevent_close = true;
      }
      return;
    case fw::WindowEvent::Kind::DragDrop: {
      auto drops = app.try_state<DroppedFilesState>();
      if (!drops) return;
      drops->record_drop(label, event.paths, drops->now());
      return;
    }
    case fw::WindowEvent::Kind::Destroyed: {
      if (auto voice = app.try_state<VoiceWakeState>()) release_mic_hold(*voice, label);
      if (auto grants = app.try_state<RecentDocumentPaths>()) grants->remove_window(label);
      if (auto workspace = app.try_state<pelto::node_runtime::workspace::WorkspaceState>()) {
        spawn_owned(pelto::node_runtime::workspace::remove_window_editor_sessions(workspace, label),
                    "remove_window_editor_sessions");
      }
      if (auto runtime = app.try_state<pelto::node_runtime::NodeRuntime>()) {
        auto lifecycle = options_.hooks.lifecycle(runtime);
        spawn_owned(
            [](std::shared_ptr<RuntimeLifecycle> l, std::string label) -> pelto::async::Task<void> {
              auto releasing = l->release_window_read_leases(std::move(label));
              co_await std::move(releasing);
            }(lifecycle, label),
            "release_window_read_leases");
      }
      return;
    }
    default:
      return;
  }
}

void Shell::handle_second_instance(fw::App& app, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  std::optional<std::string> dir;
  if (!cwd.empty()) dir = cwd;
  if (auto path = document_from_arguments(args, dir)) queue_document_open(app, *path);
  show_main_window(app);
}

void Shell::handle_menu_event(fw::App& app, const std::string& id) {
  handle_tray_menu_event(app, id, [this] { start_quit(); });
}

void Shell::start_quit() { spawn_owned(quit_app(), "quit_app"); }

pelto::async::Task<void> Shell::quit_app() {
  auto app = app_;
  if (auto runtime = app->try_state<pelto::node_runtime::NodeRuntime>()) {
    logger()->info("Quit: disconnecting NodeRuntime with timeout");
    pelto::async::CancellationToken out_of_time;
    auto timer = spawn_owned(
        [](auto wait, std::chrono::milliseconds bound,
           pelto::async::CancellationToken token) -> pelto::async::Task<void> {
          auto waiting = wait(bound);
          co_await std::move(waiting);
          token.cancel();
        }(options_.hooks.quit_timer, options_.hooks.quit_disconnect_bound, out_of_time),
        "quit_timer");
    auto lifecycle = options_.hooks.lifecycle(runtime);
    // The disconnect runs as its own task so that a hung one can be left behind.
    auto disconnect = spawn_owned(
        [](std::shared_ptr<RuntimeLifecycle> l) -> pelto::async::Task<void> {
          co_await l->disconnect();
        }(lifecycle),
        "disconnect_runtime");
    auto bounded = pelto::async::run_until_cancelled(out_of_time, disconnect.join());
    auto waited = co_await std::move(bounded);
    timer.cancel();
    if (waited) {
      logger()->info("Quit: NodeRuntime disconnected");
    } else {
      logger()->warn("Quit: NodeRuntime disconnect timed out, forcing process exit");
    }
  }
  // The uploads' threads end with the application, not after it.
  if (auto uploads = app->try_state<NativeUploadState>()) {
    auto stopped = pelto::async::run_blocking([uploads] { uploads->shut_down(); });
    co_await std::move(stopped);
  }
  auto exit_process = options_.hooks.process_exit;
  bool queued = app->run_on_main([app, exit_process] {
    app->cleanup_before_exit();
    if (!app->exit(0)) exit_process(0);
  });
  if (!queued) exit_process(0);
}

int app_run(ShellOptions options) {
  // The process ends when this returns: the shell is left alive so that work still running
  // (a disconnect that quit gave up on) is abandoned rather than waited for.
  auto* shell = new Shell(std::move(options));
  if (auto code = shell->start()) return *code;
  return shell->run();
}

}  // namespace pelto::app
