#include "platform/desktop/system/url_launcher.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/sync/owned_threads.hpp"

extern char** environ;

namespace pelto::desktop {

namespace {

// The threads that collect the openers' exits, joined at exit at the latest.
sync::OwnedThreads& openers() {
  static sync::OwnedThreads threads;
  return threads;
}

// Waits for the opener to end, looking up now and then whether it is asked to stop: at exit an
// opener still running is left to the system, which reaps it with this process.
void reap_opener(pid_t pid, const std::stop_token& stop) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (!stop.stop_requested()) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
    if (pidfd >= 0) {
      pollfd ready{pidfd, POLLIN, 0};
      (void)::poll(&ready, 1, 100);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

DesktopResult<void> open_url(const std::string& url) {
  const char* setting = std::getenv(kOpenProgramSetting);
  std::string program = setting && *setting ? setting : "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  // A bare name is looked up on PATH like any command; the URL is one argument, never parsed.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(DesktopError::failed(std::strerror(rc)));
  // The opener hands the URL on and ends; its exit is collected so it leaves no zombie.
  (void)openers().start([pid](std::stop_token stop) { reap_opener(pid, stop); },
                        {"url-opener-reap"});
  return {};
}

}  // namespace pelto::desktop
