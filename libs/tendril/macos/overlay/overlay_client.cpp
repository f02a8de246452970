#include "tendril/macos/overlay/overlay_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/async/blocking_check.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "common/sync/owned_threads.hpp"
#include "tendril/core/session/state_root.hpp"
#include "tendril/macos/overlay/overlay_socket.hpp"

extern char** environ;

namespace tendril::macos {
namespace fs = std::filesystem;
namespace {

using pelto::files::UniqueFd;

constexpr Duration kWriteBound{1, 0};
constexpr Duration kMovingAckBound{0, 900'000'000};
constexpr std::uint64_t kPresentMs = 900;
constexpr std::uint64_t kControlMs = 4000;
constexpr Duration kBroadcastBudget{4, 0};
constexpr Duration kReadyPoll{0, 10'000'000};
constexpr Duration kReapBudget{2, 0};
constexpr Duration kReapPoll{0, 20'000'000};

AdapterError internal(std::string_view message) {
  return adapter_error(ErrorCode::Internal, message);
}
AdapterError internal(std::string_view message, std::string_view cause) {
  return with_error_cause(internal(message), cause);
}
AdapterError internal(std::string_view message, int err) {
  return internal(message, std::strerror(err));
}
AdapterError transport_limit() {
  return adapter_error(ErrorCode::InvalidArgs,
                       "Cursor overlay instruction exceeds the transport limit");
}

Instant after(Duration d) {
  const Instant now = monotonic_now();
  return checked_add(now, d).value_or(now);
}
Duration left_until(Instant deadline) { return saturating_sub(deadline, monotonic_now()); }

timeval to_timeval(Duration d) {
  timeval tv{static_cast<time_t>(d.secs), static_cast<suseconds_t>(d.nanos / 1000)};
  // Zero would mean no bound at all.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

bool is_enable(const CursorOverlayControl& c) {
  return std::holds_alternative<CursorOverlayEnable>(c);
}
bool is_present(const CursorOverlayControl& c) {
  return std::holds_alternative<CursorOverlayPresent>(c);
}
std::optional<CursorOverlayPhase> present_phase(const CursorOverlayControl& c) {
  if (const auto* p = std::get_if<CursorOverlayPresent>(&c)) return p->instruction.phase;
  return std::nullopt;
}

std::string_view missing_acknowledgement(const CursorOverlayControl& c) {
  const auto phase = present_phase(c);
  if (phase == CursorOverlayPhase::Travel)
    return "macOS cursor overlay did not confirm cursor arrival";
  if (phase == CursorOverlayPhase::Effect)
    return "macOS cursor overlay did not confirm cursor effect";
  return "macOS cursor overlay did not acknowledge the control";
}

AdapterResult<std::string> encoded(const CursorOverlayControl& control) {
  std::string bytes;
  try {
    bytes = encode_cursor_overlay_control(control);
  } catch (const std::exception& e) {
    return std::unexpected(internal("Could not encode macOS cursor overlay control", e.what()));
  }
  if (bytes.size() > kOverlayControlLimit) return std::unexpected(transport_limit());
  return bytes;
}

// The connected socket, or nothing when no process listens at the path.
AdapterResult<std::optional<UniqueFd>> connect_to(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return std::unexpected(internal("Could not connect to the macOS cursor overlay", ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return std::unexpected(internal("Could not connect to the macOS cursor overlay", errno));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
    return std::unexpected(internal("Could not connect to the macOS cursor overlay", errno));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An overlay process of an earlier version may still listen under the name without a version;
// it is told to stop, whatever it answers.
void stop_legacy_overlay_child(const CursorOverlayControl& control, Instant deadline) {
  auto legacy = legacy_overlay_socket_path(control_session_id(control));
  if (!legacy) return;
  (void)send_overlay_control(*legacy, CursorOverlayDisable{control_session_id(control)}, deadline);
}

// Whether a directory entry is an agent socket of the session: the prefix, 16 hex digits and
// ".sock".
bool is_agent_socket_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 21 || !name.starts_with(prefix) || !name.ends_with(".sock"))
    return false;
  const std::string_view digits = name.substr(prefix.size(), 16);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The session's agent sockets in `directory`; the first failure to read it is kept in `failure`.
void list_agent_sockets(const fs::path& directory, std::string_view prefix,
                        std::vector<fs::path>& found, std::optional<std::string>& failure) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    if (!failure) failure = directory.string() + ": " + std::strerror(errno);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0 && !failure) failure = directory.string() + ": " + std::strerror(errno);
      break;
    }
    const std::string name = pelto::encoding::utf8_lossy(entry->d_name);
    if (!is_agent_socket_name(name, prefix)) continue;
    fs::path joined = directory / entry->d_name;
    if (is_owned_overlay_socket(joined)) found.push_back(std::move(joined));
  }
  ::closedir(dir);
}

void sort_unique(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

AdapterResult<bool> broadcast(const CursorOverlayControl& control) {
  // Its own deadline: stopping every overlay of a session is not cut short by the caller's.
  const Instant deadline = after(kBroadcastBudget);
  auto lock = acquire_overlay_start_lock(deadline);
  if (!lock) return std::unexpected(lock.error());
  auto home = overlay_home();
  if (!home) return std::unexpected(home.error());
  const std::string& session = control_session_id(control);
  const std::string prefix = ".cursor-overlay-" + overlay_session_digits(*home, session) + "-";

  const fs::path session_path = overlay_socket_path(*home, session, std::nullopt);
  if (auto ok = ensure_overlay_socket_dir(session_path); !ok) return std::unexpected(ok.error());
  auto legacy = legacy_overlay_socket_path(session);
  if (!legacy) return std::unexpected(legacy.error());
  std::vector<fs::path> candidates;
  for (const auto& path : {session_path, *legacy})
    if (is_owned_overlay_socket(path)) candidates.push_back(path);

  std::vector<fs::path> directories{*home};
  const fs::path runtime = user_runtime_dir();
  if (same_overlay_path(overlay_socket_path(*home, session, "agent").parent_path(), runtime)) {
    auto exists = verify_overlay_socket_dir_private(runtime);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) directories.push_back(runtime);
  }
  std::vector<fs::path> found;
  std::optional<std::string> listing_failure;
  for (const auto& directory : directories)
    list_agent_sockets(directory, prefix, found, listing_failure);
  sort_unique(found);
  candidates.insert(candidates.end(), found.begin(), found.end());
  sort_unique(candidates);

  std::optional<AdapterError> pending;
  if (listing_failure) {
    pending = internal(
        "Cursor overlay socket directory could not be fully listed; teardown was not confirmed",
        *listing_failure);
  }
  for (const auto& candidate : candidates) {
    if (monotonic_now() >= deadline)
      return std::unexpected(internal("Timed out stopping macOS cursor overlays"));
    auto sent = send_overlay_control(candidate, control, deadline);
    if (!sent && !pending) pending = std::move(sent.error());
  }
  if (pending) return std::unexpected(std::move(*pending));
  return true;
}

// Reaps whatever has exited; true once `pid` has.
bool reaped(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    // Not a child any more (reaped elsewhere) counts as gone.
    return got < 0 && errno == ECHILD;
  }
}

