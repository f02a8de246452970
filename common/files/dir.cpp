#include "common/files/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include "common/async/blocking_check.hpp"

namespace pelto::files {
namespace fs = std::filesystem;
namespace {

#ifdef O_PATH
// The folders on the way are only looked up in, so they need search permission alone.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

FileError errno_error(std::string_view what, const fs::path& p, int err = errno) {
  std::string reason;
  switch (err) {
    case ELOOP:
      reason = "a symbolic link is on the path";
      break;
    case EXDEV:
      reason = "the path leaves its folder";
      break;
    default:
      reason = std::strerror(err);
  }
  return FileError{err, std::string(what) + " " + p.string() + ": " + reason};
}

// The components of a path below a folder; false with errno EXDEV for an absolute path or
// "..", which would leave it.
bool below_parts(const fs::path& relative, std::vector<std::string>& parts) {
  const auto leaves = [] {
    errno = EXDEV;
    return false;
  };
  if (relative.has_root_directory() || relative.has_root_name()) return leaves();
  for (const auto& c : relative) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return leaves();
    parts.push_back(s);
  }
  return true;
}

bool is_link_entry(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// With O_PATH and O_NOFOLLOW both ways of opening hand back a link itself; it is refused too.
int refuse_link_handle(int fd, int flags) {
#ifdef O_PATH
  if (fd >= 0 && (flags & O_PATH) != 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
#endif
  (void)flags;
  return fd;
}

#ifdef SYS_openat2
// Set once the kernel says it has no openat2; every later open takes the walk.
std::atomic<bool> g_no_openat2{false};

int openat2_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // O_TMPFILE carries the O_DIRECTORY bit, so it is compared whole.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -1;
  }
}
#endif

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

int detail::open_beneath_walk(int dir, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!below_parts(relative, parts)) return -1;
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (parts.empty()) return refuse_link_handle(::openat(dir, ".", flags, mode), flags);
  UniqueFd held;
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(at, parts[i].c_str(), kStepFlags, 0);
    if (next < 0) {
      const int err = errno == ENOTDIR && is_link_entry(at, parts[i]) ? ELOOP : errno;
      errno = err;
      return -1;
    }
    held.reset(next);
    at = next;
  }
  const int fd = ::openat(at, parts.back().c_str(), flags, mode);
  if (fd < 0) {
    if (errno == ENOTDIR && (flags & O_DIRECTORY) != 0 && is_link_entry(at, parts.back())) {
      errno = ELOOP;
    }
    return -1;
  }
  return refuse_link_handle(fd, flags);
}

