#include "node_runtime/lifecycle/disconnect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/async/cancellation_token.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
namespace fs = std::filesystem;

TEST(Disconnect, IdleRuntimeReturnsAtOnceAndResetsTheMenu) {
  RuntimeFixture f;
  f.menu->set_menu_node_connected("Ava");
  NodeInfo device;
  device.node_id = "n1";
  f.menu->set_menu_devices({device});
  const auto start = std::chrono::steady_clock::now();
  f.rt.block_on(disconnect_runtime(f.runtime));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(f.menu->menu_node_connected());
  EXPECT_FALSE(f.menu->node_status());
  EXPECT_TRUE(f.menu->devices().empty());
}

TEST(Disconnect, ReturnsTheRuntimeToIdle) {
  RuntimeFixture f;
  pelto::test::WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));
  auto b = f.add_connection("B");
  f.hold("A");
  ASSERT_TRUE(f.retained<testing::HoldingDomain::Retained>("holding"));
  const auto releases = f.holding->releases.size();

  f.rt.block_on(disconnect_runtime(f.runtime));

  EXPECT_FALSE(f.retained<testing::HoldingDomain::Retained>("holding"));
  EXPECT_TRUE(f.ids().empty());
  EXPECT_FALSE(f.primary());
  // The domains released everything.
  ASSERT_EQ(f.holding->releases.size(), releases + 1);
  EXPECT_EQ(f.holding->releases.back().release, PrincipalRelease::Full);
  EXPECT_TRUE(f.held().empty());
  EXPECT_TRUE(peer->wait_closed(3s));
  EXPECT_TRUE(b->shutdown_requested());
  const bool idle = f.rt.block_on([](std::shared_ptr<NodeRuntime> r) -> async::Task<bool> {
    auto key = co_await r->principal_key().lock();
    auto retained = co_await r->retained_domains().lock();
    co_return !key->has_value() && !retained->has_value();
  }(f.runtime));
  EXPECT_TRUE(idle);
}

TEST(Disconnect, SupervisorIgnoringTheFlagIsDetachedAfterItsBound) {
  constexpr auto kBound = 300ms;
  RuntimeFixture f(kBound);
  f.retain_domains();
  async::CancellationToken release;
  auto stubborn = async::spawn(f.rt.executor(), testing::stubborn_supervisor(release), "stubborn");
  auto stubborn_ctx = f.add_connection("A", stubborn, false);
  auto obedient_ctx = f.add_connection("B");

  const auto start = std::chrono::steady_clock::now();
  f.rt.block_on(disconnect_runtime(f.runtime));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, kBound);
  EXPECT_LT(took, kBound + 700ms);
  EXPECT_TRUE(stubborn_ctx->shutdown_requested());
  EXPECT_TRUE(obedient_ctx->shutdown_requested());
  EXPECT_FALSE(stubborn.finished());  // left running, never aborted
  EXPECT_TRUE(f.ids().empty());

  EXPECT_FALSE(f.retained<testing::HoldingDomain::Retained>("holding"));

  release.cancel();
  EXPECT_TRUE(stubborn.wait_for(2s));
}

TEST(Disconnect, EachDetachedSupervisorGetsItsOwnBound) {
  constexpr auto kBound = 250ms;
  RuntimeFixture f(kBound);
  async::CancellationToken release;
  auto first = async::spawn(f.rt.executor(), testing::stubborn_supervisor(release), "stubborn 1");
  auto second = async::spawn(f.rt.executor(), testing::stubborn_supervisor(release), "stubborn 2");
  auto a = f.add_connection("A", first, false);
  auto b = f.add_connection("B", second, false);

  const auto start = std::chrono::steady_clock::now();
  f.rt.block_on(disconnect_runtime(f.runtime));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, 2 * kBound);
  EXPECT_LT(took, 2 * kBound + 1000ms);
  // Both were asked before either was waited for.
  EXPECT_TRUE(a->shutdown_requested());
  EXPECT_TRUE(b->shutdown_requested());
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  release.cancel();
  EXPECT_TRUE(first.wait_for(2s));
  EXPECT_TRUE(second.wait_for(2s));
}

TEST(CloseIdle, AnAvatarMadePrimaryDuringTheCheckStays) {
  RuntimeFixture f;
  f.add_connection("A");
  auto c = f.add_connection("C");
  f.set_primary("A");
  // Park the check at the domain's holds, after it copied the primary avatar and the ids.
  auto holds = f.holding->holds().try_lock();
  ASSERT_TRUE(holds);
  auto check = async::spawn(f.rt.executor(), close_idle_avatar_connections(f.runtime), "idle");
  ASSERT_TRUE(pelto::test::eventually([&] { return f.holding->holds().waiting() != 0; }));
  ASSERT_EQ(f.holding->holds().waiting(), 1u);
  f.set_primary("C");
  holds.reset();
  ASSERT_TRUE(check.wait_for(5s));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A", "C"}));
  EXPECT_FALSE(c->shutdown_requested());
}

// The avatars left after one idle check, given A primary, B held by a domain and C idle.
struct IdleCase {
  std::string name;
  bool invoke_pending_on_c = false;
  bool kept_open = false;
  std::vector<std::string> expect;
};

TEST(CloseIdle, Table) {
  const std::vector<IdleCase> table = {
      {"closes only the idle avatar", false, false, {"A", "B"}},
      {"a pending invocation keeps it", true, false, {"A", "B", "C"}},
      {"a retained object keeping connections open closes nothing", false, true, {"A", "B", "C"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    f.retain_domains();
    f.add_connection("A");
    f.add_connection("B");
    auto ctx_c = f.add_connection("C");
    f.set_primary("A");
    f.hold("B");
    std::uint64_t pending_key = 0;
    if (c.invoke_pending_on_c) pending_key = *ctx_c->pending_invokes->insert("inv-1", {});
    f.retained<testing::HoldingDomain::Retained>("holding")->busy = c.kept_open;
    f.rt.block_on(close_idle_avatar_connections(f.runtime));
    EXPECT_EQ(f.ids(), c.expect);
    EXPECT_EQ(ctx_c->shutdown_requested(), c.expect.size() == 2);
    if (pending_key) ctx_c->pending_invokes->remove(pending_key);
  }
}

}  // namespace
}  // namespace pelto::node_runtime
