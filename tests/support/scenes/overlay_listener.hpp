#pragma once
// Test-only: the overlay process of one session played by a listener at the session's socket,
// so a test sees what the adapter's overlay client delivered. The session is written into the
// library home the test has set (TENDRIL_HOME) with the agent cursor enabled; each connection's
// control is read whole, kept, and acknowledged with one byte unless told otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tendril/core/session/state_root.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/macos/overlay/overlay_socket.hpp"

namespace tendril::macos {

class OverlayListener {
 public:
  explicit OverlayListener(std::string session_id,
                           std::optional<std::string> agent_id = std::nullopt,
                           nlohmann::json overlay = {{"enabled", true}}) {
    if (!std::getenv("TENDRIL_HOME")) {
      ADD_FAILURE() << "an overlay listener needs the test's own TENDRIL_HOME";
      return;
    }
    auto dir = session_dir(session_id);
    if (!dir) {
      ADD_FAILURE() << dir.error().message;
      return;
    }
    const nlohmann::json manifest{
        {"id", session_id}, {"created_at", 1}, {"cursor_overlay", overlay}};
    if (auto written = write_private_file(*dir / "session.json", manifest.dump()); !written) {
      ADD_FAILURE() << written.error().message;
      return;
    }
    auto path = resolve_overlay_socket(session_id, agent_id);
    if (!path) {
      ADD_FAILURE() << path.error().message;
      return;
    }
    path_ = *path;
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    const mode_t previous = ::umask(0177);
    const bool bound =
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 16) == 0;
    ::umask(previous);
    if (!bound) {
      ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(errno);
      return;
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~OverlayListener() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  OverlayListener(const OverlayListener&) = delete;
  OverlayListener& operator=(const OverlayListener&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The controls taken, in order, as they were written.
  std::vector<std::string> controls() const {
    std::lock_guard lock(mu_);
    return controls_;
  }
  // Connections that carried no control at all count too.
  std::size_t connections() const { return connections_.load(); }
  std::atomic<bool> acknowledge{true};

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      timeval bound{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::string bytes;
      char buffer[4096];
      for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
      if (!bytes.empty()) {
        std::lock_guard lock(mu_);
        controls_.push_back(bytes);
      }
      if (acknowledge.load()) (void)!::send(conn, "\x01", 1, MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> controls_;
  std::atomic<std::size_t> connections_{0};
};

}  // namespace tendril::macos
