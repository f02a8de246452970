// The user's consent and the file checks, end to end: the built executable over the page
// channel, a loopback gateway playing the party the approvals guard against, and a local
// process racing it on the disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/support/app/channel_client.hpp"
#include "tests/support/app/node_connection.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChannelClient;
using testing::ok_result;
using Json = nlohmann::json;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every name below `dir`, to show that nothing appeared there.
std::set<std::string> names_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

class UserConsent : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_path());
    home_ = base_ / "home";
    docs_ = home_ / "Documents";
    outside_ = base_ / "outside";
    data_ = base_ / "data";
    for (const auto& d : {docs_, outside_, data_, base_ / "tmp"}) fs::create_directories(d);
    put(data_ / "fs_policy.json", Json{{"allowed_dirs", {docs_.string()}}}.dump());
    client_ = std::make_unique<ChannelClient>(
        std::map<std::string, std::string>{{"PELTO_DATA_DIR", data_.string()},
                                           {"TENDRIL_HOME", (base_ / "tendril").string()},
                                           {"HOME", home_.string()},
                                           {"TMPDIR", (base_ / "tmp").string()}},
        base_ / "pelto.stderr");
    ASSERT_TRUE(client_->started());
    node_ = testing::connect_node_runtime(*client_, gateway_);
    ASSERT_TRUE(node_);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->quit(), 0);
    }
  }

  void send_invoke(const std::string& id, const std::string& command, Json params) {
    node_->send_json(
        {{"type", "event"},
         {"event", "node.invoke.request"},
         {"payload",
          {{"id", id}, {"nodeId", "node-1"}, {"command", command}, {"params", params}}}});
  }
  // The node's answer to invocation `id`; the answers to others read meanwhile are kept.
  Json result_of(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!results_.contains(id)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return nullptr;
      auto frame =
          node_->recv_json(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!frame) return nullptr;
      if (frame->value("method", "") == "node.invoke.result") {
        results_[(*frame)["params"]["id"].get<std::string>()] = (*frame)["params"];
      }
    }
    Json out = std::move(results_[id]);
    results_.erase(id);
    return out;
  }
  Json invoke(const std::string& id, const std::string& command, Json params) {
    send_invoke(id, command, std::move(params));
    return result_of(id);
  }
  static Json payload(const Json& result) {
    return Json::parse(result.value("payloadJSON", "null"), nullptr, false);
  }
  static std::string error_message(const Json& result) {
    return result.contains("error") ? result["error"].value("message", "") : "";
  }

  // The next request the approval window shows, answered as the user would.
  Json answer_prompt(bool approve) {
    Json shown;
    const bool up = client_->wait_event([&](const nlohmann::ordered_json& e) {
      if (e.value("event", "") != "node-runtime:approval-request") return false;
      shown = Json::parse(e["payload"].dump());
      return true;
    });
    client_->take_events();
    if (!up) return nullptr;
    ok_result(client_->call(
        "approval_response",
        {{"response",
          {{"request_id", shown["requestId"]}, {"approved", approve}, {"remember", false}}}},
        "approval"));
    return shown;
  }
  // The user picks a quick mode in the tray.
  void user_sets_mode(const std::string& mode) {
    ok_result(client_->call("set_exec_approval_mode", {{"mode", mode}}));
  }

  fs::path base_, home_, docs_, outside_, data_;
  pelto::test::WsServer gateway_;
  std::unique_ptr<ChannelClient> client_;
  std::shared_ptr<pelto::test::WsPeer> node_;
  std::map<std::string, Json> results_;
};

// The gateway can tighten the exec policy, but widening it is the user's call: refused,
// nothing changes and nothing is saved; the user's own quick mode still applies at once.
TEST_F(UserConsent, OnlyTheUserLoosensTheExecPolicy) {
  const Json wide = {{"security", "full"},
                     {"ask", "off"},
                     {"allowlist", Json::array()},
                     {"denylist", Json::array()}};
  send_invoke("set-1", "system.execApprovals.set", wide);
  auto shown = answer_prompt(false);
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["command"], "system.execApprovals.set");
  EXPECT_EQ(shown["riskLevel"], "high");
  auto refused = result_of("set-1");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(error_message(refused),
            "Permission denied: User denied operation 'system.execApprovals.set'");
  EXPECT_FALSE(fs::exists(data_ / "security/exec_approvals.json"));
  auto kept = invoke("get-1", "system.execApprovals.get", nullptr);
  EXPECT_EQ(payload(kept)["security"], "allowlist");
  // Still guarded: a write asks the user.
  send_invoke("w-1", "fs.write", {{"path", (docs_ / "a.txt").string()}, {"content", "x"}});
  ASSERT_TRUE(answer_prompt(false).is_object());
  EXPECT_EQ(result_of("w-1")["ok"], false);
  EXPECT_FALSE(fs::exists(docs_ / "a.txt"));

  const Json tighter = {
      {"security", "allowlist"}, {"ask", "always"}, {"allowlist", {"ls"}}, {"denylist", {"rm *"}}};
  auto tightened = invoke("set-2", "system.execApprovals.set", tighter);
  EXPECT_EQ(tightened["ok"], true) << tightened.dump();
  EXPECT_EQ(slurp(data_ / "security/exec_approvals.json").find("\"always\"") != std::string::npos,
            true);
  EXPECT_EQ(mode_of(data_ / "security/exec_approvals.json"), 0600u);
  EXPECT_EQ(mode_of(data_ / "security"), 0700u);
}

