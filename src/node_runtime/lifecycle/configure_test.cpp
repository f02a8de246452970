#include "node_runtime/lifecycle/configure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "common/async/cancellation_token.hpp"
#include "common/async/deadline.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using pelto::test::WsPeer;
using pelto::test::WsServer;
using testing::RuntimeFixture;
namespace fs = std::filesystem;

// Ends a while after shutdown is requested.
async::Task<void> lingering_supervisor(ContextPtr ctx, std::chrono::milliseconds linger) {
  co_await ctx->shutdown_signalled();
  auto pause = async::sleep_for(linger);
  co_await std::move(pause);
}

struct Step {
  std::string avatar;
  std::string user = "u1";
  bool background = false;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // An avatar a domain holds for tenant t1 and user u1, from before the last step.
  std::optional<std::string> held_avatar;
  std::vector<std::string> expect_ids;
  std::string expect_primary;
  std::vector<std::string> expect_primary_events;
};

TEST(Configure, ScenarioTable) {
  const std::vector<Scenario> table = {
      {"A then B", {{"A"}, {"B"}}, {}, {"B"}, "B", {"A", "B"}},
      {"A then B, A held by a domain", {{"A"}, {"B"}}, "A", {"A", "B"}, "B", {"A", "B"}},
      {"B in the background", {{"A"}, {"B", "u1", true}}, {}, {"A"}, "A", {"A"}},
      {"B in the background held by a domain",
       {{"A"}, {"B", "u1", true}},
       "B",
       {"A", "B"},
       "A",
       {"A"}},
      {"A then A", {{"A"}, {"A"}}, {}, {"A"}, "A", {"A", "A"}},
      {"A then B of another user", {{"A"}, {"B", "u2"}}, "A", {"B"}, "B", {"A", "B"}},
      {"background with no primary", {{"A", "u1", true}}, {}, {"A"}, "A", {"A"}},
  };
  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    RuntimeFixture f;
    std::vector<std::unique_ptr<WsServer>> servers;
    std::vector<ContextPtr> contexts;
    std::vector<std::shared_ptr<WsPeer>> peers;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& step = sc.steps[i];
      if (i + 1 == sc.steps.size() && sc.held_avatar) f.hold(*sc.held_avatar);
      servers.push_back(std::make_unique<WsServer>());
      ASSERT_TRUE(
          f.configure(f.config(servers.back()->url(), step.avatar, step.user), step.background));
      auto ctx = f.context_of(step.avatar);
      contexts.push_back(ctx);
      std::shared_ptr<WsPeer> peer;
      // A connection still wanted completes its handshake with its own gateway.
      if (ctx && !ctx->shutdown_requested()) {
        peer = servers.back()->accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(testing::accept_handshake(*peer));
      }
      peers.push_back(peer);
    }
    EXPECT_EQ(f.ids(), sc.expect_ids);
    EXPECT_EQ(f.primary(), sc.expect_primary);
    EXPECT_EQ(f.primary_events(), sc.expect_primary_events);
    for (const auto& e : f.sink->events_named("node-runtime:primary-avatar")) {
      EXPECT_TRUE(e.payload["principalKey"].is_string());
    }
    // Every connection that is no longer the avatar's entry was stopped and its socket closed.
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (!contexts[i]) continue;
      const bool live = f.context_of(sc.steps[i].avatar) == contexts[i];
      EXPECT_EQ(contexts[i]->shutdown_requested(), !live) << "step " << i;
      if (!peers[i]) continue;
      if (live) {
        EXPECT_FALSE(peers[i]->closed()) << "step " << i;
      } else {
        EXPECT_TRUE(peers[i]->wait_closed(3s)) << "step " << i;
      }
    }
    const bool hold_kept = !f.held().empty();
    EXPECT_EQ(hold_kept, sc.held_avatar.has_value() && sc.steps.back().user == "u1");
  }
}

