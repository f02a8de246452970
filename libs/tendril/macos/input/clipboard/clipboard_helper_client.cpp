#include "tendril/macos/input/clipboard/clipboard_helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <thread>

#include "common/async/blocking_check.hpp"
#include "tendril/macos/input/clipboard/clipboard_helper_identity.hpp"

namespace tendril::macos {

namespace {

constexpr Duration kPollInterval{0, 5'000'000};
constexpr Duration kLeastToStart{0, 100'000'000};
constexpr std::size_t kReadCap = kHelperOutputLimit + 1;
constexpr std::size_t kHeaderCap = kHelperHeaderLimit + 1;  // the longest line and its line feed
// A 64 MiB payload crosses a pipe of 1 MiB in 64 turns of the two processes, not 1,024.
constexpr int kPipeSize = 1 << 20;
constexpr const char* kBusy = "The target application may be busy or unresponsive";

AdapterError internal(std::string message) { return adapter_error(ErrorCode::Internal, message); }

AdapterError timeout(std::string message) {
  return with_suggestion(adapter_error(ErrorCode::Timeout, message), kBusy);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Waits until the descriptor is ready or the stop pipe is written; false once stopped.
bool wait_ready(int fd, short events, int stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// The writer's error text, if any. A helper gone before it read everything raises SIGPIPE,
// held back in this thread and taken away again.
std::optional<std::string> write_request(Fd fd, std::string_view payload, int stop) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!payload.empty()) {
    if (!wait_ready(fd.get(), POLLOUT, stop)) return "stopped";
    const ssize_t put = ::write(fd.get(), payload.data(), payload.size());
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) {
      const int err = errno;
      if (err == EPIPE) {
        const timespec none{};
        ::sigtimedwait(&pipe_signal, nullptr, &none);
      }
      return std::strerror(err);
    }
    payload.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

// Appends what one read answers, up to `cap` bytes in all; answers what read answered.
ssize_t read_more(int fd, std::string& into, std::size_t cap) {
  const std::size_t used = into.size();
  ssize_t got = 0;
  into.resize_and_overwrite(cap, [&](char* p, std::size_t) {
    got = ::read(fd, p + used, cap - used);
    return used + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
  });
  return got;
}

// Room for `n` bytes whose pages are touched only as reads fill them, in huge pages where
// the system has them: a 64 MiB reply then takes 32 page faults rather than 16,384.
void reserve_in_huge_pages(std::string& buffer, std::size_t n) {
  buffer.reserve(n);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + n) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The header line in reads no longer than it may be, then the rest straight into a buffer of
// its own the size of what is left of the cap, so the payload is never moved down over the
// header afterwards. A buffer grown by doubling would copy the reply over and over.
std::expected<HelperOutput, std::string> read_response(Fd fd, int stop) {
  HelperOutput out;
  out.header.reserve(kHeaderCap);
  std::size_t payload_cap = 0;  // nonzero once the header is complete
  for (;;) {
    if (!wait_ready(fd.get(), POLLIN, stop)) return std::unexpected("stopped");
    std::string& into = payload_cap ? out.payload : out.header;
    const std::size_t used = into.size();
    const ssize_t got = read_more(fd.get(), into, payload_cap ? payload_cap : kHeaderCap);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (got == 0) return out;
    if (payload_cap) {
      if (out.payload.size() >= payload_cap)
        return std::unexpected("clipboard helper response exceeds limit");
      continue;
    }
    const std::size_t newline = out.header.find('\n', used);
    if (newline == std::string::npos && out.header.size() < kHeaderCap) continue;
    // The header is complete, or too long to be one: what follows it is the payload.
    out.header_ended = newline != std::string::npos;
    const std::size_t rest = out.header_ended ? newline + 1 : out.header.size();
    payload_cap = kReadCap - rest;
    reserve_in_huge_pages(out.payload, payload_cap);
    out.payload.assign(out.header, rest);
    out.header.resize(out.header_ended ? newline : rest);
  }
}

std::string exit_description(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// One started helper: its process group, its two I/O threads and their channels.
class HelperRun {
 public:
  HelperRun(pid_t pid, Instant local_deadline, Fd stop_read, Fd stop_write)
      : pid_(pid),
        local_deadline_(local_deadline),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)) {}
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;
  ~HelperRun() {
    if (!reaped_) kill_and_reap();
    stop_threads();
  }

  void start_threads(Fd input, Fd output, std::string_view payload) {
    std::promise<std::optional<std::string>> wrote;
    std::promise<std::expected<HelperOutput, std::string>> read;
    written_ = wrote.get_future();
    response_ = read.get_future();
    const int stop = stop_read_.get();
    writer_ = std::thread([p = std::move(wrote), in = std::move(input), payload, stop]() mutable {
      p.set_value(write_request(std::move(in), payload, stop));
    });
    reader_ = std::thread([p = std::move(read), out = std::move(output), stop]() mutable {
      p.set_value(read_response(std::move(out), stop));
    });
  }

  // The exit status, polled every 5 ms until the local deadline.
  AdapterResult<int> wait_exit() {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return status;
      }
      if (got < 0 && errno != EINTR)
        return std::unexpected(
            internal(std::string("Inspect macOS clipboard helper: ") + std::strerror(errno)));
      if (monotonic_now() >= local_deadline_)
        return std::unexpected(timeout("macOS clipboard helper timed out"));
      sleep_for(kPollInterval);
    }
  }

