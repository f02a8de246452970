#include "tendril/macos/system/process/subprocess.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/async/blocking_check.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "tendril/macos/system/process/interrupts.hpp"
#include "tendril/macos/system/process/pipe_capture.hpp"

extern char** environ;

namespace tendril::macos {

namespace {

using pelto::files::make_pipe;
using pelto::files::UniqueFd;
using Nanos = std::chrono::nanoseconds;

static_assert(sizeof(pid_t) == 4, "a child's pid fits the macOS pid_t range");

constexpr Nanos kMaxCleanup = std::chrono::milliseconds(250);
constexpr Nanos kTermGrace = std::chrono::milliseconds(25);
constexpr Nanos kExitPollStep = std::chrono::milliseconds(20);

Duration duration_of(Nanos n) {
  const auto count = static_cast<std::uint64_t>(std::max<Nanos::rep>(n.count(), 0));
  return Duration{count / 1'000'000'000, static_cast<std::uint32_t>(count % 1'000'000'000)};
}

AdapterError busy_timeout(std::string text) { return app_busy_timeout_error(text); }

AdapterError internal(std::string text) { return adapter_error(ErrorCode::Internal, text); }

struct Child {
  pid_t pid = 0;
  UniqueFd exit_fd;  // a pidfd: readable once the child has exited
  bool reaped = false;
  int status = 0;
};

// 1 when the child was reaped now, 0 while it runs, -1 with errno when the status call failed.
int try_reap(Child& child) {
  for (;;) {
    const pid_t r = ::waitpid(child.pid, &child.status, WNOHANG);
    if (r == child.pid) {
      child.reaped = true;
      return 1;
    }
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Waits at most `step` for the child's exit: woken by it through the pidfd, else a plain sleep.
void await_exit(const Child& child, Duration step) {
  if (!child.exit_fd.valid()) return sleep_for(step);
  const auto ms =
      (step.to_chrono() + std::chrono::milliseconds(1) - Nanos(1)) / std::chrono::milliseconds(1);
  pollfd fd{child.exit_fd.get(), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(ms));
}

std::optional<int> spawn_child(const SubprocessCommand& command, int out, int err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // The tool never reads this process's own input (the page channel, or a browser's pipe),
  // and inherits none of its descriptors beyond the three.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && command.cwd)
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  sigset_t none, defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  // Termination signals this process ignores or handles reach the child as they normally would.
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::sigaddset(&defaults, s);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (command.env) {
      for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(),
                       command.env ? envp.data() : environ);
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  return std::nullopt;
}

std::string_view pipe_name(OutputPipe pipe) {
  return pipe == OutputPipe::Stdout ? "stdout" : "stderr";
}

AdapterResult<CapturedPipe> drain_pipe(OutputPipes& pipes, OutputPipe pipe, std::string_view label,
                                       const Deadline& deadline) {
  const std::string_view name = pipe_name(pipe);
  if (deadline_remaining(deadline) == Duration{} || !pipes.read_to_end(pipe, deadline)) {
    return std::unexpected(busy_timeout(fmt::format("{}: timed out draining {}", label, name)));
  }
  if (auto error = pipes.read_error(pipe)) {
    return std::unexpected(
        internal(fmt::format("{}: read {}: {}", label, name, os_error_text(*error))));
  }
  return std::move(pipes.capture(pipe));
}

AdapterResult<void> poll_exit(Child& child, const Deadline& work) {
  for (;;) {
    if (deadline_is_expired(work)) {
      return std::unexpected(busy_timeout("Subprocess exceeded its work deadline"));
    }
    const int reaped = try_reap(child);
    if (reaped > 0) return {};
    if (reaped < 0) {
      return std::unexpected(
          internal("Could not inspect subprocess status: " + os_error_text(errno)));
    }
    await_exit(child, std::min(duration_of(kExitPollStep), deadline_remaining(work)));
  }
}

void reap_until(Child& child, const Deadline& deadline) {
  for (;;) {
    if (try_reap(child) != 0) return;
    if (deadline_is_expired(deadline)) return;
    await_exit(child, std::min(duration_of(kExitPollStep), deadline_remaining(deadline)));
  }
}

// Ends the child's whole group and reaps it within `deadline` (the caller's full one); what
// could not be done is named in the failure's cause.
void terminate_and_reap(Child& child, OutputPipes& pipes, std::string_view label,
                        const Deadline& deadline, AdapterError& failure) {
  std::vector<std::string> notes;
  if (::kill(-child.pid, SIGTERM) != 0 && errno != ESRCH) {
    notes.push_back(fmt::format("SIGTERM process group {}: {}", child.pid, os_error_text(errno)));
  }
  sleep_for(std::min(duration_of(kTermGrace), deadline_remaining(deadline)));
  const int kill_error = ::kill(-child.pid, SIGKILL) == 0 || errno == ESRCH ? 0 : errno;
  reap_until(child, deadline);
  if (kill_error != 0) {
    const bool gone =
        kill_error == EPERM && child.reaped && ::kill(-child.pid, 0) != 0 && errno == ESRCH;
    if (!gone) {
      notes.push_back(
          fmt::format("SIGKILL process group {}: {}", child.pid, os_error_text(kill_error)));
    }
  }
  if (!child.reaped) notes.push_back("subprocess could not be reaped before cleanup deadline");
  (void)drain_pipe(pipes, OutputPipe::Stderr, label, deadline);
  (void)drain_pipe(pipes, OutputPipe::Stdout, label, deadline);
  if (notes.empty()) return;
  std::string cause = notes.front();
  for (std::size_t i = 1; i < notes.size(); ++i) cause += "; " + notes[i];
  failure = with_error_cause(std::move(failure), cause);
}

AdapterError output_limit_error(std::string_view label, const CapturedPipe& out,
                                const CapturedPipe& err) {
  AdapterError e =
      adapter_error(ErrorCode::AppUnresponsive,
                    fmt::format("{}: subprocess output exceeded the capture limit", label));
  return with_details(std::move(e), {{"kind", "subprocess_output_limit"},
                                     {"limit_bytes", kCaptureHeadBytes},
                                     {"stderr_exceeded", err.exceeded},
                                     {"stderr_tail", pelto::encoding::utf8_lossy(err.tail)},
                                     {"stdout_exceeded", out.exceeded},
                                     {"stdout_tail", pelto::encoding::utf8_lossy(out.tail)}});
}

// Standard error, then standard output, read to their end, then the exit awaited: a child that
// closed its pipes is normally one that has exited. Standard output comes first in the pair.
AdapterResult<std::pair<CapturedPipe, CapturedPipe>> collect(Child& child, OutputPipes& pipes,
                                                             std::string_view label,
                                                             const Deadline& work) {
  auto err = drain_pipe(pipes, OutputPipe::Stderr, label, work);
  if (!err) return std::unexpected(std::move(err.error()));
  auto out = drain_pipe(pipes, OutputPipe::Stdout, label, work);
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto exited = poll_exit(child, work); !exited)
    return std::unexpected(std::move(exited.error()));
  return std::pair{std::move(*out), std::move(*err)};
}

}  // namespace

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

AdapterResult<std::string> new_correlation_token(std::string_view failure) {
  char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(adapter_error(
          ErrorCode::Internal, std::string(failure) + std::strerror(n < 0 ? errno : EIO)));
    got += static_cast<std::size_t>(n);
  }
  return pelto::encoding::hex_encode(std::string_view(bytes, sizeof bytes));
}

