#include "node_runtime/invoke/audit_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "common/async/runtime.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace async = pelto::async;

bool wait_for_log(const pelto::log::Capture& capture, std::string_view text) {
  return pelto::test::eventually([&] { return capture.contains(text); });
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

WallClock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                          std::chrono::nanoseconds frac = 0ns) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / day{d}};
  return time_point_cast<WallClock::duration>(date + hours{h} + minutes{mi} + seconds{s} + frac);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(AuditRedaction, MasksByKeyAtAnyDepth) {
  struct Row {
    const char* name;
    json in;
    json out;
  };
  const std::vector<Row> rows = {
      {"content and path",
       {{"content", "hello"}, {"path", "/tmp/a"}},
       {{"content", "[REDACTED: 5 bytes]"}, {"path", "/tmp/a"}}},
      {"words inside keys and capitals",
       {{"metadata", {{"x", 1}}}, {"maxTokens", 5}, {"DATA", "ab"}},
       {{"metadata", "[REDACTED]"}, {"maxTokens", "[REDACTED]"}, {"DATA", "[REDACTED: 2 bytes]"}}},
      {"non-strings",
       {{"screenshotBase64", nullptr}, {"capability", {{"lease", "x"}}}},
       {{"screenshotBase64", "[REDACTED]"}, {"capability", "[REDACTED]"}}},
      {"inside arrays",
       {{"items",
         json::array({{{"password", "pw"}, {"name", "n"}}, json::array({{{"secret", true}}})})}},
       {{"items", json::array({{{"password", "[REDACTED: 2 bytes]"}, {"name", "n"}},
                               json::array({{{"secret", "[REDACTED]"}}})})}}},
      {"multi-byte length",
       {{"content", "h\xC3\xA9llo\xE2\x9C\x93"}},
       {{"content", "[REDACTED: 9 bytes]"}}},
      {"private_key and privateKey",
       {{"private_key", "k"}, {"PrivateKey", "kk"}},
       {{"private_key", "[REDACTED: 1 bytes]"}, {"PrivateKey", "[REDACTED: 2 bytes]"}}},
      // U+212A KELVIN SIGN lower-cases to "k"; U+0130 to "i" and a combining dot.
      {"unicode case mapping",
       {{"to\xE2\x84\xAA"
         "en",
         "t"},
        {"s\xC4\xB0"
         "cret",
         "v"}},
       {{"to\xE2\x84\xAA"
         "en",
         "[REDACTED: 1 bytes]"},
        {"s\xC4\xB0"
         "cret",
         "v"}}},
      {"values never masked for content",
       {{"path", "password token secret"}},
       {{"path", "password token secret"}}},
      {"keys, credentials, cookies and sessions",
       {{"apiKey", "k1"},
        {"authHeader", "a"},
        {"credentials", {{"u", 1}}},
        {"cookieJar", "c"},
        {"sessionKey", "s"},
        {"path", "p"}},
       {{"apiKey", "[REDACTED: 2 bytes]"},
        {"authHeader", "[REDACTED: 1 bytes]"},
        {"credentials", "[REDACTED]"},
        {"cookieJar", "[REDACTED: 1 bytes]"},
        {"sessionKey", "[REDACTED: 1 bytes]"},
        {"path", "p"}}},
      {"header secrets in a command line",
       {{"command", "curl -s -H 'Authorization: Bearer abc123' https://x"}},
       {{"command", "curl -s -H [REDACTED: 28 bytes] https://x"}}},
      {"header secrets in command words",
       {{"command", json::array({"curl", "-H", "X-Trace: 1", "--header=Cookie: s=1", "cookie: id=2",
                                 "-HAuthorization: t", "https://x"})},
        {"rawCommand", "wget --header \"Cookie: a=b\" u"}},
       {{"command",
         json::array({"curl", "-H", "[REDACTED: 10 bytes]", "--header=[REDACTED: 11 bytes]",
                      "[REDACTED: 12 bytes]", "-H[REDACTED: 16 bytes]", "https://x"})},
        {"rawCommand", "wget --header [REDACTED: 11 bytes] u"}}},
      {"a header whose value stands in the next words",
       {{"argv", json::array({"curl", "Authorization:", "Bearer", "tok", "u"})}},
       {{"argv", json::array({"curl", "[REDACTED: 14 bytes]", "[REDACTED: 6 bytes]",
                              "[REDACTED: 3 bytes]", "u"})}}},
      {"commands without secrets",
       {{"command", "ls -la /tmp"}, {"rawCommand", "ps -aux"}},
       {{"command", "ls -la /tmp"}, {"rawCommand", "ps -aux"}}},
      {"a command member that holds more than words",
       {{"command", {{"token", "t"}}}, {"args", json::array({{{"password", "p"}}, "-H", "x"})}},
       {{"command", {{"token", "[REDACTED: 1 bytes]"}}},
        {"args",
         json::array({{{"password", "[REDACTED: 1 bytes]"}}, "-H", "[REDACTED: 1 bytes]"})}}},
      {"bare string", "content", "content"},
      {"null", nullptr, nullptr},
      {"top-level array", json::array({"data", 1}), json::array({"data", 1})},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(redact_audit_value(row.in), row.out) << row.name;
  }
}

