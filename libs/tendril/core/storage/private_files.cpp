#include "tendril/core/storage/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "tendril/core/storage/siphash.hpp"

namespace tendril {
namespace fs = std::filesystem;
namespace {

constexpr int kTempAttempts = 32;
constexpr Duration kLockPoll = Duration{0, 10'000'000};

std::atomic<std::uint64_t> g_temp_counter{0};

IoError last_error() { return io_error_from_errno(errno); }

IoError denied(std::string_view message) { return io_error(IoKind::PermissionDenied, message); }

void append_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string temp_name_for(std::string_view file_name) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::string input;
  append_le(input, static_cast<std::uint32_t>(::getpid()), 4);
  append_le(input, g_temp_counter.fetch_add(1, std::memory_order_relaxed), 8);
  append_le(input, ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec), 8);
  append_le(input, ts.tv_sec < 0 ? 0 : static_cast<std::uint32_t>(ts.tv_nsec), 4);
  const HashKeys keys = next_thread_hash_keys();
  return fmt::format(".{}.{:016x}.tmp", file_name, siphash13(keys.k0, keys.k1, input));
}

IoResult<void> full_sync(int fd) {
#ifdef F_FULLFSYNC
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
#else
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
#endif
  return {};
}

// The directory holding `path`: "." for a bare file name, none for a root or empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

IoResult<struct stat> lstat_path(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<void> check_private_file_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(denied("path is not a regular file"));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(denied("private file is not owned by the effective user"));
  }
  if ((st.st_mode & 0077) != 0) {
    return std::unexpected(denied("private file is accessible by group or other users"));
  }
  if (st.st_nlink != 1) return std::unexpected(denied("private file must not be hard-linked"));
  return {};
}

IoResult<void> ensure_private_parent_dir(const fs::path& directory) {
  fs::path prefix;
  for (const auto& part : directory) {
    if (part == "..") {
      return std::unexpected(
          io_error(IoKind::InvalidData, "private file parent must not contain parent traversal"));
    }
  }
  for (const auto& part : directory) {
    const std::string text = part.string();
    if (text == ".") continue;
    // fs::path iteration yields "" for a trailing separator; it adds nothing.
    if (text.empty()) continue;
    prefix /= part;
    struct stat st{};
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode)) {
        if (st.st_uid == 0) continue;
        return std::unexpected(
            denied("private file parent path must not contain user-controlled symlinks"));
      }
      return std::unexpected(denied("private file parent path must contain only directories"));
    }
    if (errno != ENOENT) return std::unexpected(last_error());
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(last_error());
    }
    auto again = lstat_path(prefix);
    if (!again) return std::unexpected(again.error());
    if (!S_ISDIR(again->st_mode)) {
      return std::unexpected(
          denied("private file parent creation raced with a non-directory path"));
    }
  }
  auto st = lstat_path(directory);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode))
    return std::unexpected(denied("private file parent must be a real directory"));
  if (st->st_uid != ::geteuid()) {
    return std::unexpected(denied("private file parent is not owned by the effective user"));
  }
  if ((st->st_mode & 0077) != 0) {
    return std::unexpected(denied("private file parent is accessible by group or other users"));
  }
  return {};
}

IoResult<UniqueFd> open_private_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  if (auto ok = check_private_file_fd(fd.get()); !ok) return std::unexpected(ok.error());
  return fd;
}

IoResult<void> sync_private_parent_dir(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  return full_sync(fd.get());
}

