#pragma once
// The one way settings, secrets and bounded reads touch the disk.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelto::files {

struct FileError {
  int code = 0;  // errno, or 0 when the refusal is ours
  std::string message;
};

template <class T>
using Result = std::expected<T, FileError>;

// Replaces `path` with `bytes` so that a crash leaves either the old or the new
// contents: a temporary file in the same directory (created exclusively), fsync,
// rename over the target, fsync of the directory. The file gets `mode`.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          mode_t mode = 0644);

// write_atomic with mode 0600 that first refuses a symbolic link anywhere on the
// path (the target included), for files that hold secrets.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Creates a new file exclusively (never follows or replaces anything) and writes it.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0600);

// Writes every byte to `fd`, going on after interrupted and short writes; 0, or the
// errno of the write that failed (EIO for one that takes no bytes).
int write_fully(int fd, std::string_view bytes);

// Reads a whole regular file, refusing one larger than `max_bytes`.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `dir` and missing parents; `dir` itself gets `mode` (applied even when it
// already existed, so a private directory stays private).
Result<void> ensure_dir(const std::filesystem::path& dir, mode_t mode = 0755);

// True when any existing component of `path` is a symbolic link.
bool path_has_symlink(const std::filesystem::path& path);

// The application-data directory. PELTO_DATA_DIR overrides it (tests and users);
// otherwise HOME (or the user database's home) joined with
// "Library/Application Support/pelto-ai-studio", or "/tmp/pelto-ai-studio" without a home.
// Only computes the path; callers create what they need below it.
std::filesystem::path app_data_dir();

inline constexpr std::string_view kDataDirVariable = "PELTO_DATA_DIR";

}  // namespace pelto::files
