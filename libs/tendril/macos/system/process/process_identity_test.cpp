#include "tendril/macos/system/process/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/support/peers.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using pelto::desktop::FaultyProcessTable;
using pelto::desktop::ProcProcessTable;

// A child that sleeps until it is killed.
struct Sleeper {
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
};

// The token as the test computes it from /proc/<pid>/stat and /proc/stat.
std::string expected_token(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  const long long ticks = std::stoll(field);
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  long long boot = 0;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoll(line.substr(6));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return "macos-proc-v1:" + std::to_string(boot + ticks / hz) + ":" +
         std::to_string(ticks % hz * 1'000'000 / hz);
}

// The system's table with its process information call counted, and failing or naming another
// pid on request.
struct ScriptedInfoTable final : dt::ProcessTable {
  std::shared_ptr<dt::ProcessTable> inner = dt::system_process_table();
  int calls = 0;
  int fail_errno = 0;
  bool other_pid = false;

  dt::DesktopResult<std::vector<dt::ProcessRecord>> list(bool details) override {
    return inner->list(details);
  }
  dt::DesktopResult<std::optional<dt::ProcessRecord>> read(std::int32_t pid,
                                                           bool details) override {
    return inner->read(pid, details);
  }
  std::uint64_t ticks_per_second() const override { return inner->ticks_per_second(); }
  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int size) override {
    ++calls;
    if (fail_errno != 0) {
      errno = fail_errno;
      return 0;
    }
    const int n = ProcessTable::proc_pidinfo(pid, flavor, arg, buffer, size);
    if (n == dt::kProcBsdInfoSize && other_pid) {
      const std::int32_t other = pid + 1;
      std::memcpy(static_cast<char*>(buffer) + dt::kProcBsdInfoPidOffset, &other, sizeof other);
    }
    return n;
  }
};

TEST(ProcessIdentity, TokensComeFromTheKernelsStartTime) {
  ProcProcessTable table;
  Sleeper child;
  auto token = process_instance_token(table, child.pid);
  ASSERT_TRUE(token.has_value()) << token.error().message;
  ASSERT_TRUE(token->has_value());
  // Read from /proc between the fork and the exec or after it, the start time is the same.
  EXPECT_EQ(**token, expected_token(child.pid));
  EXPECT_EQ(check_process_instance_token(table, child.pid, **token).value(), true);
  const ProcessTarget target{static_cast<std::uint32_t>(child.pid), **token};
  auto resolved = resolve_process_target(table, target);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(format_process_instance_token(*resolved), **token);

  // The same pid with another start is another process.
  FaultyProcessTable faulty(std::make_shared<ProcProcessTable>());
  faulty.restart(child.pid);
  EXPECT_NE(process_instance_token(faulty, child.pid).value(), token->value());
  EXPECT_EQ(check_process_instance_token(faulty, child.pid, **token).value(), false);
  EXPECT_EQ(process_instance_unchanged(faulty, *resolved).value(), false);

  const pid_t gone = child.pid;
  child.stop();
  EXPECT_EQ(read_process_identity(table, gone).value(), std::nullopt);
  EXPECT_EQ(process_instance_token(table, gone).value(), std::nullopt);
  EXPECT_EQ(process_instance_unchanged(table, *resolved).value(), false);
  EXPECT_EQ(check_process_instance_token(table, gone, **token).value(), false);
  auto ended = resolve_process_target(table, target);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(ended.error().message, "Target process instance is no longer running");
  EXPECT_EQ(*ended.error().details,
            (nlohmann::json{{"complete", false}, {"pid", gone}, {"process_instance", **token}}));
  EXPECT_EQ(live_process_identity(table, gone).error().message,
            "Target application process exited");
}

