#include "common/files/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/async/blocking_check.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/dir.hpp"

namespace pelto::files {
namespace fs = std::filesystem;
namespace {

// A name taken by someone else is passed over for a fresh one this many times.
constexpr int kTempAttempts = 32;
constexpr std::size_t kTempHexDigits = 16;
constexpr std::string_view kTempSuffix = ".tmp";

FileError errno_error(std::string_view what, const fs::path& p, int err = errno) {
  return FileError{err, std::string(what) + " " + p.string() + ": " + std::strerror(err)};
}

}  // namespace

std::string FileError::reason() const { return code != 0 ? std::strerror(code) : message; }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

using async::check_may_block;

int Env::open(const fs::path& path, int flags, mode_t mode) {
  check_may_block("open");
  return ::open(path.c_str(), flags, mode);
}
ssize_t Env::read(int fd, void* data, std::size_t size) {
  check_may_block("read");
  return ::read(fd, data, size);
}
ssize_t Env::write(int fd, const void* data, std::size_t size) {
  check_may_block("write");
  return ::write(fd, data, size);
}
int Env::fsync(int fd) {
  check_may_block("fsync");
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}
int Env::fchmod(int fd, mode_t mode) {
  check_may_block("fchmod");
  return ::fchmod(fd, mode);
}
int Env::fchown(int fd, uid_t owner, gid_t group) {
  check_may_block("fchown");
  return ::fchown(fd, owner, group);
}
int Env::close(int fd) {
  check_may_block("close");
  return ::close(fd);
}
int Env::rename(const fs::path& from, const fs::path& to) {
  check_may_block("rename");
  return ::rename(from.c_str(), to.c_str());
}
int Env::link(const fs::path& from, const fs::path& to) {
  check_may_block("link");
  return ::link(from.c_str(), to.c_str());
}
int Env::symlink(const fs::path& target, const fs::path& path) {
  check_may_block("symlink");
  return ::symlink(target.c_str(), path.c_str());
}
int Env::unlink(const fs::path& path) {
  check_may_block("unlink");
  return ::unlink(path.c_str());
}
int Env::mkdir(const fs::path& path, mode_t mode) {
  check_may_block("mkdir");
  return ::mkdir(path.c_str(), mode);
}
int Env::chmod(const fs::path& path, mode_t mode) {
  check_may_block("chmod");
  return ::chmod(path.c_str(), mode);
}
void Env::create_directories(const fs::path& dir, std::error_code& ec) {
  check_may_block("create_directories");
  fs::create_directories(dir, ec);
}
int Env::openat(int dir, const fs::path& name, int flags, mode_t mode) {
  check_may_block("openat");
  return ::openat(dir, name.c_str(), flags, mode);
}
int Env::renameat(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  check_may_block("renameat");
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}
int Env::linkat(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  check_may_block("linkat");
  return ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0);
}
int Env::unlinkat(int dir, const fs::path& name, int flags) {
  check_may_block("unlinkat");
  return ::unlinkat(dir, name.c_str(), flags);
}
int Env::mkdirat(int dir, const fs::path& name, mode_t mode) {
  check_may_block("mkdirat");
  return ::mkdirat(dir, name.c_str(), mode);
}
int Env::symlinkat(const fs::path& target, int dir, const fs::path& name) {
  check_may_block("symlinkat");
  return ::symlinkat(target.c_str(), dir, name.c_str());
}

namespace {
std::atomic<Env*> g_installed{nullptr};
}  // namespace

Env& Env::real() {
  static Env env;
  Env* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : env;
}

ScopedEnv::ScopedEnv(Env& env) : previous_(g_installed.exchange(&env)) {}
ScopedEnv::~ScopedEnv() { g_installed.store(previous_); }

