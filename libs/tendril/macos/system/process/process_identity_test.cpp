#include "tendril/macos/system/process/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/support/peers.hpp"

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

TEST(ProcessIdentity, TokensComeFromTheKernelsStartTime) {
  ProcProcessTable table;
  Sleeper child;
  auto token = read_process_token(table, child.pid);
  ASSERT_TRUE(token.has_value()) << token.error().message;
  ASSERT_TRUE(token->has_value());
  // Read from /proc between the fork and the exec or after it, the start time is the same.
  EXPECT_EQ(**token, expected_token(child.pid));
  EXPECT_EQ(check_process_instance_token(table, child.pid, **token).value(), true);

  // The same pid with another start is another process.
  auto faulty = std::make_shared<FaultyProcessTable>(std::make_shared<ProcProcessTable>());
  faulty->restart(child.pid);
  EXPECT_NE(read_process_token(*faulty, child.pid).value(), token->value());
  EXPECT_EQ(check_process_instance_token(*faulty, child.pid, **token).value(), false);
  faulty->deny(child.pid);
  EXPECT_EQ(read_process_token(*faulty, child.pid).error().code, ErrorCode::PermDenied);

  const pid_t gone = child.pid;
  child.stop();
  EXPECT_EQ(read_process_token(table, gone).value(), std::nullopt);
  EXPECT_EQ(check_process_instance_token(table, gone, **token).value(), false);
  EXPECT_EQ(check_process_instance_token(table, gone, "").error().code, ErrorCode::InvalidArgs);
}

TEST(ProcessIdentity, PsSeesTheSameStartSecond) {
  PELTO_REQUIRE_PEER(std::system("command -v ps >/dev/null") == 0, "ps");
  ProcProcessTable table;
  Sleeper child;
  const std::string token = read_process_token(table, child.pid).value().value();
  const auto run =
      pelto::test::run_command("LC_ALL=C ps -o lstart= -p " + std::to_string(child.pid));
  ASSERT_EQ(run.status, 0);
  std::tm start{};
  ASSERT_NE(::strptime(run.out.c_str(), " %a %b %d %H:%M:%S %Y", &start), nullptr) << run.out;
  start.tm_isdst = -1;
  const std::string seconds =
      token.substr(token.find(':') + 1, token.rfind(':') - token.find(':') - 1);
  EXPECT_EQ(std::to_string(std::mktime(&start)), seconds) << run.out;
}

TEST(ProcessIdentity, ARestartedChildGetsANewToken) {
  ProcProcessTable table;
  std::string first;
  {
    Sleeper child;
    first = read_process_token(table, child.pid).value().value();
  }
  // Start times tick in hundredths of a second; wait until the clock has moved past it.
  std::string second;
  for (int i = 0; i < 100 && (second.empty() || second == first); ++i) {
    Sleeper again;
    second = read_process_token(table, again.pid).value().value();
    ::usleep(20'000);
  }
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tendril::macos