TEST(ProcessIdentity, RefusedShortAndFailedReadsAreErrorsNotAnswers) {
  Sleeper child;
  FaultyProcessTable faulty(std::make_shared<ProcProcessTable>());
  const ProcessIdentity live = read_process_identity(faulty, child.pid).value().value();

  faulty.deny(child.pid);
  auto denied = process_instance_unchanged(faulty, live);
  ASSERT_FALSE(denied);  // passed on, never taken for "changed"
  EXPECT_EQ(denied.error().code, ErrorCode::PermDenied);
  EXPECT_EQ(denied.error().details->at("kind"), "process_identity_permission");
  EXPECT_EQ(denied.error().cause, std::strerror(EPERM));
  EXPECT_EQ(denied.error().retry, RetryDisposition::Unsafe);
  EXPECT_TRUE(is_process_identity_permission_error(denied.error()));
  EXPECT_FALSE(is_process_identity_permission_error(adapter_error(ErrorCode::PermDenied, "x")));
  EXPECT_FALSE(is_process_identity_permission_error(
      with_details(adapter_error(ErrorCode::Timeout, "x"), denied.error().details.value())));

  FaultyProcessTable short_record(std::make_shared<ProcProcessTable>());
  short_record.truncate(child.pid);
  auto cut = read_process_identity(short_record, child.pid);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(*cut.error().details,
            (nlohmann::json{{"expected_bytes", 136}, {"pid", child.pid}, {"returned_bytes", 100}}));

  FaultyProcessTable ended(std::make_shared<ProcProcessTable>());
  ended.end(child.pid);
  EXPECT_EQ(read_process_identity(ended, child.pid).value(), std::nullopt);

  // Another failure asks the kernel with a signal-0 probe whether the process is there.
  ScriptedInfoTable failing;
  failing.fail_errno = EIO;
  auto unreadable = read_process_identity(failing, child.pid);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error().message,
      "libproc could not read the live process identity for pid " + std::to_string(child.pid));
  EXPECT_EQ(unreadable.error().cause, std::strerror(EIO));
  if (::geteuid() != 0) {
    auto foreign = read_process_identity(failing, 1);  // init: the probe is refused too
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(is_process_identity_permission_error(foreign.error()));
  }
  ScriptedInfoTable other;
  other.other_pid = true;
  EXPECT_EQ(read_process_identity(other, child.pid).error().message,
            "libproc returned a mismatched process identity");
  const pid_t gone = child.pid;
  child.stop();
  EXPECT_EQ(read_process_identity(failing, gone).value(), std::nullopt);
}

TEST(ProcessIdentity, TokensParseByTheirNumbers) {
  for (std::string_view token :
       {"macos-proc-v1:+12:+5", "macos-proc-v1:0012:05", "macos-proc-v1:12:5"}) {
    auto parsed = parse_process_instance_token(42, token);
    ASSERT_TRUE(parsed) << token;
    EXPECT_EQ(*parsed, (ProcessIdentity{42, 12, 5})) << token;
  }
  EXPECT_EQ(format_process_instance_token({42, 12, 5}), "macos-proc-v1:12:5");
  EXPECT_EQ(
      parse_process_instance_token(1, "macos-proc-v1:18446744073709551615:1000000")->start_seconds,
      18446744073709551615u);
  for (std::string_view token :
       {"", "macos-proc-v1:12:5:", "macos-proc-v1:12", "macos-proc-v2:12:5", "MACOS-PROC-V1:12:5",
        "macos-proc-v1:-1:5", "macos-proc-v1:12:+", "macos-proc-v1:12:5x", "macos-proc-v1: 12:5",
        "macos-proc-v1:12:5 ", "macos-proc-v1:18446744073709551616:5", "macos-proc-v1::5",
        "macos-proc-v1:12:", "macos-proc-v1:++12:5", "macos-proc-v1:+-12:5"}) {
    auto refused = parse_process_instance_token(42, token);
    ASSERT_FALSE(refused) << token;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(refused.error().message, "Malformed macOS process instance token");
  }

  // A live process is named by the same numbers however they are written.
  ProcProcessTable table;
  Sleeper child;
  const ProcessIdentity live = read_process_identity(table, child.pid).value().value();
  const std::string padded =
      fmt::format("macos-proc-v1:+00{}:0{}", live.start_seconds, live.start_microseconds);
  EXPECT_EQ(check_process_instance_token(table, child.pid, padded).value(), true);
  EXPECT_EQ(check_process_instance_token(table, child.pid, "macos-proc-v1:12").error().code,
            ErrorCode::InvalidArgs);
}

