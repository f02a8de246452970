#include "tendril/macos/overlay/overlay_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock/clock.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "tendril/core/session/state_root.hpp"
#include "tendril/macos/overlay/overlay_execution.hpp"
#include "tendril/macos/overlay/overlay_socket.hpp"
#include "tendril/macos/overlay_renderer/overlay_renderer.hpp"

namespace tendril::macos {
namespace fs = std::filesystem;
namespace {

using pelto::files::UniqueFd;
using Clock = std::chrono::nanoseconds;

constexpr int kPollMs = 8;
constexpr timeval kConnectionTimeout{1, 0};

AdapterError internal(std::string_view message) {
  return adapter_error(ErrorCode::Internal, message);
}
AdapterError internal(std::string_view message, int err) {
  return with_error_cause(internal(message), std::strerror(err));
}

std::chrono::milliseconds setting_ms(std::string_view name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(std::string(name).c_str());
  if (!text || !*text) return fallback;
  std::uint64_t ms = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || ptr != end || ms > 86'400'000) return fallback;
  return std::chrono::milliseconds(ms);
}

Clock now() { return pelto::clock::now(); }

// At most one control's bytes and one more, so an oversized one is told apart.
AdapterResult<std::string> read_control_bytes(int fd) {
  std::string bytes;
  char buffer[kOverlayControlLimit + 1];
  while (bytes.size() <= kOverlayControlLimit) {
    const ssize_t n = ::read(fd, buffer, kOverlayControlLimit + 1 - bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(internal("Could not read cursor overlay control", errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kOverlayControlLimit)
    return std::unexpected(internal("Cursor overlay instruction exceeds the transport limit"));
  return bytes;
}

AdapterResult<CursorOverlayControl> decode_control(std::string_view bytes) {
  auto control = deserialize_cursor_overlay_control(bytes);
  if (!control) {
    return std::unexpected(with_error_cause(internal("Could not decode cursor overlay control"),
                                            control.error().message));
  }
  if (auto valid = validate_cursor_overlay_control(*control); !valid)
    return std::unexpected(valid.error());
  return std::move(*control);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Broadcasts (disable, and hide or show without an agent) reach every process of the session.
bool addressed_to(const CursorOverlayControl& control, std::string_view session_id,
                  const std::optional<std::string>& agent_id) {
  if (control_session_id(control) != session_id) return false;
  const auto agent = control_agent_id(control);
  if (agent == std::optional<std::string_view>(agent_id)) return true;
  return !agent && (std::holds_alternative<CursorOverlayDisable>(control) ||
                    std::holds_alternative<CursorOverlayHide>(control) ||
                    std::holds_alternative<CursorOverlayShow>(control));
}

void acknowledge(int fd) { (void)::send(fd, &kOverlayAcknowledgement, 1, MSG_NOSIGNAL); }

AdapterResult<UniqueFd> listen_on(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    return std::unexpected(
        internal("Could not bind the cursor overlay session socket", ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return std::unexpected(internal("Could not bind the cursor overlay session socket", errno));
  // The file is made owner-only from its first moment, so a client checking its owner never
  // meets it open to others before the mode below is set.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(previous);
  // A backlog of -1 asks for the system's largest.
  if (bound != 0 || ::listen(fd.get(), -1) != 0) {
    return std::unexpected(internal("Could not bind the cursor overlay session socket",
                                    bound != 0 ? bind_error : errno));
  }
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(internal("Could not protect the cursor overlay session socket", errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(
        internal("Could not configure the cursor overlay session socket", errno));
  }
  return fd;
}

bool prepare_connection(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kConnectionTimeout,
                      sizeof kConnectionTimeout) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kConnectionTimeout,
                      sizeof kConnectionTimeout) == 0;
}

class OverlayChild {
 public:
  OverlayChild(fs::path path, std::string session_id, std::optional<std::string> agent_id)
      : path_(std::move(path)),
        session_id_(std::move(session_id)),
        agent_id_(std::move(agent_id)) {}

  AdapterResult<OverlayChildOutcome> serve(UniqueFd listener) {
    listener_ = std::move(listener);
    const auto rest_after = setting_ms(kOverlayRestVariable, kOverlayRestAfter);
    const auto check_every = setting_ms(kOverlaySessionCheckVariable, kOverlaySessionCheckEvery);
    Clock last_check = now();
    last_activity_ = last_check;
    for (;;) {
      if (now() - last_check >= check_every) {
        if (!session_overlay_manifest(session_id_, agent_id_)) return end();
        last_check = now();
      }
      const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        const int err = errno;
        // A client that gave up before its connection was taken costs nothing.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          (void)remove_overlay_socket(path_);
          return std::unexpected(internal("Cursor overlay session socket failed", err));
        }
        idle(rest_after);
        continue;
      }
      UniqueFd held(connection);
      if (auto ended = handle(held.get())) return std::move(*ended);
    }
  }

  AdapterResult<bool> execute(const CursorOverlayControl& control) {
    return execute_overlay_control(control, state_);
  }

 private:
  AdapterResult<OverlayChildOutcome> end() {
    if (auto removed = remove_overlay_socket(path_); !removed)
      return std::unexpected(removed.error());
    return OverlayChildOutcome::Ended;
  }

  void idle(std::chrono::milliseconds rest_after) {
    tendril_cursor_overlay_idle();
    if (!state_.resting && !tendril_cursor_overlay_drag_active() &&
        now() - last_activity_ >= rest_after) {
      tendril_cursor_overlay_rest();
      state_.resting = true;
    }
    pollfd waiting{listener_.get(), POLLIN, 0};
    (void)::poll(&waiting, 1, kPollMs);
  }

  // Serves one connection; the outcome when the process ends with it.
  std::optional<AdapterResult<OverlayChildOutcome>> handle(int fd) {
    if (!prepare_connection(fd)) return std::nullopt;
    auto bytes = read_control_bytes(fd);
    if (!bytes) return std::nullopt;
    auto control = decode_control(*bytes);
    if (!control || !addressed_to(*control, session_id_, agent_id_)) return std::nullopt;
    if (std::holds_alternative<CursorOverlayDisable>(*control)) {
      listener_.reset();
      if (auto removed = remove_overlay_socket(path_); !removed)
        return AdapterResult<OverlayChildOutcome>(std::unexpected(removed.error()));
      acknowledge(fd);
      return AdapterResult<OverlayChildOutcome>(OverlayChildOutcome::Ended);
    }
    const auto* present = std::get_if<CursorOverlayPresent>(&*control);
    if (state_.resting && present &&
        present->instruction.phase == CursorOverlayPhase::CaretFollow) {
      // A resting pointer does not come back for the caret it follows.
      acknowledge(fd);
      return std::nullopt;
    }
    last_activity_ = now();
    if (state_.resting) {
      tendril_cursor_overlay_show();
      state_.resting = false;
    }
    auto executed = execute(*control);
    if (executed && !std::holds_alternative<CursorOverlayEnable>(*control)) acknowledge(fd);
    return std::nullopt;
  }

  fs::path path_;
  std::string session_id_;
  std::optional<std::string> agent_id_;
  UniqueFd listener_;
  OverlayChildState state_;
  Clock last_activity_{};
};

}  // namespace

AdapterResult<CursorOverlayControl> read_overlay_control(int fd) {
  auto bytes = read_control_bytes(fd);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_control(*bytes);
}

AdapterResult<void> remove_overlay_socket(const fs::path& path) {
  tendril_cursor_overlay_stop();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(internal("Could not remove cursor overlay socket", errno));
  return {};
}

AdapterResult<OverlayChildOutcome> run_cursor_overlay_child() {
  const char* marker = std::getenv(std::string(kOverlayChildVariable).c_str());
  if (!marker || !pelto::encoding::is_valid_utf8(marker))
    return OverlayChildOutcome::NotOverlayChild;
  if (std::string_view(marker) != kOverlayProtocolMarker)
    return std::unexpected(internal("Invalid cursor overlay child protocol marker"));

  auto first = read_overlay_control(STDIN_FILENO);
  if (!first) return std::unexpected(first.error());
  const std::string session_id = control_session_id(*first);
  const std::optional<std::string> agent_id = owned(control_agent_id(*first));
  if (!session_overlay_manifest(session_id, agent_id)) return OverlayChildOutcome::Ended;

  auto path = resolve_overlay_socket(session_id, agent_id);
  if (!path) return std::unexpected(path.error());
  const char* named = std::getenv(std::string(kOverlaySocketVariable).c_str());
  if (!named) return std::unexpected(internal("Cursor overlay child socket is missing"));
  if (!same_overlay_path(named, *path)) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs,
                                         "Cursor overlay child socket does not match its session"));
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(internal("Could not replace stale cursor overlay socket", errno));

  // The socket listens before the first control is drawn: the client that started this
  // process waits only for it to accept, and a first travel with its click outlasts that wait.
  // What would stop that control before it draws is found first, so a process that cannot
  // draw it never looks ready.
  if (auto placeable = preflight_overlay_control(*first); !placeable)
    return std::unexpected(placeable.error());
  auto listener = listen_on(*path);
  if (!listener) return std::unexpected(listener.error());
  OverlayChild child(*path, session_id, agent_id);
  auto keep_running = child.execute(*first);
  if (!keep_running || !*keep_running) {
    listener->reset();
    auto removed = remove_overlay_socket(*path);
    if (!keep_running) return std::unexpected(keep_running.error());
    if (!removed) return std::unexpected(removed.error());
    return OverlayChildOutcome::Ended;
  }
  return child.serve(std::move(*listener));
}

}  // namespace tendril::macos
