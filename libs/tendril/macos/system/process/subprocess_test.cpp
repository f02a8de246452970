#include "tendril/macos/system/process/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tendril/macos/system/process/interrupts.hpp"
#include "tendril/macos/system/process/pipe_capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

using pelto::test::TempDir;

Deadline in_ms(std::uint64_t ms) { return deadline_after_ms(ms).value(); }

SubprocessCommand shell(std::string script) {
  return {"/bin/sh", {"-c", std::move(script)}, {}, {}};
}

AdapterResult<SubprocessOutput> run(const SubprocessCommand& command, std::uint64_t ms = 10'000) {
  return run_bounded_subprocess(command, "tool", in_ms(ms));
}

TEST(SubprocessRunner, CleanupTakesAQuarterOfWhatIsLeftUpTo250Ms) {
  const Instant now{1'000, 0};
  ScopedClockOverride clock([now] { return now; });
  struct Case {
    std::uint64_t left_ms;
    std::uint64_t cleanup_ms;
  } cases[] = {{100, 25}, {10'000, 250}, {1'000, 250}, {4, 1}};
  for (const auto& c : cases) {
    const Deadline d = deadline_after_ms(c.left_ms).value();
    auto budget = subprocess_budget(d, "tool");
    ASSERT_TRUE(budget) << c.left_ms;
    EXPECT_EQ(budget->cleanup, Duration::from_ms(c.cleanup_ms)) << c.left_ms;
    EXPECT_EQ(budget->work.expiry, checked_add(now, Duration::from_ms(c.left_ms - c.cleanup_ms)));
  }
}

TEST(SubprocessRunner, APassedDeadlineSpawnsNothing) {
  TempDir dir;
  const auto marker = dir / "spawned";
  auto r = run_bounded_subprocess({"/usr/bin/touch", {marker.string()}, {}, {}}, "Provider script",
                                  in_ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  EXPECT_EQ(r.error().message, "Provider script has no subprocess cleanup budget");
  EXPECT_EQ(r.error().suggestion, "The target application may be busy or unresponsive");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SubprocessRunner, AMissingProgramIsNotDelivered) {
  auto r = run({"/nonexistent/screencapture", {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(r.error().message, "tool: No such file or directory (os error 2)");
}

// Arguments reach the child word for word without a shell; standard input is /dev/null; the
// environment and folder are the command's; no other descriptor of this process leaks in.
TEST(SubprocessRunner, RunsTheCommandAsPrepared) {
  TempDir dir;
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  struct Case {
    SubprocessCommand command;
    std::string out, err;
    int exit_code;
  } cases[] = {
      {shell("printf out; printf err >&2; exit 3"), "out", "err", 3},
      {{"/usr/bin/printf", {"%s|%s", "a b; $HOME", "'*'"}, {}, {}}, "a b; $HOME|'*'", "", 0},
      {shell("readlink /proc/self/fd/0; cat"), "/dev/null\n", "", 0},
      {shell("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed"),
       "closed\n", "", 0},
      {{"/bin/sh",
        {"-c", "echo \"$ONLY\"; pwd"},
        std::vector<std::string>{"ONLY=this"},
        dir.path().string()},
       "this\n" + std::filesystem::canonical(dir.path()).string() + "\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    auto r = run(c.command);
    ASSERT_TRUE(r) << c.command.args.back() << ": " << r.error().message;
    EXPECT_EQ(r->stdout_bytes, c.out) << c.command.args.back();
    EXPECT_EQ(r->stderr_bytes, c.err) << c.command.args.back();
    ASSERT_TRUE(WIFEXITED(r->status));
    EXPECT_EQ(WEXITSTATUS(r->status), c.exit_code);
  }
  ::close(leaked);
}

TEST(SubprocessRunner, OutputPastTheLimitKeepsItsTail) {
  TempDir dir;
  std::string text;
  for (std::size_t i = 0; text.size() < 9 * 1024 * 1024; ++i)
    text += std::to_string(i * 7919) + "\n";
  const auto file = dir.write("nine.txt", text);
  auto r = run({"/bin/cat", {file.string()}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(r.error().message, "tool: subprocess output exceeded the capture limit");
  EXPECT_EQ(r.error().retry, RetryDisposition::Unknown);
  EXPECT_FALSE(r.error().cause);
  auto tail = run({"/usr/bin/tail", {"-c", "4096", file.string()}, {}, {}});
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->stdout_bytes.size(), 4096u);
  const nlohmann::json expected = {
      {"kind", "subprocess_output_limit"}, {"limit_bytes", 8388608},
      {"stderr_exceeded", false},          {"stderr_tail", ""},
      {"stdout_exceeded", true},           {"stdout_tail", tail->stdout_bytes}};
  EXPECT_EQ(r.error().details, expected);
}

TEST(SubprocessRunner, TailKeepsTheLastBytesOfEveryRead) {
  std::string tail;
  push_tail_bytes(tail, std::string(4000, 'a'));
  push_tail_bytes(tail, std::string(200, 'b'));
  EXPECT_EQ(tail, std::string(3896, 'a') + std::string(200, 'b'));
  push_tail_bytes(tail, std::string(5000, 'c'));
  EXPECT_EQ(tail, std::string(4096, 'c'));
  CapturedPipe capture;
  capture.head = std::string(kCaptureHeadBytes - 2, 'h');
  capture_bytes(capture, "xyz");
  EXPECT_EQ(capture.head.size(), kCaptureHeadBytes);
  EXPECT_TRUE(capture.head.ends_with("xy"));
  EXPECT_TRUE(capture.exceeded);
  EXPECT_EQ(capture.tail, "xyz");
}

// Children that end by SIGKILL become this process's to reap (the test is their subreaper),
// so an empty group is one that pgrep no longer finds at all.
class OrphanReaper {
 public:
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  // Whether every member of the group that is this process's child is gone and reaped.
  static bool reap_group(pid_t group) {
    return pelto::test::eventually([group] {
      pid_t r = 0;
      while ((r = ::waitpid(-group, nullptr, WNOHANG)) > 0) {
      }
      return r < 0 && errno == ECHILD;
    });
  }
};

TEST(SubprocessRunner, AChildPastItsDeadlineLosesItsWholeGroup) {
  OrphanReaper reaper;
  TempDir dir;
  const auto pid_file = dir / "group";
  const auto script = "echo $$ > '" + pid_file.string() + "'; sleep 100 & sleep 100";
  auto r = run(shell(script), 1'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  EXPECT_EQ(r.error().message, "tool: timed out draining stderr");
  EXPECT_EQ(r.error().suggestion, "The target application may be busy or unresponsive");
  EXPECT_FALSE(r.error().cause) << *r.error().cause;
  const std::string group = dir.read("group");
  ASSERT_FALSE(group.empty());
  EXPECT_TRUE(OrphanReaper::reap_group(std::stoi(group)));
  auto left = run({"/usr/bin/pgrep", {"-g", group.substr(0, group.size() - 1)}, {}, {}});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->stdout_bytes, "");
  EXPECT_EQ(WEXITSTATUS(left->status), 1);  // nothing matched
}

TEST(SubprocessRunner, AChildThatClosedItsPipesStillHasAnExitDeadline) {
  auto r = run(shell("exec >/dev/null 2>&1; sleep 100"), 1'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  EXPECT_EQ(r.error().message, "Subprocess exceeded its work deadline");
  EXPECT_FALSE(r.error().cause);
}

// Each run holds its own entry among the active children: the first to end clears only its
// own, so the other is still listed for interrupts to reach.
TEST(SubprocessRunner, OverlappingRunsKeepTheirOwnEntries) {
  TempDir dir;
  auto waiting_for = [&](const std::string& flag) {
    return shell("while [ ! -e '" + (dir / flag).string() + "' ]; do sleep 0.02; done");
  };
  ASSERT_TRUE(active_child_pids().empty());
  std::thread first([&] { EXPECT_TRUE(run(waiting_for("first"), 60'000)); });
  std::thread second([&] { EXPECT_TRUE(run(waiting_for("second"), 60'000)); });
  EXPECT_TRUE(pelto::test::eventually([] { return active_child_pids().size() == 2; }));
  const auto both = active_child_pids();
  dir.write("first", "");
  first.join();
  const auto left = active_child_pids();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(std::find(both.begin(), both.end(), left.front()), both.end());
  dir.write("second", "");
  second.join();
  EXPECT_TRUE(active_child_pids().empty());
}

}  // namespace
}  // namespace tendril::macos
