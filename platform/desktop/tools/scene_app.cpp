// The program a scene application's process runs when the scene lays it out as a bundle
// (<folder>/Notes.app/Contents/MacOS/Notes is a copy of it), so the process table shows that
// path. It waits until the leader of its process group (the desktop's) has gone, since the
// processes the stand-in open starts have no parent left to end them. With "--with-child" it
// first starts a copy of itself as its child, as an application with a helper process.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--with-child") != 0) continue;
    if (::fork() == 0) {
      ::execl("/proc/self/exe", argv[0], static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  const pid_t leader = ::getpgrp();
  while (::kill(leader, 0) == 0 || errno == EPERM) ::usleep(100'000);
  return 0;
}