// Kills a child that did not get ready and waits up to two seconds for it; whether it was
// reaped.
bool stop_unready_overlay_child(pid_t pid, bool already_reaped) {
  if (already_reaped) return true;
  (void)::kill(pid, SIGKILL);
  const Instant until = after(kReapBudget);
  for (;;) {
    if (reaped(pid)) return true;
    const Duration left = left_until(until);
    if (left == Duration{}) return false;
    sleep_for(std::min(left, kReapPoll));
  }
}

pelto::sync::OwnedThreads& reapers() {
  static pelto::sync::OwnedThreads threads;
  return threads;
}

// One thread per started child waits for its exit, so no zombie stays behind; when this
// process ends first, the child lives on and its new parent reaps it.
void start_overlay_reaper(pid_t pid) {
  (void)reapers().start(
      [pid](std::stop_token stop) {
        while (!stop.stop_requested() && !reaped(pid)) ::usleep(50'000);
      },
      {"overlay-reaper"});
}

std::vector<std::string> child_environment(const fs::path& path) {
  std::vector<std::string> env;
  const std::string child = std::string(kOverlayChildVariable) + "=";
  const std::string socket = std::string(kOverlaySocketVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(child) || entry.starts_with(socket)) continue;
    env.emplace_back(entry);
  }
  env.push_back(child + std::string(kOverlayProtocolMarker));
  env.push_back(socket + path.string());
  return env;
}

// Writes the control into the child's input without this process dying of SIGPIPE when the
// child has already gone.
bool write_to_child(int fd, std::string_view bytes) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool ok = true;
  int err = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && err == EPIPE) {
    const timespec none{0, 0};
    (void)sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return ok;
}

}  // namespace

