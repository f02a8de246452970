#pragma once
// Test-only: runs a check in a forked child that has given up root, because CI runs as root
// and root ignores permission bits. The child only makes plain system calls.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pelto::test {

inline constexpr uid_t kUnprivilegedId = 65534;  // "nobody"

// The exit status of `body` run in a child (as "nobody" when the test runs as root), or -1
// when the child could not be run.
inline int run_unprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0)) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace pelto::test
