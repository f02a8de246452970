#pragma once
// Where an overlay process and its clients meet: the session's Unix-domain socket, named from
// the library home, the session id and the agent id, placed in the home or, when that path
// would not fit a socket address, in the user's private runtime directory; the checks that
// the directory and an existing socket belong to this user alone; and the lock that lets only
// one client at a time start an overlay process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/response/error.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

// The environment an overlay process is started with.
inline constexpr std::string_view kOverlayChildVariable = "TENDRIL_CURSOR_OVERLAY_CHILD";
inline constexpr std::string_view kOverlaySocketVariable = "TENDRIL_CURSOR_OVERLAY_SOCKET";
inline constexpr std::string_view kOverlayProtocolMarker = "v2";
// The most bytes one encoded control may take, on standard input and on a connection alike.
inline constexpr std::size_t kOverlayControlLimit = 4096;

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// 64-bit FNV-1a, continued from `state`, so pieces hash as the bytes they join into.
constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state = kFnvOffsetBasis) {
  for (const char c : bytes) {
    state ^= static_cast<unsigned char>(c);
    state *= kFnvPrime;
  }
  return state;
}

// ".cursor-overlay-<session digits>.sock", or with "-<agent digits>" before ".sock".
std::string overlay_socket_name(const std::filesystem::path& home, std::string_view session_id,
                                std::optional<std::string_view> agent_id);
// The 16 lower-case hex digits that every socket name of the session carries.
std::string overlay_session_digits(const std::filesystem::path& home, std::string_view session_id);

// "/tmp/tendril-<euid>".
std::filesystem::path user_runtime_dir();
// `directory`/`name`, or the runtime directory's when that path takes 100 bytes or more.
std::filesystem::path bounded_socket_path(const std::filesystem::path& directory,
                                          std::string_view name);
std::filesystem::path overlay_socket_path(const std::filesystem::path& home,
                                          std::string_view session_id,
                                          std::optional<std::string_view> agent_id);

// The library home; a failure is INVALID_ARGS with the failure's display text.
AdapterResult<std::filesystem::path> overlay_home();
// The session's socket, its directory made private when it is the runtime directory, and an
// existing file there proven to be this user's own socket.
AdapterResult<std::filesystem::path> resolve_overlay_socket(
    std::string_view session_id, std::optional<std::string_view> agent_id);
// The name earlier overlay processes listened under, checked the same way; only a disable is
// ever sent to it.
AdapterResult<std::filesystem::path> legacy_overlay_socket_path(std::string_view session_id);

// The socket's directory, when it is the runtime directory: created 0700 and proven private.
AdapterResult<void> ensure_overlay_socket_dir(const std::filesystem::path& socket_path);
// Whether the directory exists; an error when it exists and is not a real directory of this
// user's alone.
AdapterResult<bool> verify_overlay_socket_dir_private(const std::filesystem::path& directory);
// Nothing there, or this user's own socket that nobody else may open.
AdapterResult<void> verify_overlay_socket_owner(const std::filesystem::path& path);
bool is_owned_overlay_socket(const std::filesystem::path& path);

// The lock every client holds while it may start an overlay process or stops them all.
AdapterResult<FileLockGuard> acquire_overlay_start_lock(Instant deadline);

// The same path, byte for byte or component by component ("/a//b" is "/a/b").
bool same_overlay_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tendril::macos
