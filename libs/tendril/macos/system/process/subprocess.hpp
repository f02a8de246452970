#pragma once
// Running a system tool or helper executable to completion under the caller's deadline. The
// child starts in a process group of its own with /dev/null as standard input, each argument
// its own entry and no shell; both output pipes are captured with bounded memory; its exit is
// awaited within the work part of the deadline; and on any failure its whole group is sent
// SIGTERM and SIGKILL and the child reaped within what is left. Everything happens on the
// caller's thread, which it blocks (a blocking-pool or library thread, never a runtime thread):
// no thread is started, so a run costs no hand-offs between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

// A prepared command: the program by absolute path (it is never searched for), its arguments
// after the program's name, the whole environment as NAME=value entries (this process's own
// when none is given) and the working folder (this process's own when none is given).
struct SubprocessCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;
};

struct SubprocessOutput {
  std::string stdout_bytes;  // the first 8 MiB the child wrote
  std::string stderr_bytes;
  int status = 0;  // the wait status the system reported; callers decode it
};

// The cleanup budget is the smaller of a quarter of what is left and 250 ms; the child's
// work, the reading of its pipes and the wait for its exit get the rest.
struct SubprocessBudget {
  Deadline work;
  Duration cleanup;
};
// TIMEOUT "<label> has no subprocess cleanup budget" once nothing is left.
AdapterResult<SubprocessBudget> subprocess_budget(const Deadline& deadline, std::string_view label);

// The output once the child has exited and both pipes are read to the end; a non-zero exit
// status is not an error here. `label` names the run in every message.
AdapterResult<SubprocessOutput> run_bounded_subprocess(const SubprocessCommand& command,
                                                       std::string_view label,
                                                       const Deadline& deadline);

// The system's description of an error number with the number: "No such file or directory
// (os error 2)".
std::string os_error_text(int error);

// A helper run's correlation token: 32 bytes from getrandom as 64 lower-case hexadecimal
// digits; INTERNAL `failure` + the system's error text when no randomness can be had.
AdapterResult<std::string> new_correlation_token(std::string_view failure);

}  // namespace tendril::macos