TEST(AuditTime, Rfc3339LocalForms) {
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 9, 14, 3, 5)), "2025-03-09T14:03:05+00:00");
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 9, 14, 3, 5, 120ms)), "2025-03-09T14:03:05.120+00:00");
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 9, 14, 3, 5, 1500us)), "2025-03-09T14:03:05.001500+00:00");
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 9, 14, 3, 5, 123456789ns)),
              "2025-03-09T14:03:05.123456789+00:00");
  }
  {
    ScopedTz tz("EST5");
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 9, 3, 0, 0)), "2025-03-08T22:00:00-05:00");
  }
  {
    ScopedTz tz("XST-5:30");
    EXPECT_EQ(rfc3339_local(utc(2025, 3, 9, 0, 0, 0)), "2025-03-09T05:30:00+05:30");
  }
}

// Records one line and waits for the writer.
void record(async::Runtime& rt, AuditLogger& audit, std::string command, std::uint64_t ms,
            std::optional<std::string> error, json params, bool success) {
  rt.block_on(audit.record(command, ms, error, std::move(params), success));
}

// Every carrier of a secret, as the audit file records it: each line is written by the logger
// into a temporary folder and read back, and holds neither secret while keeping the rest.
TEST(AuditRedaction, TheFileHoldsNoSecretOfAnyCarrier) {
  struct Case {
    const char* name;
    std::string command;
    json params;
    std::vector<std::string> secrets;
    std::vector<std::string> kept;
  };
  const auto run = [](json command) { return json{{"command", std::move(command)}}; };
  const std::vector<Case> cases = {
      // Masked before: keys, a header's value, credentials headers.
      {"content, password and token keys",
       "fs.write",
       {{"path", "/tmp/a"}, {"content", "C0NTENT"}, {"password", "PW1"}, {"apiToken", "T0K"}},
       {"C0NTENT", "PW1", "T0K"},
       {"/tmp/a"}},
      {"a header in a command line",
       "system.run",
       run("curl -H 'Authorization: Bearer T0K1' https://x"),
       {"T0K1"},
       {"https://x"}},
      {"a cookie header word",
       "system.run",
       run(json::array({"curl", "Cookie: sid=S1D", "https://x"})),
       {"S1D"},
       {"https://x"}},
      // The keys that were kept in clear.
      {"keys of passphrases, bearers, pins and signatures",
       "browser.request",
       {{"passphrase", "PH1"},
        {"bearer", "BR1"},
        {"pwd", "PD1"},
        {"pin", "P1N"},
        {"otp", "0TP"},
        {"jwt", "JW7"},
        {"signature", "S1G"},
        {"url", "https://x"}},
       {"PH1", "BR1", "PD1", "P1N", "0TP", "JW7", "S1G"},
       {"https://x"}},
      // Credentials in exec arguments.
      {"--cookie", "system.run", run("curl --cookie SE55 https://x"), {"SE55"}, {"https://x"}},
      {"-b",
       "system.run",
       run(json::array({"curl", "-b", "SE55", "https://x"})),
       {"SE55"},
       {"https://x"}},
      {"-u user:pass", "system.run", run("curl -u me:PW2 https://x"), {"PW2"}, {"https://x"}},
      {"-su and -uuser:pass",
       "system.run",
       run("curl -su me:PW3 -ume:PW4 https://x"),
       {"PW3", "PW4"},
       {"https://x"}},
      {"--user=", "system.run", run("curl --user=me:PW5 https://x"), {"PW5"}, {"https://x"}},
      {"--password=", "system.run", run("mysql --password=PW6 db"), {"PW6"}, {"mysql", "db"}},
      {"--token",
       "system.run",
       run(json::array({"gh", "--token", "T0K2", "repo", "list"})),
       {"T0K2"},
       {"repo"}},
      {"sshpass -p", "system.run", run("sshpass -p PW7 ssh me@host uptime"), {"PW7"}, {"uptime"}},
      {"env NAME=value",
       "system.run",
       run("env AWS_SECRET_ACCESS_KEY=AK1 GH_TOKEN=T0K3 DB_PASS=PW8 LANG=C aws s3 ls"),
       {"AK1", "T0K3", "PW8"},
       {"LANG=C", "aws s3 ls"}},
      {"URL userinfo",
       "system.run",
       run("curl https://me:PW9@host.example/path"),
       {"PW9"},
       {"host.example/path"}},
      {"token-like query and fragment values",
       "system.run",
       run("curl 'https://host/cb?access_token=T0K4&page=2&sig=S1G2#id_token=T0K5'"),
       {"T0K4", "S1G2", "T0K5"},
       {"page=2"}},
      {"a header inside a shell string",
       "system.run",
       run("bash -c \"curl -H 'Authorization: Bearer T0K6' https://x\""),
       {"T0K6"},
       {"https://x"}},
      {"a script in command words",
       "system.run",
       run(json::array({"sh", "-lc", "sshpass -p PW10 scp f host: && curl -u u:PW11 x"})),
       {"PW10", "PW11"},
       {"scp f host:"}},
      // Elsewhere: a URL's credentials wherever it stands, and the text an action types.
      {"a URL in a plain member",
       "browser.navigate",
       {{"url", "https://me:PW12@host/?token=T0K7"}},
       {"PW12", "T0K7"},
       {"host/?token="}},
      {"the text cu_act types",
       "cu_act",
       {{"act", "type"}, {"text", "hunter2"}, {"x", 5}},
       {"hunter2"},
       {"type"}},
  };
  pelto::test::TempDir dir;
  async::Runtime rt{2};
  AuditLogger audit(dir.path());
  for (const auto& c : cases) {
    record(rt, audit, c.command, 1, std::nullopt, redact_audit_params(c.command, c.params), true);
  }
  ASSERT_TRUE(testing::audit_flushed(rt, audit));
  const auto lines = testing::audit_lines(audit.dir());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string line = lines[i].dump();
    EXPECT_EQ(lines[i]["command"], c.command) << c.name;
    for (const auto& secret : c.secrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << line;
    for (const auto& kept : c.kept)
      EXPECT_NE(line.find(kept), std::string::npos) << c.name << ": " << line;
    EXPECT_NE(line.find("[REDACTED"), std::string::npos) << c.name << ": " << line;
  }
  // The same params of another command keep their text: only what cu_act types is masked.
  EXPECT_EQ(redact_audit_params("clipboard.write", {{"text", "t"}}), (json{{"text", "t"}}));
}

