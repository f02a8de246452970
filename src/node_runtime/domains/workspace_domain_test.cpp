// The workspace domain in a runtime, with the file domain its file actions run through, so
// these tests live with the set of domains.
#include "node_runtime/domains/workspace/workspace_domain.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "node_runtime/domains/workspace/project_leases.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime::workspace {
namespace {

using namespace std::chrono_literals;
using pelto::test::WsServer;
namespace async = pelto::async;
namespace fs = std::filesystem;

// Whom a test lease was taken for, and the (contextId, capability) of a task.
struct LeaseScope {
  std::string tenant;
  std::string user;
};
struct UploadGrant {
  std::string context_id;
  std::string capability;
};

WorkspaceGrant grant_of(const UploadGrant& g) {
  WorkspaceGrant grant;
  grant.context_id = g.context_id;
  grant.capability = g.capability;
  return grant;
}

struct StateHolder {
  pelto::test::TempDir projects;
  std::shared_ptr<WorkspaceState> workspace =
      std::make_shared<WorkspaceState>(projects.path() / "project-workspaces");
};

// A runtime whose domains are the workspace domain over `workspace` and the file domain.
struct WorkspaceFixture : StateHolder, testing::RuntimeFixture {
  WorkspaceFixture()
      : RuntimeFixture(DomainSet{workspace_domain(workspace), filesystem::filesystem_domain()}) {}

  void add_lease(std::string lease_id, std::string avatar, LeaseScope scope = {"t1", "u1"},
                 std::optional<UploadGrant> grant = std::nullopt) {
    WorkspaceLease lease;
    lease.binding.scope = {scope.tenant, scope.user, "p1", "n1"};
    lease.avatar_id = std::move(avatar);
    if (grant) lease.grant = grant_of(*grant);
    rt.block_on([](std::shared_ptr<WorkspaceState> ws, std::string id,
                   WorkspaceLease lease) -> async::Task<void> {
      auto l = co_await ws->leases().lock();
      (*l)[id] = std::move(lease);
    }(workspace, std::move(lease_id), std::move(lease)));
  }

  std::vector<std::string> lease_ids() {
    return rt.block_on(
        [](std::shared_ptr<WorkspaceState> ws) -> async::Task<std::vector<std::string>> {
          auto l = co_await ws->leases().lock();
          std::vector<std::string> out;
          for (const auto& [id, lease] : *l) out.push_back(id);
          co_return out;
        }(workspace));
  }

