#include "node_runtime/platform/macos_platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "common/async/cancellation_token.hpp"
#include "common/async/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelto::async::Runtime;

void make_executable(const fs::path& p) { ::chmod(p.c_str(), 0755); }

fs::path write_script(const pelto::test::TempDir& dir, std::string_view rel, std::string body) {
  auto p = dir.write(rel, "#!/bin/sh\n" + body);
  make_executable(p);
  return p;
}

class PlatformTest : public pelto::test::TempDirTest {
 protected:
  PlatformOptions options() {
    PlatformOptions o;
    o.data_dir = temp_path() / "data";
    o.home = temp_path() / "home";
    return o;
  }
  NodeResult<CommandOutput> run(const MacosPlatform& p, std::string program,
                                std::vector<std::string> args,
                                std::optional<std::uint64_t> timeout = std::nullopt,
                                std::optional<std::string> cwd = std::nullopt,
                                std::optional<Environment> env = std::nullopt) {
    return rt_.block_on(p.spawn_command(std::move(program), std::move(args), std::move(cwd),
                                        std::move(env), timeout));
  }
  Runtime rt_{2};
};

TEST_F(PlatformTest, ConstantsAndDirectories) {
  MacosPlatform p(options());
  EXPECT_EQ(p.os_name(), "darwin");
  EXPECT_EQ(p.default_shell(), "/bin/zsh");
  EXPECT_EQ(p.shell_command_flag(), "-c");
  EXPECT_EQ(p.restricted_env_prefixes(),
            (std::vector<std::string>{"DYLD_", "LD_", "SDKROOT", "MACOSX_DEPLOYMENT_TARGET"}));
  EXPECT_EQ(p.security_dir(), temp_path() / "data" / "security");
  EXPECT_EQ(p.transfers_dir(), temp_path() / "data" / "transfers");
  EXPECT_FALSE(fs::exists(temp_path() / "data"));
}