TEST(AuditFile, DayFollowsLocalDateAroundMidnight) {
  ScopedTz tz("XST-5:30");  // local midnight of 9 March is 18:30 UTC on the 8th
  pelto::test::TempDir dir;
  async::Runtime rt{2};
  const auto before = utc(2025, 3, 8, 18, 29, 59, 999ms);
  const auto after = utc(2025, 3, 8, 18, 30, 0, 1ms);
  // The line's timestamp is read when it is recorded, the file's day when it is written.
  std::vector<WallClock::time_point> reads = {before, after, after, after};
  std::atomic<std::size_t> next{0};
  AuditLogger audit(dir.path(), [&] { return reads[std::min(next++, reads.size() - 1)]; });

  EXPECT_EQ(audit.file_for(before).filename(), "audit-2025-03-08.jsonl");
  EXPECT_EQ(audit.file_for(after).filename(), "audit-2025-03-09.jsonl");

  record(rt, audit, "fs.read", 3, std::nullopt, json{{"path", "/a"}}, true);
  record(rt, audit, "fs.read", 4, std::nullopt, json{{"path", "/b"}}, true);
  ASSERT_TRUE(testing::audit_flushed(rt, audit));
  EXPECT_FALSE(dir.exists("node-audit/audit-2025-03-08.jsonl"));
  const auto text = dir.read("node-audit/audit-2025-03-09.jsonl");
  EXPECT_EQ(text,
            "{\"command\":\"fs.read\",\"durationMs\":3,\"error\":null,\"params\":{\"path\":\"/a\"},"
            "\"success\":true,\"timestamp\":\"2025-03-08T23:59:59.999+05:30\"}\n"
            "{\"command\":\"fs.read\",\"durationMs\":4,\"error\":null,\"params\":{\"path\":\"/b\"},"
            "\"success\":true,\"timestamp\":\"2025-03-09T00:00:00.001+05:30\"}\n");
}