TEST(ProcessIdentity, PidsOutOfRangeAreRefusedWithoutASystemCall) {
  ScriptedInfoTable table;
  for (std::int32_t pid : {0, -1}) {
    auto refused = read_process_identity(table, pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Process identity requires a positive PID");
  }
  auto wide = resolve_process_target(table, {2147483648u, "macos-proc-v1:1:2"});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(wide.error().message, "Process id 2147483648 exceeds the macOS pid_t range");
  EXPECT_EQ(wide.error().details->at("max_pid"), 2147483647);
  EXPECT_EQ(table.calls, 0);
  EXPECT_EQ(pid_to_i32(2147483647u).value(), 2147483647);

  EXPECT_EQ(checked_pid(0).value(), 0u);
  auto negative = checked_pid(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(negative.error().message, "macOS returned invalid process id -1");

  AppRecord record;
  record.pid = 7;
  auto missing = require_process_instance_token(record);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Running application has no exact process instance token");
  EXPECT_EQ(*missing.error().details, (nlohmann::json{{"complete", false}, {"pid", 7}}));
  record.process_instance = "macos-proc-v1:1:2";
  EXPECT_EQ(require_process_instance_token(record).value(), "macos-proc-v1:1:2");
}

TEST(ProcessIdentity, PhysicalInputWaitsForTheSameFrontmostInstance) {
  Fixture f(scene("two_apps.json"));
  ScriptedInfoTable processes;
  const Platform p{*f.desktop, processes};
  const Deadline d = deadline_after_ms(5000).value();
  const auto mail = live_process_identity(processes, f.desktop->pid_of("Mail")).value();
  const auto notes = live_process_identity(processes, f.desktop->pid_of("Notes")).value();
  EXPECT_TRUE(require_app_frontmost(p, mail, d));
  auto background = require_app_frontmost(p, notes, d);
  ASSERT_FALSE(background);
  EXPECT_EQ(background.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(background.error().message,
            "Target application lost focus before physical input delivery");
  EXPECT_EQ(background.error().suggestion,
            "Retry after ensuring the target application remains frontmost");
  EXPECT_EQ(*background.error().details,
            (nlohmann::json{{"physical_delivery_started", false}, {"pid", notes.pid}}));

  // Another instance under the pid, and a deadline already passed, stop before AXFrontmost.
  const std::size_t calls = f.desktop->calls().size();
  ProcessIdentity restarted = mail;
  ++restarted.start_microseconds;
  auto changed = require_app_frontmost(p, restarted, d);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(changed.error().message, "Target process instance changed during focus verification");
  const int reads = processes.calls;
  auto late = verify_app_frontmost(p, mail, deadline_after_ms(0).value());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().details->at("kind"), "deadline");
  EXPECT_EQ(processes.calls, reads);
  EXPECT_EQ(f.desktop->calls().size(), calls);
  EXPECT_EQ(ensure_process_instance_unchanged(processes, restarted).error().message,
            "Application process instance changed during observation");
}

TEST(ProcessIdentity, PsSeesTheSameStartSecond) {
  PELTO_REQUIRE_PEER(std::system("command -v ps >/dev/null") == 0, "ps");
  ProcProcessTable table;
  Sleeper child;
  const ProcessIdentity live = read_process_identity(table, child.pid).value().value();
  const auto run =
      pelto::test::run_command("LC_ALL=C ps -o lstart= -p " + std::to_string(child.pid));
  ASSERT_EQ(run.status, 0);
  std::tm start{};
  ASSERT_NE(::strptime(run.out.c_str(), " %a %b %d %H:%M:%S %Y", &start), nullptr) << run.out;
  start.tm_isdst = -1;
  EXPECT_EQ(static_cast<std::uint64_t>(std::mktime(&start)), live.start_seconds) << run.out;
}

TEST(ProcessIdentity, ARestartedChildGetsANewToken) {
  ProcProcessTable table;
  std::string first;
  {
    Sleeper child;
    first = process_instance_token(table, child.pid).value().value();
  }
  // Start times tick in hundredths of a second; wait until the clock has moved past it.
  std::string second;
  for (int i = 0; i < 100 && (second.empty() || second == first); ++i) {
    Sleeper again;
    second = process_instance_token(table, again.pid).value().value();
    ::usleep(20'000);
  }
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tendril::macos
