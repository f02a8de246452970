#pragma once
// A node runtime over a temporary data directory with a recording host, for the
// configure, disconnect and page-command tests of the runtime and of its domains.
// Connections either run real supervisors against loopback gateways or stand-in
// supervisors the test controls. Without a domain set of its own, the runtime has one
// stand-in domain that holds the avatars and keeps the connections the test says.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::testing {

namespace async = pelto::async;

// Ends as soon as shutdown is requested.
inline async::Task<void> obedient_supervisor(ContextPtr ctx) { co_await ctx->shutdown_signalled(); }

// Ignores the shutdown flag and ends only when the test releases it.
inline async::Task<void> stubborn_supervisor(async::CancellationToken release) {
  co_await release.cancelled();
}

// Holds avatars for a tenant and user, as leases do; a principal change drops the holds
// it does not keep. Its retained object keeps every connection open while `busy`.
class HoldingDomain final : public PendingDomainFactory {
 public:
  struct Hold {
    std::string avatar;
    std::optional<std::string> tenant_id;
    std::optional<std::string> user_id;
  };
  struct Retained final : RetainedState {
    std::atomic<bool> busy{false};
    bool keeps_connections_open() const override { return busy.load(); }
  };

  HoldingDomain() : PendingDomainFactory("holding", table()) {}

  async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan) const override {
    ++retains;
    co_return std::make_shared<Retained>();
  }
  async::Task<void> release(PrincipalChange change) const override {
    auto holds = co_await holds_.lock();
    releases.push_back(change);
    std::erase_if(*holds, [&](const Hold& h) {
      return change.release == PrincipalRelease::Full || !change.tenant_id || !change.user_id ||
             h.tenant_id != change.tenant_id || h.user_id != change.user_id;
    });
  }
  async::Task<bool> holds_avatar(std::string avatar_id) const override {
    auto holds = co_await holds_.lock();
    co_return std::any_of(holds->begin(), holds->end(),
                          [&](const Hold& h) { return h.avatar == avatar_id; });
  }

  void hold(async::Runtime& rt, Hold h) const {
    rt.block_on([](const HoldingDomain* self, Hold h) -> async::Task<void> {
      auto holds = co_await self->holds_.lock();
      holds->push_back(std::move(h));
    }(this, std::move(h)));
  }
  std::vector<std::string> held(async::Runtime& rt) const {
    return rt.block_on([](const HoldingDomain* self) -> async::Task<std::vector<std::string>> {
      auto holds = co_await self->holds_.lock();
      std::vector<std::string> out;
      for (const auto& h : *holds) out.push_back(h.avatar);
      co_return out;
    }(this));
  }
  // The table the avatar checks wait on, for a test that parks one there.
  async::AsyncCell<std::vector<Hold>>& holds() const { return holds_; }

  mutable std::atomic<int> retains{0};
  // Read only once the runtime is quiet.
  mutable std::vector<PrincipalChange> releases;

 private:
  static const CommandTable<PendingDomain>& table() {
    static const CommandTable<PendingDomain> rows = {{"holding.ping", no_params, not_implemented}};
    return rows;
  }
  mutable async::AsyncCell<std::vector<Hold>> holds_;
};

struct RuntimeFixture {
  async::Runtime rt{4};
  pelto::test::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  RecordingMainLoop main_loop{app};
  std::atomic<int> rebuilds{0};
  std::shared_ptr<TrayStatus> menu = std::make_shared<TrayStatus>([this] { ++rebuilds; });
  std::atomic<int> accessibility_prompts{0};
  std::atomic<int> screen_prompts{0};
  std::shared_ptr<HoldingDomain> holding = std::make_shared<HoldingDomain>();
  std::shared_ptr<NodeRuntime> runtime;

  explicit RuntimeFixture(std::chrono::milliseconds stop_bound = std::chrono::milliseconds(5000))
      : RuntimeFixture(std::nullopt, stop_bound) {}
  // `domains` replaces the stand-in domain; `threads` run the asynchronous runtime; `paths` is
  // the path policy lent (null: the one saved in the data directory).
  explicit RuntimeFixture(std::optional<DomainSet> domains,
                          std::chrono::milliseconds stop_bound = std::chrono::milliseconds(5000),
                          ApprovalServiceFactory approvals = {}, std::size_t threads = 4,
                          std::shared_ptr<approvals::ApprovalBroker> broker = nullptr,
                          std::shared_ptr<policy::FsPolicyState> paths = nullptr)
      : rt(threads) {
    auto host = std::make_shared<NodeHost>();
    host->executor = rt.executor();
    host->data_dir = dir.path() / "data";
    host->events = sink;
    host->menu = menu;
    host->app = app;
    host->approvals = std::move(approvals);
    host->approval_broker = std::move(broker);
    host->paths = std::move(paths);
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
    runtime = NodeRuntime::create(host, domains ? std::move(*domains) : DomainSet{holding});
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

  // The stand-in domain holds `avatar` for tenant t1 and this user.
  void hold(std::string avatar, std::optional<std::string> user = "u1") {
    holding->hold(rt, {std::move(avatar), "t1", std::move(user)});
  }
  std::vector<std::string> held() { return holding->held(rt); }

  // What the domain of this name retained, once a configuration built it.
  template <class State>
  std::shared_ptr<State> retained(std::string domain) {
    return std::dynamic_pointer_cast<State>(
        rt.block_on(runtime->retained_state(std::move(domain))));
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
  void retain_domains() {
    rt.block_on(
        [](std::shared_ptr<NodeRuntime> r, std::filesystem::path data) -> async::Task<void> {
          platform::PlatformOptions options;
          options.data_dir = data;
          DomainLoan loan;
          loan.platform = platform::MacosPlatform::create(options);
          RetainedDomains built;
          for (const auto& domain : r->domains()) {
            auto keep = domain->retain(loan);
            built.push_back(co_await std::move(keep));
          }
          auto slot = co_await r->retained_domains().lock();
          *slot = std::move(built);
        }(runtime, data_dir()));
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
