#include "node_runtime/domains/transfer/store_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelto::node_runtime::transfer {

namespace fs = std::filesystem;

namespace {

files::FileError error_for(const fs::path& shown, int err) {
  return files::FileError{err, shown.string() + ": " + std::strerror(err)};
}

// An absolute path or one with "..": refused before anything is looked up.
bool climbs_out(const fs::path& relative) {
  if (relative.is_absolute()) return true;
  for (const auto& part : relative) {
    if (part == "..") return true;
  }
  return false;
}

int open_dir_walk(int dir, const fs::path& relative, bool create) {
  int current = ::dup(dir);
  if (current < 0) return -1;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(current);
        errno = err;
        return -1;
      }
      next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      // O_NOFOLLOW|O_DIRECTORY on a link may give ENOTDIR; a link is reported as ELOOP.
      struct stat st{};
      if (err == ENOTDIR && ::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      ::close(current);
      errno = err;
      return -1;
    }
    ::close(current);
    current = next;
  }
  return current;
}

int open_dir_beneath(int dir, const fs::path& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const char* name = relative.empty() ? "." : relative.c_str();
  const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS || errno == EPERM) return open_dir_walk(dir, relative, false);
  return -1;
}

}  // namespace

files::Result<Folder> Folder::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_for(path, errno));
  return Folder(std::make_shared<const files::UniqueFd>(fd), path);
}

files::Result<Folder> Folder::subdir(const fs::path& relative, bool create) const {
  const fs::path shown = relative.empty() ? path_ : path_ / relative;
  if (climbs_out(relative)) return std::unexpected(error_for(shown, EXDEV));
  int fd =
      create ? open_dir_walk(this->fd(), relative, true) : open_dir_beneath(this->fd(), relative);
  if (fd < 0) return std::unexpected(error_for(shown, errno));
  return Folder(std::make_shared<const files::UniqueFd>(fd), shown);
}

files::Result<struct stat> Folder::stat_entry(const fs::path& name) const {
  struct stat st{};
  if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(error_for(path_ / name, errno));
  }
  return st;
}

files::Result<void> Folder::sync(files::Env& env) const {
  if (const int err = files::sync_fd(fd(), env); err != 0 && err != EINVAL) {
    return std::unexpected(error_for(path_, err));
  }
  return {};
}

fs::path relative_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty() || *b == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    if (p == path.end()) return {};
    ++p;
  }
  fs::path out;
  for (; p != path.end(); ++p) {
    if (!p->empty() && *p != ".") out /= *p;
  }
  return out;
}

}  // namespace pelto::node_runtime::transfer