// A line is the compact dump of its members, keys in byte order, whatever they hold.
TEST(AuditFile, ALineIsTheDumpOfItsMembers) {
  pelto::test::TempDir dir;
  ScopedTz tz("XST-5:30");
  const auto at = utc(2025, 3, 8, 18, 29, 59, 1500us);
  AuditLogger audit(dir.path(), [&] { return at; });
  for (const bool success : {true, false}) {
    for (const std::optional<std::string>& error :
         {std::optional<std::string>(), std::optional<std::string>("Bad \"path\"\n\u00e9\x01")}) {
      for (const std::uint64_t ms : {std::uint64_t{0}, std::uint64_t{18446744073709551615u}}) {
        const json params = {{"path", "/a\tb"}, {"n", {1, 2.5, nullptr}}};
        const json whole = {{"command", "fs.r\"ead"},
                            {"durationMs", ms},
                            {"error", error ? json(*error) : json(nullptr)},
                            {"params", params},
                            {"success", success},
                            {"timestamp", rfc3339_local(at)}};
        EXPECT_EQ(audit.line("fs.r\"ead", ms, error, params, success), pelto::json::dump(whole));
      }
    }
  }
}

TEST(AuditFile, FailedCommandLineAndPrivateModes) {
  pelto::test::TempDir dir;
  async::Runtime rt{2};
  std::filesystem::create_directories(dir / "node-audit");
  std::filesystem::permissions(dir / "node-audit", std::filesystem::perms(0755));
  AuditLogger audit(dir.path(), [] { return utc(2025, 3, 9, 12, 0, 0); });
  EXPECT_EQ(mode_of(dir / "node-audit"), 0700u);

  record(rt, audit, "fs.write", 12, "Execution failed: disk full", json{{"content", "hello"}},
         false);
  ASSERT_TRUE(testing::audit_flushed(rt, audit));
  const auto file = audit.file_for(utc(2025, 3, 9, 12, 0, 0));
  EXPECT_EQ(mode_of(file), 0600u);
  const auto lines = testing::audit_lines(audit.dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["success"], false);
  EXPECT_EQ(lines[0]["error"], "Execution failed: disk full");
  // The logger masks nothing itself: callers hand it redacted params.
  EXPECT_EQ(lines[0]["params"]["content"], "hello");
}

// A "node-audit" planted as a link is never written through: the lines wait in the logger.
TEST(AuditFile, TheFolderIsNeverReachedThroughALink) {
  pelto::test::TempDir dir;
  async::Runtime rt{2};
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "node-audit");
  pelto::log::Capture capture;
  {
    AuditLogger audit(dir.path(), [] { return utc(2025, 3, 9, 12, 0, 0); });
    record(rt, audit, "fs.read", 1, std::nullopt, json{{"path", "/a"}}, true);
    EXPECT_TRUE(wait_for_log(capture, "[audit] Failed to write audit line: "));
  }
  EXPECT_TRUE(capture.contains("[audit] Failed to create audit dir: "));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
}