TEST(Configure, PrincipalChangeStopsEverythingBeforeTheNewAvatar) {
  RuntimeFixture f;
  WsServer first, second;
  ASSERT_TRUE(f.configure(f.config(first.url(), "A")));
  auto peer_a = first.accept();
  ASSERT_TRUE(peer_a);
  ASSERT_TRUE(testing::accept_handshake(*peer_a));
  // Another avatar of the same principal, held by a domain; its supervisor takes a moment
  // to end once asked, so only a stop that waits sees it finished.
  auto c_ctx =
      std::make_shared<ConnectionContext>(f.config("ws://127.0.0.1:1/", "C"), f.dir.path(), f.sink);
  auto c_supervisor = async::spawn(f.rt.executor(), lingering_supervisor(c_ctx, 200ms), "C");
  f.add_connection("C", c_supervisor, false, c_ctx);
  f.hold("C");
  auto retained_before = f.retained<testing::HoldingDomain::Retained>("holding");
  ASSERT_EQ(f.ids(), (std::vector<std::string>{"A", "C"}));

  ASSERT_TRUE(f.configure(f.config(second.url(), "B", "u2")));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(c_ctx->shutdown_requested());
  EXPECT_TRUE(c_supervisor.finished());
  EXPECT_TRUE(peer_a->wait_closed(3s));
  EXPECT_TRUE(f.held().empty());
  // The first configuration found no principal; the second changed it on the same server.
  ASSERT_EQ(f.holding->releases.size(), 2u);
  EXPECT_EQ(f.holding->releases[1].release, PrincipalRelease::Partial);
  EXPECT_EQ(f.holding->releases[1].user_id, std::optional<std::string>("u2"));
  auto retained_after = f.retained<testing::HoldingDomain::Retained>("holding");
  EXPECT_TRUE(retained_before && retained_after);
  EXPECT_NE(retained_before, retained_after);  // the retained objects were rebuilt
  EXPECT_EQ(f.holding->retains.load(), 2);
  auto key =
      f.rt.block_on([](std::shared_ptr<NodeRuntime> r) -> async::Task<std::optional<std::string>> {
        auto k = co_await r->principal_key().lock();
        co_return *k;
      }(f.runtime));
  EXPECT_EQ(key, std::optional<std::string>(R"(["https://srv.example","t1","u2"])"));
}

TEST(Configure, SameAvatarAgainStopsTheFirstSupervisorBeforeTheSecondConnects) {
  RuntimeFixture f;
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto first = server.accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing::accept_handshake(*first));
  auto first_supervisor = f.supervisor_of("A");
  ASSERT_FALSE(first_supervisor.finished());
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  // The first supervisor had ended, its socket closed, when the second configuration
  // returned; the peer's side of the close may still be in flight on loopback.
  EXPECT_TRUE(first_supervisor.finished());
  EXPECT_TRUE(first->wait_closed(3s));
  auto second = server.accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(testing::accept_handshake(*second));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(Configure, EmptyGatewayUrlIsRefusedWithoutTakingTheLifecycleLock) {
  RuntimeFixture f;
  auto held = f.runtime->lifecycle_lock().try_lock();
  ASSERT_TRUE(held);
  auto c = f.config("", "A");
  EXPECT_EQ(f.configure(c), std::unexpected(std::string("gateway_url is required")));
  EXPECT_TRUE(f.ids().empty());
}

TEST(Configure, PermissionPromptsOnlyForNodeRoles) {
  struct Case {
    NodeRole role;
    bool screen;
    int accessibility;
    int screen_capture;
  };
  for (const auto& c : {Case{NodeRole::Client, true, 0, 0}, Case{NodeRole::Node, true, 1, 1},
                        Case{NodeRole::Dual, false, 1, 0}}) {
    RuntimeFixture f;
    WsServer server;
    auto config = f.config(server.url(), "A");
    config.role = c.role;
    config.settings.screen_enabled = c.screen;
    ASSERT_TRUE(f.configure(config));
    EXPECT_EQ(f.accessibility_prompts.load(), c.accessibility) << role_name(c.role);
    EXPECT_EQ(f.screen_prompts.load(), c.screen_capture) << role_name(c.role);
  }
}

TEST(Configure, BuildsTheDomainsOfItsSetAndPreparesTheDirectories) {
  struct Named final : PendingDomainFactory {
    Named(std::string_view name, const CommandTable<PendingDomain>& table)
        : PendingDomainFactory(name, table) {}
  };
  static const CommandTable<PendingDomain> first = {{"a.one", no_params, not_implemented},
                                                    {"a.two", no_params, not_implemented}};
  static const CommandTable<PendingDomain> second = {{"a.two", no_params, not_implemented}};
  static const CommandTable<PendingDomain> third = {{"c.one", no_params, not_implemented}};
  auto a = std::make_shared<Named>("a", first);
  {
    // Two domains listing one name: the configuration fails naming both.
    RuntimeFixture twice(DomainSet{a, std::make_shared<Named>("b", second)});
    WsServer server;
    EXPECT_EQ(twice.configure(twice.config(server.url(), "A")).error(),
              "the command a.two is registered by both the a and the b domains");
    EXPECT_FALSE(twice.context_of("A"));
  }
  RuntimeFixture f(DomainSet{a, std::make_shared<Named>("c", third)});
  WsServer server;
  pelto::log::Capture capture;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto ctx = f.context_of("A");
  ASSERT_TRUE(ctx && ctx->dispatcher);
  EXPECT_EQ(ctx->dispatcher->size(), 3u);
  EXPECT_EQ(ctx->dispatcher->find("a.one"), ctx->dispatcher->find("a.two"));
  EXPECT_NE(ctx->dispatcher->find("a.one"), ctx->dispatcher->find("c.one"));
  EXPECT_TRUE(
      capture.contains(R"(Node Runtime initialized with 3 commands: ["a.one", "a.two", "c.one"])"));
  EXPECT_TRUE(ctx->dispatcher->audit_logger());
  EXPECT_TRUE(ctx->dispatcher->rate_limiter());
  for (const char* d : {"transfers", "security", "node-audit"}) {
    EXPECT_TRUE(fs::is_directory(f.data_dir() / d)) << d;
  }
}

TEST(Configure, DomainsGetTheLoanOfTheirConfiguration) {
  // Records what each build was lent.
  struct Recording final : PendingDomainFactory {
    Recording() : PendingDomainFactory("recording", table()) {}
    static const CommandTable<PendingDomain>& table() {
      static const CommandTable<PendingDomain> rows = {{"r.one", no_params, not_implemented}};
      return rows;
    }
    async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan) const override {
      co_return std::make_shared<RetainedState>();
    }
    std::shared_ptr<CommandHandler> build(DomainLoan loan) const override {
      loans.push_back(loan);
      return PendingDomainFactory::build(std::move(loan));
    }
    mutable std::vector<DomainLoan> loans;
  };
  struct Approvals final : ApprovalService {
    async::Task<NodeResult<>> approve_sensitive_op(std::string, std::string) override {
      co_return NodeResult<>{};
    }
    async::Task<NodeResult<>> approve_exec(std::string, std::vector<std::string>,
                                           std::optional<std::string>) override {
      co_return NodeResult<>{};
    }
    async::Task<nlohmann::ordered_json> exec_policy() override { co_return nullptr; }
    async::Task<NodeResult<>> replace_exec_policy(nlohmann::json) override {
      co_return NodeResult<>{};
    }
  };
  auto recording = std::make_shared<Recording>();
  auto holding = std::make_shared<testing::HoldingDomain>();
  std::vector<std::filesystem::path> security_dirs;
  RuntimeFixture f(DomainSet{recording, holding}, std::chrono::milliseconds(5000),
                   [&](const std::filesystem::path& dir) -> std::shared_ptr<ApprovalService> {
                     security_dirs.push_back(dir);
                     return std::make_shared<Approvals>();
                   });
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  holding->hold(f.rt, {"A", "t1", "u1"});
  ASSERT_TRUE(f.configure(f.config(server.url(), "B")));

  ASSERT_EQ(recording->loans.size(), 2u);
  const auto& first = recording->loans[0];
  const auto& second = recording->loans[1];
  EXPECT_EQ(first.app, f.app);
  EXPECT_EQ(first.events, f.sink);
  EXPECT_EQ(first.data_dir, f.data_dir());
  ASSERT_TRUE(first.platform);
  EXPECT_EQ(first.platform->data_dir(), f.data_dir());
  // Each configuration has its own approval service; the retained object is the same.
  EXPECT_EQ(security_dirs, (std::vector<std::filesystem::path>{f.data_dir() / "security",
                                                               f.data_dir() / "security"}));
  EXPECT_TRUE(first.approvals && second.approvals);
  EXPECT_NE(first.approvals, second.approvals);
  EXPECT_TRUE(first.retained);
  EXPECT_EQ(first.retained, second.retained);
  auto approvals_of = [&](std::string avatar) {
    return f.rt.block_on([](std::shared_ptr<NodeRuntime> r,
                            std::string a) -> async::Task<std::shared_ptr<ApprovalService>> {
      auto c = co_await r->connections().lock();
      co_return c->find(a)->approvals;
    }(f.runtime, std::move(avatar)));
  };
  ASSERT_EQ(f.ids(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(approvals_of("A"), first.approvals);
  EXPECT_EQ(approvals_of("B"), second.approvals);
}

TEST(Configure, WithoutAnApplicationTheDomainsGetARefusingHandle) {
  struct Recording final : PendingDomainFactory {
    Recording() : PendingDomainFactory("recording", table()) {}
    static const CommandTable<PendingDomain>& table() {
      static const CommandTable<PendingDomain> rows = {{"r.one", no_params, not_implemented}};
      return rows;
    }
    std::shared_ptr<CommandHandler> build(DomainLoan loan) const override {
      app = loan.app;
      approvals = loan.approvals;
      return PendingDomainFactory::build(std::move(loan));
    }
    mutable std::shared_ptr<AppHandle> app;
    mutable std::shared_ptr<ApprovalService> approvals;
  };
  auto recording = std::make_shared<Recording>();
  RuntimeFixture f(DomainSet{recording});
  auto host = std::make_shared<NodeHost>(*f.runtime->host());
  host->app = nullptr;
  f.runtime = NodeRuntime::create(host, DomainSet{recording});
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  ASSERT_TRUE(recording->app);
  EXPECT_FALSE(recording->app->has_window("approval"));
  EXPECT_EQ(recording->app->emit("x", nullptr),
            AppResult<>(std::unexpect, "application not available"));
  EXPECT_FALSE(recording->approvals);
}

struct ReleaseCase {
  std::string name;
  std::string server_url;
  std::optional<std::string> user;
  std::optional<PrincipalRelease> release;  // none: the principal did not change
};

// After A (srv.example, t1, u1), what the domains are told to release for B.
TEST(Configure, PrincipalChangeTellsTheDomainsWhatToRelease) {
  const std::vector<ReleaseCase> table = {
      {"same principal, trailing slashes differ", "https://srv.example//", "u1", std::nullopt},
      {"same server, another user", "https://srv.example", "u2", PrincipalRelease::Partial},
      {"same server, no user", "https://srv.example/", std::nullopt, PrincipalRelease::Partial},
      {"another server, same tenant and user", "https://other.example/", "u1",
       PrincipalRelease::Full},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    WsServer server;
    ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
    const auto before = f.holding->releases.size();
    auto next = f.config(server.url(), "B", c.user);
    next.server_url = c.server_url;
    ASSERT_TRUE(f.configure(next));
    const auto& releases = f.holding->releases;
    if (!c.release) {
      EXPECT_EQ(releases.size(), before);
      continue;
    }
    ASSERT_EQ(releases.size(), before + 1);
    EXPECT_EQ(releases.back().release, *c.release);
    EXPECT_EQ(releases.back().tenant_id, std::optional<std::string>("t1"));
    EXPECT_EQ(releases.back().user_id, c.user);
  }
}

TEST(Configure, AnEntryThatAppearedMeanwhileIsStoppedAndAwaited) {
  RuntimeFixture f;
  WsServer server;
  // With the principal in force, the retained objects are the first thing after the
  // configuration's own stop of avatar A that waits for the retained-domains lock.
  ASSERT_TRUE(f.configure(f.config(server.url(), "B")));
  // Park the configuration there.
  auto held = f.runtime->retained_domains().try_lock();
  ASSERT_TRUE(held);
  auto ok = std::make_shared<std::atomic<bool>>(false);
  auto run = async::spawn(
      f.rt.executor(),
      [](std::shared_ptr<NodeRuntime> r, NodeConfig c,
         std::shared_ptr<std::atomic<bool>> out) -> async::Task<void> {
        auto op = configure_node_runtime(std::move(r), std::move(c), false);
        auto result = co_await std::move(op);
        out->store(result.has_value());
      }(f.runtime, f.config(server.url(), "A"), ok),
      "configure");
  ASSERT_TRUE(
      pelto::test::eventually([&] { return f.runtime->retained_domains().waiting() != 0; }));
  ASSERT_EQ(f.runtime->retained_domains().waiting(), 1u);

  auto intruder =
      std::make_shared<ConnectionContext>(f.config("ws://127.0.0.1:1/", "A"), f.dir.path(), f.sink);
  auto intruder_supervisor =
      async::spawn(f.rt.executor(), lingering_supervisor(intruder, 200ms), "intruder");
  f.add_connection("A", intruder_supervisor, false, intruder);
  held.reset();

  ASSERT_TRUE(run.wait_for(5s));
  EXPECT_TRUE(ok->load());
  EXPECT_TRUE(intruder->shutdown_requested());
  EXPECT_TRUE(intruder_supervisor.finished());
  auto live = f.context_of("A");
  EXPECT_TRUE(live && live != intruder);
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A"}));
}

TEST(Configure, APreviousSupervisorIgnoringTheFlagIsDetachedAfterItsBound) {
  constexpr auto kBound = 300ms;
  RuntimeFixture f(kBound);
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "B")));  // the principal is now in force
  async::CancellationToken release;
  auto stubborn = async::spawn(f.rt.executor(), testing::stubborn_supervisor(release), "stubborn");
  auto old = f.add_connection("A", stubborn, false);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, kBound);
  EXPECT_LT(took, kBound + 1500ms);
  EXPECT_TRUE(old->shutdown_requested());
  EXPECT_FALSE(stubborn.finished());  // left to end by itself
  auto live = f.context_of("A");
  EXPECT_TRUE(live && live != old);
  release.cancel();
  EXPECT_TRUE(stubborn.wait_for(2s));
}

TEST(ReleaseDecision, Table) {
  struct Case {
    std::optional<std::string> old_key;
    std::string new_server;
    PrincipalRelease expected;
  };
  const std::vector<Case> table = {
      {std::nullopt, "https://srv.example", PrincipalRelease::Partial},
      {"not json [", "https://srv.example", PrincipalRelease::Partial},
      {R"(["https://srv.example","t1","u1"])", "https://srv.example//", PrincipalRelease::Partial},
      {R"(["https://srv.example",null,null])", "https://srv.example", PrincipalRelease::Partial},
      {R"(["https://other.example","t1","u1"])", "https://srv.example", PrincipalRelease::Full},
      {R"([1,"t1","u1"])", "https://srv.example", PrincipalRelease::Full},
      {R"([])", "https://srv.example", PrincipalRelease::Full},
      {R"({"serverUrl":"https://srv.example"})", "https://srv.example", PrincipalRelease::Full},
  };
  for (const auto& c : table) {
    EXPECT_EQ(release_decision(c.old_key, c.new_server), c.expected)
        << c.old_key.value_or("<none>");
  }
}

}  // namespace
}  // namespace pelto::node_runtime