AdapterResult<bool> send_overlay_control(const fs::path& path, const CursorOverlayControl& control,
                                         Instant deadline) {
  auto connected = connect_to(path);
  if (!connected) return std::unexpected(connected.error());
  if (!*connected) return false;
  const int fd = (*connected)->get();

  Duration left = left_until(deadline);
  if (left == Duration{})
    return std::unexpected(internal("Cursor overlay control deadline elapsed"));
  const timeval write_bound = to_timeval(std::min(left, kWriteBound));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_bound, sizeof write_bound) != 0)
    return std::unexpected(internal("Could not bound the cursor overlay control write", errno));
  auto bytes = encoded(control);
  if (!bytes) return std::unexpected(bytes.error());
  if (!send_all(fd, *bytes))
    return std::unexpected(internal("Could not send the cursor overlay control", errno));
  // The overlay never answers an enable; the connection's end is the end of its bytes.
  if (is_enable(control)) return true;
  if (::shutdown(fd, SHUT_WR) != 0)
    return std::unexpected(internal("Could not finish the cursor overlay control", errno));

  left = left_until(deadline);
  if (left == Duration{})
    return std::unexpected(internal("Timed out stopping macOS cursor overlays"));
  const auto phase = present_phase(control);
  const bool moving = phase == CursorOverlayPhase::Travel || phase == CursorOverlayPhase::Drag;
  const timeval ack_bound = to_timeval(moving ? std::min(left, kMovingAckBound) : left);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ack_bound, sizeof ack_bound) != 0)
    return std::unexpected(internal("Could not bound the cursor overlay acknowledgement", errno));
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(internal(missing_acknowledgement(control),
                                    n == 0 ? "end of stream" : std::strerror(errno)));
  }
}

AdapterResult<void> spawn_overlay_child(const fs::path& path, const CursorOverlayControl& control,
                                        Instant deadline) {
  if (monotonic_now() >= deadline)
    return std::unexpected(internal("Cursor overlay startup deadline elapsed"));
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        internal("Could not locate the cursor overlay executable", ec.message()));
  const std::string name = program.filename().string();
  // An application that embeds the library never starts an overlay process.
  if (!pelto::encoding::is_valid_utf8(name) || name != kOverlayProgramName) return {};
  auto bytes = encoded(control);
  if (!bytes) return std::unexpected(bytes.error());

  auto pipe = pelto::files::make_pipe();
  if (!pipe) return std::unexpected(internal("Could not start the macOS cursor overlay", errno));
  std::vector<std::string> env = child_environment(path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = program.string();
  char* argv[] = {argv0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, argv0.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  pipe->read.reset();
  if (started != 0)
    return std::unexpected(internal("Could not start the macOS cursor overlay", started));

  if (!write_to_child(pipe->write.get(), *bytes)) {
    const int err = errno;
    if (stop_unready_overlay_child(pid, false))
      return std::unexpected(internal("Could not send the cursor overlay control", err));
    return std::unexpected(internal("Cursor overlay child did not exit after startup failure"));
  }
  pipe->write.reset();  // the child's end of input

  bool gone = false;
  while (monotonic_now() < deadline && !gone) {
    auto probe = connect_to(path);
    if (probe && *probe) {
      start_overlay_reaper(pid);
      return {};
    }
    // A child that has already ended will not get ready.
    gone = reaped(pid);
    if (!gone) sleep_for(std::min(left_until(deadline), kReadyPoll));
  }
  if (stop_unready_overlay_child(pid, gone))
    return std::unexpected(internal("macOS cursor overlay did not become ready"));
  return std::unexpected(internal("Cursor overlay child did not exit after startup failure"));
}

AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl& control) {
  pelto::async::check_may_block("control_cursor_overlay");
  if (auto valid = validate_cursor_overlay_control(control); !valid)
    return std::unexpected(valid.error());
  const std::string& session = control_session_id(control);
  const std::optional<std::string> agent =
      control_agent_id(control) ? std::optional<std::string>(*control_agent_id(control))
                                : std::nullopt;
  const bool needs_process = is_enable(control) || is_present(control);
  if (!needs_process && !agent) return broadcast(control);
  if (needs_process && !session_overlay_manifest(session, agent)) return true;

  auto bounded = bounded_deadline(is_present(control) ? kPresentMs : kControlMs);
  if (!bounded) return std::unexpected(bounded.error());
  const Instant deadline = after(deadline_remaining(*bounded));
  auto path = resolve_overlay_socket(session, agent);
  if (!path) return std::unexpected(path.error());
  auto sent = send_overlay_control(*path, control, deadline);
  if (!sent) return std::unexpected(sent.error());
  if (*sent) return true;
  if (!agent) stop_legacy_overlay_child(control, deadline);
  // Nothing to hide or show where nothing runs.
  if (!needs_process) return true;

  auto lock = acquire_overlay_start_lock(deadline);
  if (!lock) return std::unexpected(lock.error());
  // Another client may have started the process while this one waited for the lock.
  sent = send_overlay_control(*path, control, deadline);
  if (!sent) return std::unexpected(sent.error());
  if (*sent) return true;
  if (!session_overlay_manifest(session, agent)) return true;
  if (auto spawned = spawn_overlay_child(*path, control, deadline); !spawned)
    return std::unexpected(spawned.error());
  return true;
}

}  // namespace tendril::macos
