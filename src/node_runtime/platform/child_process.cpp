#include "node_runtime/platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <variant>

#include "common/async/blocking.hpp"
#include "common/async/join.hpp"
#include "common/async/race.hpp"
#include "common/async/reply_slot.hpp"
#include "common/files/child_wait.hpp"
#include "common/files/files.hpp"
#include "node_runtime/platform/macos_platform.hpp"

namespace pelto::node_runtime::platform {

namespace asio = boost::asio;
using pelto::async::Clock;
using pelto::async::Executor;
using pelto::async::Task;
using pelto::files::make_pipe;
using pelto::files::UniqueFd;

namespace {

std::string errno_text(int code) { return std::strerror(code); }

// Kills the whole group and reaps the leader unless the run already did; this is what makes
// an abandoned or cancelled run leave nothing behind.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, Executor ex) : pid_(pid), ex_(std::move(ex)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (!finished_) ::kill(-pid_, SIGKILL);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    // The leader dies at once after SIGKILL, but waiting for it is still a blocking call.
    auto reap = pelto::async::run_blocking([pid = pid_] { (void)pelto::files::wait_child(pid); });
    (void)pelto::async::spawn(ex_, std::move(reap), "child-reap");
  }
  pid_t pid() const { return pid_; }
  void kill_group() const { ::kill(-pid_, SIGKILL); }
  // Reaps a child known to have exited; false with errno when waiting failed.
  bool reap(int& status) {
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        if (errno == ECHILD) reaped_ = true;  // nothing left to reap either way
        return false;
      }
      // Not yet a zombie (pidfd spuriously readable); the caller waits again.
      errno = EAGAIN;
      return false;
    }
  }
  bool reaped() const { return reaped_; }
  // The run ended on its own; descendants that let go of the pipes may live on.
  void finish() { finished_ = true; }

 private:
  pid_t pid_;
  Executor ex_;
  bool reaped_ = false;
  bool finished_ = false;
};

class Capture {
 public:
  explicit Capture(std::size_t limit) : limit_(limit) {}
  void append(const char* data, std::size_t n) {
    const std::size_t room = bytes_.size() < limit_ ? limit_ - bytes_.size() : 0;
    const std::size_t take = std::min(room, n);
    bytes_.append(data, take);
    if (take < n) truncated_ = true;
  }
  std::string text() const {
    std::string t = utf8_lossy(bytes_);
    if (truncated_) t += output_truncated_marker(limit_);
    return t;
  }

 private:
  std::size_t limit_;
  std::string bytes_;
  bool truncated_ = false;
};

using Descriptor = asio::posix::stream_descriptor;

// Reads to the end; a read error ends the reading and keeps what was read.
Task<void> read_all(Descriptor& d, Capture& capture) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto op = d.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    if (n > 0) capture.append(buffer.data(), n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
  }
}

struct ExitState {
  pelto::async::ReplySlot<bool> exited;
  int status = 0;
  int wait_errno = 0;
  Clock::time_point at{};
};

// Completes once the leader has exited and been reaped (or waiting for it failed).
Task<void> wait_exit(Descriptor& pidfd, ChildGuard& child, ExitState& state) {
  for (;;) {
    auto op = pidfd.async_wait(Descriptor::wait_read, asio::use_awaitable);
    co_await std::move(op);
    int status = 0;
    if (child.reap(status)) {
      state.status = status;
      break;
    }
    if (errno != EAGAIN) {
      state.wait_errno = errno;
      break;
    }
  }
  state.at = Clock::now();
  state.exited.set(true);
}

enum class Watch { TimedOut, DrainExpired };

Task<Watch> watchdog(ExitState& state, Clock::time_point deadline,
                     std::chrono::milliseconds drain) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto exit_op = state.exited.wait();
  auto timer_op = timer.async_wait(asio::use_awaitable);
  auto first = pelto::async::race(std::move(exit_op), std::move(timer_op));
  auto which = co_await std::move(first);
  if (which.index() == 1) co_return Watch::TimedOut;
  timer.expires_after(drain);
  auto drain_op = timer.async_wait(asio::use_awaitable);
  co_await std::move(drain_op);
  co_return Watch::DrainExpired;
}