int write_fully(int fd, std::string_view bytes, Env& env) {
  while (!bytes.empty()) {
    const ssize_t n = env.write(fd, bytes.data(), bytes.size());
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

int sync_fd(int fd, Env& env) {
  check_may_block("sync_fd");
  while (env.fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Result<void> sync_dir(const fs::path& dir, Env& env, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd d(env.open(dir.empty() ? fs::path(".") : dir, flags, 0));
  if (!d.valid()) return std::unexpected(errno_error("open directory", dir));
  if (const int err = sync_fd(d.get(), env); err != 0) {
    return std::unexpected(errno_error("fsync directory", dir, err));
  }
  return {};
}

fs::path temp_path_beside(const fs::path& target) {
  const fs::path parent = target.parent_path();
  const std::string name = "." + target.filename().string() + "." +
                           encoding::hex_encode(encoding::random_bytes(kTempHexDigits / 2)) +
                           std::string(kTempSuffix);
  return parent.empty() ? fs::path(name) : parent / name;
}

bool is_temp_name(std::string_view name) {
  // "." + at least one byte of target name + "." + 16 hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + kTempHexDigits + kTempSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
  const std::size_t hex_begin = name.size() - kTempSuffix.size() - kTempHexDigits;
  if (name[hex_begin - 1] != '.') return false;
  for (std::size_t i = hex_begin; i < hex_begin + kTempHexDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<UniqueFd> create_exclusive(const fs::path& path, mode_t mode, Env& env, bool exact_mode) {
  return detail::create_exclusive_at(AT_FDCWD, path, path, mode, env, exact_mode);
}

Result<UniqueFd> detail::create_exclusive_at(int dir, const fs::path& name, const fs::path& shown,
                                             mode_t mode, Env& env, bool exact_mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(dir == AT_FDCWD ? env.open(name, kFlags, mode) : env.openat(dir, name, kFlags, mode));
  if (!fd.valid()) return std::unexpected(errno_error("create", shown));
  // The umask must not loosen or tighten what the caller asked for.
  if (exact_mode && env.fchmod(fd.get(), mode) != 0) {
    const FileError error = errno_error("chmod", shown);
    fd.reset();
    if (dir == AT_FDCWD) {
      env.unlink(name);
    } else {
      env.unlinkat(dir, name, 0);
    }
    return std::unexpected(error);
  }
  return fd;
}

Result<UniqueFd> detail::checked_write_fd(UniqueFd fd, const fs::path& shown, bool in_place) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("stat", shown));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        FileError{EINVAL, "refusing to write " + shown.string() + ": not a regular file"});
  }
  if (in_place && st.st_nlink > 1) {
    return std::unexpected(
        FileError{EMLINK, "refusing to write " + shown.string() +
                              " in place: it has other hard links, whose file would change too"});
  }
  return fd;
}

Result<UniqueFd> open_append(const fs::path& path, mode_t mode, Env& env, bool exclusive) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                    (exclusive ? O_EXCL : 0);
  UniqueFd fd(env.open(path, flags, mode));
  if (!fd.valid()) return std::unexpected(errno_error("open", path));
  return detail::checked_write_fd(std::move(fd), path, /*in_place=*/true);
}

Result<void> keep_mode_and_owner(int fd, const struct stat& existing, Env& env) {
  if (env.fchmod(fd, existing.st_mode & 07777) != 0) {
    return std::unexpected(FileError{errno, std::string("chmod: ") + std::strerror(errno)});
  }
  if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
    (void)env.fchown(fd, existing.st_uid, existing.st_gid);
  }
  return {};
}

TempFile::TempFile(std::shared_ptr<const UniqueFd> dir, fs::path target, fs::path name,
                   fs::path path, fs::path shown_target, UniqueFd fd, Env& env)
    : dir_(std::move(dir)),
      target_(std::move(target)),
      name_(std::move(name)),
      path_(std::move(path)),
      shown_target_(std::move(shown_target)),
      fd_(std::move(fd)),
      env_(&env) {}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      shown_target_(std::move(other.shown_target_)),
      fd_(std::move(other.fd_)),
      env_(other.env_),
      live_(std::exchange(other.live_, false)) {}

TempFile::~TempFile() { discard(); }

int TempFile::dir_fd() const { return dir_ ? dir_->get() : AT_FDCWD; }

Result<TempFile> TempFile::create_at(std::shared_ptr<const UniqueFd> dir, const fs::path& target,
                                     const fs::path& shown_target, mode_t mode, Env& env,
                                     bool exact_mode) {
  const int dir_fd = dir ? dir->get() : AT_FDCWD;
  FileError last;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    fs::path name = temp_path_beside(target);
    fs::path shown = dir ? shown_target.parent_path() / name.filename() : name;
    auto fd = detail::create_exclusive_at(dir_fd, name, shown, mode, env, exact_mode);
    if (fd) {
      return TempFile(std::move(dir), target, std::move(name), std::move(shown), shown_target,
                      std::move(*fd), env);
    }
    if (fd.error().code != EEXIST) return std::unexpected(std::move(fd.error()));
    last = std::move(fd.error());
  }
  return std::unexpected(std::move(last));
}

Result<TempFile> TempFile::create(const fs::path& target, mode_t mode, Env& env, bool exact_mode) {
  return create_at(nullptr, target, target, mode, env, exact_mode);
}

Result<TempFile> TempFile::create_in(const Dir& dir, const fs::path& name, mode_t mode, Env& env,
                                     bool exact_mode) {
  if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
    return std::unexpected(
        FileError{EINVAL, "not a file name in " + dir.path().string() + ": " + name.string()});
  }
  return create_at(dir.handle(), name, dir.path() / name, mode, env, exact_mode);
}

Result<void> TempFile::write(std::string_view bytes) {
  if (const int err = write_fully(fd_.get(), bytes, *env_); err != 0) {
    return std::unexpected(errno_error("write", path_, err));
  }
  return {};
}

Result<void> TempFile::set_mode(mode_t mode) {
  if (env_->fchmod(fd_.get(), mode) != 0) return std::unexpected(errno_error("chmod", path_));
  return {};
}

Result<void> TempFile::sync() {
  if (const int err = sync_fd(fd_.get(), *env_); err != 0) {
    return std::unexpected(errno_error("fsync", path_, err));
  }
  return {};
}

