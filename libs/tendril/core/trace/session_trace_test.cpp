#include "tendril/core/trace/session_trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tendril/core/trace/trace_read.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChildSession = "TENDRIL_TEST_TRACE_SESSION";

std::vector<json> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<json> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class TraceTest : public pelto::test::TempDirTest {
 protected:
  fs::path trace_dir() const { return temp_path() / "sessions" / "s1" / "trace"; }
  CommandContext session(bool strict = false) {
    auto trace = SessionTrace::to_session_directory(trace_dir());
    return {"s1", strict ? trace.strict() : trace, false};
  }
  CommandContext file(const fs::path& p, bool strict = false) {
    auto trace = SessionTrace::to_file(p);
    return {std::nullopt, strict ? trace.strict() : trace, false};
  }
};

TEST(TraceRedaction, SensitiveKeysKeepTheirNameAndLoseTheirValue) {
  const json fields = {
      {"password", "hunter2"},
      {"token", nullptr},
      {"userName", "ann"},
      {"HTMLBody", "<p>"},
      {"Key", "k"},
      {"ACTIONS", {"press"}},
      {"apiKey", "a"},
      {"api_key", "b"},
      {"Authorization", "Bearer x"},
      {"Cookie", "c=1"},
      {"sessionToken", "t"},
      {"ref", "@s1:e1"},
      {"snapshot_id", "s1"},
      {"pid", 42},
      {"code", "STALE_REF"},
      {"kind", "lock"},
      {"message", "m"},
      {"nested", {{"selector", "#x"}, {"count", 2}, {"list", {{{"value", "v"}, {"ok", true}}}}}}};
  const json out = redact_trace_value(fields);
  const json redacted = {{"redacted", true}};
  for (const char* key : {"password", "userName", "HTMLBody", "Key", "ACTIONS", "apiKey", "api_key",
                          "Authorization", "Cookie", "sessionToken"}) {
    EXPECT_EQ(out[key], redacted) << key;
  }
  EXPECT_EQ(out["token"], nullptr);
  for (const char* key : {"ref", "snapshot_id", "pid", "code", "kind", "message"}) {
    EXPECT_EQ(out[key], fields[key]) << key;
  }
  EXPECT_EQ(out["nested"]["selector"], redacted);
  EXPECT_EQ(out["nested"]["count"], 2);
  EXPECT_EQ(out["nested"]["list"][0], (json{{"ok", true}, {"value", redacted}}));
}

