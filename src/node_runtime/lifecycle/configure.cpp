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
#include "node_runtime/app_handle.hpp"
#include "node_runtime/config/capability_catalog.hpp"
#include "node_runtime/gateway/gateway_connection.hpp"
#include "node_runtime/gateway/gateway_supervisor.hpp"
#include "node_runtime/gateway/node_events.hpp"
#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime {

namespace fs = std::filesystem;
namespace async = pelto::async;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime"); }

// Stands in when the application lent no handle: every window request fails.
class NoAppHandle final : public AppHandle {
 public:
  bool has_window(std::string_view) override { return false; }
  AppResult<> create_window(const WindowSpec&) override { return fail(); }
  AppResult<> set_window_size(std::string_view, double, double) override { return fail(); }
  AppResult<> center_window(std::string_view) override { return fail(); }
  AppResult<> show_window(std::string_view) override { return fail(); }
  AppResult<> unminimize_window(std::string_view) override { return fail(); }
  AppResult<> focus_window(std::string_view) override { return fail(); }
  AppResult<> hide_window(std::string_view) override { return fail(); }
  AppResult<> emit(const std::string&, const nlohmann::ordered_json&) override { return fail(); }
  AppResult<> emit_to(const std::string&, const std::string&,
                      const nlohmann::ordered_json&) override {
    return fail();
  }
  AppResult<> run_on_main(std::function<void()>) override { return fail(); }

 private:
  static AppResult<> fail() { return std::unexpected("application not available"); }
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
  if (auto made = pelto::files::ensure_dir(dir, pelto::files::kPrivateDirMode); !made) {
    logger()->error("Failed to create directory {}: {}", dir.string(), made.error().reason());
  }
}

async::Task<void> close_idle_weak(std::weak_ptr<NodeRuntime> weak) {
  auto runtime = weak.lock();
  if (!runtime) co_return;
  auto idle = close_idle_avatar_connections(runtime);
  co_await std::move(idle);
}

}  // namespace

// Created here, beside what the host lends, so that the runtime's own room needs nothing of
// the lifecycle above it.
std::shared_ptr<NodeRuntime> NodeRuntime::create() {
  return create(std::make_shared<NodeHost>(), {});
}

std::shared_ptr<NodeRuntime> NodeRuntime::create(std::shared_ptr<const NodeHost> host,
                                                 DomainSet domains) {
  std::shared_ptr<NodeRuntime> runtime(new NodeRuntime());
  runtime->host_ = host ? std::move(host) : std::make_shared<NodeHost>();
  runtime->domains_ = std::move(domains);
  // Nothing else holds the runtime yet, so the lock is free.
  if (auto paths = runtime->paths_.try_lock()) **paths = runtime->host_->paths;
  pelto::log::get("node_runtime")
      ->info("NodeRuntime created (idle, waiting for configure_node_runtime)");
  return runtime;
}

PrincipalRelease release_decision(const std::optional<std::string>& old_principal_key,
                                  std::string_view new_server_url) {
  if (!old_principal_key) return PrincipalRelease::Partial;
  auto old = pelto::json::parse(*old_principal_key);
  if (!old) return PrincipalRelease::Partial;
  if (old->is_array() && !old->items.empty() && old->items.front().is_string() &&
      old->items.front().text == trimmed_server_url(new_server_url)) {
    return PrincipalRelease::Partial;
  }
  return PrincipalRelease::Full;
}

