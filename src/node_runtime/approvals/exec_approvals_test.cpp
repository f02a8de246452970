#include "node_runtime/approvals/exec_approvals.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::approvals {
namespace {

namespace fs = std::filesystem;

pelto::json::Value parse(std::string_view text) {
  auto v = pelto::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : pelto::json::Value{};
}

TEST(ApprovalConfigFile, WrittenFormIsExact) {
  ApprovalConfig c;
  c.security = SecurityMode::Allowlist;
  c.ask = AskMode::OnMiss;
  c.allowlist = {"ls", "git *"};
  EXPECT_EQ(serialize_approval_config(c),
            "{\n"
            "  \"security\": \"allowlist\",\n"
            "  \"ask\": \"on-miss\",\n"
            "  \"allowlist\": [\n"
            "    \"ls\",\n"
            "    \"git *\"\n"
            "  ],\n"
            "  \"denylist\": []\n"
            "}");
}

TEST(ApprovalConfigFile, DefaultLeavesOutDownloadAndRunTools) {
  const auto d = default_approval_config();
  EXPECT_EQ(d.security, SecurityMode::Allowlist);
  EXPECT_EQ(d.ask, AskMode::Off);
  EXPECT_TRUE(d.denylist.empty());
  EXPECT_EQ(d.allowlist.size(), 82u);
  EXPECT_EQ(d.allowlist.front(), "ls");
  EXPECT_EQ(d.allowlist.back(), "sleep *");
  for (std::string gone : {"npx *", "npm *", "pnpm *", "yarn *", "bun *", "deno *", "pip *",
                           "pip3 *", "brew *", "gem *", "bundler *", "cargo *", "go *"}) {
    EXPECT_EQ(std::count(d.allowlist.begin(), d.allowlist.end(), gone), 0) << gone;
  }
  auto r = decide_exec(d, false, "npx", {"some-package"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SYSTEM_RUN_DENIED: allowlist miss for 'npx'");
}

TEST(ApprovalConfigFile, LenientReading) {
  auto any_order = read_approval_config(parse(
      R"({"denylist":["rm *"],"extra":1,"allowlist":[],"ask":{"always":null},"security":"full"})"));
  ASSERT_TRUE(any_order.has_value()) << any_order.error().message;
  EXPECT_EQ(any_order->security, SecurityMode::Full);
  EXPECT_EQ(any_order->ask, AskMode::Always);
  EXPECT_EQ(any_order->denylist, std::vector<std::string>{"rm *"});

  auto array_form = read_approval_config(parse(R"(["deny","off",["ls"],[]])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->security, SecurityMode::Deny);

  struct Bad {
    std::string text;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {R"({"security":"deny","ask":"off"})", "missing field `allowlist`"},
      {R"({"security":"deny","security":"full","ask":"off","allowlist":[],"denylist":[]})",
       "duplicate field `security`"},
      {R"({"security":"sometimes","ask":"off","allowlist":[],"denylist":[]})",
       "unknown variant `sometimes`, expected one of `deny`, `allowlist`, `full`"},
      {R"({"security":"deny","ask":{"off":null,"always":null},"allowlist":[],"denylist":[]})", ""},
      {R"({"security":3,"ask":"off","allowlist":[],"denylist":[]})", ""},
      {R"(["deny","off",[]])", ""},
  };
  for (const auto& b : bad) {
    auto r = read_approval_config(parse(b.text));
    ASSERT_FALSE(r.has_value()) << b.text;
    if (!b.message.empty()) {
      EXPECT_EQ(r.error().message, b.message);
    }
  }
}

class PolicyFileTest : public pelto::test::TempDirTest {};

TEST_F(PolicyFileTest, LoadStatesAndUnreadableFileDenies) {
  const fs::path path = temp_path() / "security" / "exec_approvals.json";
  EXPECT_EQ(load_approval_config(path).state, LoadedConfig::State::Missing);
  EXPECT_EQ(initial_approval_config(path), default_approval_config());

  ApprovalConfig full = default_approval_config();
  full.security = SecurityMode::Full;
  ASSERT_TRUE(save_approval_config(path, full).has_value());
  EXPECT_EQ(temp_.read("security/exec_approvals.json"), serialize_approval_config(full));
  EXPECT_EQ(initial_approval_config(path), full);

  for (std::string damaged :
       {std::string(R"({"security":"full","ask":"off"})"), std::string("{\"security\": \"full\""),
        std::string("\xFF\xFE"),
        std::string(R"({"security":"full","ask":"off","allowlist":[],"denylist":[]} x)")}) {
    temp_.write("security/exec_approvals.json", damaged);
    pelto::log::Capture capture;
    auto loaded = load_approval_config(path);
    EXPECT_EQ(loaded.state, LoadedConfig::State::Unreadable) << damaged;
    auto config = initial_approval_config(path);
    EXPECT_EQ(config.security, SecurityMode::Deny) << damaged;
    EXPECT_TRUE(capture.contains("[exec_approvals] ")) << damaged;
    EXPECT_EQ(temp_.read("security/exec_approvals.json"), damaged);
  }
}

struct MatchCase {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> patterns;
  bool allow;
  bool deny;
};

TEST(Matcher, AllowAndDenyTables) {
  const std::vector<MatchCase> cases = {
      {"ls", {"-la", "/tmp"}, {"ls"}, true, true},
      {"/bin/ls", {}, {"ls"}, false, true},
      {"/bin/ls", {"-l"}, {"/bin/ls"}, true, true},
      {"/bin/ls", {"-l"}, {"/bin/ls *"}, true, true},
      {"/tmp/x/ls", {}, {"ls"}, false, true},
      {"/tmp/x/ls", {}, {"/bin/ls *"}, false, false},
      {"./ls", {}, {"ls"}, false, true},
      {"GIT", {"status"}, {"git *"}, true, true},
      {"git", {"status"}, {"GIT STATUS"}, true, true},
      {"git", {"log"}, {"git status"}, false, false},
      {"git", {"log", "-1"}, {"git log *"}, false, false},
      {"ls", {}, {"  ls\t"}, true, true},
      {"ls", {}, {"*"}, false, false},
      {"*", {}, {"*"}, true, true},
      {"python.exe", {"x.py"}, {"python *"}, true, true},
      {"PYTHON.EXE", {"x.py"}, {"python *"}, false, false},
      {"PYTHON.EXE", {"x.py"}, {"python.exe *"}, true, true},
      {"rm", {"-rf", "/"}, {}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowlist_matches(c.program, c.args, c.patterns), c.allow) << c.program;
    EXPECT_EQ(denylist_matches(c.program, c.args, c.patterns), c.deny) << c.program;
  }
  EXPECT_EQ(remembered_allow_pattern("git"), "git *");
  EXPECT_EQ(remembered_allow_pattern("/usr/bin/git"), "/usr/bin/git *");
  EXPECT_EQ(remembered_deny_pattern("/bin/rm"), "rm *");
}

struct DecisionCase {
  SecurityMode security;
  AskMode ask;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool session;
  std::string program;
  std::vector<std::string> args;
  std::optional<ExecDecision> decision;  // nothing: refused with `message`
  std::string message;
};

TEST(ExecDecision, Table) {
  using enum SecurityMode;
  using enum AskMode;
  const auto defaults = default_approval_config().allowlist;
  const std::vector<DecisionCase> cases = {
      {Allowlist, Off, defaults, {}, false, "ls", {"-la"}, ExecDecision::Allow, ""},
      {Allowlist,
       Off,
       defaults,
       {},
       false,
       "/bin/ls",
       {},
       std::nullopt,
       "SYSTEM_RUN_DENIED: allowlist miss for '/bin/ls'"},
      {Allowlist, Off, defaults, {}, false, "GIT", {"status"}, ExecDecision::Allow, ""},
      {Allowlist,
       Off,
       defaults,
       {},
       false,
       "rm",
       {"-rf", "x"},
       std::nullopt,
       "SYSTEM_RUN_DENIED: allowlist miss for 'rm'"},
      {Allowlist, OnMiss, defaults, {}, false, "rm", {}, ExecDecision::Prompt, ""},
      {Allowlist, OnMiss, defaults, {}, false, "ls", {}, ExecDecision::Allow, ""},
      {Allowlist, Always, defaults, {}, false, "ls", {}, ExecDecision::Prompt, ""},
      {Full, Off, {}, {}, false, "rm", {}, ExecDecision::Allow, ""},
      {Full, Always, {}, {}, false, "rm", {}, ExecDecision::Prompt, ""},
      {Full,
       Off,
       {},
       {"curl *"},
       true,
       "curl",
       {"x"},
       std::nullopt,
       "Command 'curl' is in the deny list"},
      {Full,
       Off,
       {},
       {"curl *"},
       false,
       "/usr/bin/curl",
       {},
       std::nullopt,
       "Command '/usr/bin/curl' is in the deny list"},
      {Deny,
       Off,
       defaults,
       {"ls"},
       true,
       "ls",
       {},
       std::nullopt,
       "SYSTEM_RUN_DISABLED: security=deny"},
      {Allowlist, Off, {}, {}, true, "rm", {}, ExecDecision::Allow, ""},
      {Allowlist, Always, {}, {}, true, "rm", {}, ExecDecision::Allow, ""},
      // An entry naming a program admits its plain uses; what it starts or runs is asked
      // about, whatever the ask mode. An entry spelling out the command line admits it.
      {Allowlist, Off, defaults, {}, false, "env", {"touch", "x"}, ExecDecision::Prompt, ""},
      {Allowlist, Off, defaults, {}, false, "env", {}, ExecDecision::Allow, ""},
      {Allowlist, OnMiss, defaults, {}, false, "git", {"x"}, ExecDecision::Prompt, ""},
      {Allowlist,
       Off,
       {"/usr/bin/env *"},
       {},
       false,
       "/usr/bin/env",
       {"id"},
       ExecDecision::Prompt,
       ""},
      {Allowlist,
       Off,
       {"python3 -c 1"},
       {},
       false,
       "python3",
       {"-c", "1"},
       ExecDecision::Allow,
       ""},
      {Full, Off, {}, {}, false, "env", {"touch", "x"}, ExecDecision::Allow, ""},
      {Allowlist, Off, defaults, {}, true, "env", {"touch", "x"}, ExecDecision::Allow, ""},
  };
  for (const auto& c : cases) {
    ApprovalConfig config{c.security, c.ask, c.allow, c.deny};
    auto r = decide_exec(config, c.session, c.program, c.args);
    if (c.decision) {
      ASSERT_TRUE(r.has_value()) << c.program << ": " << r.error().message();
      EXPECT_EQ(*r, *c.decision) << c.program;
    } else {
      ASSERT_FALSE(r.has_value()) << c.program;
      EXPECT_EQ(r.error().kind(), NodeError::Kind::PermissionDenied);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ExecPolicy, LooseningsAreWiderSecurityWeakerAskMoreAllowedOrLessDenied) {
  const ApprovalConfig base{SecurityMode::Allowlist, AskMode::OnMiss, {"ls", "git *"}, {"rm *"}};
  struct Case {
    ApprovalConfig to;
    std::vector<std::string> loosenings;
  };
  const std::vector<Case> cases = {
      {base, {}},
      {{SecurityMode::Deny, AskMode::Always, {"ls"}, {"rm *", "dd *"}}, {}},
      {{SecurityMode::Deny, AskMode::Off, {"ls"}, {"rm *"}}, {}},
      {{SecurityMode::Full, AskMode::OnMiss, {"ls", "git *"}, {"rm *"}},
       {"security allowlist \u2192 full"}},
      {{SecurityMode::Allowlist, AskMode::Off, {"ls", "git *"}, {"rm *"}},
       {"ask on-miss \u2192 off"}},
      {{SecurityMode::Allowlist, AskMode::OnMiss, {"git *", "ls", "sh *"}, {}},
       {"allow list adds \"sh *\"", "deny list drops \"rm *\""}},
      // Tightening one part does not pay for loosening another.
      {{SecurityMode::Deny, AskMode::Always, {"ls", "git *", "rm *"}, {"rm *"}},
       {"allow list adds \"rm *\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_loosenings(base, c.to), c.loosenings);
  }
}

TEST(ExecDecision, SessionAllowAllIsLogged) {
  pelto::log::Capture capture;
  ApprovalConfig config = default_approval_config();
  ASSERT_TRUE(decide_exec(config, true, "rm", {}).has_value());
  EXPECT_TRUE(capture.contains("[exec_approvals] session_allow_all active, auto-approving 'rm'"));
}

TEST(QuickModes, ApplyKeepsLists) {
  struct Case {
    std::string mode;
    SecurityMode security;
    AskMode ask;
  };
  const std::vector<Case> cases = {
      {"ask", SecurityMode::Allowlist, AskMode::OnMiss},
      {"deny", SecurityMode::Deny, AskMode::Off},
      {"allow", SecurityMode::Full, AskMode::Off},
      {"auto-all", SecurityMode::Full, AskMode::Off},
      {"auto-safe", SecurityMode::Allowlist, AskMode::Off},
      {"Ask", SecurityMode::Allowlist, AskMode::Off},
  };
  for (const auto& c : cases) {
    ApprovalConfig config{SecurityMode::Deny, AskMode::Always, {"a"}, {"b"}};
    pelto::log::Capture capture;
    apply_exec_approval_mode(config, c.mode);
    EXPECT_EQ(config.security, c.security) << c.mode;
    EXPECT_EQ(config.ask, c.ask) << c.mode;
    EXPECT_EQ(config.allowlist, std::vector<std::string>{"a"});
    EXPECT_EQ(capture.contains("Unknown quick mode 'Ask', defaulting to auto-safe"),
              c.mode == "Ask");
  }
}

class ModeCommandTest : public pelto::test::TempDirTest {
 protected:
  pelto::async::Runtime rt_{2};
};

TEST_F(ModeCommandTest, WithoutContextsWritesTheFile) {
  platform::PlatformOptions o;
  o.data_dir = temp_path() / "data";
  platform::MacosPlatform platform(o);
  auto r = rt_.block_on(set_exec_approval_mode({}, platform, "allow"));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto loaded = load_approval_config(platform.security_dir() / "exec_approvals.json");
  ASSERT_EQ(loaded.state, LoadedConfig::State::Loaded);
  EXPECT_EQ(loaded.config.security, SecurityMode::Full);
  EXPECT_EQ(loaded.config.ask, AskMode::Off);
  EXPECT_EQ(loaded.config.allowlist, default_approval_config().allowlist);
}

TEST_F(ModeCommandTest, ContextsChangeOnlyAfterTheSave) {
  platform::PlatformOptions o;
  o.data_dir = temp_path() / "data";
  platform::MacosPlatform platform(o);
  auto ok = std::make_shared<ExecApprovalContext>(temp_path() / "a" / "exec_approvals.json",
                                                  default_approval_config(), nullptr);
  ok->set_session_allow_all(true);
  auto r = rt_.block_on(set_exec_approval_mode({ok}, platform, "deny"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(ok->session_allow_all());
  EXPECT_EQ(load_approval_config(ok->config_path()).config.security, SecurityMode::Deny);

  // The parent of this path is a file, so the save fails and the policy stays as it was.
  temp_.write("blocked", "x");
  auto blocked = std::make_shared<ExecApprovalContext>(
      temp_path() / "blocked" / "exec_approvals.json", default_approval_config(), nullptr);
  auto failed = rt_.block_on(set_exec_approval_mode({blocked}, platform, "allow"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("I/O error: ")) << failed.error();
  auto config = rt_.block_on(blocked->lock_config());
  EXPECT_EQ(config->security, SecurityMode::Allowlist);
}

}  // namespace
}  // namespace pelto::node_runtime::approvals
