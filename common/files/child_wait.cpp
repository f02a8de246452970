#include "common/files/child_wait.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "common/async/blocking_check.hpp"

namespace pelto::files {

pid_t wait_child(pid_t pid, int* status) {
  pelto::async::check_may_block("wait_child");
  int ignored = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, status ? status : &ignored, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace pelto::files
