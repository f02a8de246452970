#pragma once
// Waiting for a child process: a blocking call like the files Env's, so in test builds it
// aborts on a runtime thread (common/async/blocking_check.hpp).

#include <sys/types.h>

namespace pelto::files {

// Waits for the child `pid` to end and collects it, going on after interruptions; waitpid's
// answer (`pid`, or -1 with errno).
pid_t wait_child(pid_t pid, int* status = nullptr);

}  // namespace pelto::files
