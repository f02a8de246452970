#include "common/files/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/encoding/encoding.hpp"

namespace pelto::files {
namespace fs = std::filesystem;
namespace {

FileError errno_error(std::string_view what, const fs::path& p, int err = errno) {
  return FileError{err, std::string(what) + " " + p.string() + ": " + std::strerror(err)};
}

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view bytes, const fs::path& p) {
  if (const int err = write_fully(fd, bytes); err != 0) {
    return std::unexpected(errno_error("write", p, err));
  }
  return {};
}

Result<void> fsync_dir(const fs::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(errno_error("open directory", dir));
  if (::fsync(d.fd) != 0) return std::unexpected(errno_error("fsync directory", dir));
  return {};
}

}  // namespace

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would otherwise be retried for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path dir = path.parent_path();
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" +
                              encoding::hex_encode(encoding::random_bytes(6)));
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) return std::unexpected(errno_error("create", tmp));
  auto fail = [&](FileError e) -> Result<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask must not loosen or tighten what the caller asked for.
  if (::fchmod(f.fd, mode) != 0) return fail(errno_error("chmod", tmp));
  if (auto r = write_all(f.fd, bytes, tmp); !r) return fail(r.error());
  if (::fsync(f.fd) != 0) return fail(errno_error("fsync", tmp));
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail(errno_error("close", tmp));
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error("rename", path));
  return fsync_dir(dir);
}

bool path_has_symlink(const fs::path& path) {
  fs::path cur;
  for (const auto& part : path) {
    cur /= part;
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0) return false;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

Result<void> write_private(const fs::path& path, std::string_view bytes) {
  if (path_has_symlink(path)) {
    return std::unexpected(
        FileError{0, "refusing to write " + path.string() + ": a symbolic link is on the path"});
  }
  return write_atomic(path, bytes, 0600);
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) return std::unexpected(errno_error("create", path));
  auto fail = [&](FileError e) -> Result<void> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(f.fd, mode) != 0) return fail(errno_error("chmod", path));
  if (auto r = write_all(f.fd, bytes, path); !r) return fail(r.error());
  if (::fsync(f.fd) != 0) return fail(errno_error("fsync", path));
  return {};
}

Result<std::string> read_bounded(const fs::path& path, std::size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno_error("open", path));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_error("stat", path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileError{0, path.string() + " is not a regular file"});
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(FileError{
        EFBIG, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may grow while we read: read at most max_bytes + 1 to notice.
  while (true) {
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("read", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    return std::unexpected(FileError{
        EFBIG, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
  }
  out.resize(got);
  return out;
}

Result<void> ensure_dir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        FileError{ec.value(), "create directory " + dir.string() + ": " + ec.message()});
  }
  if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(errno_error("chmod", dir));
  return {};
}

fs::path app_data_dir() {
  if (const char* v = std::getenv(std::string(kDataDirVariable).c_str()); v && *v) {
    return fs::path(v);
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return fs::path("/tmp") / "pelto-ai-studio";
  return fs::path(home) / "Library" / "Application Support" / "pelto-ai-studio";
}

}  // namespace pelto::files