  template <typename T>
  bool received(std::future<T>& f) {
    const Duration left = saturating_sub(local_deadline_, monotonic_now());
    return f.wait_for(left.to_chrono()) == std::future_status::ready;
  }

  // The writer's error wins over the reader's.
  AdapterResult<HelperOutput> collect() {
    if (!received(written_))
      return std::unexpected(timeout("Timed out writing request for clipboard helper"));
    if (auto error = written_.get())
      return std::unexpected(internal("Clipboard helper writing request: " + *error));
    if (!received(response_))
      return std::unexpected(timeout("Timed out reading response for clipboard helper"));
    auto output = response_.get();
    if (!output)
      return std::unexpected(internal("Clipboard helper reading response: " + output.error()));
    return std::move(*output);
  }

  // SIGKILL to the whole group, then the helper reaped: polled until the local deadline and
  // awaited past it, since a killed process always exits.
  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    while (!reaped_) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, monotonic_now() < local_deadline_ ? WNOHANG : 0);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        reaped_ = true;
        break;
      }
      if (got == 0) sleep_for(kPollInterval);
    }
  }

  void stop_threads() {
    if (stop_write_.get() >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t put = ::write(stop_write_.get(), &byte, 1);
    }
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_;
  Instant local_deadline_;
  Fd stop_read_, stop_write_;
  std::thread writer_, reader_;
  std::future<std::optional<std::string>> written_;
  std::future<std::expected<HelperOutput, std::string>> response_;
  bool reaped_ = false;
};

AdapterError start_failure(int err) {
  return not_delivered(
      with_error_cause(adapter_error(ErrorCode::ActionNotSupported,
                                     "The packaged macOS clipboard helper could not be started"),
                       std::strerror(err)));
}

