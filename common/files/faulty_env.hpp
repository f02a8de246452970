#pragma once
// An Env for tests that makes chosen system calls fail, the way LevelDB's fault-injection
// Env does: the disk errors real disks rarely give on demand (a failed fsync, rename or
// write) so a test can check what a writer leaves behind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/files/files.hpp"

namespace pelto::files {

enum class Call : std::uint8_t {
  Open,
  Read,
  Write,
  Fsync,
  Fchmod,
  Fchown,
  Close,
  Rename,
  Link,
  Symlink,
  Unlink,
  Mkdir,
  Chmod,
  CreateDirectories,
};

// The calls relative to a folder count as the call they stand for: openat and open_beneath
// as Open, renameat as Rename, and so on.
class FaultyEnv : public Env {
 public:
  // Counting from now, the `nth` call of that kind fails with `error`; nth 0 makes every
  // one fail. A failing close still closes the descriptor.
  FaultyEnv& fail(Call call, int error, std::size_t nth = 1);
  // Calls of that kind made so far, failed ones included.
  std::size_t count(Call call) const;

  int open(const std::filesystem::path& path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* data, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int close(int fd) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int symlink(const std::filesystem::path& target, const std::filesystem::path& path) override;
  int unlink(const std::filesystem::path& path) override;
  int mkdir(const std::filesystem::path& path, mode_t mode) override;
  int chmod(const std::filesystem::path& path, mode_t mode) override;
  void create_directories(const std::filesystem::path& dir, std::error_code& ec) override;
  int openat(int dir, const std::filesystem::path& name, int flags, mode_t mode) override;
  int open_beneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode) override;
  int renameat(int from_dir, const std::filesystem::path& from, int to_dir,
               const std::filesystem::path& to) override;
  int linkat(int from_dir, const std::filesystem::path& from, int to_dir,
             const std::filesystem::path& to) override;
  int unlinkat(int dir, const std::filesystem::path& name, int flags) override;
  int mkdirat(int dir, const std::filesystem::path& name, mode_t mode) override;
  int symlinkat(const std::filesystem::path& target, int dir,
                const std::filesystem::path& name) override;

 private:
  struct Fault {
    Call call;
    std::size_t at;  // the count that fails; 0 for every one
    int error;
  };
  static constexpr std::size_t kCalls = static_cast<std::size_t>(Call::CreateDirectories) + 1;

  // Counts the call; the errno it must fail with, or 0 to let it through.
  int take(Call call);
  // Makes the real call unless a fault is due.
  template <class F>
  auto pass(Call call, F&& real) -> decltype(real());

  mutable std::mutex mutex_;
  std::array<std::size_t, kCalls> counts_{};
  std::vector<Fault> faults_;
};

}  // namespace pelto::files
