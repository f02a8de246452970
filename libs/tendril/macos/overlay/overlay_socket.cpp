#include "tendril/macos/overlay/overlay_socket.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tendril/core/session/state_root.hpp"

namespace tendril::macos {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNamePrefix = ".cursor-overlay-";
constexpr std::string_view kLockName = ".cursor-overlay-start.lock";
constexpr std::string_view kLockPurpose = "cursor overlay startup lock";
// A socket address holds 104 bytes on macOS with its terminating zero; names past this
// length go to the short runtime directory.
constexpr std::size_t kMaxHomeSocketPath = 100;

AdapterError internal(std::string_view message) {
  return adapter_error(ErrorCode::Internal, message);
}
AdapterError internal(std::string_view message, int err) {
  return with_error_cause(internal(message), std::strerror(err));
}

std::string digits(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

std::string session_name_digits(const fs::path& home, std::string_view session_id,
                                std::string_view version) {
  return digits(fnv1a64(version, fnv1a64(session_id, fnv1a64(home.native()))));
}

}  // namespace

std::string overlay_session_digits(const fs::path& home, std::string_view session_id) {
  return session_name_digits(home, session_id, kOverlayProtocolMarker);
}

std::string overlay_socket_name(const fs::path& home, std::string_view session_id,
                                std::optional<std::string_view> agent_id) {
  std::string name = std::string(kNamePrefix) + overlay_session_digits(home, session_id);
  if (agent_id) name += "-" + digits(fnv1a64("agent", fnv1a64(*agent_id, fnv1a64(home.native()))));
  return name + ".sock";
}

fs::path user_runtime_dir() { return fs::path("/tmp") / fmt::format("tendril-{}", ::geteuid()); }

fs::path bounded_socket_path(const fs::path& directory, std::string_view name) {
  fs::path joined = directory / name;
  if (joined.native().size() >= kMaxHomeSocketPath) return user_runtime_dir() / name;
  return joined;
}

fs::path overlay_socket_path(const fs::path& home, std::string_view session_id,
                             std::optional<std::string_view> agent_id) {
  return bounded_socket_path(home, overlay_socket_name(home, session_id, agent_id));
}

bool same_overlay_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || a == b;
}

AdapterResult<fs::path> overlay_home() {
  auto home = automation_home_dir();
  if (!home) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, automation_error_text(home.error())));
  }
  return std::move(*home);
}

bool is_owned_overlay_socket(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

AdapterResult<void> verify_overlay_socket_owner(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(internal("Could not verify the cursor overlay socket", errno));
  }
  if (!is_owned_overlay_socket(path)) {
    return std::unexpected(internal("Cursor overlay socket is not owned by the current user"));
  }
  return {};
}

AdapterResult<bool> verify_overlay_socket_dir_private(const fs::path& directory) {
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(internal("Could not verify the cursor overlay socket directory", errno));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return std::unexpected(
        internal("Cursor overlay socket directory is not private to the current user"));
  }
  return true;
}

AdapterResult<void> ensure_overlay_socket_dir(const fs::path& socket_path) {
  const fs::path parent = socket_path.parent_path();
  // The home is the library's own state root, made private where it is created.
  if (parent.empty() || !same_overlay_path(parent, user_runtime_dir())) return {};
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        internal("Could not create the private cursor overlay socket directory", errno));
  }
  auto exists = verify_overlay_socket_dir_private(parent);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(internal("Cursor overlay socket directory is missing"));
  return {};
}

AdapterResult<fs::path> resolve_overlay_socket(std::string_view session_id,
                                               std::optional<std::string_view> agent_id) {
  auto home = overlay_home();
  if (!home) return std::unexpected(home.error());
  fs::path path = overlay_socket_path(*home, session_id, agent_id);
  if (auto ok = ensure_overlay_socket_dir(path); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_overlay_socket_owner(path); !ok) return std::unexpected(ok.error());
  return path;
}

AdapterResult<fs::path> legacy_overlay_socket_path(std::string_view session_id) {
  auto home = overlay_home();
  if (!home) return std::unexpected(home.error());
  fs::path path = bounded_socket_path(
      *home, std::string(kNamePrefix) + session_name_digits(*home, session_id, "") + ".sock");
  if (auto ok = ensure_overlay_socket_dir(path); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_overlay_socket_owner(path); !ok) return std::unexpected(ok.error());
  return path;
}

AdapterResult<FileLockGuard> acquire_overlay_start_lock(Instant deadline) {
  auto home = overlay_home();
  if (!home) return std::unexpected(home.error());
  const Duration left = saturating_sub(deadline, monotonic_now());
  const std::uint64_t ms = left.secs * 1000 + left.nanos / 1'000'000;
  auto bounded = deadline_after_ms(ms);
  if (!bounded) return std::unexpected(bounded.error());
  return acquire_file_lock(*home / kLockName, *bounded, kLockPurpose);
}

}  // namespace tendril::macos
