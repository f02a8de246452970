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
#include "node_runtime/approvals/exec_approvals.hpp"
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
#include "node_runtime/domains/transfer/transfer_handler.hpp"
#include "node_runtime/domains/workspace/workspace_handler.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/lifecycle/runtime_test_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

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
  // A lease (tenant t1, user u1) naming this avatar, registered before the last step.
  std::optional<std::string> lease_avatar;
  std::vector<std::string> expect_ids;
  std::string expect_primary;
  std::vector<std::string> expect_primary_events;
};

TEST(Configure, ScenarioTable) {
  const std::vector<Scenario> table = {
      {"A then B", {{"A"}, {"B"}}, {}, {"B"}, "B", {"A", "B"}},
      {"A then B, A named by a lease", {{"A"}, {"B"}}, "A", {"A", "B"}, "B", {"A", "B"}},
      {"B in the background", {{"A"}, {"B", "u1", true}}, {}, {"A"}, "A", {"A"}},
      {"B in the background named by a lease",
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
      if (i + 1 == sc.steps.size() && sc.lease_avatar) f.add_lease("lease-1", *sc.lease_avatar);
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
    const bool lease_kept = !f.lease_ids().empty();
    EXPECT_EQ(lease_kept, sc.lease_avatar.has_value() && sc.steps.back().user == "u1");
  }
}

TEST(Configure, PrincipalChangeStopsEverythingBeforeTheNewAvatar) {
  RuntimeFixture f;
  WsServer first, second;
  ASSERT_TRUE(f.configure(f.config(first.url(), "A")));
  auto peer_a = first.accept();
  ASSERT_TRUE(peer_a);
  ASSERT_TRUE(testing::accept_handshake(*peer_a));
  // Another avatar of the same principal, kept by a lease; its supervisor takes a moment
  // to end once asked, so only a stop that waits sees it finished.
  auto c_ctx =
      std::make_shared<ConnectionContext>(f.config("ws://127.0.0.1:1/", "C"), f.dir.path(), f.sink);
  auto c_supervisor = async::spawn(f.rt.executor(), lingering_supervisor(c_ctx, 200ms), "C");
  f.add_connection("C", c_supervisor, false, c_ctx);
  f.add_lease("lease-c", "C");
  auto engine_before = f.rt.block_on(
      [](std::shared_ptr<NodeRuntime> r) -> async::Task<std::shared_ptr<transfer::TransferEngine>> {
        auto s = co_await r->retained_domains().lock();
        co_return (*s)->transfers;
      }(f.runtime));
  ASSERT_EQ(f.ids(), (std::vector<std::string>{"A", "C"}));

  ASSERT_TRUE(f.configure(f.config(second.url(), "B", "u2")));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(c_ctx->shutdown_requested());
  EXPECT_TRUE(c_supervisor.finished());
  EXPECT_TRUE(peer_a->wait_closed(3s));
  EXPECT_TRUE(f.lease_ids().empty());
  auto engine_after = f.rt.block_on(
      [](std::shared_ptr<NodeRuntime> r) -> async::Task<std::shared_ptr<transfer::TransferEngine>> {
        auto s = co_await r->retained_domains().lock();
        co_return (*s)->transfers;
      }(f.runtime));
  EXPECT_NE(engine_before, engine_after);  // the retained objects were rebuilt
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

TEST(Configure, RegistersTheTwelveDomainsAndPreparesTheDirectories) {
  RuntimeFixture f;
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto ctx = f.context_of("A");
  ASSERT_TRUE(ctx && ctx->dispatcher);
  const std::vector<std::vector<std::string>> domains = {
      system::system_methods(),
      transfer::transfer_methods(),
      browser_bridge::browser_bridge_methods(),
      canvas::canvas_methods(),
      screen::screen_methods(),
      filesystem::fs_methods(),
      workspace::workspace_methods(),
      clipboard::clipboard_methods(),
      sysinfo::sysinfo_methods(),
      process::process_methods(),
      browser_runtime::browser_runtime_methods(),
      computer_use::cu_methods(),
  };
  for (const auto& methods : domains) {
    ASSERT_FALSE(methods.empty());
    EXPECT_TRUE(ctx->dispatcher->find(methods.front())) << methods.front();
  }
  EXPECT_TRUE(ctx->dispatcher->audit_logger());
  EXPECT_TRUE(ctx->dispatcher->rate_limiter());
  for (const char* d : {"transfers", "security", "node-audit"}) {
    EXPECT_TRUE(fs::is_directory(f.data_dir() / d)) << d;
  }
}

TEST(Configure, DomainsShareTheRuntimePolicyTheSavedApprovalsAndOneComputerUseHandler) {
  RuntimeFixture f;
  WsServer server;
  auto saved = approvals::default_approval_config();
  approvals::apply_exec_approval_mode(saved, "deny");
  f.dir.write("data/security/exec_approvals.json", approvals::serialize_approval_config(saved));

  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto a = f.context_of("A");
  ASSERT_TRUE(a && a->dispatcher);
  auto fs_domain = std::dynamic_pointer_cast<filesystem::FilesystemHandler>(
      a->dispatcher->find(filesystem::fs_methods().front()));
  ASSERT_TRUE(fs_domain);
  EXPECT_EQ(fs_domain->policy(), f.runtime->fs_policy());
  EXPECT_TRUE(std::dynamic_pointer_cast<system::SystemHandler>(
      a->dispatcher->find(system::system_methods().front())));

  auto approvals =
      f.rt.block_on([](std::shared_ptr<NodeRuntime> r)
                        -> async::Task<std::shared_ptr<approvals::ExecApprovalContext>> {
        auto c = co_await r->connections().lock();
        co_return c->find("A")->approvals;
      }(f.runtime));
  ASSERT_TRUE(approvals);
  EXPECT_EQ(approvals->config_path(), f.data_dir() / "security" / "exec_approvals.json");
  const auto loaded = f.rt.block_on([](std::shared_ptr<approvals::ExecApprovalContext> c)
                                        -> async::Task<approvals::ApprovalConfig> {
    auto g = co_await c->lock_config();
    co_return *g;
  }(approvals));
  EXPECT_EQ(loaded, saved);

  // A further avatar of the same principal gets its own dispatcher and limiter around the
  // same computer-use handler.
  f.add_lease("lease-a", "A");
  ASSERT_TRUE(f.configure(f.config(server.url(), "B")));
  auto b = f.context_of("B");
  ASSERT_TRUE(b && b->dispatcher);
  EXPECT_NE(a->dispatcher, b->dispatcher);
  EXPECT_NE(a->dispatcher->rate_limiter(), b->dispatcher->rate_limiter());
  const auto cu = computer_use::cu_methods().front();
  EXPECT_EQ(a->dispatcher->find(cu), b->dispatcher->find(cu));
}

TEST(Configure, TheStartUpRuntimeServesTheSavedFilePolicy) {
  pelto::test::TempDir dir;
  const std::string shared = (dir.path() / "shared").string();
  dir.write("fs_policy.json", nlohmann::json{{"allowed_dirs", {shared}}}.dump());
  auto runtime = [&] {
    pelto::test::ScopedEnv data_dir("PELTO_DATA_DIR", dir.path().string());
    return NodeRuntime::create();
  }();
  ASSERT_TRUE(runtime->fs_policy());
  EXPECT_EQ(runtime->fs_policy()->policy_file(), dir.path() / "fs_policy.json");
  EXPECT_EQ(runtime->fs_policy()->configured_dirs(), (std::vector<std::string>{shared}));
}

struct ReleaseCase {
  std::string name;
  std::string server_url;
  std::optional<std::string> user;
  std::vector<std::string> kept_leases;
  bool orphan_upload_kept;
};

// After A (srv.example, t1, u1): lease L1 of u1 with an upload, lease L2 of u2, and an
// upload no lease accounts for.
TEST(Configure, WorkspaceReleaseOnPrincipalChange) {
  const std::vector<ReleaseCase> table = {
      {"same principal, trailing slashes differ",
       "https://srv.example//",
       "u1",
       {"L1", "L2"},
       true},
      {"same server, another user", "https://srv.example", "u2", {"L2"}, true},
      {"same server, no user", "https://srv.example/", std::nullopt, {}, true},
      {"another server, same tenant and user", "https://other.example/", "u1", {}, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    WsServer server;
    ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
    const workspace::UploadGrant g1{"ctx-1", "cap"}, orphan{"ctx-0", "cap"};
    f.add_lease("L1", "A", {"t1", "u1"}, g1);
    f.add_lease("L2", "A", {"t1", "u2"});
    const auto leased_file = f.dir.write("uploads/l1.bin", "1");
    const auto orphan_file = f.dir.write("uploads/orphan.bin", "0");
    f.add_upload("up-1", g1, leased_file);
    f.add_upload("up-0", orphan, orphan_file);

    auto next = f.config(server.url(), "B", c.user);
    next.server_url = c.server_url;
    ASSERT_TRUE(f.configure(next));

    EXPECT_EQ(f.lease_ids(), c.kept_leases);
    const bool l1_kept =
        std::find(c.kept_leases.begin(), c.kept_leases.end(), "L1") != c.kept_leases.end();
    EXPECT_EQ(fs::exists(leased_file), l1_kept);
    EXPECT_EQ(fs::exists(orphan_file), c.orphan_upload_kept);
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
    WorkspaceRelease expected;
  };
  const std::vector<Case> table = {
      {std::nullopt, "https://srv.example", WorkspaceRelease::Partial},
      {"not json [", "https://srv.example", WorkspaceRelease::Partial},
      {R"(["https://srv.example","t1","u1"])", "https://srv.example//", WorkspaceRelease::Partial},
      {R"(["https://srv.example",null,null])", "https://srv.example", WorkspaceRelease::Partial},
      {R"(["https://other.example","t1","u1"])", "https://srv.example", WorkspaceRelease::Full},
      {R"([1,"t1","u1"])", "https://srv.example", WorkspaceRelease::Full},
      {R"([])", "https://srv.example", WorkspaceRelease::Full},
      {R"({"serverUrl":"https://srv.example"})", "https://srv.example", WorkspaceRelease::Full},
  };
  for (const auto& c : table) {
    EXPECT_EQ(release_decision(c.old_key, c.new_server), c.expected)
        << c.old_key.value_or("<none>");
  }
}

TEST(ReleaseDecision, PartialReleaseKeepsOnlyExactTenantAndUserMatches) {
  struct Case {
    std::optional<std::string> tenant;
    std::optional<std::string> user;
    std::vector<std::string> kept;
  };
  const std::vector<Case> table = {
      {"t1", "u1", {"same"}},
      {"t1", "u2", {}},
      {std::nullopt, "u1", {}},
      {"t1", std::nullopt, {}},
  };
  for (const auto& c : table) {
    RuntimeFixture f;
    const workspace::UploadGrant same_grant{"ctx-same", "cap"}, other_grant{"ctx-other", "cap"};
    f.add_lease("same", "A", {"t1", "u1"}, same_grant);
    f.add_lease("other-user", "A", {"t1", "u9"}, other_grant);
    f.add_lease("no-scope", "A", {std::nullopt, std::nullopt});
    const auto same_file = f.dir.write("uploads/same.bin", "s");
    const auto other_file = f.dir.write("uploads/other.bin", "o");
    f.add_upload("up-same", same_grant, same_file);
    f.add_upload("up-other", other_grant, other_file);
    f.rt.block_on(partial_release_workspace(*f.workspace, c.tenant, c.user));
    EXPECT_EQ(f.lease_ids(), c.kept);
    // Only the uploads of removed leases go, with their staging files.
    EXPECT_FALSE(fs::exists(other_file));
    EXPECT_EQ(fs::exists(same_file), !c.kept.empty());
  }
}

class PruneTransfers : public pelto::test::TempDirTest {
 protected:
  fs::path transfers() const { return temp_path() / "transfers"; }
  fs::path write_meta(const std::string& dir_name, const transfer::TransferMeta& meta,
                      std::chrono::minutes age) {
    const auto path =
        temp_.write("transfers/" + dir_name + "/meta.json", transfer::transfer_meta_to_json(meta));
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
  static transfer::TransferMeta meta(std::string id, std::optional<std::string> target) {
    transfer::TransferMeta m;
    m.transfer_id = std::move(id);
    m.source_node_id = "peer";
    m.file_name = "report.pdf";
    m.target_path = std::move(target);
    m.total_bytes = 10;
    m.total_chunks = 1;
    m.chunk_size = 10;
    m.state = transfer::TransferState::Transferring;
    m.created_at = "2026-12-31T08:00:00+00:00";
    return m;
  }
};

TEST_F(PruneTransfers, RemovesAbandonedStagingAndNothingOutsideIt) {
  const fs::path out = temp_path() / "outside";
  // No meta.json.
  temp_.write("transfers/no-meta/report.pdf.partial", "x");
  // Written a minute ago.
  write_meta("fresh", meta("fresh", std::nullopt), std::chrono::minutes(1));
  // A recent record of a large transfer runs to megabytes.
  auto large = meta("large", std::nullopt);
  large.total_chunks = 400000;
  for (std::uint32_t i = 0; i < large.total_chunks; ++i) large.received_chunks.push_back(i);
  write_meta("large", large, std::chrono::minutes(1));
  ASSERT_GT(fs::file_size(transfers() / "large" / "meta.json"), std::uintmax_t{2} << 20);
  // Two hours old, staged beside its target.
  const auto target = temp_.write("outside/report.pdf", "keep me");
  const auto partial = temp_.write("outside/.pelto-old.partial", "partial");
  write_meta("old", meta("old", target.string()), std::chrono::minutes(120));
  // A crafted id whose partial path would climb out of the target's folder.
  fs::create_directories(out / "sub" / ".pelto-x");
  const auto victim = temp_.write("outside/victim.partial", "victim");
  write_meta("crafted", meta("x/../../victim", (out / "sub" / "t.bin").string()),
             std::chrono::minutes(120));
  // A crafted file name without a target.
  const auto victim2 = temp_.write("victim2.partial", "victim2");
  auto no_target = meta("crafted2", std::nullopt);
  no_target.file_name = "../../victim2";
  write_meta("crafted2", no_target, std::chrono::minutes(120));
  // A symbolic link to a directory elsewhere is not followed.
  fs::create_directories(out / "linked");
  temp_.write("outside/linked/keep.txt", "k");
  fs::create_directory_symlink(out / "linked", transfers() / "link");

  prune_transfer_staging(transfers());

  EXPECT_FALSE(fs::exists(transfers() / "no-meta"));
  EXPECT_TRUE(fs::exists(transfers() / "fresh" / "meta.json"));
  EXPECT_TRUE(fs::exists(transfers() / "large" / "meta.json"));
  EXPECT_FALSE(fs::exists(transfers() / "old"));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(transfers() / "crafted"));
  EXPECT_FALSE(fs::exists(transfers() / "crafted2"));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(victim2));
  EXPECT_TRUE(fs::is_directory(out / "sub" / ".pelto-x"));
  EXPECT_TRUE(fs::exists(out / "linked" / "keep.txt"));
}

TEST_F(PruneTransfers, MissingStagingRootIsSkipped) {
  prune_transfer_staging(temp_path() / "absent");
  EXPECT_FALSE(fs::exists(temp_path() / "absent"));
}

TEST_F(PruneTransfers, FirstConfigurationPrunesTheStagingArea) {
  RuntimeFixture f;
  f.dir.write("data/transfers/no-meta/x.partial", "x");
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  EXPECT_FALSE(fs::exists(f.data_dir() / "transfers" / "no-meta"));
  // Later configurations of the same principal reuse the engine and prune nothing.
  f.dir.write("data/transfers/later/x.partial", "x");
  ASSERT_TRUE(f.configure(f.config(server.url(), "B")));
  EXPECT_TRUE(fs::exists(f.data_dir() / "transfers" / "later"));
}

}  // namespace
}  // namespace pelto::node_runtime