TEST_F(TraceTest, SizeGuardAndFileCap) {
  EXPECT_TRUE(check_trace_event_size("x.y", std::nullopt, {{"v", std::string(100'000, 'a')}}));
  auto big = check_trace_event_size("x.y", std::nullopt, {{"v", std::string(175'000, 'a')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Trace event exceeds the maximum supported event size");

  const fs::path path = temp_path() / "trace.jsonl";
  auto ctx = file(path, true);
  ASSERT_TRUE(emit_trace_event(ctx, "command.start", {{"command", "snapshot"}}));
  ASSERT_EQ(::truncate(path.c_str(), kTraceFileLimit - 10), 0);
  auto full = emit_trace_event(ctx, "command.end", {{"command", "snapshot"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(automation_error_text(full.error()), "Trace file reached the maximum supported size");
  // Lenient mode drops the same failure.
  EXPECT_TRUE(emit_trace_event(file(path), "command.end", {}));
}

TEST_F(TraceTest, AFileWithContentGetsNoMetaAndAFreshOneDoes) {
  const fs::path fresh = temp_path() / "fresh.jsonl";
  ASSERT_TRUE(emit_trace_event(file(fresh), "command.start", {{"command", "snapshot"}}));
  auto lines = lines_of(fresh);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "trace.meta");
  EXPECT_EQ(lines[0]["schema"], 1);
  EXPECT_EQ(lines[0]["os"], "macos");
  EXPECT_EQ(lines[0]["seq"].get<std::uint64_t>() + 1, lines[1]["seq"].get<std::uint64_t>());
  EXPECT_EQ(lines[1]["writer_pid"], ::getpid());

  const fs::path used = temp_path() / "used.jsonl";
  ASSERT_TRUE(pelto::files::write_private(used, "{\"event\":\"x\"}\n"));
  ASSERT_TRUE(emit_trace_event(file(used), "command.start", {}));
  lines = lines_of(used);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "command.start");
}

// Run in a child process by TwoProcessesWriteTwoSegments.
TEST(TraceChild, WritesThreeEvents) {
  const char* dir = std::getenv(kChildSession);
  if (!dir) GTEST_SKIP() << "runs only as the child of TwoProcessesWriteTwoSegments";
  CommandContext ctx{"s1", SessionTrace::to_session_directory(dir).strict(), false};
  for (int i = 0; i < 3; ++i) {
    // The other writer may hold the session's budget lock past its 50 ms wait; a timed-out
    // emission wrote nothing and is tried again.
    AdapterResult<void> ok;
    for (int attempt = 0; attempt < 500; ++attempt) {
      ok = emit_trace_event(ctx, "command.start", {{"command", "c" + std::to_string(i)}});
      if (ok || error_code_of(ok.error()) != "TIMEOUT") break;
    }
    ASSERT_TRUE(ok) << automation_error_text(ok.error());
  }
}

TEST_F(TraceTest, TwoProcessesWriteTwoSegments) {
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(kChildSession, trace_dir().c_str(), 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      char filter[] = "--gtest_filter=TraceChild.WritesThreeEvents";
      char self[] = "/proc/self/exe";
      char* argv[] = {self, filter, nullptr};
      ::execv(self, argv);
      ::_exit(127);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(trace_dir())) {
    if (parse_segment_name(e.path().filename().string())) segments.push_back(e.path());
  }
  ASSERT_EQ(segments.size(), 2u);
  std::uint64_t bytes = 0;
  for (const auto& s : segments) {
    const auto lines = lines_of(s);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["event"], "trace.meta");
    EXPECT_EQ(lines[0]["seq"].get<std::uint64_t>() + 1, lines[1]["seq"].get<std::uint64_t>());
    EXPECT_EQ(lines[1]["session_id"], "s1");
    EXPECT_EQ(mode_of(s), 0600u);
    bytes += fs::file_size(s);
    PELTO_REQUIRE_PEER(pelto::test::run_command("command -v jq >/dev/null").status == 0, "jq");
    EXPECT_EQ(pelto::test::run_command("jq -c . " + s.string() + " >/dev/null 2>&1").status, 0);
  }
  const json usage = json::parse(read(trace_dir() / ".trace-usage.json"));
  auto back = read_session_trace(trace_dir());
  ASSERT_TRUE(back.has_value());
  std::uint64_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(trace_dir())) ++entries;
  EXPECT_EQ(usage, (json{bytes, back->total, entries}));
  EXPECT_EQ(back->total, 8u);
  EXPECT_EQ(mode_of(trace_dir()), 0700u);
  EXPECT_EQ(mode_of(trace_dir() / ".trace-usage.json"), 0600u);
}

TEST_F(TraceTest, LimitsAndModes) {
  // 4,080 entries already counted: a new segment would pass the reader's bound.
  ASSERT_TRUE(pelto::files::ensure_dir(trace_dir(), 0700));
  ASSERT_TRUE(pelto::files::write_private(trace_dir() / ".trace-usage.json", "[0,0,4080]"));
  auto refused = emit_trace_event(session(true), "command.start", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(automation_error_text(refused.error()),
            "Session trace reached its reader-compatible recording limit");
  EXPECT_TRUE(emit_trace_event(session(), "command.start", {}));  // lenient: dropped
  EXPECT_FALSE(fs::exists(segment_file_path(trace_dir())));

  // A damaged budget file is rebuilt from the directory.
  ASSERT_TRUE(pelto::files::write_private(trace_dir() / ".trace-usage.json", "garbage"));
  ASSERT_TRUE(emit_trace_event(session(true), "command.start", {}));
  const json usage = json::parse(read(trace_dir() / ".trace-usage.json"));
  EXPECT_EQ(usage[1], 2);  // meta and the event
  EXPECT_EQ(usage[0], fs::file_size(segment_file_path(trace_dir())));

  // A hard-linked trace file is refused on every emission, in both modes.
  const fs::path linked = temp_path() / "linked.jsonl";
  ASSERT_TRUE(pelto::files::write_private(linked, ""));
  ASSERT_EQ(::link(linked.c_str(), (temp_path() / "other").c_str()), 0);
  for (bool strict : {false, true}) {
    auto ctx = file(linked, strict);
    for (int i = 0; i < 2; ++i) {
      auto r = emit_trace_event(ctx, "x", {});
      ASSERT_FALSE(r);
      EXPECT_EQ(error_code_of(r.error()), "INVALID_ARGS");
    }
  }

  // A session trace folder that cannot be created: dropped when lenient, reported when strict.
  ASSERT_TRUE(pelto::files::write_private(temp_path() / "blocker", "x"));
  CommandContext blocked{
      "s2", SessionTrace::to_session_directory(temp_path() / "blocker" / "trace"), false};
  EXPECT_TRUE(emit_trace_event(blocked, "x", {}));
  blocked.trace = blocked.trace.strict();
  EXPECT_FALSE(emit_trace_event(blocked, "x", {}));
}

TEST_F(TraceTest, FoldersArePrivate) {
  ASSERT_TRUE(pelto::files::ensure_dir(trace_dir(), 0700));
  ASSERT_EQ(::chmod(trace_dir().c_str(), 0755), 0);
  ASSERT_TRUE(emit_trace_event(session(true), "x", {}));
  EXPECT_EQ(mode_of(trace_dir()), 0700u);

  // A trace file in a folder others can write is refused and nothing is written.
  const fs::path open_dir = temp_path() / "open";
  ASSERT_TRUE(pelto::files::ensure_dir(open_dir, 0700));
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  auto r = emit_trace_event(file(open_dir / "t.jsonl"), "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(automation_error_text(r.error()),
            "Trace path must be a private user-owned regular file with one link");
  EXPECT_FALSE(fs::exists(open_dir / "t.jsonl"));

  if (::geteuid() == 0) {
    const fs::path foreign = temp_path() / "sessions" / "s3" / "trace";
    ASSERT_TRUE(pelto::files::ensure_dir(foreign, 0700));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    CommandContext ctx{"s3", SessionTrace::to_session_directory(foreign).strict(), false};
    EXPECT_FALSE(emit_trace_event(ctx, "x", {}));
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

}  // namespace
}  // namespace tendril