std::uint64_t millis_since(Clock::time_point start, Clock::time_point end) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

struct Started {
  pid_t pid;
  UniqueFd out;
  UniqueFd err;
  UniqueFd pidfd;
};

// Starts the child; an errno when it could not be started.
std::expected<Started, int> start(const ChildSpec& spec) {
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return std::unexpected(errno);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program);
  for (const auto& a : spec.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  env_store.reserve(spec.env.size());
  for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    (void)pelto::files::wait_child(pid);
    return std::unexpected(e);
  }
  return Started{pid, std::move(out->read), std::move(err->read), UniqueFd(pidfd)};
}

}  // namespace

Task<NodeResult<CommandOutput>> run_child(ChildSpec spec) {
  auto ex = co_await asio::this_coro::executor;

  const std::string name = spec.name.empty() ? spec.program : spec.name;
  const auto start_time = Clock::now();
  std::expected<Started, int> started = std::unexpected(EAGAIN);
  try {
    auto spawn = pelto::async::run_blocking(pelto::async::BlockingKind::ProcessSpawn,
                                            [spec] { return start(spec); });
    started = co_await std::move(spawn);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return std::unexpected(
        NodeError::execution_failed("Failed to spawn process '" + name + "': " + e.what()));
  }
  if (!started) {
    co_return std::unexpected(NodeError::execution_failed("Failed to spawn process '" + name +
                                                          "': " + errno_text(started.error())));
  }
  ChildGuard child(started->pid, ex);
  Descriptor out(ex, started->out.release());
  Descriptor err(ex, started->err.release());
  Descriptor pidfd(ex, started->pidfd.release());

  Capture out_capture(spec.output_limit);
  Capture err_capture(spec.output_limit);
  ExitState exit_state;

  auto read_out = read_all(out, out_capture);
  auto read_err = read_all(err, err_capture);
  auto exit_op = wait_exit(pidfd, child, exit_state);
  std::vector<Task<void>> streams;
  streams.push_back(std::move(read_out));
  streams.push_back(std::move(read_err));
  streams.push_back(std::move(exit_op));
  auto finished = pelto::async::join_all(std::move(streams));
  // A time-out from the caller may be far beyond what the clock can add; a year is forever here.
  const auto timer_ms = std::min<std::uint64_t>(spec.timeout_ms, 365ull * 24 * 3600 * 1000);
  const auto deadline = start_time + std::chrono::milliseconds(static_cast<std::int64_t>(timer_ms));
  auto guard = watchdog(exit_state, deadline, spec.drain_after_exit);
  auto raced = pelto::async::race(std::move(finished), std::move(guard));
  auto outcome = co_await std::move(raced);

  if (outcome.index() == 1 && std::get<1>(outcome) == Watch::TimedOut &&
      !exit_state.exited.is_set()) {
    const auto duration = millis_since(start_time, Clock::now());
    child.kill_group();
    while (!child.reaped()) {
      auto op = pidfd.async_wait(Descriptor::wait_read, asio::use_awaitable);
      co_await std::move(op);
      int status = 0;
      if (!child.reap(status) && errno != EAGAIN) break;
    }
    CommandOutput output;
    output.stderr_text = "Command timed out after " + std::to_string(spec.timeout_ms) + "ms";
    output.exit_code = -1;
    output.timed_out = true;
    output.duration_ms = duration;
    child.finish();
    co_return output;
  }

  // Descendants still holding the pipes after the drain are killed with the group.
  if (outcome.index() == 1) child.kill_group();
  child.finish();

  if (exit_state.wait_errno != 0) {
    co_return std::unexpected(NodeError::execution_failed(
        "Process '" + name + "' failed: " + errno_text(exit_state.wait_errno)));
  }
  CommandOutput output;
  output.stdout_text = out_capture.text();
  output.stderr_text = err_capture.text();
  output.exit_code = exit_code_of(exit_state.status);
  output.duration_ms = millis_since(start_time, exit_state.at);
  co_return output;
}

}  // namespace pelto::node_runtime::platform
