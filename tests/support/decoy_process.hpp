#pragma once
// Test-only: a process that bears a given name and does nothing (a copy of sleep under that
// name in a folder of its own), so a lookup by name finds one process more than the scene
// has. It is killed and collected when dropped; `end_uncollected` leaves it a zombie first.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::test {

class DecoyProcess {
 public:
  explicit DecoyProcess(const std::string& name) : program_(dir_ / name) {
    std::filesystem::copy_file("/bin/sleep", program_);
    const char* argv[] = {program_.c_str(), "600", nullptr};
    if (::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
      pid_ = -1;
    }
  }
  ~DecoyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  DecoyProcess(const DecoyProcess&) = delete;
  DecoyProcess& operator=(const DecoyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the process runs its program under the name (the kernel has read its executable).
  bool running() const {
    std::error_code ec;
    return pid_ > 0 &&
           std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == program_;
  }
  // Kills it and waits until it is a zombie, which the destructor collects.
  bool end_uncollected() {
    if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
    return eventually([&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid_;
    });
  }

 private:
  TempDir dir_;
  std::filesystem::path program_;
  pid_t pid_ = -1;
};

}  // namespace pelto::test