TEST_F(PlatformTest, CapturesOutputAndExitCode) {
  MacosPlatform p(options());
  auto out = run(p, "/bin/sh", {"-c", "printf 'out\\377'; echo err >&2; exit 3"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, "out\xEF\xBF\xBD");
  EXPECT_EQ(out->stderr_text, "err\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->timed_out);

  auto huge = run(p, "/bin/true", {}, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(huge.has_value());
  EXPECT_FALSE(huge->timed_out);
  EXPECT_EQ(huge->exit_code, 0);
}

TEST_F(PlatformTest, StdinIsDevNullAndCwdIsUsed) {
  MacosPlatform p(options());
  fs::create_directories(temp_path() / "work");
  auto out = run(p, "/bin/sh", {"-c", "cat; pwd"}, std::nullopt, (temp_path() / "work").string());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, (temp_path() / "work").string() + "\n");
}

TEST_F(PlatformTest, TimeOutKillsTheProgram) {
  MacosPlatform p(options());
  const auto start = std::chrono::steady_clock::now();
  auto out = run(p, "/bin/sleep", {"10"}, 200);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "Command timed out after 200ms");
  EXPECT_GE(out->duration_ms, 199u);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(PlatformTest, SignalEndsWithMinusOneWithoutTimeOut) {
  MacosPlatform p(options());
  auto out = run(p, "/bin/sh", {"-c", "kill -9 $$"}, 5000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_FALSE(out->timed_out);
}

TEST_F(PlatformTest, GrandchildHoldingThePipeDoesNotHang) {
  auto o = options();
  o.drain_after_exit = 300ms;
  MacosPlatform p(o);
  const auto start = std::chrono::steady_clock::now();
  auto out = run(p, "/bin/sh", {"-c", "sleep 30 & echo started"}, 20000);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(out->timed_out);
}

// Live (non-zombie) processes of one process group, from ps.
int live_in_group(long pgid) {
  std::string cmd = "ps -eo pgid=,stat= 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  int count = 0;
  long g = 0;
  char stat[32];
  while (std::fscanf(f, "%ld %31s", &g, stat) == 2) {
    if (g == pgid && stat[0] != 'Z') ++count;
  }
  ::pclose(f);
  return count;
}

TEST_F(PlatformTest, CancelKillsTheWholeGroup) {
  MacosPlatform p(options());
  const auto pid_file = temp_path() / "pid";
  pelto::async::CancellationToken token;
  std::thread canceller([&] {
    // Cancels once the shell has written its pid and both sleeps run in its group.
    pelto::test::eventually([&] {
      std::ifstream in(pid_file);
      long pgid = 0;
      return in >> pgid && pgid > 0 && live_in_group(pgid) >= 2;
    });
    token.cancel();
  });
  auto op = p.spawn_command("/bin/sh",
                            {"-c", "echo $$ > '" + pid_file.string() + "'; sleep 30 & sleep 30"},
                            std::nullopt, std::nullopt, 20000);
  auto result = rt_.block_on(pelto::async::run_until_cancelled(token, std::move(op)));
  canceller.join();
  EXPECT_FALSE(result.has_value());
  std::ifstream in(pid_file);
  long pgid = 0;
  in >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(pelto::test::eventually([&] { return live_in_group(pgid) == 0; }));
}

TEST_F(PlatformTest, OutputIsCappedWithAMarker) {
  auto o = options();
  o.output_limit = 1000;
  MacosPlatform p(o);
  auto out = run(p, "/bin/sh", {"-c", "head -c 50000 /dev/zero | tr '\\0' a; echo done >&2"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, std::string(1000, 'a') + output_truncated_marker(1000));
  EXPECT_EQ(out->stderr_text, "done\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(PlatformTest, EnvironmentIsCleaned) {
  ::setenv("DYLD_INSERT_LIBRARIES", "x", 1);
  ::setenv("LD_LIBRARY_PATH", "x", 1);
  ::setenv("SDKROOT", "x", 1);
  ::setenv("MACOSX_DEPLOYMENT_TARGET", "x", 1);
  ::setenv("dyld_lower", "kept", 1);
  MacosPlatform p(options());
  auto env = p.sanitized_environment(Environment{{"EXTRA", "1"}, {"LD_EXTRA", "given"}});
  EXPECT_FALSE(env.contains("DYLD_INSERT_LIBRARIES"));
  EXPECT_FALSE(env.contains("LD_LIBRARY_PATH"));
  EXPECT_FALSE(env.contains("SDKROOT"));
  EXPECT_FALSE(env.contains("MACOSX_DEPLOYMENT_TARGET"));
  EXPECT_EQ(env["dyld_lower"], "kept");
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env["LD_EXTRA"], "given");
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));

  auto out = run(p, "/usr/bin/env", {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text.find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_NE(out->stdout_text.find("dyld_lower=kept"), std::string::npos);
}

TEST_F(PlatformTest, ProgramIsStartedDirectly) {
  MacosPlatform p(options());
  // With a launcher in between, a name like this would be taken as a variable assignment.
  auto script = write_script(temp_, "a=b/tool", "echo ran \"$1\"\n");
  auto out = run(p, script.string(), {"-x"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, "ran -x\n");

  auto missing = run(p, "/no/such/tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(missing.error().message(),
            "Failed to spawn process '/no/such/tool': No such file or directory");

  auto bad_cwd = run(p, "/bin/true", {}, std::nullopt, std::string(""));
  EXPECT_FALSE(bad_cwd.has_value());
}

TEST_F(PlatformTest, FindInPath) {
  write_script(temp_, "home/bin/mytool", "true\n");
  fs::create_directories(temp_path() / "dirs/mytool");
  temp_.write("plain/mytool", "not executable");
  SearchContext ctx;
  ctx.home = temp_path() / "home";
  ctx.path = (temp_path() / "dirs").string() + ":" + (temp_path() / "plain").string() + ":~/bin";
  EXPECT_EQ(find_in_path("mytool", ctx), temp_path() / "home/bin/mytool");
  ctx.path = (temp_path() / "dirs").string() + ":" + (temp_path() / "plain").string();
  EXPECT_EQ(find_in_path("mytool", ctx), std::nullopt);

  // A name with a directory part is its own one candidate, relative to the working directory.
  ctx.cwd = temp_path() / "home";
  EXPECT_EQ(find_in_path("bin/mytool", ctx), temp_path() / "home/bin/mytool");
  EXPECT_EQ(find_in_path("./missing", ctx), std::nullopt);
}

TEST_F(PlatformTest, VersionManagersPickTheNewestRealProgram) {
  write_script(temp_, "home/.nvm/versions/node/v9.11.2/bin/node", "true\n");
  write_script(temp_, "home/.nvm/versions/node/v18.20.0/bin/node", "true\n");
  temp_.write("home/.nvm/versions/node/v20.0.0/bin/node", "data, not a program");
  write_script(temp_, "home/.asdf/shims/tsc", "true\n");
  write_script(temp_, "home/.volta/bin/tsc", "true\n");
  fs::create_directories(temp_path() / "home/.fnm/aliases/default/bin/dir-only");
  auto o = options();
  o.search_path = (temp_path() / "empty").string();
  MacosPlatform p(o);
  auto node = rt_.block_on(p.find_command("node"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(*node, temp_path() / "home/.nvm/versions/node/v18.20.0/bin/node");
  auto tsc = rt_.block_on(p.find_command("tsc"));
  ASSERT_TRUE(tsc.has_value());
  EXPECT_EQ(*tsc, temp_path() / "home/.volta/bin/tsc");
  auto dir = rt_.block_on(p.find_command("dir-only"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind(), NodeError::Kind::CommandNotFound);
  EXPECT_EQ(dir.error().message(), "Command 'dir-only' not found in PATH or version managers");
}

TEST(ScreenshotTargets, ArgumentsByTarget) {
  struct Case {
    std::string target;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"window", {"-w"}},
      {"display:0", {"-D", "1"}},
      {"display: 2 ", {"-D", "3"}},
      {"display:+4", {"-D", "5"}},
      {"display:x", {}},
      {"display:", {}},
      {"region:10.4,20.5,300,200", {"-R", "10,21,300,200"}},
      {"region:-1.5, 2 ,3,4", {"-R", "-2,2,3,4"}},
      {"region:0,0,0,100", {}},
      {"region:1,2,3", {}},
      {"region:a,2,3,4", {}},
      {"screen", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(screenshot_target_args(c.target), c.args) << c.target;
}

TEST(RecordArgs, DeviceFrameRateAndDuration) {
  RecordOptions o;
  o.screen_index = 2;
  o.include_audio = true;
  o.duration_secs = 1.234;
  EXPECT_EQ(record_screen_args(o, "/t/f.mp4"),
            (std::vector<std::string>{"-y", "-f", "avfoundation", "-framerate", "30", "-i", "1:0",
                                      "-t", "1.2", "-pix_fmt", "yuv420p", "/t/f.mp4"}));
  RecordOptions d;
  d.duration_secs = 10;
  d.fps = 12;
  auto args = record_screen_args(d, "f");
  EXPECT_EQ(args[4], "12");
  EXPECT_EQ(args[6], "0:none");
  EXPECT_EQ(args[8], "10.0");
}

class CaptureToolTest : public PlatformTest {
 protected:
  void SetUp() override {
    // Stand-in tools: record their arguments, then write a fixture into the last one.
    const auto log = (temp_path() / "args.log").string();
    write_script(temp_, "tools/screencapture",
                 "echo \"$@\" > '" + log +
                     "'\nfor a; do last=$a; done\n"
                     "[ -n \"$FAIL\" ] && { echo 'no permission' >&2; exit 1; }\n"
                     "printf 'PNGDATA' > \"$last\"\n");
    write_script(
        temp_, "tools/ffmpeg",
        "echo \"$@\" > '" + log + "'\nfor a; do last=$a; done\nprintf 'MP4' > \"$last\"\n");
  }
  std::string args_log() { return temp_.read("args.log"); }
  MacosPlatform platform(bool with_tools = true) {
    auto o = options();
    o.search_path = (temp_path() / (with_tools ? "tools" : "none")).string();
    o.tools_dir = temp_path() / (with_tools ? "tools" : "none");
    return MacosPlatform(o);
  }
};

TEST_F(CaptureToolTest, ScreenshotRunsTheToolAndRemovesTheFile) {
  auto p = platform();
  auto png = rt_.block_on(p.take_screenshot("display:1"));
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_EQ(*png, "PNGDATA");
  const std::string logged = args_log();
  ASSERT_TRUE(logged.starts_with("-x -D 2 "));
  const std::string file = logged.substr(8, logged.size() - 9);
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("pelto_screenshot_"));
  EXPECT_TRUE(file.ends_with(".png"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(CaptureToolTest, ScreenshotFailureCarriesCodeAndStderr) {
  ::setenv("FAIL", "1", 1);
  auto p = platform();
  auto png = rt_.block_on(p.take_screenshot("screen"));
  ::unsetenv("FAIL");
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().message(), "screencapture exited with code Some(1): no permission\n");
  auto interactive = rt_.block_on(p.interactive_screenshot());
  ASSERT_TRUE(interactive.has_value());
  EXPECT_TRUE(interactive->has_value());
  EXPECT_TRUE(args_log().starts_with("-i -x "));
}

TEST_F(CaptureToolTest, RecordingAndMissingFfmpeg) {
  auto p = platform();
  RecordOptions o;
  o.duration_secs = 2;
  o.format = "mov";
  auto video = rt_.block_on(p.record_screen(o));
  ASSERT_TRUE(video.has_value()) << video.error().message();
  EXPECT_EQ(*video, "MP4");
  EXPECT_TRUE(args_log().starts_with("-y -f avfoundation -framerate 30 -i 0:none -t 2.0 "));
  EXPECT_TRUE(args_log().find(".mov") != std::string::npos);

  auto none = platform(false);
  auto missing = rt_.block_on(none.record_screen(o));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "ffmpeg is not installed. Install it via: brew install ffmpeg");
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelto::node_runtime::platform
