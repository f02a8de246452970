#pragma once

// A child process that holds something (a lock, a file) for a test until it is
// destroyed: started in its own process group, it prints "ready" once it holds it.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace pelto::test {

// Runs `argv` in its own process group with stdout on a pipe; waits for one line.
struct Holder {
  pid_t pid = -1;
  int out = -1;
  ~Holder() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

inline void start_holder(Holder& h, std::vector<std::string> args) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&h.pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  h.out = fds[0];
  ASSERT_EQ(rc, 0) << "cannot start " << args[0];
  char c = 0;
  std::string line;
  while (::read(h.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line, "ready");
}

}  // namespace pelto::test