int Env::open_beneath(int dir, const fs::path& relative, int flags, mode_t mode) {
  pelto::async::check_may_block("open_beneath");
  std::vector<std::string> parts;
  if (!below_parts(relative, parts)) return -1;
  flags |= O_NOFOLLOW | O_CLOEXEC;
#ifdef SYS_openat2
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string path = joined(parts);
    const int fd = openat2_beneath(dir, path, flags, mode);
    if (fd >= 0) return refuse_link_handle(fd, flags);
    // A link where a folder is wanted is reported as the link it is, as the walk does.
    if (errno == ENOTDIR && (flags & O_DIRECTORY) != 0) {
      const int probe = openat2_beneath(dir, path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
      const bool link = refuse_link_handle(probe, O_PATH) < 0 && errno == ELOOP;
      if (probe >= 0 && !link) ::close(probe);
      errno = link ? ELOOP : ENOTDIR;
      return -1;
    }
    // E2BIG: a kernel that knows openat2 but not this open_how.
    if (errno != ENOSYS && errno != E2BIG) return -1;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
#endif
  return detail::open_beneath_walk(dir, relative, flags, mode);
}

Result<Dir> Dir::open(const fs::path& path, Env& env) {
  UniqueFd fd(env.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno_error("open directory", path));
  return Dir(std::make_shared<const UniqueFd>(std::move(fd)), path);
}

int Dir::fd() const { return fd_ ? fd_->get() : AT_FDCWD; }

Result<UniqueFd> Dir::open_beneath(const fs::path& relative, int flags, mode_t mode,
                                   Env& env) const {
  UniqueFd fd(env.open_beneath(this->fd(), relative, flags, mode));
  if (!fd.valid()) return std::unexpected(errno_error("open", path_ / relative));
  return fd;
}

Result<Dir> Dir::subdir(const fs::path& relative, bool create, Env& env) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  if (!create) {
    auto fd = open_beneath(relative, kFlags, 0, env);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return Dir(std::make_shared<const UniqueFd>(std::move(*fd)), path_ / relative);
  }
  std::vector<std::string> parts;
  if (!below_parts(relative, parts))
    return std::unexpected(errno_error("open directory", path_ / relative));
  Dir at = *this;
  for (const auto& part : parts) {
    const fs::path shown = at.path_ / part;
    UniqueFd fd(env.open_beneath(at.fd(), part, kFlags, 0));
    if (!fd.valid() && errno == ENOENT) {
      // Another writer making the same folder at the same moment is no failure.
      if (env.mkdirat(at.fd(), part, 0777) != 0 && errno != EEXIST) {
        return std::unexpected(errno_error("create directory", shown));
      }
      fd = UniqueFd(env.open_beneath(at.fd(), part, kFlags, 0));
    }
    if (!fd.valid()) return std::unexpected(errno_error("open directory", shown));
    at = Dir(std::make_shared<const UniqueFd>(std::move(fd)), shown);
  }
  return at;
}

Result<Dir> Dir::private_subdir(const fs::path& name, Env& env) const {
  const fs::path shown = path_ / name;
  std::vector<std::string> parts;
  if (!below_parts(name, parts) || parts.size() != 1) {
    return std::unexpected(
        FileError{EINVAL, "open directory " + shown.string() + ": not a single folder name"});
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  UniqueFd fd(env.open_beneath(this->fd(), parts.front(), kFlags, 0));
  if (!fd.valid() && errno == ENOENT) {
    // Made private from the start; another writer making it at the same moment is no failure.
    if (env.mkdirat(this->fd(), parts.front(), kPrivateDirMode) != 0 && errno != EEXIST)
      return std::unexpected(errno_error("create directory", shown));
    fd = UniqueFd(env.open_beneath(this->fd(), parts.front(), kFlags, 0));
  }
  if (!fd.valid()) return std::unexpected(errno_error("open directory", shown));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("stat", shown));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        FileError{0, "refusing " + shown.string() + ": it is owned by another user"});
  }
  if ((st.st_mode & 07777) != kPrivateDirMode && env.fchmod(fd.get(), kPrivateDirMode) != 0)
    return std::unexpected(errno_error("chmod", shown));
  return Dir(std::make_shared<const UniqueFd>(std::move(fd)), shown);
}

Result<struct stat> Dir::stat_entry(const fs::path& name) const {
  struct stat st{};
  const int r = name.empty() || name == "."
                    ? ::fstatat(fd(), ".", &st, AT_SYMLINK_NOFOLLOW)
                    : ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return std::unexpected(errno_error("stat", path_ / name));
  return st;
}

Result<void> Dir::for_each_entry(
    const std::function<bool(std::string_view name, unsigned char type)>& visit) const {
  // The listing reads through a descriptor of its own, so this folder's offset stays put.
  const int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("open directory", path_));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_error("read directory", path_, err));
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(errno_error("read directory", path_, err));
      return {};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!visit(name, entry->d_type)) break;
  }
  ::closedir(dir);
  return {};
}

Result<void> Dir::sync(Env& env) const {
  if (!fd_) return sync_dir(path_.empty() ? fs::path(".") : path_, env);
  if (const int err = sync_fd(fd(), env); err != 0) {
    return std::unexpected(errno_error("fsync directory", path_, err));
  }
  return {};
}