IoResult<void> write_private_file(const fs::path& path, std::string_view bytes) {
  const auto parent = parent_of(path);
  if (!parent)
    return std::unexpected(io_error(IoKind::InvalidData, "private file path has no parent"));
  if (auto ok = ensure_private_parent_dir(*parent); !ok) return ok;
  if (auto probe = open_private_file(path); !probe) {
    if (probe.error().kind != IoKind::NotFound) return std::unexpected(probe.error());
  }
  const std::string file_name = path.filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      !pelto::encoding::is_valid_utf8(file_name)) {
    return std::unexpected(
        io_error(IoKind::InvalidData, "private file path has an invalid filename"));
  }

  fs::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempAttempts && !fd.valid(); ++attempt) {
    temp = *parent / temp_name_for(file_name);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600));
    if (!fd.valid() && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!fd.valid()) {
    return std::unexpected(
        io_error(IoKind::AlreadyExists, "could not allocate a private temporary file"));
  }

  auto finish = [&]() -> IoResult<void> {
    if (auto ok = check_private_file_fd(fd.get()); !ok) return ok;
    if (const int err = pelto::files::write_fully(fd.get(), bytes); err != 0) {
      return std::unexpected(io_error_from_errno(err));
    }
    if (auto ok = full_sync(fd.get()); !ok) return ok;
    if (::close(fd.release()) != 0) return std::unexpected(last_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
    if (auto reopened = open_private_file(path); !reopened)
      return std::unexpected(reopened.error());
    return sync_private_parent_dir(*parent);
  };
  auto result = finish();
  if (!result) {
    fd.reset();
    ::unlink(temp.c_str());
  }
  return result;
}

IoResult<std::string> read_file_bounded(const fs::path& path, std::uint64_t bound) {
  auto fd = open_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(st.st_size) > bound) {
    return std::unexpected(io_error(IoKind::InvalidData, "file exceeds its read limit"));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, bound + 1 - out.size());
    if (want == 0) break;
    const ssize_t n = ::read(fd->get(), buf, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > bound) {
    return std::unexpected(io_error(IoKind::InvalidData, "file grew beyond its read limit"));
  }
  return out;
}

IoResult<UniqueFd> open_lock_file(const fs::path& path, bool create) {
  const auto parent = parent_of(path);
  if (!parent)
    return std::unexpected(io_error(IoKind::InvalidData, "private file path has no parent"));
  if (auto ok = ensure_private_parent_dir(*parent); !ok) return std::unexpected(ok.error());
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return std::unexpected(last_error());
  if (auto ok = check_private_file_fd(fd.get()); !ok) return std::unexpected(ok.error());
  return fd;
}

AdapterResult<FileLockGuard> flock_with_deadline(UniqueFd fd, const Deadline& deadline,
                                                 std::string_view purpose, const fs::path& path) {
  std::uint64_t contention = 0;
  auto timeout = [&]() {
    nlohmann::json name = nullptr;
    if (path.has_filename()) name = path.filename().string();
    return with_details(deadline_exceeded_error(deadline),
                        nlohmann::json{{"kind", "lock_timeout"},
                                       {"purpose", std::string(purpose)},
                                       {"path", std::move(name)},
                                       {"contention_count", contention}});
  };
  if (deadline_remaining(deadline) == Duration{}) return std::unexpected(timeout());
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // A lock won at the instant the deadline passed is given up, not reported as held.
      if (deadline_is_expired(deadline)) return std::unexpected(timeout());
      return FileLockGuard{std::move(fd), contention};
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EAGAIN) {
      return std::unexpected(adapter_error(
          ErrorCode::Internal,
          fmt::format("Failed to acquire {}: {}", purpose, io_error_from_errno(err).message)));
    }
    if (contention != UINT64_MAX) ++contention;
    const Duration left = deadline_remaining(deadline);
    if (left == Duration{}) return std::unexpected(timeout());
    std::this_thread::sleep_for(std::min(left, kLockPoll).to_chrono());
  }
}

AdapterResult<FileLockGuard> acquire_file_lock(const fs::path& path, const Deadline& deadline,
                                               std::string_view purpose) {
  auto fd = open_lock_file(path, true);
  if (!fd) return std::unexpected(io_error_to_adapter_error(fd.error()));
  return flock_with_deadline(std::move(*fd), deadline, purpose, path);
}

bool is_private_temp_name(std::string_view name) {
  constexpr std::size_t kHex = 16;
  constexpr std::string_view kSuffix = ".tmp";
  // "." + at least one byte of target name + "." + 16 hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + kHex + kSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::size_t hex_begin = name.size() - kSuffix.size() - kHex;
  if (name[hex_begin - 1] != '.') return false;
  for (std::size_t i = hex_begin; i < hex_begin + kHex; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tendril
