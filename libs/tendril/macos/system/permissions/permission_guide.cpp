#include "tendril/macos/system/permissions/permission_guide.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/owned_threads.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "tendril/core/session/interaction_lease.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

extern char** environ;

namespace tendril::macos {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxHostWalk = 64;

AdapterError internal_with_cause(std::string_view message, const std::string& cause) {
  return with_error_cause(adapter_error(ErrorCode::Internal, message), cause);
}

std::optional<fs::path> outermost_bundle(const fs::path& executable) {
  std::optional<fs::path> found;
  for (fs::path at = executable; at.has_relative_path(); at = at.parent_path()) {
    if (at.extension() == ".app") found = at;
    if (at == at.parent_path()) break;
  }
  return found;
}

// Starts the guide with the lock's descriptor inherited and nothing else of ours; the child
// does only what may be done between fork and exec.
AdapterResult<pid_t> start_guide(const std::string& program, int lock_fd, char digit,
                                 const std::string& host) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("TENDRIL_PERMISSION_GUIDE")) continue;
    entries.emplace_back(entry);
  }
  entries.push_back("TENDRIL_PERMISSION_GUIDE_LOCK=" + std::to_string(lock_fd));
  entries.push_back(std::string("TENDRIL_PERMISSION_GUIDE=") + digit);
  entries.push_back("TENDRIL_PERMISSION_GUIDE_HOST=" + host);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return std::unexpected(
        internal_with_cause("Could not start the macOS permission guide", os_error_text(errno)));
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(null_fd);
    return std::unexpected(
        internal_with_cause("Could not start the macOS permission guide", os_error_text(error)));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int target = 0; target < 3; ++target) ::dup2(null_fd, target);
    ::fcntl(lock_fd, F_SETFD, 0);
    ::execve(program.c_str(), argv, envp.data());
    const int error = errno;
    (void)!::write(exec_pipe[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(exec_pipe[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(exec_pipe[0]);
    return std::unexpected(internal_with_cause("Could not start the macOS permission guide",
                                               os_error_text(fork_error)));
  }
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(internal_with_cause("Could not start the macOS permission guide",
                                               os_error_text(exec_error)));
  }
  return pid;
}

// The threads that wait for the guides' exits, joined at exit at the latest.
pelto::sync::OwnedThreads& guide_reapers() {
  static pelto::sync::OwnedThreads threads;
  return threads;
}

// Waits for the guide to leave, woken by its exit, looking up now and then whether it is asked to
// stop: at exit a guide still open is left running, and its new parent reaps it.
void reap_guide(pid_t pid, const std::stop_token& stop) {
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (!stop.stop_requested()) {
    const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) return;
    if (exited.get() >= 0) {
      pollfd ready{exited.get(), POLLIN, 0};
      (void)::poll(&ready, 1, 100);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

fs::path permission_guide_host(dt::ProcessTable& processes) {
  std::int32_t pid = ::getpid();
  for (int walked = 0; walked < kMaxHostWalk && pid > 1; ++walked) {
    if (const auto path = process_executable_path(processes, pid)) {
      if (auto bundle = outermost_bundle(*path)) return *bundle;
    }
    auto record = processes.read(pid, false);
    if (!record || !*record) break;
    pid = (*record)->ppid;
  }
  return process_executable_path(processes, ::getpid()).value_or(std::string());
}

AdapterResult<PermissionGuideOutcome> open_permission_guide_in(const Platform& p,
                                                               const fs::path& runtime_dir) {
  const auto permissions = pelto::desktop::desktop_services().permissions;
  const bool accessibility = permissions->accessibility_trusted(false);
  const bool screen = permissions->screen_capture_preflight();
  if (accessibility && screen) return PermissionGuideOutcome::NotNeeded;

  // The lock lives in the private runtime directory, opened without following a link, so that
  // another user can neither plant the file nor hold the lock.
  if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(
        internal_with_cause("Could not open the permission guide lock", os_error_text(errno)));
  if (auto ok = check_interaction_runtime_dir(runtime_dir, ::geteuid()); !ok)
    return std::unexpected(
        internal_with_cause("Could not open the permission guide lock", ok.error().message));
  auto lock = open_lock_file(runtime_dir / kPermissionGuideLockName, true);
  if (!lock)
    return std::unexpected(
        internal_with_cause("Could not open the permission guide lock", lock.error().message));
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return PermissionGuideOutcome::AlreadyRunning;
    return std::unexpected(
        internal_with_cause("Could not open the permission guide lock", os_error_text(errno)));
  }
  const auto path = process_executable_path(p.processes, ::getpid());
  if (!path)
    return std::unexpected(
        internal_with_cause("Could not locate the tendril executable", os_error_text(errno)));
  const char digit = !accessibility && !screen ? '3' : !accessibility ? '1' : '2';
  auto guide = start_guide(*path, lock->get(), digit, permission_guide_host(p.processes).string());
  if (!guide) return std::unexpected(std::move(guide.error()));
  // Reaped when it leaves, so that no zombie stays behind; our copy of the lock closes here.
  (void)guide_reapers().start([pid = *guide](std::stop_token stop) { reap_guide(pid, stop); },
                              {"guide-reaper"});
  return PermissionGuideOutcome::Started;
}

AdapterResult<PermissionGuideOutcome> open_permission_guide(const Platform& p) {
  return open_permission_guide_in(p, interaction_runtime_dir());
}

}  // namespace tendril::macos
