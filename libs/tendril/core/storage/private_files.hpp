#pragma once
// Private files of the library: atomic writes that flush file and parent, proofs that
// parents and descriptors are private, bounded reads and advisory locks with a deadline.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files/files.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

using pelto::files::UniqueFd;

// Holds an exclusive advisory lock for as long as it lives.
struct FileLockGuard {
  UniqueFd fd;
  std::uint64_t contention_count = 0;
};

AdapterResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                       pelto::files::Env& env = pelto::files::Env::real());
AdapterResult<void> ensure_private_parent_dir(const std::filesystem::path& directory,
                                              pelto::files::Env& env = pelto::files::Env::real());
AdapterResult<void> check_private_file_fd(int fd);
AdapterResult<UniqueFd> open_private_file(const std::filesystem::path& path);
AdapterResult<std::string> read_file_bounded(const std::filesystem::path& path,
                                             std::uint64_t bound);
AdapterResult<UniqueFd> open_lock_file(const std::filesystem::path& path, bool create);
// Polls a non-blocking exclusive flock every 10 ms until the deadline.
AdapterResult<FileLockGuard> flock_with_deadline(UniqueFd fd, const Deadline& deadline,
                                                 std::string_view purpose,
                                                 const std::filesystem::path& path);
AdapterResult<FileLockGuard> acquire_file_lock(const std::filesystem::path& path,
                                               const Deadline& deadline, std::string_view purpose);
AdapterResult<void> sync_private_parent_dir(const std::filesystem::path& directory,
                                            pelto::files::Env& env = pelto::files::Env::real());

}  // namespace tendril
