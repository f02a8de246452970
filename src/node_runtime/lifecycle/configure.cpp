#include "node_runtime/lifecycle/configure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/approvals/approval_window.hpp"
#include "node_runtime/approvals/exec_approvals.hpp"
#include "node_runtime/config/capability_catalog.hpp"
#include "node_runtime/domains/browser_bridge/browser_bridge_handler.hpp"
#include "node_runtime/domains/browser_runtime/browser_runtime_handler.hpp"
#include "node_runtime/domains/canvas/canvas_handler.hpp"
#include "node_runtime/domains/clipboard/clipboard_handler.hpp"
#include "node_runtime/domains/computer_use/computer_use_handler.hpp"
#include "node_runtime/domains/filesystem/filesystem_handler.hpp"
#include "node_runtime/domains/process/process_handler.hpp"
#include "node_runtime/domains/screen/screen_handler.hpp"
#include "node_runtime/domains/sysinfo/sysinfo_handler.hpp"
#include "node_runtime/domains/system/system_handler.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/transfer/transfer_handler.hpp"
#include "node_runtime/domains/workspace/workspace_handler.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/gateway/gateway_supervisor.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "node_runtime/menu_state.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "platform/desktop/frontmost_app.hpp"

namespace pelto::node_runtime {

namespace fs = std::filesystem;
namespace async = pelto::async;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime"); }

// Stands in when the application lent no handle: every window request fails.
class NoAppHandle final : public approvals::AppHandle {
 public:
  bool has_window(std::string_view) override { return false; }
  approvals::AppResult<> create_window(const approvals::WindowSpec&) override { return fail(); }
  approvals::AppResult<> set_window_size(std::string_view, double, double) override {
    return fail();
  }
  approvals::AppResult<> center_window(std::string_view) override { return fail(); }
  approvals::AppResult<> show_window(std::string_view) override { return fail(); }
  approvals::AppResult<> unminimize_window(std::string_view) override { return fail(); }
  approvals::AppResult<> focus_window(std::string_view) override { return fail(); }
  approvals::AppResult<> hide_window(std::string_view) override { return fail(); }
  approvals::AppResult<> emit(const std::string&, const nlohmann::ordered_json&) override {
    return fail();
  }
  approvals::AppResult<> emit_to(const std::string&, const std::string&,
                                 const nlohmann::ordered_json&) override {
    return fail();
  }
  approvals::AppResult<> run_on_main(std::function<void()>) override { return fail(); }

 private:
  static approvals::AppResult<> fail() { return std::unexpected("application not available"); }
};

// The file-system domain's approvals go through the configuration's exec-approval state.
class ContextApprover final : public filesystem::SensitiveOperationApprover {
 public:
  explicit ContextApprover(std::shared_ptr<approvals::ExecApprovalContext> context)
      : context_(std::move(context)) {}
  async::Task<NodeResult<>> approve_sensitive_op(std::string command,
                                                 std::string description) override {
    return approvals::approve_sensitive_op(context_, std::move(command), std::move(description));
  }

 private:
  std::shared_ptr<approvals::ExecApprovalContext> context_;
};

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

std::string trimmed_server_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void ensure_directory(const fs::path& dir) {
  if (auto made = pelto::files::ensure_dir(dir); !made) {
    logger()->error("Failed to create directory {}: {}", dir.string(), made.error().reason());
  }
}

constexpr std::size_t kMaxTransferMetaBytes = std::size_t{64} << 20;

// A transfer id that is one plain path component.
bool plain_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

void remove_staged_partial(const fs::path& transfers_dir, const transfer::TransferMeta& meta) {
  if (!meta.target_path || !plain_transfer_id(meta.transfer_id)) return;
  const fs::path target(*meta.target_path);
  if (!target.is_absolute() || target.parent_path().empty()) return;
  const fs::path partial = transfer::transfer_partial_path(transfers_dir, meta);
  if (partial.parent_path() != target.parent_path() ||
      partial.filename() != ".pelto-" + meta.transfer_id + ".partial") {
    return;
  }
  std::error_code ec;
  if (fs::symlink_status(partial, ec).type() == fs::file_type::regular) fs::remove(partial, ec);
}

async::Task<void> close_idle_weak(std::weak_ptr<NodeRuntime> weak) {
  auto runtime = weak.lock();
  if (!runtime) co_return;
  auto idle = close_idle_avatar_connections(runtime);
  co_await std::move(idle);
}

}  // namespace

WorkspaceRelease release_decision(const std::optional<std::string>& old_principal_key,
                                  std::string_view new_server_url) {
  if (!old_principal_key) return WorkspaceRelease::Partial;
  auto old = pelto::json::parse(*old_principal_key);
  if (!old) return WorkspaceRelease::Partial;
  if (old->is_array() && !old->items.empty() && old->items.front().is_string() &&
      old->items.front().text == trimmed_server_url(new_server_url)) {
    return WorkspaceRelease::Partial;
  }
  return WorkspaceRelease::Full;
}

