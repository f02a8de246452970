#pragma once
// Single-instance activation over a Unix-domain socket: the first launch listens, a later
// launch hands its arguments and working directory to it and does not start.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelto::framework {

struct SingleInstanceError {
  // True when another instance listens but did not take the hand-off: starting anyway
  // would run two instances over the same data.
  bool instance_running = false;
  std::string message;
};

class SingleInstance {
 public:
  using Activation = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Becomes the running instance (listening on `socket_path`), or hands `args` and `cwd`
  // to the instance that already listens there and gives nullptr. A socket file left by
  // an instance that died is replaced. `reply_timeout` bounds the wait for the running
  // instance's acknowledgement.
  static std::expected<std::unique_ptr<SingleInstance>, SingleInstanceError> acquire(
      const std::filesystem::path& socket_path, const std::vector<std::string>& args,
      const std::string& cwd, std::chrono::milliseconds reply_timeout = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts taking hand-offs; `on_activate` runs on the listener's thread. Launches that
  // arrived before this call wait in the socket's backlog.
  void start(Activation on_activate);
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, int wake_read, int wake_write,
                 unsigned long inode);
  void serve(Activation on_activate);
  void serve_one(int fd, const Activation& on_activate);

  std::filesystem::path path_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  unsigned long inode_;
  std::thread thread_;
};

}  // namespace pelto::framework