  // An upload of this grant with a one-byte file staged in the store; the staged file's path.
  fs::path add_upload(std::string upload_id, UploadGrant grant) {
    const auto folder = dir.path() / "uploads";
    fs::create_directories(folder);
    auto staged = workspace->chunks().stage(*workspace->chunks().reserve(), upload_id, {1, 1, 1},
                                            *files::Dir::open(folder));
    EXPECT_TRUE(staged);
    WorkspaceUpload upload;
    upload.context_id = grant.context_id;
    upload.capability = grant.capability;
    upload.staged = *staged;
    const auto path = (*staged)->partial_path();
    rt.block_on([](std::shared_ptr<WorkspaceState> ws, std::string id,
                   WorkspaceUpload up) -> async::Task<void> {
      auto u = co_await ws->uploads().lock();
      (*u)[id] = std::move(up);
    }(workspace, std::move(upload_id), std::move(upload)));
    return path;
  }
};

struct ReleaseCase {
  std::string name;
  std::string server_url;
  std::optional<std::string> user;
  std::vector<std::string> kept_leases;
  bool orphan_upload_kept;
};

// After A (srv.example, t1, u1): lease L1 of u1 with an upload, lease L2 of u2, and an
// upload no lease accounts for.
TEST(WorkspaceDomain, ReleaseOnPrincipalChange) {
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
    WorkspaceFixture f;
    WsServer server;
    ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
    const UploadGrant g1{"ctx-1", "cap"}, orphan{"ctx-0", "cap"};
    f.add_lease("L1", "A", {"t1", "u1"}, g1);
    f.add_lease("L2", "A", {"t1", "u2"});
    const auto leased_file = f.add_upload("up-1", g1);
    const auto orphan_file = f.add_upload("up-0", orphan);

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

TEST(WorkspaceDomain, PartialReleaseKeepsOnlyExactTenantAndUserMatches) {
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
    WorkspaceFixture f;
    const UploadGrant same_grant{"ctx-same", "cap"}, other_grant{"ctx-other", "cap"};
    f.add_lease("same", "A", {"t1", "u1"}, same_grant);
    f.add_lease("other-user", "A", {"t1", "u9"}, other_grant);
    f.add_lease("no-scope", "A", {"", ""});
    const auto same_file = f.add_upload("up-same", same_grant);
    const auto other_file = f.add_upload("up-other", other_grant);
    f.rt.block_on(partial_release_workspace(f.workspace, c.tenant, c.user));
    EXPECT_EQ(f.lease_ids(), c.kept);
    // Only the uploads of removed leases go, with their staging files.
    EXPECT_FALSE(fs::exists(other_file));
    EXPECT_EQ(fs::exists(same_file), !c.kept.empty());
  }
}

TEST(WorkspaceDomain, ALeaseKeepsItsAvatarAndDisconnectDropsEverything) {
  WorkspaceFixture f;
  f.add_connection("A");
  auto b = f.add_connection("B");
  auto c = f.add_connection("C");
  f.set_primary("A");
  f.add_lease("lease-b", "B");
  const auto staged = f.add_upload("up-1", UploadGrant{"ctx", "cap"});
  f.rt.block_on(close_idle_avatar_connections(f.runtime));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(b->shutdown_requested());
  EXPECT_TRUE(c->shutdown_requested());

  f.rt.block_on(disconnect_runtime(f.runtime));
  EXPECT_TRUE(f.ids().empty());
  EXPECT_TRUE(f.lease_ids().empty());
  EXPECT_FALSE(fs::exists(staged));
}

const ProjectScope kScope{"t1", "u1", "p1", "n1"};

struct LeaseFixture : WorkspaceFixture {
  LeaseFixture() {
    root = fs::canonical(projects.path()) / "folder";
    fs::create_directories(root);
    store(2, {{"r1", "Folder", root.string(), 0}});
  }
  void store(std::uint64_t revision, std::vector<ProjectRoot> roots) {
    ASSERT_TRUE(store_project_binding(workspace->projects_dir(), *project_scope_key(kScope),
                                      {kScope, revision, std::move(roots), std::nullopt}));
  }
  std::string acquire(std::string lease, std::string avatar = "A", std::uint64_t revision = 2,
                      ProjectScope scope = kScope) {
    auto r = rt.block_on(project_workspace_acquire(
        workspace, {std::move(scope), std::move(avatar), "session", std::move(lease), revision}));
    return r ? "ok" : r.error().display();
  }
  void release(std::string lease) {
    // As the pages' command does: the lease goes, then the avatars no lease keeps.
    rt.block_on(project_workspace_release(workspace, std::move(lease)));
    rt.block_on(close_idle_avatar_connections(runtime));
  }
  fs::path root;
};

TEST(ProjectLeases, AcquireRegistersOneLeasePerIdOnTheCurrentBinding) {
  LeaseFixture f;
  EXPECT_EQ(f.acquire("L1", "A", 1), "Validation failed: WORKSPACE_REVISION_CONFLICT");
  EXPECT_TRUE(f.lease_ids().empty());
  EXPECT_EQ(f.acquire("L1", "A", 2, {"t1", "u1", "other", "n1"}),
            "Validation failed: WORKSPACE_NOT_BOUND");
  EXPECT_EQ(f.acquire("L1", ""), "Validation failed: Invalid workspace identifier");
  EXPECT_EQ(f.acquire("L1"), "ok");
  EXPECT_EQ(f.acquire("L1"), "ok");
  EXPECT_EQ(f.lease_ids(), (std::vector<std::string>{"L1"}));
  EXPECT_EQ(f.acquire("L1", "B"), "Validation failed: Workspace lease cannot be rebound");

  // The lease keeps its snapshot when the binding changes.
  f.store(3, {{"r1", "Renamed", f.root.string(), 0}});
  EXPECT_EQ(f.acquire("L1", "A", 2), "Validation failed: WORKSPACE_REVISION_CONFLICT");
  EXPECT_EQ(f.acquire("L1", "A", 3), "Validation failed: Workspace lease cannot be rebound");

  fs::rename(f.root, f.root.string() + "-moved");
  EXPECT_EQ(f.acquire("L2", "A", 3),
            "Validation failed: WORKSPACE_ROOT_CHANGED: rebind the project folder");
  EXPECT_EQ(f.lease_ids(), (std::vector<std::string>{"L1"}));
}

TEST(ProjectLeases, TheTableHoldsAtMost256Leases) {
  LeaseFixture f;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(f.acquire("lease-" + std::to_string(i)), "ok");
  EXPECT_EQ(f.acquire("lease-256"), "Validation failed: Too many active workspace tasks");
  EXPECT_EQ(f.acquire("lease-17"), "ok");
  f.release("lease-17");
  EXPECT_EQ(f.acquire("lease-256"), "ok");
}

TEST(ProjectLeases, ReleaseDropsTheTasksUploadsAndIdleAvatars) {
  LeaseFixture f;
  f.release("never-registered");
  f.add_connection("A");
  auto b = f.add_connection("B");
  auto c = f.add_connection("C");
  f.set_primary("A");
  f.add_lease("lease-b", "B");
  f.add_lease("lease-c", "C", {"t1", "u1"}, UploadGrant{"ctx-c", "cap-c"});
  const auto mine = f.add_upload("up-c", {"ctx-c", "cap-c"});
  const auto other = f.add_upload("up-x", {"ctx-x", "cap-x"});

  f.release("lease-c");
  EXPECT_EQ(f.lease_ids(), (std::vector<std::string>{"lease-b"}));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(b->shutdown_requested());
  EXPECT_TRUE(c->shutdown_requested());
}

TEST(WorkspaceGateway, PrepareReadReleaseThenTheCapabilityIsInvalid) {
  LeaseFixture f;
  const ProjectScope scope{"t1", "u1", "p1", "node-1"};
  ASSERT_TRUE(
      store_project_binding(f.workspace->projects_dir(), *project_scope_key(scope),
                            {scope, 1, {{"r1", "Folder", f.root.string(), 0}}, std::nullopt}));
  f.projects.write("folder/hello.txt", "hi");
  ASSERT_EQ(f.acquire("L", "A", 1, scope), "ok");
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));

  auto prepared = testing::invoke_over(*peer, "p-1", "workspace.prepare",
                                       {{"leaseId", "L"},
                                        {"contextId", "ctx"},
                                        {"tenantId", "t1"},
                                        {"userId", "u1"},
                                        {"projectId", "p1"},
                                        {"sessionKey", "session"},
                                        {"bindingRevision", 1}});
  ASSERT_TRUE(prepared);
  ASSERT_TRUE((*prepared)["ok"]) << prepared->dump();
  const auto capability =
      nlohmann::json::parse((*prepared)["payloadJSON"].get<std::string>())["capability"];
  const nlohmann::json grant{{"contextId", "ctx"}, {"capability", capability}};
  auto read = grant;
  read.update({{"action", "read"}, {"rootId", "r1"}, {"path", "hello.txt"}});
  auto answer = testing::invoke_over(*peer, "e-1", "workspace.execute", read);
  ASSERT_TRUE(answer && (*answer)["ok"]) << (answer ? answer->dump() : "no answer");
  EXPECT_EQ(nlohmann::json::parse((*answer)["payloadJSON"].get<std::string>())["content"], "hi");
  auto released = testing::invoke_over(*peer, "r-1", "workspace.release", grant);
  ASSERT_TRUE(released && (*released)["ok"]);
  auto invalid = testing::invoke_over(*peer, "v-1", "workspace.validate", grant);
  ASSERT_TRUE(invalid);
  EXPECT_EQ((*invalid)["error"],
            (nlohmann::json{{"code", "WORKSPACE_CAPABILITY_INVALID"},
                            {"message", "WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"}}));
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
