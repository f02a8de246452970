#include "node_runtime/domains/workspace/workspace_domain.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime::workspace {
namespace {

using namespace std::chrono_literals;
using pelto::test::WsServer;
namespace async = pelto::async;
namespace fs = std::filesystem;

struct StateHolder {
  std::shared_ptr<WorkspaceState> workspace = std::make_shared<WorkspaceState>();
};

// A runtime whose one domain is the workspace domain over `workspace`.
struct WorkspaceFixture : StateHolder, testing::RuntimeFixture {
  WorkspaceFixture() : RuntimeFixture(DomainSet{workspace_domain(workspace)}) {}

  void add_lease(std::string lease_id, std::string avatar, LeaseScope scope = {"t1", "u1"},
                 std::optional<UploadGrant> grant = std::nullopt) {
    rt.block_on([](std::shared_ptr<WorkspaceState> ws, std::string id, WorkspaceLease lease)
                    -> async::Task<void> {
      auto l = co_await ws->leases().lock();
      (*l)[id] = std::move(lease);
    }(workspace, std::move(lease_id),
                    WorkspaceLease{std::move(scope), std::move(avatar), std::move(grant)}));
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

  void add_upload(std::string upload_id, UploadGrant grant, fs::path file) {
    rt.block_on([](std::shared_ptr<WorkspaceState> ws, std::string id,
                   WorkspaceUpload up) -> async::Task<void> {
      auto u = co_await ws->uploads().lock();
      (*u)[id] = std::move(up);
    }(workspace, std::move(upload_id), WorkspaceUpload{std::move(grant), std::move(file)}));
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
    f.add_lease("no-scope", "A", {std::nullopt, std::nullopt});
    const auto same_file = f.dir.write("uploads/same.bin", "s");
    const auto other_file = f.dir.write("uploads/other.bin", "o");
    f.add_upload("up-same", same_grant, same_file);
    f.add_upload("up-other", other_grant, other_file);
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
  const auto staged = f.dir.write("upload.bin", "u");
  f.add_upload("up-1", UploadGrant{"ctx", "cap"}, staged);
  f.rt.block_on(close_idle_avatar_connections(f.runtime));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(b->shutdown_requested());
  EXPECT_TRUE(c->shutdown_requested());

  f.rt.block_on(disconnect_runtime(f.runtime));
  EXPECT_TRUE(f.ids().empty());
  EXPECT_TRUE(f.lease_ids().empty());
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
