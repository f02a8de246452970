// A data disk whose every fsync takes two seconds stalls only the blocking pool: gateway
// heartbeats and other commands go on while a transfer commit and an approvals save wait on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/async/blocking_check.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/domains/domain_set.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/policy/fs_policy.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Every fsync takes two seconds; it counts those in progress.
class SlowDisk final : public files::Env {
 public:
  int fsync(int fd) override {
    pelto::async::check_may_block("fsync");
    ++stalled;
    std::this_thread::sleep_for(2s);
    --stalled;
    return files::Env::fsync(fd);
  }
  std::atomic<int> stalled{0};
};

// The gateway's end: invocations sent, results gathered by id as they come.
struct Gateway {
  pelto::test::WsPeer& peer;
  std::map<std::string, json> results;

  void invoke(const std::string& id, const std::string& command, json params) {
    peer.send_json(
        {{"type", "event"},
         {"event", "node.invoke.request"},
         {"payload",
          {{"id", id}, {"nodeId", "node-1"}, {"command", command}, {"params", params}}}});
  }
  // Reads frames until the result of `id` has come; false when none comes in time.
  bool wait_result(const std::string& id, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!results.contains(id)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto frame = peer.recv_json(left);
      if (!frame) return false;
      if (frame->value("method", "") == "node.invoke.result") {
        results[(*frame)["params"]["id"].get<std::string>()] = (*frame)["params"];
      }
    }
    return true;
  }
  bool ok(const std::string& id) const {
    auto it = results.find(id);
    return it != results.end() && it->second.value("ok", false);
  }
};

TEST(SlowDisk, HeartbeatsAndOtherCommandsGoOnWhileACommitAndAnApprovalsSaveWaitForIt) {
  pelto::test::TempDir target;
  const auto folder = fs::canonical(target.path());
  auto policy = policy::FsPolicyState::from_allowed_dirs({folder});
  testing::RuntimeFixture f{
      domain_set({std::make_shared<workspace::WorkspaceState>()}),
      5000ms,
      approvals::exec_approval_services(std::make_shared<RecordingAppHandle>()),
      4,
      nullptr,
      policy};
  pelto::test::WsServer server;
  auto config = f.config(server.url(), "A");
  config.heartbeat_interval_ms = 100;
  ASSERT_TRUE(f.configure(config));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));
  Gateway gateway{*peer, {}};

  const std::string body = "bytes that reach the slow disk";
  gateway.invoke("p", "pelto.transfer.prepareReceive",
                 {{"transferId", "t1"},
                  {"fileName", "out.txt"},
                  {"totalBytes", body.size()},
                  {"totalChunks", 1},
                  {"sha256", pelto::encoding::sha256_hex(body)},
                  {"targetPath", (folder / "out.txt").string()}});
  ASSERT_TRUE(gateway.wait_result("p", 10s) && gateway.ok("p"));
  gateway.invoke("c0", "pelto.transfer.writeChunk",
                 {{"transferId", "t1"},
                  {"chunkIndex", 0},
                  {"chunkBase64", pelto::encoding::base64_encode(body)}});
  ASSERT_TRUE(gateway.wait_result("c0", 10s) && gateway.ok("c0"));

  SlowDisk disk;
  {
    files::ScopedEnv slow(disk);
    gateway.invoke("commit", "pelto.transfer.commit", {{"transferId", "t1"}});
    gateway.invoke("save", "system.execApprovals.set",
                   {{"security", "deny"},
                    {"ask", "off"},
                    {"allowlist", json::array()},
                    {"denylist", json::array()}});
    // Both are waiting on the disk now.
    ASSERT_TRUE(pelto::test::eventually([&] { return disk.stalled.load() >= 2; }, 10s));

    const auto pings = peer->pings_received();
    gateway.invoke("which", "system.which", {{"bins", json::array({"sh"})}});
    ASSERT_TRUE(gateway.wait_result("which", 10s));
    EXPECT_TRUE(gateway.ok("which")) << gateway.results["which"].dump();
    EXPECT_TRUE(peer->wait_pings(pings + 3, 10s));
    // All of that came while the commit and the save still waited for the disk.
    EXPECT_GT(disk.stalled.load(), 0);
    EXPECT_FALSE(gateway.results.contains("commit"));
    EXPECT_FALSE(gateway.results.contains("save"));

    // Both end well once the disk has had its time; the disk outlives every call made on it.
    ASSERT_TRUE(gateway.wait_result("commit", 60s));
    ASSERT_TRUE(gateway.wait_result("save", 60s));
  }
  EXPECT_TRUE(gateway.ok("commit")) << gateway.results["commit"].dump();
  EXPECT_TRUE(gateway.ok("save")) << gateway.results["save"].dump();
  EXPECT_NE(f.dir.read("data/security/exec_approvals.json").find("\"deny\""), std::string::npos);
}

}  // namespace
}  // namespace pelto::node_runtime