AdapterResult<SubprocessBudget> subprocess_budget(const Deadline& deadline,
                                                  std::string_view label) {
  const Instant now = monotonic_now();
  const Nanos left = saturating_sub(deadline.expiry, now).to_chrono();
  if (left <= Nanos::zero()) {
    return std::unexpected(busy_timeout(fmt::format("{} has no subprocess cleanup budget", label)));
  }
  const Nanos cleanup = std::min(left / 4, kMaxCleanup);
  SubprocessBudget budget{deadline, duration_of(cleanup)};
  budget.work.expiry = checked_add(now, duration_of(left - cleanup)).value_or(deadline.expiry);
  return budget;
}

AdapterResult<SubprocessOutput> run_bounded_subprocess(const SubprocessCommand& command,
                                                       std::string_view label,
                                                       const Deadline& deadline) {
  pelto::async::check_may_block("run_bounded_subprocess");
  auto budget = subprocess_budget(deadline, label);
  if (!budget) return std::unexpected(std::move(budget.error()));
  auto slot = ActiveChildSlot::claim();
  if (!slot) {
    return std::unexpected(not_delivered(
        internal(fmt::format("{}: too many subprocesses are running at once", label))));
  }
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) {
    return std::unexpected(
        not_delivered(internal(fmt::format("{}: {}", label, os_error_text(errno)))));
  }
  Child child;
  if (auto error = spawn_child(command, out->write.get(), err->write.get(), child.pid)) {
    return std::unexpected(
        not_delivered(internal(fmt::format("{}: {}", label, os_error_text(*error)))));
  }
  slot->publish(child.pid);
  child.exit_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  out->write.reset();
  err->write.reset();

  OutputPipes pipes(std::move(out->read), std::move(err->read));
  auto captured = collect(child, pipes, label, budget->work);
  if (!captured) {
    AdapterError failure = std::move(captured.error());
    terminate_and_reap(child, pipes, label, deadline, failure);
    return std::unexpected(std::move(failure));
  }
  auto& [out_capture, err_capture] = *captured;
  if (out_capture.exceeded || err_capture.exceeded) {
    return std::unexpected(output_limit_error(label, out_capture, err_capture));
  }
  return SubprocessOutput{std::move(out_capture.head), std::move(err_capture.head), child.status};
}

}  // namespace tendril::macos