// Starts the helper in a process group of its own with the pipes as its standard input and
// output, standard error discarded and only the given environment.
std::expected<pid_t, int> spawn_helper(const std::string& program,
                                       const std::vector<std::string>& argv_text,
                                       const std::vector<std::string>& env_text, int input,
                                       int output) {
  std::vector<char*> argv, envp;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, input, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output, 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

AdapterResult<HelperOutput> exchange(const HelperIdentity& identity, std::string_view operation,
                                     const std::vector<std::string>& args, std::string_view payload,
                                     const std::string& token, const Deadline& deadline,
                                     const AfterHelperStart& after_start) {
  const auto local_deadline = checked_add(monotonic_now(), deadline_remaining(deadline));
  if (!local_deadline) return std::unexpected(timeout("Clipboard helper deadline overflowed"));
  if (saturating_sub(*local_deadline, monotonic_now()) < kLeastToStart)
    return std::unexpected(deadline_exceeded_error(deadline));

  const std::vector<std::string> env = {
      "TENDRIL_MACOS_HELPER_MODE=clipboard",
      "TENDRIL_MACOS_HELPER_PROTOCOL=" + std::string(kHelperProtocol),
      "TENDRIL_MACOS_HELPER_BUILD=" + std::string(kHelperBuild),
      "TENDRIL_MACOS_HELPER_TOKEN=" + token,
      "TENDRIL_MACOS_HELPER_OUTPUT_FD=1",
      "TENDRIL_MACOS_HELPER_DEADLINE_MS=" + std::to_string(deadline_remaining_ms(deadline)),
  };
  std::vector<std::string> argv = {identity.canonical_path, std::string(operation)};
  argv.insert(argv.end(), args.begin(), args.end());

  Fd in_read, in_write, out_read, out_write, stop_read, stop_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(stop_read, stop_write))
    return std::unexpected(start_failure(errno));
  // A smaller pipe where the system refuses this size only costs turns.
  for (int fd : {in_write.get(), out_read.get()}) ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  auto pid = spawn_helper(identity.canonical_path, argv, env, in_read.get(), out_write.get());
  if (!pid) return std::unexpected(start_failure(pid.error()));
  in_read.reset();
  out_write.reset();
  for (int fd : {in_write.get(), out_read.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  HelperRun run(*pid, *local_deadline, std::move(stop_read), std::move(stop_write));
  auto dispatched = [&](AdapterError e) {
    run.kill_and_reap();
    run.stop_threads();
    return std::unexpected(mark_helper_dispatched(std::move(e), operation));
  };
  run.start_threads(std::move(in_write), std::move(out_read), payload);

  if (after_start) after_start();
  // The helper already has the request, so a change may have happened: a vetting error here
  // says nothing of its delivery.
  auto changed = [&](AdapterError e) {
    e.delivery = DispatchDisposition::Unknown;
    return dispatched(std::move(e));
  };
  auto again = verify_helper_executable(identity.canonical_path);
  if (!again) return changed(std::move(again.error()));
  if (*again != identity)
    return changed(helper_invalid_error("Helper filesystem identity changed during launch"));

  auto status = run.wait_exit();
  if (!status) return dispatched(std::move(status.error()));
  auto output = run.collect();
  if (!output) return dispatched(std::move(output.error()));
  run.stop_threads();
  if (*status != 0 && output->empty()) {
    return std::unexpected(mark_helper_dispatched(
        adapter_error(ErrorCode::AppUnresponsive,
                      "macOS clipboard helper exited with " + exit_description(*status)),
        operation));
  }
  return std::move(*output);
}

}  // namespace

AdapterResult<HelperReply> run_clipboard_helper(std::string_view operation,
                                                const std::vector<std::string>& args,
                                                std::string_view payload, const Deadline& deadline,
                                                const AfterHelperStart& after_start) {
  pelto::async::check_may_block("run_clipboard_helper");
  if (payload.size() > kHelperInputLimit) {
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::InvalidArgs, "macOS clipboard helper input exceeds the protocol limit")));
  }
  auto token = new_helper_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto identity = locate_clipboard_helper();
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto output = exchange(*identity, operation, args, payload, *token, deadline, after_start);
  if (!output) return std::unexpected(std::move(output.error()));
  return parse_helper_reply(std::move(*output), *token, operation);
}

std::string helper_scale_text(double scale) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  if (ec != std::errc()) return "1";
  return std::string(buf, end);
}

AdapterResult<OperationReport> clear_clipboard(const Deadline& deadline) {
  auto done = run_clipboard_helper("clear", {}, {}, deadline);
  if (!done) return std::unexpected(std::move(done.error()));
  return clipboard_operation_report("clipboard-clear", false);
}

AdapterResult<std::optional<ClipboardContent>> read_clipboard(ClipboardReadKind kind,
                                                              const Deadline& deadline) {
  static constexpr const char* kForms[] = {"read:auto", "read:text", "read:image",
                                           "read:file_urls"};
  auto reply = run_clipboard_helper(kForms[static_cast<int>(kind)], {}, {}, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_clipboard_read(std::move(*reply));
}

AdapterResult<OperationReport> write_clipboard(const ClipboardContent& content,
                                               const Deadline& deadline) {
  AdapterResult<HelperReply> done;
  switch (content.index()) {
    case 0:
      done = run_clipboard_helper("write:text", {}, std::get<0>(content), deadline);
      break;
    case 1: {
      const auto& image = std::get<1>(content);
      done = run_clipboard_helper("write:image",
                                  {std::to_string(image.width), std::to_string(image.height),
                                   helper_scale_text(image.scale)},
                                  image.bytes, deadline);
      break;
    }
    case 2: {
      std::string encoded;
      try {
        encoded = nlohmann::json(std::get<2>(content)).dump();
      } catch (const std::exception& e) {
        return std::unexpected(internal(std::string("Encode file URLs: ") + e.what()));
      }
      done = run_clipboard_helper("write:file_urls", {}, encoded, deadline);
      break;
    }
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return clipboard_operation_report("clipboard-set", true);
}

}  // namespace tendril::macos