Result<Dir> open_private_folder(const fs::path& data_dir, const fs::path& name, Env& env) {
  if (auto made = ensure_dir(data_dir, env); !made) return std::unexpected(std::move(made.error()));
  auto data = Dir::open(data_dir, env);
  if (!data) return std::unexpected(std::move(data.error()));
  return data->private_subdir(name, env);
}

namespace {

// Deep enough for any folder this program keeps; deeper is refused rather than recursed into.
constexpr int kMaxRemoveDepth = 64;

Result<void> remove_tree_at(const Dir& dir, const fs::path& name, Env& env, int depth) {
  auto st = dir.stat_entry(name);
  if (!st) return std::unexpected(std::move(st.error()));
  const bool folder = S_ISDIR(st->st_mode);
  if (folder) {
    if (depth >= kMaxRemoveDepth)
      return std::unexpected(errno_error("remove", dir.path() / name, ELOOP));
    auto inner = dir.subdir(name, false, env);
    if (!inner) return std::unexpected(std::move(inner.error()));
    std::vector<std::string> names;
    if (auto listed = inner->for_each_entry([&](std::string_view entry, unsigned char) {
          names.emplace_back(entry);
          return true;
        });
        !listed) {
      return listed;
    }
    for (const auto& entry : names) {
      if (auto removed = remove_tree_at(*inner, entry, env, depth + 1); !removed) return removed;
    }
  }
  if (env.unlinkat(dir.fd(), name, folder ? AT_REMOVEDIR : 0) != 0)
    return std::unexpected(errno_error("remove", dir.path() / name));
  return {};
}

}  // namespace

Result<void> remove_tree_beneath(const Dir& dir, const fs::path& name, Env& env) {
  return remove_tree_at(dir, name, env, 0);
}

Result<UniqueFd> open_regular_beneath(const Dir& dir, const fs::path& relative, Env& env) {
  auto fd = dir.open_beneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, env);
  if (!fd) return fd;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(errno_error("stat", dir.path() / relative));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileError{
        EINVAL, "refusing to read " + (dir.path() / relative).string() + ": not a regular file"});
  }
  return fd;
}

Result<UniqueFd> open_for_write(const Dir& dir, const fs::path& name, int flags, mode_t mode,
                                bool in_place, Env& env) {
  const fs::path shown = dir.path() / name;
  // Truncating happens in the open itself, before the file could be looked at.
  if ((flags & O_TRUNC) != 0) {
    return std::unexpected(
        FileError{EINVAL, "refusing to truncate " + shown.string() + " in place"});
  }
  auto fd = dir.open_beneath(name, flags | O_NONBLOCK | O_NOCTTY, mode, env);
  // A FIFO without a reader, or a socket, refuses a non-blocking open for writing.
  if (!fd && fd.error().code == ENXIO) {
    return std::unexpected(
        FileError{EINVAL, "refusing to write " + shown.string() + ": not a regular file"});
  }
  if (!fd) return fd;
  return detail::checked_write_fd(std::move(*fd), shown, in_place);
}

Result<std::string> read_bounded_beneath(const Dir& dir, const fs::path& relative,
                                         std::size_t max_bytes, Env& env) {
  auto fd = open_regular_beneath(dir, relative, env);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return detail::read_bounded_fd(fd->get(), dir.path() / relative, max_bytes, env);
}

fs::path relative_within(const fs::path& path, const fs::path& base) {
  auto skip = [](fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
  };
  auto p = skip(path.begin(), path.end());
  for (auto b = skip(base.begin(), base.end()); b != base.end(); b = skip(++b, base.end())) {
    if (p == path.end()) return {};
    p = skip(++p, path.end());
  }
  fs::path out;
  for (; p != path.end(); p = skip(++p, path.end())) out /= *p;
  return out;
}

}  // namespace pelto::files