Result<void> TempFile::close() {
  if (!fd_.valid()) return {};
  if (env_->close(fd_.release()) != 0) return std::unexpected(errno_error("close", path_));
  return {};
}

Result<void> TempFile::replace_target() {
  if (auto closed = close(); !closed) return closed;
  const int renamed =
      dir_ ? env_->renameat(dir_fd(), name_, dir_fd(), target_) : env_->rename(name_, target_);
  if (renamed != 0) return std::unexpected(errno_error("rename", shown_target_));
  live_ = false;
  return {};
}

Result<void> TempFile::link_as_target() {
  if (auto closed = close(); !closed) return closed;
  const int linked =
      dir_ ? env_->linkat(dir_fd(), name_, dir_fd(), target_) : env_->link(name_, target_);
  if (linked != 0) return std::unexpected(errno_error("link", shown_target_));
  discard();
  return {};
}

void TempFile::discard() {
  fd_.reset();
  if (!std::exchange(live_, false)) return;
  if (dir_) {
    env_->unlinkat(dir_fd(), name_, 0);
  } else {
    env_->unlink(name_);
  }
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, mode_t mode, Env& env) {
  check_may_block("write_atomic");
  auto temp = TempFile::create(path, mode, env);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto r = temp->write(bytes); !r) return r;
  if (auto r = temp->sync(); !r) return r;
  if (auto r = temp->replace_target(); !r) return r;
  return sync_dir(path.parent_path(), env);
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto next = [](std::filesystem::path::const_iterator it,
                 std::filesystem::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
  };
  auto p = next(path.begin(), path.end());
  for (auto b = next(base.begin(), base.end()); b != base.end(); b = next(++b, base.end())) {
    if (p == path.end() || *p != *b) return false;
    p = next(++p, path.end());
  }
  return true;
}

Result<void> write_private(const fs::path& path, std::string_view bytes, Env& env) {
  check_may_block("write_private");
  // The folder is resolved once, so a home reached through links (a moved home, /home on
  // another volume) still takes the file; everything after that works on the resolved folder.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  const fs::path folder = fs::canonical(parent, ec);
  if (ec) {
    return std::unexpected(
        FileError{ec.value(), "resolve " + parent.string() + ": " + ec.message()});
  }
  const fs::path target = folder / path.filename();
  // A link at the file's own name is refused: the secret would land wherever it points.
  UniqueFd existing(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!existing.valid() && errno == ELOOP) {
    return std::unexpected(
        FileError{0, "refusing to write " + path.string() + ": it is a symbolic link"});
  }
  existing.reset();
  return write_atomic(target, bytes, 0600, env);
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode, Env& env) {
  check_may_block("write_new_file");
  auto fd = create_exclusive(path, mode, env);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto fail = [&](FileError e) -> Result<void> {
    fd->reset();
    env.unlink(path);
    return std::unexpected(std::move(e));
  };
  if (const int err = write_fully(fd->get(), bytes, env); err != 0) {
    return fail(errno_error("write", path, err));
  }
  if (const int err = sync_fd(fd->get(), env); err != 0) {
    return fail(errno_error("fsync", path, err));
  }
  return {};
}

std::optional<mode_t> umask_from_status(std::string_view status) {
  constexpr std::string_view kKey = "Umask:";
  while (!status.empty()) {
    const auto eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status = eol == std::string_view::npos ? std::string_view() : status.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.size() > 4) return std::nullopt;
    mode_t mask = 0;
    for (const char c : line) {
      if (c < '0' || c > '7') return std::nullopt;
      mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(c - '0'));
    }
    return mask & 0777;
  }
  return std::nullopt;
}

std::optional<mode_t> read_process_umask() {
  // A file of the kernel's, made as it is read: the system's calls, whatever Env a test has
  // installed, and nothing that waits on a disk.
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < (std::size_t{1} << 16)) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return umask_from_status(text);
}

mode_t process_umask() {
  // The process never changes its mask once started, so it is read once.
  static const mode_t mask = read_process_umask().value_or(kUnknownUmask);
  return mask;
}

Result<std::string> read_bounded(const fs::path& path, std::size_t max_bytes, Env& env) {
  check_may_block("read_bounded");
  UniqueFd f(env.open(path, O_RDONLY | O_CLOEXEC, 0));
  if (!f.valid()) return std::unexpected(errno_error("open", path));
  return detail::read_bounded_fd(f.get(), path, max_bytes, env);
}

Result<std::string> detail::read_bounded_fd(int fd, const fs::path& path, std::size_t max_bytes,
                                            Env& env) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error("stat", path));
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
    ssize_t n = env.read(fd, out.data() + got, out.size() - got);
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

Result<void> ensure_dir(const fs::path& dir, Env& env) {
  std::error_code ec;
  env.create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        FileError{ec.value(), "create directory " + dir.string() + ": " + ec.message()});
  }
  return {};
}

Result<void> ensure_dir(const fs::path& dir, mode_t mode, Env& env) {
  if (auto made = ensure_dir(dir, env); !made) return made;
  if (env.chmod(dir, mode) != 0) return std::unexpected(errno_error("chmod", dir));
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
