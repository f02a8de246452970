#pragma once
// Test-only helpers of the shell's tests: environment save and restore, child processes,
// a loopback HTTP server that reports the Via header it saw, and a tinyproxy instance.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace pelto::app::testing {

using EnvGuard = pelto::test::EnvGuard;

// A child process with pipes on its standard input, output and error.
class Child {
 public:
  // With `stderr_file` the child's standard error goes to that file instead of a pipe, so a
  // long run never blocks on a full pipe; drain_stderr then reads the file.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        std::optional<std::filesystem::path> stderr_file = std::nullopt);
  ~Child();
  bool started() const { return pid_ > 0; }
  bool write(const std::string& bytes);
  void close_stdin();
  // One line of standard output (without its newline), or nothing at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The exit status, or nothing when the child is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything written to standard error (call after the child ended).
  std::string drain_stderr();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
  std::optional<std::filesystem::path> stderr_file_;
};

// Answers every request with 200 and the body "via=<Via header>" ("via=-" without one).
class ViaEchoServer {
 public:
  ViaEchoServer();
  ~ViaEchoServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// tinyproxy on a free loopback port with its own configuration; not started when the
// program is missing.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir);
  ~Tinyproxy();
  bool running() const { return child_ && port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static std::optional<std::string> program();

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace pelto::app::testing
