#pragma once
// Test-only: a pipe whose read end stands in for a program's standard input.

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace pelto::test {

class TestPipe {
 public:
  TestPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  // A pipe that holds `text` and then ends.
  explicit TestPipe(std::string_view text) : TestPipe() {
    write(text);
    close_write();
  }
  ~TestPipe() {
    close_write();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  int read_end() const { return fds_[0]; }
  // All of `text`; before anyone reads, it must fit the pipe's buffer (64 KiB).
  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fds_[1], text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

}  // namespace pelto::test