namespace {

// The system's prompts for what a node (not a client) acts through.
void ask_for_access(const NodeHost& host, const NodeConfig& config) {
  if (config.role == NodeRole::Client) return;
  if (host.accessibility_trusted) (void)host.accessibility_trusted(true);
  if (config.settings.screen_enabled && host.ensure_screen_capture_access) {
    (void)host.ensure_screen_capture_access();
  }
}

// Another principal stops every connection and releases what the old one owned.
async::Task<void> switch_principal(std::shared_ptr<NodeRuntime> runtime, NodeConfig config) {
  const std::string new_key = principal_key(config);
  std::optional<std::string> old_key;
  {
    auto key = co_await runtime->principal_key().lock();
    old_key = *key;
  }
  if (old_key == new_key) co_return;
  auto stop = stop_all_connections(runtime);
  co_await std::move(stop);
  auto release =
      release_principal_state(runtime, PrincipalChange{release_decision(old_key, config.server_url),
                                                       config.tenant_id, config.user_id});
  co_await std::move(release);
  auto key = co_await runtime->principal_key().lock();
  *key = new_key;
}

// The avatar's earlier connection, if any, stops before its new one is built.
async::Task<void> stop_previous(std::shared_ptr<NodeRuntime> runtime, std::string avatar_id,
                                std::chrono::milliseconds bound) {
  std::optional<AvatarConnection> previous;
  {
    auto connections = co_await runtime->connections().lock();
    previous = connections->erase(avatar_id);
  }
  if (!previous) co_return;
  auto stop = stop_avatar_connection(std::move(*previous), bound);
  co_await std::move(stop);
}

// A foreground configuration, or the first one, makes its avatar the primary one, which the
// pages hear with the principal key in force.
async::Task<void> claim_primary(std::shared_ptr<NodeRuntime> runtime, std::string avatar_id,
                                bool background) {
  {
    auto primary = co_await runtime->primary_avatar().lock();
    if (background && primary->has_value()) co_return;
    *primary = avatar_id;
  }
  std::optional<std::string> key;
  {
    auto k = co_await runtime->principal_key().lock();
    key = *k;
  }
  const auto& events = runtime->host()->events;
  if (!events) co_return;
  nlohmann::ordered_json payload;
  payload["avatarId"] = avatar_id;
  payload["principalKey"] = key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
  events->emit("node-runtime:primary-avatar", payload);
}

// The platform over the data directory, with its folders made.
async::Task<std::shared_ptr<platform::NodePlatform>> open_platform(fs::path data_dir) {
  platform::PlatformOptions options;
  options.data_dir = data_dir;
  std::shared_ptr<platform::NodePlatform> node_platform = platform::MacosPlatform::create(options);
  auto make_dirs = async::run_blocking([node_platform] {
    ensure_directory(node_platform->data_dir());
    ensure_directory(node_platform->transfers_dir());
    ensure_directory(node_platform->security_dir());
  });
  co_await std::move(make_dirs);
  co_return node_platform;
}

// The process's path policy: the host's, or the saved one read once.
async::Task<std::shared_ptr<policy::FsPolicyState>> path_policy(
    std::shared_ptr<NodeRuntime> runtime, fs::path data_dir) {
  auto paths = co_await runtime->paths().lock();
  if (!*paths) {
    // A missing or unreadable file gives the default folders.
    auto load = async::run_blocking(
        [file = data_dir / "fs_policy.json"] { return policy::load_fs_policy_state(file); });
    *paths = co_await std::move(load);
  }
  co_return *paths;
}

// What this configuration lends every domain.
async::Task<DomainLoan> lend(std::shared_ptr<NodeRuntime> runtime, NodeConfig config,
                             std::shared_ptr<platform::NodePlatform> node_platform,
                             fs::path data_dir, std::shared_ptr<const CommandDispatcher> commands,
                             async::Executor executor) {
  const NodeHost& host = *runtime->host();
  DomainLoan loan;
  loan.app = host.app ? host.app : std::make_shared<NoAppHandle>();
  loan.platform = node_platform;
  auto paths = path_policy(runtime, data_dir);
  loan.paths = co_await std::move(paths);
  loan.commands = std::move(commands);
  if (host.approvals) {
    // Reads the approval policy file.
    auto load_approvals = async::run_blocking(
        [build = host.approvals, dir = node_platform->security_dir()] { return build(dir); });
    loan.approvals = co_await std::move(load_approvals);
  }
  loan.approval_broker = host.approval_broker;
  loan.data_dir = data_dir;
  loan.events = host.events;
  loan.avatar_id = config.avatar_id;
  loan.avatar_link = std::make_shared<AvatarLink>();
  loan.executor = executor;
  loan.node_id = config.node_id;
  loan.tenant_id = config.tenant_id;
  loan.user_id = config.user_id;
  loan.config = std::make_shared<const NodeConfig>(std::move(config));
  co_return loan;
}

// What the domains keep across configurations, built by the first one after idle.
async::Task<RetainedDomains> retain_domains(std::shared_ptr<NodeRuntime> runtime, DomainLoan loan) {
  auto slot = co_await runtime->retained_domains().lock();
  if (!slot->has_value()) {
    RetainedDomains built;
    for (const auto& domain : runtime->domains()) {
      auto keep = domain->retain(loan);
      built.push_back(co_await std::move(keep));
    }
    *slot = std::move(built);
  }
  co_return **slot;
}

// Registers every domain's handler, with the audit log and a fresh rate limiter; a command two
// domains list refuses the configuration.
async::Task<std::expected<void, std::string>> fill_dispatcher(
    std::shared_ptr<CommandDispatcher> dispatcher, const DomainSet& domains,
    RetainedDomains retained, DomainLoan loan) {
  // The logger creates its folder.
  auto make_audit = async::run_blocking(async::BlockingKind::AuditWrite, [dir = loan.data_dir] {
    return std::make_shared<AuditLogger>(dir);
  });
  auto audit = co_await std::move(make_audit);
  dispatcher->set_audit_logger(std::move(audit));
  dispatcher->set_rate_limiter(std::make_shared<RateLimiter>());
  std::set<std::string> names;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    DomainLoan lent = loan;
    lent.retained = i < retained.size() ? retained[i] : nullptr;
    auto handler = domains[i]->build(std::move(lent));
    if (!handler) continue;
    if (auto registered = dispatcher->register_handler(handler, domains[i]->name()); !registered) {
      logger()->error("Node Runtime not configured: {}", registered.error());
      co_return std::unexpected(registered.error());
    }
    for (auto& name : handler->commands()) names.insert(std::move(name));
  }
  if (logger()->should_log(spdlog::level::info)) {
    logger()->info("Node Runtime initialized with {} commands: {}", names.size(),
                   quoted_list(std::vector<std::string>(names.begin(), names.end())));
  }
  co_return std::expected<void, std::string>{};
}