// Allow-list entries admit their plain uses; starting other programs or running given code
// waits for the user, and a refusal runs nothing.
TEST_F(UserConsent, CommandsThatRunOtherCodeAskEvenWhenTheirProgramIsAllowed) {
  const fs::path marker = outside_ / "touched";
  const fs::path doomed = outside_ / "doomed";
  fs::create_directories(doomed / "inside");
  const std::vector<Json> commands = {
      Json::array({"env", "touch", marker.string()}),
      Json("env sh -c 'touch " + marker.string() + "'"),
      Json::array({"python3", "-c", "open('" + marker.string() + "','w')"}),
      Json::array({"find", doomed.string(), "-delete"}),
      Json::array({"git", "-c", "alias.x=!touch " + marker.string(), "x"}),
  };
  int n = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command.dump());
    const std::string id = "run-" + std::to_string(++n);
    send_invoke(id, "system.run", {{"command", command}, {"cwd", base_.string()}});
    auto shown = answer_prompt(false);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["kind"], "exec");
    auto refused = result_of(id);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(error_message(refused).find("User denied execution"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_directory(doomed / "inside"));

  // Their plain uses run unasked, and an approved one runs.
  auto listed = invoke("ls", "system.run", {{"command", {"ls", base_.string()}}});
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(payload(listed)["success"], true);
  send_invoke("approved", "system.run", {{"command", {"env", "touch", marker.string()}}});
  ASSERT_TRUE(answer_prompt(true).is_object());
  EXPECT_EQ(result_of("approved")["ok"], true);
  EXPECT_TRUE(fs::exists(marker));
}

