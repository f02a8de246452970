#pragma once
// A node runtime over a temporary data directory with a recording host, for the
// configure, disconnect and page-command tests. Connections either run real
// supervisors against loopback gateways or stand-in supervisors the test controls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/approvals/recording_app_handle.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/gateway/gateway_test_harness.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "node_runtime/menu_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::testing {

namespace async = pelto::async;

// Ends as soon as shutdown is requested.
inline async::Task<void> obedient_supervisor(ContextPtr ctx) { co_await ctx->shutdown_signalled(); }

// Ignores the shutdown flag and ends only when the test releases it.
inline async::Task<void> stubborn_supervisor(async::CancellationToken release) {
  co_await release.cancelled();
}

struct RuntimeFixture {
  async::Runtime rt{4};
  pelto::test::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::atomic<int> rebuilds{0};
  std::shared_ptr<MenuState> menu = std::make_shared<MenuState>([this] { ++rebuilds; });
  std::atomic<int> accessibility_prompts{0};
  std::atomic<int> screen_prompts{0};
  std::shared_ptr<workspace::WorkspaceState> workspace =
      std::make_shared<workspace::WorkspaceState>();
  std::shared_ptr<NodeRuntime> runtime;

  explicit RuntimeFixture(std::chrono::milliseconds stop_bound = std::chrono::milliseconds(5000)) {
    auto host = std::make_shared<NodeHost>();
    host->executor = rt.executor();
    host->data_dir = dir.path() / "data";
    host->events = sink;
    host->menu = menu;
    host->app = std::make_shared<approvals::RecordingAppHandle>();
    host->accessibility_trusted = [this](bool) {
      ++accessibility_prompts;
      return true;
    };
    host->ensure_screen_capture_access = [this] {
      ++screen_prompts;
      return true;
    };
    host->timings = fast_timings();
    host->node_list.first_delay = std::chrono::hours(1);
    host->supervisor_stop_bound = stop_bound;
    runtime =
        NodeRuntime::create(host, filesystem::FsPolicyState::from_allowed_dirs({}), workspace);
  }
  // Supervisors must end before the asynchronous runtime goes.
  ~RuntimeFixture() { rt.block_on(disconnect_runtime(runtime)); }

  const std::filesystem::path data_dir() const { return dir.path() / "data"; }

  NodeConfig config(std::string url, std::string avatar, std::optional<std::string> user = "u1") {
    auto c = test_config(std::move(url));
    c.avatar_id = avatar;
    c.avatar_name = "Name of " + avatar;
    c.tenant_id = "t1";
    c.user_id = std::move(user);
    return c;
  }

  std::expected<void, std::string> configure(NodeConfig c, bool background = false) {
    return rt.block_on(configure_node_runtime(runtime, std::move(c), background));
  }

  std::vector<std::string> ids() {
    return rt.block_on([](std::shared_ptr<NodeRuntime> r) -> async::Task<std::vector<std::string>> {
      auto c = co_await r->connections().lock();
      auto out = c->avatar_ids();
      std::sort(out.begin(), out.end());
      co_return out;
    }(runtime));
  }

  ContextPtr context_of(std::string avatar) {
    return rt.block_on(
        [](std::shared_ptr<NodeRuntime> r, std::string a) -> async::Task<ContextPtr> {
          auto c = co_await r->connections().lock();
          const auto* e = c->find(a);
          co_return e ? e->context : nullptr;
        }(runtime, std::move(avatar)));
  }

  async::TaskHandle supervisor_of(std::string avatar) {
    return rt.block_on(
        [](std::shared_ptr<NodeRuntime> r, std::string a) -> async::Task<async::TaskHandle> {
          auto c = co_await r->connections().lock();
          const auto* e = c->find(a);
          co_return e ? e->supervisor : async::TaskHandle{};
        }(runtime, std::move(avatar)));
  }

  std::optional<std::string> primary() {
    return rt.block_on(
        [](std::shared_ptr<NodeRuntime> r) -> async::Task<std::optional<std::string>> {
          auto p = co_await r->primary_avatar().lock();
          co_return *p;
        }(runtime));
  }

