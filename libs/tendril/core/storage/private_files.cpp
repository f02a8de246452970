#include "tendril/core/storage/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"

namespace tendril {
namespace fs = std::filesystem;
namespace {

constexpr Duration kLockPoll = Duration{0, 10'000'000};

AdapterError last_error() { return io_error_from_errno(errno); }

AdapterError denied(std::string_view message) {
  return io_error(IoKind::PermissionDenied, message);
}

// The directory holding `path`: "." for a bare file name, none for a root or empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

AdapterResult<struct stat> lstat_path(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

}  // namespace

AdapterResult<void> check_private_file_fd(int fd) {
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

AdapterResult<void> ensure_private_parent_dir(const fs::path& directory, pelto::files::Env& env) {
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
    if (env.mkdir(prefix, 0700) != 0 && errno != EEXIST) {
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

AdapterResult<UniqueFd> open_private_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  if (auto ok = check_private_file_fd(fd.get()); !ok) return std::unexpected(ok.error());
  return fd;
}

AdapterResult<void> sync_private_parent_dir(const fs::path& directory, pelto::files::Env& env) {
  if (auto ok = pelto::files::sync_dir(directory, env, /*follow_link=*/false); !ok) {
    return std::unexpected(io_error_from_errno(ok.error().code));
  }
  return {};
}

AdapterResult<void> write_private_file(const fs::path& path, std::string_view bytes,
                                       pelto::files::Env& env) {
  const auto parent = parent_of(path);
  if (!parent)
    return std::unexpected(io_error(IoKind::InvalidData, "private file path has no parent"));
  if (auto ok = ensure_private_parent_dir(*parent, env); !ok) return ok;
  if (auto probe = open_private_file(path); !probe) {
    if (probe.error().io_kind != IoKind::NotFound) return std::unexpected(probe.error());
  }
  const std::string file_name = path.filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      !pelto::encoding::is_valid_utf8(file_name)) {
    return std::unexpected(
        io_error(IoKind::InvalidData, "private file path has an invalid filename"));
  }

  const auto io = [](const pelto::files::FileError& e) {
    return std::unexpected(io_error_from_errno(e.code));
  };
  auto temp = pelto::files::TempFile::create(path, 0600, env);
  if (!temp) {
    if (temp.error().code == EEXIST) {
      return std::unexpected(
          io_error(IoKind::AlreadyExists, "could not allocate a private temporary file"));
    }
    return io(temp.error());
  }
  // Until the rename succeeds, dropping `temp` removes it.
  if (auto ok = check_private_file_fd(temp->fd()); !ok) return ok;
  if (auto ok = temp->write(bytes); !ok) return io(ok.error());
  if (auto ok = temp->sync(); !ok) return io(ok.error());
  if (auto ok = temp->replace_target(); !ok) return io(ok.error());
  if (auto reopened = open_private_file(path); !reopened) return std::unexpected(reopened.error());
  return sync_private_parent_dir(*parent, env);
}

AdapterResult<std::string> read_file_bounded(const fs::path& path, std::uint64_t bound) {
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

AdapterResult<UniqueFd> open_lock_file(const fs::path& path, bool create) {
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
    sleep_for(std::min(left, kLockPoll));
  }
}

AdapterResult<FileLockGuard> acquire_file_lock(const fs::path& path, const Deadline& deadline,
                                               std::string_view purpose) {
  auto fd = open_lock_file(path, true);
  if (!fd) return std::unexpected(io_error_to_adapter_error(fd.error()));
  return flock_with_deadline(std::move(*fd), deadline, purpose, path);
}

}  // namespace tendril
