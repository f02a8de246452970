#include "platform/framework/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/json/json.hpp"
#include "common/log/log.hpp"

namespace pelto::framework {
namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

std::string errno_text(int e) { return std::strerror(e); }

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) {
    return std::unexpected("single-instance socket path is too long: " + s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Writes all of `bytes`, waiting at most the I/O time-out for each chunk.
bool write_all(int fd, std::string_view bytes, int timeout_ms = kIoTimeoutMs) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until end of stream (or `limit` bytes), within the I/O time-out overall.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit,
                                                 int timeout_ms = kIoTimeoutMs) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(std::string("timed out"));
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::unexpected(std::string("message too large"));
  }
}

// Connects and hands over; an error text when nobody listens.
std::expected<void, int> hand_off(const sockaddr_un& addr, const std::vector<std::string>& args,
                                  const std::string& cwd, int timeout_ms, std::string& failure) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  bool sent = write_all(fd, pelto::json::dump(message), timeout_ms);
  ::shutdown(fd, SHUT_WR);
  auto reply =
      sent ? read_all(fd, 64, timeout_ms)
           : std::expected<std::string, std::string>(std::unexpected(std::string("send failed")));
  ::close(fd);
  if (!reply || *reply != "ok\n") {
    failure = "the running instance did not take the hand-off: " + (reply ? *reply : reply.error());
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::acquire(
    const std::filesystem::path& socket_path, const std::vector<std::string>& args,
    const std::string& cwd, std::chrono::milliseconds reply_timeout) {
  auto fail = [](std::string message) {
    return std::unexpected(SingleInstanceError{false, std::move(message)});
  };
  auto addr = address_of(socket_path);
  if (!addr) return fail(addr.error());
  // Two launches may race for the socket; the loser of the bind hands off on its next turn.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string failure;
    auto handed = hand_off(*addr, args, cwd, static_cast<int>(reply_timeout.count()), failure);
    if (handed) {
      if (!failure.empty()) return std::unexpected(SingleInstanceError{true, failure});
      return std::unique_ptr<SingleInstance>();
    }
    if (handed.error() == ECONNREFUSED) {
      // Nobody listens: a socket file left behind by an instance that ended.
      struct stat st{};
      if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(socket_path.c_str());
    } else if (handed.error() != ENOENT) {
      return fail("cannot reach the running instance: " + errno_text(handed.error()));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot create the single-instance socket: " + errno_text(errno));
    int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    int bind_errno = errno;
    // Hand-offs are also checked by the peer's user id; the mode keeps others out.
    if (b == 0) ::chmod(socket_path.c_str(), 0600);
    if (b != 0) {
      ::close(fd);
      if (bind_errno == EADDRINUSE) continue;
      return fail("cannot bind " + socket_path.string() + ": " + errno_text(bind_errno));
    }
    if (::listen(fd, 16) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(socket_path.c_str());
      return fail("cannot listen on " + socket_path.string() + ": " + errno_text(e));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(socket_path.c_str());
      return fail("cannot create the wake pipe: " + errno_text(e));
    }
    struct stat st{};
    ::stat(socket_path.c_str(), &st);
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(socket_path, fd, pipe_fds[0], pipe_fds[1], st.st_ino));
  }
  return fail("cannot claim " + socket_path.string() + ": another launch keeps winning it");
}

SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, int wake_read,
                               int wake_write, unsigned long inode)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      inode_(inode) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_write_, &c, 1);
    thread_.join();
  }
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  // Only our own socket file: a later instance may have replaced it.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void SingleInstance::start(Activation on_activate) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, on_activate = std::move(on_activate)] { serve(on_activate); });
}

void SingleInstance::serve(Activation on_activate) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd, on_activate);
    ::close(fd);
  }
}

void SingleInstance::serve_one(int fd, const Activation& on_activate) {
  auto log = pelto::log::get("framework::single_instance");
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    log->warn("[single-instance] refused a hand-off from another user");
    return;
  }
  auto bytes = read_all(fd, kMaxMessageBytes);
  if (!bytes) {
    log->warn("[single-instance] could not read a hand-off: {}", bytes.error());
    return;
  }
  auto value = pelto::json::parse(*bytes);
  std::vector<std::string> args;
  std::string cwd;
  bool ok = value && value->is_object();
  if (ok) {
    const auto* a = value->find("args");
    const auto* c = value->find("cwd");
    ok = a && a->is_array() && c && c->is_string();
    if (ok) {
      cwd = c->text;
      for (const auto& item : a->items) {
        if (!item.is_string()) {
          ok = false;
          break;
        }
        args.push_back(item.text);
      }
    }
  }
  if (!ok) {
    log->warn("[single-instance] ignored a malformed hand-off");
    return;
  }
  write_all(fd, "ok\n");
  on_activate(std::move(args), std::move(cwd));
}

}  // namespace pelto::framework