  void set_primary(std::optional<std::string> avatar) {
    rt.block_on(
        [](std::shared_ptr<NodeRuntime> r, std::optional<std::string> a) -> async::Task<void> {
          auto p = co_await r->primary_avatar().lock();
          *p = std::move(a);
        }(runtime, std::move(avatar)));
  }

  void add_lease(std::string lease_id, std::string avatar,
                 workspace::LeaseScope scope = {"t1", "u1"},
                 std::optional<workspace::UploadGrant> grant = std::nullopt) {
    rt.block_on([](std::shared_ptr<workspace::WorkspaceState> ws, std::string id,
                   workspace::WorkspaceLease lease) -> async::Task<void> {
      auto l = co_await ws->leases().lock();
      (*l)[id] = std::move(lease);
    }(workspace, std::move(lease_id),
                                                    workspace::WorkspaceLease{std::move(scope),
                                                                              std::move(avatar),
                                                                              std::move(grant)}));
  }

  std::vector<std::string> lease_ids() {
    return rt.block_on(
        [](std::shared_ptr<workspace::WorkspaceState> ws) -> async::Task<std::vector<std::string>> {
          auto l = co_await ws->leases().lock();
          std::vector<std::string> out;
          for (const auto& [id, lease] : *l) out.push_back(id);
          co_return out;
        }(workspace));
  }

  void add_upload(std::string upload_id, workspace::UploadGrant grant, std::filesystem::path file) {
    rt.block_on([](std::shared_ptr<workspace::WorkspaceState> ws, std::string id,
                   workspace::WorkspaceUpload up) -> async::Task<void> {
      auto u = co_await ws->uploads().lock();
      (*u)[id] = std::move(up);
    }(workspace, std::move(upload_id),
                                                  workspace::WorkspaceUpload{std::move(grant),
                                                                             std::move(file)}));
  }

  // A connection entry run by `supervisor` instead of a gateway session; `ctx` is built
  // when not given.
  ContextPtr add_connection(std::string avatar, async::TaskHandle supervisor = {},
                            bool obedient = true, ContextPtr ctx = nullptr) {
    if (!ctx) {
      ctx = std::make_shared<ConnectionContext>(config("ws://127.0.0.1:1/", avatar), dir.path(),
                                                sink);
    }
    ctx->runtime = runtime;
    if (obedient)
      supervisor = async::spawn(rt.executor(), obedient_supervisor(ctx), "test supervisor");
    rt.block_on(
        [](std::shared_ptr<NodeRuntime> r, ContextPtr c, async::TaskHandle h) -> async::Task<void> {
          auto t = co_await r->connections().lock();
          t->insert(c->config.avatar_id, AvatarConnection{c, std::move(h), nullptr});
        }(runtime, ctx, std::move(supervisor)));
    return ctx;
  }

  void set_state(const ContextPtr& ctx, ConnectionState state) {
    rt.block_on([](ContextPtr c, ConnectionState s) -> async::Task<void> {
      auto g = co_await c->state.lock();
      *g = s;
    }(ctx, state));
  }

  // Builds the retained objects as a first configuration would, without a connection.
  std::shared_ptr<transfer::TransferEngine> retain_transfer_engine() {
    auto engine = std::make_shared<transfer::TransferEngine>(data_dir() / "transfers");
    rt.block_on([](std::shared_ptr<NodeRuntime> r,
                   std::shared_ptr<transfer::TransferEngine> e) -> async::Task<void> {
      auto slot = co_await r->retained_domains().lock();
      *slot = RetainedDomains{std::make_shared<BrowserBridgeState>(), nullptr, std::move(e)};
    }(runtime, engine));
    return engine;
  }

  std::vector<std::string> primary_events() {
    std::vector<std::string> out;
    for (const auto& e : sink->events_named("node-runtime:primary-avatar")) {
      out.push_back(e.payload["avatarId"].get<std::string>());
    }
    return out;
  }
};

}  // namespace pelto::node_runtime::testing