// The avatar's connection: its context, what its sessions need of the node, and the supervisor
// started.
AvatarConnection start_connection(std::shared_ptr<NodeRuntime> runtime, const NodeConfig& config,
                                  const DomainLoan& loan,
                                  std::shared_ptr<CommandDispatcher> dispatcher) {
  const NodeHost& host = *runtime->host();
  auto context = std::make_shared<ConnectionContext>(config, loan.data_dir, host.events);
  context->runtime = runtime;
  context->menu = host.menu;
  context->avatar_link = loan.avatar_link;
  loan.avatar_link->set_sender([weak = std::weak_ptr<ConnectionContext>(context)](
                                   nlohmann::json params) -> async::Task<NodeResult<>> {
    auto ctx = weak.lock();
    if (!ctx) co_return std::unexpected(NodeError::web_socket("the connection has stopped"));
    auto sending = send_node_event_frame(context_link(ctx), std::move(params));
    co_return co_await std::move(sending);
  });
  context->dispatcher = std::move(dispatcher);
  context->timings = host.timings;
  SessionWiring wiring;
  wiring.executor = loan.executor;
  wiring.subscribe_node_events = host.subscribe_node_events;
  wiring.after_invoke = [weak = std::weak_ptr<NodeRuntime>(runtime)] {
    return close_idle_weak(weak);
  };
  wiring.node_list = host.node_list;
  context->wiring = std::move(wiring);
  AvatarConnection entry{
      context, async::spawn(loan.executor, gateway_supervisor(context), "gateway_supervisor"),
      loan.approvals};
  logger()->info("Node Runtime started");
  return entry;
}

// Enters the connection in the table; an entry that appeared meanwhile is stopped like the one
// replaced before.
async::Task<void> enter_connection(std::shared_ptr<NodeRuntime> runtime, std::string avatar_id,
                                   AvatarConnection entry, std::chrono::milliseconds bound) {
  std::optional<AvatarConnection> replaced;
  {
    auto connections = co_await runtime->connections().lock();
    replaced = connections->insert(avatar_id, std::move(entry));
  }
  if (!replaced) co_return;
  auto stop = stop_avatar_connection(std::move(*replaced), bound);
  co_await std::move(stop);
}

}  // namespace

async::Task<std::expected<void, std::string>> configure_node_runtime(
    std::shared_ptr<NodeRuntime> runtime, NodeConfig config, bool background) {
  const NodeHost& host = *runtime->host();
  pelto::log::get("lib")->info(
      "configure_node_runtime: gateway_url={}, avatar_id={}, node_id={}, client_id={}",
      config.gateway_url, config.avatar_id, config.node_id, config.client_id);
  if (config.gateway_url.empty()) co_return std::unexpected(std::string("gateway_url is required"));
  ask_for_access(host, config);

  auto lifecycle = co_await runtime->lifecycle_lock().lock();
  async::Executor executor = host.executor;
  if (!executor) executor = co_await async::asio::this_coro::executor;
  const auto bound = host.supervisor_stop_bound;
  auto principal = switch_principal(runtime, config);
  co_await std::move(principal);
  auto previous = stop_previous(runtime, config.avatar_id, bound);
  co_await std::move(previous);
  auto primary = claim_primary(runtime, config.avatar_id, background);
  co_await std::move(primary);
  logger()->info("Configuring NodeRuntime: gateway={} avatar={} node_id={} caps={}",
                 config.gateway_url, config.avatar_id, config.node_id,
                 quoted_list(advertised_caps(config.settings)));

  const fs::path data_dir = host.data_dir.empty() ? pelto::files::app_data_dir() : host.data_dir;
  auto opened = open_platform(data_dir);
  auto node_platform = co_await std::move(opened);
  auto dispatcher = std::make_shared<CommandDispatcher>();
  auto lending = lend(runtime, config, node_platform, data_dir, dispatcher, executor);
  DomainLoan loan = co_await std::move(lending);
  auto retaining = retain_domains(runtime, loan);
  RetainedDomains retained = co_await std::move(retaining);
  auto filling = fill_dispatcher(dispatcher, runtime->domains(), std::move(retained), loan);
  if (auto filled = co_await std::move(filling); !filled) co_return filled;

  auto entry = start_connection(runtime, config, loan, std::move(dispatcher));
  auto entering = enter_connection(runtime, config.avatar_id, std::move(entry), bound);
  co_await std::move(entering);
  auto idle = close_idle_avatar_connections(runtime);
  co_await std::move(idle);
  co_return std::expected<void, std::string>{};
}

}  // namespace pelto::node_runtime
