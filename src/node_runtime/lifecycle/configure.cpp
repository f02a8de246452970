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
#include "node_runtime/gateway/gateway_supervisor.hpp"
#include "node_runtime/gateway/node_events.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "node_runtime/menu_state.hpp"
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
    auto release = release_principal_state(
        runtime, PrincipalChange{release_decision(old_key, config.server_url), config.tenant_id,
                                 config.user_id});
    co_await std::move(release);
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

  auto dispatcher = std::make_shared<CommandDispatcher>();
  DomainLoan loan;
  loan.app = host.app ? host.app : std::make_shared<NoAppHandle>();
  loan.platform = node_platform;
  {
    auto paths = co_await runtime->paths().lock();
    if (!*paths) {
      // A missing or unreadable file gives the default folders.
      auto load = async::run_blocking(
          [file = data_dir / "fs_policy.json"] { return policy::load_fs_policy_state(file); });
      *paths = co_await std::move(load);
    }
    loan.paths = *paths;
  }
  loan.commands = dispatcher;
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
  loan.config = std::make_shared<const NodeConfig>(config);
  auto avatar_link = std::make_shared<AvatarLink>();
  loan.avatar_link = avatar_link;
  loan.executor = executor;
  loan.node_id = config.node_id;
  loan.tenant_id = config.tenant_id;
  loan.user_id = config.user_id;

  const DomainSet& domains = runtime->domains();
  RetainedDomains retained;
  {
    auto slot = co_await runtime->retained_domains().lock();
    if (!slot->has_value()) {
      RetainedDomains built;
      for (const auto& domain : domains) {
        auto keep = domain->retain(loan);
        built.push_back(co_await std::move(keep));
      }
      *slot = std::move(built);
    }
    retained = **slot;
  }

  // The logger creates its folder.
  auto make_audit = async::run_blocking(async::BlockingKind::AuditWrite, [data_dir] {
    return std::make_shared<AuditLogger>(data_dir);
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

  auto context = std::make_shared<ConnectionContext>(config, data_dir, host.events);
  context->runtime = runtime;
  context->menu = host.menu;
  context->avatar_link = avatar_link;
  avatar_link->set_sender([weak = std::weak_ptr<ConnectionContext>(context)](
                              nlohmann::json params) -> async::Task<NodeResult<>> {
    auto ctx = weak.lock();
    if (!ctx) co_return std::unexpected(NodeError::web_socket("the connection has stopped"));
    auto sending = send_node_event_frame(context_link(ctx), std::move(params));
    co_return co_await std::move(sending);
  });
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
                         loan.approvals};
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
