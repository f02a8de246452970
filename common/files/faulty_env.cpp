#include "common/files/faulty_env.hpp"

#include <cerrno>

namespace pelto::files {
namespace fs = std::filesystem;

FaultyEnv& FaultyEnv::fail(Call call, int error, std::size_t nth) {
  std::lock_guard lock(mutex_);
  const std::size_t seen = counts_[static_cast<std::size_t>(call)];
  faults_.push_back(Fault{call, nth == 0 ? 0 : seen + nth, error});
  return *this;
}

std::size_t FaultyEnv::count(Call call) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(call)];
}

template <class F>
auto FaultyEnv::pass(Call call, F&& real) -> decltype(real()) {
  if (const int e = take(call); e != 0) {
    errno = e;
    return -1;
  }
  return real();
}

int FaultyEnv::take(Call call) {
  std::lock_guard lock(mutex_);
  const std::size_t n = ++counts_[static_cast<std::size_t>(call)];
  for (const Fault& f : faults_) {
    if (f.call == call && (f.at == 0 || f.at == n)) return f.error;
  }
  return 0;
}

int FaultyEnv::open(const fs::path& path, int flags, mode_t mode) {
  return pass(Call::Open, [&] { return Env::open(path, flags, mode); });
}
ssize_t FaultyEnv::read(int fd, void* data, std::size_t size) {
  return pass(Call::Read, [&] { return Env::read(fd, data, size); });
}
ssize_t FaultyEnv::write(int fd, const void* data, std::size_t size) {
  return pass(Call::Write, [&] { return Env::write(fd, data, size); });
}
int FaultyEnv::fsync(int fd) {
  return pass(Call::Fsync, [&] { return Env::fsync(fd); });
}
int FaultyEnv::fchmod(int fd, mode_t mode) {
  return pass(Call::Fchmod, [&] { return Env::fchmod(fd, mode); });
}
int FaultyEnv::fchown(int fd, uid_t owner, gid_t group) {
  return pass(Call::Fchown, [&] { return Env::fchown(fd, owner, group); });
}
int FaultyEnv::close(int fd) {
  if (const int e = take(Call::Close); e) {
    Env::close(fd);
    errno = e;
    return -1;
  }
  return Env::close(fd);
}
int FaultyEnv::rename(const fs::path& from, const fs::path& to) {
  return pass(Call::Rename, [&] { return Env::rename(from, to); });
}
int FaultyEnv::link(const fs::path& from, const fs::path& to) {
  return pass(Call::Link, [&] { return Env::link(from, to); });
}
int FaultyEnv::symlink(const fs::path& target, const fs::path& path) {
  return pass(Call::Symlink, [&] { return Env::symlink(target, path); });
}
int FaultyEnv::unlink(const fs::path& path) {
  return pass(Call::Unlink, [&] { return Env::unlink(path); });
}
int FaultyEnv::mkdir(const fs::path& path, mode_t mode) {
  return pass(Call::Mkdir, [&] { return Env::mkdir(path, mode); });
}
int FaultyEnv::chmod(const fs::path& path, mode_t mode) {
  return pass(Call::Chmod, [&] { return Env::chmod(path, mode); });
}
void FaultyEnv::create_directories(const fs::path& dir, std::error_code& ec) {
  if (const int e = take(Call::CreateDirectories); e) {
    ec = std::error_code(e, std::generic_category());
    return;
  }
  Env::create_directories(dir, ec);
}

int FaultyEnv::openat(int dir, const fs::path& name, int flags, mode_t mode) {
  return pass(Call::Open, [&] { return Env::openat(dir, name, flags, mode); });
}
int FaultyEnv::open_beneath(int dir, const fs::path& relative, int flags, mode_t mode) {
  return pass(Call::Open, [&] { return Env::open_beneath(dir, relative, flags, mode); });
}
int FaultyEnv::renameat(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  return pass(Call::Rename, [&] { return Env::renameat(from_dir, from, to_dir, to); });
}
int FaultyEnv::linkat(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  return pass(Call::Link, [&] { return Env::linkat(from_dir, from, to_dir, to); });
}
int FaultyEnv::unlinkat(int dir, const fs::path& name, int flags) {
  return pass(Call::Unlink, [&] { return Env::unlinkat(dir, name, flags); });
}
int FaultyEnv::mkdirat(int dir, const fs::path& name, mode_t mode) {
  return pass(Call::Mkdir, [&] { return Env::mkdirat(dir, name, mode); });
}
int FaultyEnv::symlinkat(const fs::path& target, int dir, const fs::path& name) {
  return pass(Call::Symlink, [&] { return Env::symlinkat(target, dir, name); });
}

}  // namespace pelto::files