async::Task<void> partial_release_workspace(workspace::WorkspaceState& workspace,
                                            std::optional<std::string> tenant_id,
                                            std::optional<std::string> user_id) {
  auto operation = co_await workspace.operation_lock().lock();
  std::vector<workspace::UploadGrant> grants;
  {
    auto leases = co_await workspace.leases().lock();
    for (auto it = leases->begin(); it != leases->end();) {
      const auto& scope = it->second.scope;
      const bool keep =
          tenant_id && user_id && scope.tenant_id == tenant_id && scope.user_id == user_id;
      if (keep) {
        ++it;
        continue;
      }
      if (it->second.grant) grants.push_back(*it->second.grant);
      it = leases->erase(it);
    }
  }
  for (const auto& grant : grants) {
    auto uploads = co_await workspace.uploads().lock();
    workspace::discard_workspace_uploads(*uploads, grant);
  }
}

void prune_transfer_staging(const fs::path& transfers_dir) {
  std::error_code ec;
  fs::directory_iterator it(transfers_dir, ec);
  if (ec) return;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // A symbolic link is never followed into a directory elsewhere.
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    const fs::path dir = it->path();
    const fs::path meta_path = dir / "meta.json";
    // The record lists every received chunk, so a large transfer's one runs to megabytes;
    // the bound only keeps a stray huge file out of memory.
    auto text = pelto::files::read_bounded(meta_path, kMaxTransferMetaBytes);
    if (!text) {
      fs::remove_all(dir, entry_ec);
      continue;
    }
    const auto written = fs::last_write_time(meta_path, entry_ec);
    if (!entry_ec && written >= hour_ago) continue;
    if (auto meta = transfer::transfer_meta_from_json(*text))
      remove_staged_partial(transfers_dir, *meta);
    fs::remove_all(dir, entry_ec);
  }
}

