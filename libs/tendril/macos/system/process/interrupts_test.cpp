#include "tendril/macos/system/process/interrupts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "tendril/macos/system/process/subprocess.hpp"

namespace tendril::macos {
namespace {

int g_report = -1;  // the harness's end of the report pipe, for its signal handler

void host_handler(int) {
  const char mark = 'H';
  [[maybe_unused]] auto n = ::write(g_report, &mark, 1);
}

bool host_handler_installed() {
  struct sigaction now{};
  ::sigaction(SIGINT, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == host_handler;
}

// The harness: two provider scripts run at once with forwarding on; once both are listed
// their groups go to the test through `report`. With `host`, the harness handles SIGINT itself
// and exits 0 when its handler is back once the scripts are over (1 if it is not, 2 if an
// ignored SIGHUP stopped being ignored).
[[noreturn]] void run_harness(int report, bool host) {
  g_report = report;
  // Children of the scripts' shells come to the harness when their parent dies, so the
  // interrupt can reap them too rather than leave them to a slow init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGHUP, SIG_IGN);
  if (host) {
    struct sigaction action{};
    action.sa_handler = host_handler;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  } else {
    ::signal(SIGINT, SIG_DFL);
  }
  {
    InterruptForwarding forwarding;
    struct sigaction hup{};
    ::sigaction(SIGHUP, nullptr, &hup);
    if (hup.sa_handler != SIG_IGN) ::_exit(2);
    std::array<std::thread, 2> scripts;
    for (auto& t : scripts) {
      t = std::thread([] {
        (void)run_bounded_subprocess({"/bin/sh", {"-c", "sleep 100 & sleep 100"}, {}, {}},
                                     "Provider script", deadline_after_ms(60'000).value());
      });
    }
    std::vector<pid_t> listed;
    while ((listed = active_child_pids()).size() < 2) ::usleep(1000);
    [[maybe_unused]] auto n = ::write(report, listed.data(), 2 * sizeof(pid_t));
    for (auto& t : scripts) t.join();
  }
  ::_exit(host_handler_installed() ? 0 : 1);
}

struct HarnessEnd {
  int status = 0;
  std::array<pid_t, 2> groups{};
  std::string marks;  // what the host handler wrote
};

HarnessEnd interrupt_harness(bool host) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t harness = ::fork();
  if (harness == 0) {
    ::close(fds[0]);
    run_harness(fds[1], host);
  }
  ::close(fds[1]);
  HarnessEnd end;
  EXPECT_EQ(::read(fds[0], end.groups.data(), sizeof end.groups),
            static_cast<ssize_t>(sizeof end.groups));
  ::kill(harness, SIGINT);
  EXPECT_EQ(::waitpid(harness, &end.status, 0), harness);
  char buffer[16];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) end.marks.append(buffer, n);
  ::close(fds[0]);
  return end;
}

bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

TEST(InterruptForwarding, SigintEndsOverlappingScriptsThenTheProcess) {
  const HarnessEnd end = interrupt_harness(false);
  ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
  EXPECT_EQ(WTERMSIG(end.status), SIGINT);
  for (pid_t group : end.groups) EXPECT_TRUE(group_gone(group)) << group;
}

TEST(InterruptForwarding, TheApplicationsOwnHandlerRunsAndIsBackAfterwards) {
  const HarnessEnd end = interrupt_harness(true);
  ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
  EXPECT_EQ(end.marks, "H");
  for (pid_t group : end.groups) EXPECT_TRUE(group_gone(group)) << group;
}

}  // namespace
}  // namespace tendril::macos