// A FIFO or a hard link in an allowed folder refuses an append at once; the data folder is
// the owner's; the audit log keeps no header secret or key; an invocation nested too deep to
// read is still answered.
TEST_F(UserConsent, WritesNeverBlockOrReachOtherNamesAndTheRecordsStayPrivate) {
  user_sets_mode("allow");  // the user lets file writes through without asking
  ASSERT_EQ(::mkfifo((docs_ / "pipe").c_str(), 0600), 0);
  put(outside_ / "shared.txt", "outside");
  fs::create_hard_link(outside_ / "shared.txt", docs_ / "linked.txt");
  // As many appends as the file domain admits at once; each is answered, none blocks.
  constexpr int kAppends = 20;
  for (int i = 0; i < kAppends; ++i) {
    send_invoke("fifo-" + std::to_string(i), "fs.write",
                {{"path", (docs_ / "pipe").string()}, {"content", "x"}, {"append", true}});
  }
  for (int i = 0; i < kAppends; ++i) {
    auto r = result_of("fifo-" + std::to_string(i));
    ASSERT_TRUE(r.is_object()) << i;
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(error_message(r).find("not a regular file"), std::string::npos) << r.dump();
  }
  ASSERT_TRUE(pelto::test::eventually([&] {
    auto r =
        invoke("link-append", "fs.write",
               {{"path", (docs_ / "linked.txt").string()}, {"content", "more"}, {"append", true}});
    if (error_message(r).find("Rate limit") != std::string::npos) return false;
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(error_message(r).find("other hard links"), std::string::npos) << r.dump();
    return true;
  }));
  EXPECT_EQ(slurp(outside_ / "shared.txt"), "outside");

  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  node_->send(R"({"type":"event","event":"node.invoke.request","payload":{"id":"deep-1",)"
              R"("nodeId":"node-1","command":"fs.read","params":)" +
              deep + "}}");
  auto deep_answer = result_of("deep-1");
  ASSERT_TRUE(deep_answer.is_object());
  EXPECT_EQ(deep_answer["ok"], false);
  EXPECT_NE(error_message(deep_answer).find("nested deeper"), std::string::npos);

  ASSERT_TRUE(pelto::test::eventually([&] {
    auto r = invoke("echo", "system.run",
                    {{"command", "echo -H 'Authorization: Bearer s3cr3t-token' --header done"},
                     {"apiKey", "k-12345"}});
    return error_message(r).find("Rate limit") == std::string::npos;
  }));
  ASSERT_TRUE(pelto::test::eventually([&] {
    auto r = invoke("stat", "fs.stat", {{"path", docs_.string()}, {"sessionCookie", "c-678"}});
    return error_message(r).find("Rate limit") == std::string::npos;
  }));
  std::string audit;
  ASSERT_TRUE(pelto::test::eventually([&] {
    audit.clear();
    if (!fs::is_directory(data_ / "node-audit")) return false;
    for (const auto& e : fs::directory_iterator(data_ / "node-audit")) audit += slurp(e.path());
    return audit.find("fs.stat") != std::string::npos;
  }));
  EXPECT_NE(audit.find("system.run"), std::string::npos);
  for (const char* secret : {"s3cr3t-token", "k-12345", "c-678"}) {
    EXPECT_EQ(audit.find(secret), std::string::npos) << secret;
  }

  ok_result(client_->call("set_fs_allowed_paths", {{"paths", {docs_.string()}}}));
  for (const auto& d :
       {data_, data_ / "security", data_ / "transfers", data_ / "logs", data_ / "node-audit"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  for (const auto& f : {data_ / "fs_policy.json", data_ / "logs" / "pelto.log"}) {
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
}

// The simulated desktop refuses the Screen Recording permission until the user grants it:
// until then a capture is refused before anything is captured.
TEST_F(UserConsent, ScreenCaptureWaitsForTheScreenRecordingPermission) {
  const int asked = ok_result(client_->driver("permissions"))["screenPreflights"];
  auto refused = invoke("shot-1", "screen.screenshot", nullptr);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(error_message(refused).find("Permission denied: Screen Recording permission"),
            std::string::npos)
      << refused.dump();
  EXPECT_EQ(ok_result(client_->driver("permissions"))["screenPreflights"], asked + 1);

  ok_result(client_->driver("permissions", {{"screenPreflight", true}}));
  auto granted = invoke("shot-2", "screen.screenshot", nullptr);
  // Whether the capture tool is there or not, the permission no longer stops it.
  EXPECT_EQ(error_message(granted).find("Screen Recording permission"), std::string::npos)
      << granted.dump();
  EXPECT_EQ(ok_result(client_->driver("permissions"))["screenPreflights"], asked + 2);
}

// A folder inside Documents swapped with a link to an outside folder, over and over, while
// the gateway reads, lists and writes through it: nothing outside is read or created.
TEST_F(UserConsent, AFolderSwappedForALinkNeverLeadsOutside) {
  user_sets_mode("allow");
  put(docs_ / "sub" / "f.txt", "inside");
  put(outside_ / "sub" / "f.txt", "outside");
  put(outside_ / "sub" / "only-outside.txt", "outside");
  fs::create_directory_symlink(outside_ / "sub", docs_ / "swap");
  const auto outside_before = names_below(outside_);

  auto racer = std::make_unique<pelto::test::FolderSwapper>(docs_ / "sub", docs_ / "swap");
  int inside_reads = 0, outside_reads = 0, writes = 0, outside_names = 0, round = 0;
  // The file domain admits a few calls a second, and a call meets the folder in place only
  // when each of its steps does: ten seconds of racing, and on until one call got through, so
  // the race is never won by refusing everything, however the machine's load spaces the calls.
  const auto start = std::chrono::steady_clock::now();
  auto racing = [&] {
    const auto ran = std::chrono::steady_clock::now() - start;
    return ran < 10s || (inside_reads + writes == 0 && ran < 60s);
  };
  while (racing()) {
    const std::string n = std::to_string(++round);
    send_invoke("r" + n, "fs.read", {{"path", (docs_ / "sub/f.txt").string()}});
    send_invoke("w" + n, "fs.write",
                {{"path", (docs_ / "sub" / ("new-" + n + ".txt")).string()}, {"content", n}});
    send_invoke("a" + n, "fs.write",
                {{"path", (docs_ / "sub/log.txt").string()}, {"content", n}, {"append", true}});
    send_invoke("l" + n, "fs.list", {{"path", (docs_ / "sub").string()}});
    auto read = result_of("r" + n);
    ASSERT_TRUE(read.is_object());
    if (read["ok"] == true) {
      const std::string content = payload(read)["content"];
      inside_reads += content == "inside";
      outside_reads += content == "outside";
    }
    writes += result_of("w" + n)["ok"] == true;
    ASSERT_TRUE(result_of("a" + n).is_object());
    auto listed = result_of("l" + n);
    if (listed["ok"] == true) {
      for (const auto& e : payload(listed)["entries"])
        outside_names += e["name"] == "only-outside.txt";
    }
  }
  EXPECT_GT(racer->swaps(), 100);
  racer.reset();
  EXPECT_EQ(outside_reads, 0);
  EXPECT_EQ(outside_names, 0);
  EXPECT_GT(inside_reads + writes, 0);
  EXPECT_EQ(names_below(outside_), outside_before);
  EXPECT_EQ(slurp(outside_ / "sub/f.txt"), "outside");
}

}  // namespace
}  // namespace pelto::app