async::Task<std::expected<void, std::string>> configure_node_runtime(
    std::shared_ptr<NodeRuntime> runtime, NodeConfig config, bool background) {
  const std::shared_ptr<const NodeHost> host_ref = runtime->host();
  const NodeHost& host = *host_ref;
  pelto::log::get("lib")->info(
      "configure_node_runtime: gateway_url={}, avatar_id={}, node_id={}, client_id={}",
      config.gateway_url, config.avatar_id, config.node_id, config.client_id);
  if (config.gateway_url.empty()) co_return std::unexpected(std::string("gateway_url is required"));

  if (config.role != NodeRole::Client) {
    if (host.accessibility_trusted) (void)host.accessibility_trusted(true);
    if (config.settings.screen_enabled && host.ensure_screen_capture_access) {
      (void)host.ensure_screen_capture_access();
    }
  }

  auto lifecycle = co_await runtime->lifecycle_lock().lock();
  async::Executor executor = host.executor;
  if (!executor) executor = co_await async::asio::this_coro::executor;
  const auto bound = host.supervisor_stop_bound;

  const std::string new_key = principal_key(config);
  std::optional<std::string> old_key;
  {
    auto key = co_await runtime->principal_key().lock();
    old_key = *key;
  }
  if (old_key != new_key) {
    auto stop = stop_all_connections(runtime);
    co_await std::move(stop);
    if (release_decision(old_key, config.server_url) == WorkspaceRelease::Full) {
      auto release = release_workspace_state(*runtime->workspace());
      co_await std::move(release);
    } else {
      auto release =
          partial_release_workspace(*runtime->workspace(), config.tenant_id, config.user_id);
      co_await std::move(release);
    }
    auto key = co_await runtime->principal_key().lock();
    *key = new_key;
  }

  std::optional<AvatarConnection> previous;
  {
    auto connections = co_await runtime->connections().lock();
    previous = connections->erase(config.avatar_id);
  }
  if (previous) {
    auto stop = stop_avatar_connection(std::move(*previous), bound);
    co_await std::move(stop);
  }

  bool became_primary = false;
  {
    auto primary = co_await runtime->primary_avatar().lock();
    if (!background || !primary->has_value()) {
      *primary = config.avatar_id;
      became_primary = true;
    }
  }
  if (became_primary) {
    std::optional<std::string> key;
    {
      auto k = co_await runtime->principal_key().lock();
      key = *k;
    }
    if (host.events) {
      nlohmann::ordered_json payload;
      payload["avatarId"] = config.avatar_id;
      payload["principalKey"] =
          key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
      host.events->emit("node-runtime:primary-avatar", payload);
    }
  }

  logger()->info("Configuring NodeRuntime: gateway={} avatar={} node_id={} caps={}",
                 config.gateway_url, config.avatar_id, config.node_id,
                 quoted_list(advertised_caps(config.settings)));

  const fs::path data_dir = host.data_dir.empty() ? pelto::files::app_data_dir() : host.data_dir;
  platform::PlatformOptions platform_options;
  platform_options.data_dir = data_dir;
  const std::shared_ptr<platform::NodePlatform> node_platform =
      platform::MacosPlatform::create(platform_options);
  auto make_dirs = async::run_blocking([node_platform] {
    ensure_directory(node_platform->data_dir());
    ensure_directory(node_platform->transfers_dir());
    ensure_directory(node_platform->security_dir());
  });
  co_await std::move(make_dirs);

  RetainedDomains retained;
  {
    auto slot = co_await runtime->retained_domains().lock();
    if (!slot->has_value()) {
      RetainedDomains built;
      built.browser_bridge = std::make_shared<BrowserBridgeState>();
      auto prune = async::run_blocking(
          [dir = node_platform->transfers_dir()] { prune_transfer_staging(dir); });
      co_await std::move(prune);
      std::weak_ptr<EventSink> events = host.events;
      built.transfers = std::make_shared<transfer::TransferEngine>(
          node_platform->transfers_dir(), [events](const nlohmann::ordered_json& progress) {
            if (auto sink = events.lock()) sink->emit("node-runtime:transfer-progress", progress);
          });
      built.computer_use = std::make_shared<computer_use::ComputerUseHandler>();
      *slot = built;
    }
    retained = **slot;
  }

  std::shared_ptr<approvals::AppHandle> app = host.app;
  if (!app) app = std::make_shared<NoAppHandle>();
  std::shared_ptr<approvals::ApprovalBroker> broker = host.approvals;
  if (!broker) {
    broker = approvals::ApprovalBroker::create(
        std::make_shared<approvals::ApprovalWindow>(app, pelto::desktop::simulated_workspace()));
  }
  // Reads the approval policy file.
  auto load_approvals = async::run_blocking([dir = node_platform->security_dir(), broker] {
    return approvals::ExecApprovalContext::create(dir, broker);
  });
  auto approvals = co_await std::move(load_approvals);
  // The logger creates its folder.
  auto make_audit = async::run_blocking(async::BlockingKind::AuditWrite, [data_dir] {
    return std::make_shared<AuditLogger>(data_dir);
  });
  auto audit = co_await std::move(make_audit);

  auto dispatcher = std::make_shared<CommandDispatcher>();
  dispatcher->set_audit_logger(std::move(audit));
  dispatcher->set_rate_limiter(std::make_shared<RateLimiter>());

  const std::vector<std::shared_ptr<CommandHandler>> domains = {
      std::make_shared<system::SystemHandler>(app, node_platform, approvals),
      std::make_shared<transfer::TransferHandler>(),
      std::make_shared<browser_bridge::BrowserBridgeHandler>(),
      std::make_shared<canvas::CanvasHandler>(),
      std::make_shared<screen::ScreenHandler>(),
      std::make_shared<filesystem::FilesystemHandler>(std::make_shared<ContextApprover>(approvals),
                                                      runtime->fs_policy()),
      std::make_shared<workspace::WorkspaceHandler>(),
      std::make_shared<clipboard::ClipboardHandler>(),
      std::make_shared<sysinfo::SysinfoHandler>(),
      std::make_shared<process::ProcessHandler>(),
      std::make_shared<browser_runtime::BrowserRuntimeHandler>(),
      retained.computer_use,
  };
  std::set<std::string> names;
  for (const auto& domain : domains) {
    dispatcher->register_handler(domain);
    for (auto& name : domain->commands()) names.insert(std::move(name));
  }
  if (logger()->should_log(spdlog::level::info)) {
    logger()->info("Node Runtime initialized with {} commands: {}", names.size(),
                   quoted_list(std::vector<std::string>(names.begin(), names.end())));
  }

  auto context = std::make_shared<ConnectionContext>(config, data_dir, host.events);
  context->runtime = runtime;
  context->menu = host.menu;
  context->dispatcher = dispatcher;
  context->timings = host.timings;
  SessionWiring wiring;
  wiring.executor = executor;
  wiring.subscribe_node_events = host.subscribe_node_events;
  wiring.after_invoke = [weak = std::weak_ptr<NodeRuntime>(runtime)] {
    return close_idle_weak(weak);
  };
  wiring.node_list = host.node_list;
  install_session_hooks(*context, std::move(wiring));
  AvatarConnection entry{context,
                         async::spawn(executor, gateway_supervisor(context), "gateway_supervisor"),
                         approvals};
  logger()->info("Node Runtime started");

  std::optional<AvatarConnection> replaced;
  {
    auto connections = co_await runtime->connections().lock();
    replaced = connections->insert(config.avatar_id, std::move(entry));
  }
  // An entry that appeared meanwhile is stopped like the one replaced above.
  if (replaced) {
    auto stop = stop_avatar_connection(std::move(*replaced), bound);
    co_await std::move(stop);
  }

  auto idle = close_idle_avatar_connections(runtime);
  co_await std::move(idle);
  co_return std::expected<void, std::string>{};
}

}  // namespace pelto::node_runtime