// The folder is a file until the test puts it right: the writer keeps the lines, warns once
// and writes them, in order, once it can; a full queue holds callers back meanwhile.
TEST(AuditFile, FailedWritesAreWarnedOnceRetriedAndHoldCallersBack) {
  pelto::test::TempDir dir;
  async::Runtime rt{2};
  dir.write("node-audit", "a file where the directory belongs");
  pelto::log::Capture capture;
  // Room for two lines of up to 4 KiB, or one of up to 8 KiB.
  AuditLogger audit(dir.path(), WallClock::now, 8192);
  EXPECT_TRUE(capture.contains("[audit] Failed to create audit dir: "));

  record(rt, audit, "fs.read", 1, std::nullopt, json{{"n", 1}}, true);
  record(rt, audit, "fs.read", 2, std::nullopt, json{{"n", 2}}, true);
  EXPECT_FALSE(rt.block_on(audit.flush(100ms)));
  const std::string big(6000, 'b');
  std::atomic<bool> third{false};
  auto waiting = async::spawn(
      rt.executor(),
      [](AuditLogger& a, std::string text, std::atomic<bool>& done) -> async::Task<void> {
        auto op = a.record("fs.read", 3, std::nullopt, json{{"n", 3}, {"text", text}}, true);
        co_await std::move(op);
        done = true;
      }(audit, big, third),
      "third line");
  ASSERT_TRUE(pelto::test::eventually([&] { return audit.waiting() == 1; }));
  EXPECT_FALSE(third);
  ASSERT_TRUE(wait_for_log(capture, "[audit] Failed to write audit line: "));

  std::filesystem::remove(dir / "node-audit");
  std::filesystem::create_directory(dir / "node-audit");
  ASSERT_TRUE(waiting.wait_for(10s));
  EXPECT_TRUE(third);
  ASSERT_TRUE(testing::audit_flushed(rt, audit));
  const auto lines = testing::audit_lines(audit.dir());
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["params"]["n"], i + 1);
  EXPECT_EQ(lines[2]["params"]["text"], big);
  EXPECT_EQ(capture.count("[audit] Failed to write audit line: "), 1u);
  EXPECT_TRUE(capture.contains("[audit] Audit lines are written again"));
}

// A line after a quiet spell wakes the writer, which by then has stopped looking for lines.
TEST(AuditFile, LineAfterAQuietSpellWakesTheWriter) {
  pelto::test::TempDir dir;
  async::Runtime rt{2};
  AuditLogger audit(dir.path());
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(pelto::test::eventually([&] { return audit.writer_asleep(); }));
    record(rt, audit, "fs.read", 0, std::nullopt, json{{"n", n}}, true);
    ASSERT_TRUE(testing::audit_flushed(rt, audit));
    EXPECT_EQ(testing::audit_lines(audit.dir()).size(), static_cast<std::size_t>(n));
  }
}

// Callers on many threads at once: each line whole and once, each caller's lines in its order.
TEST(AuditFile, ConcurrentCallersKeepTheirOrder) {
  pelto::test::TempDir dir;
  async::Runtime rt{4};
  AuditLogger audit(dir.path(), WallClock::now, 16384);
  constexpr int kCallers = 8;
  constexpr int kLines = 500;
  std::vector<async::TaskHandle> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(async::spawn(
        rt.executor(),
        [](AuditLogger& a, int caller) -> async::Task<void> {
          for (int i = 0; i < kLines; ++i) {
            auto op = a.record("fs.read", 0, std::nullopt, json{{"c", caller}, {"i", i}}, true);
            co_await std::move(op);
          }
        }(audit, c),
        "caller"));
  }
  for (auto& caller : callers) ASSERT_TRUE(caller.wait_for(20s));
  ASSERT_TRUE(testing::audit_flushed(rt, audit));
  std::vector<int> next(kCallers, 0);
  const auto lines = testing::audit_lines(audit.dir());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCallers * kLines));
  for (const auto& line : lines) {
    const int c = line["params"]["c"];
    EXPECT_EQ(line["params"]["i"], next[c]++);
  }
}

}  // namespace
}  // namespace pelto::node_runtime
