#pragma once

// Internal to the test WebSocket server and client; include only from their .cpp files.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "common/net/message_socket.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::test::detail {

namespace asio = boost::asio;
namespace net = pelto::net;

// Completion for detached coroutines: they report errors as values, so an
// exception here is a bug worth seeing in the test log.
void report_exception(std::exception_ptr e);

class Session;

// An io_context on its own thread. stop() runs `last` on the thread, then stops.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { stop(); }
  asio::io_context& ioc() { return ioc_; }
  void stop(std::function<void()> last = {}) {
    if (!thread_.joinable()) return;
    if (last) asio::post(ioc_, std::move(last));
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace pelto::test::detail

namespace pelto::test {

struct WsPeer::Impl {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<std::string> inbox;
  bool closed = false;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::size_t pings = 0;
  std::size_t pongs = 0;
  std::string target;
  std::string path;
  std::map<std::string, std::string> headers;

  // Route to the session on the I/O thread, while its owner is alive.
  bool alive = false;
  std::optional<detail::asio::any_io_executor> executor;
  std::weak_ptr<detail::Session> session;
  std::weak_ptr<net::MessageSocket> socket;

  void attach(std::weak_ptr<detail::Session> s, const std::shared_ptr<net::MessageSocket>& ws);
  void detach() {
    std::lock_guard lock(m);
    alive = false;
  }
  template <class F>
  void dispatch(F action) {
    std::lock_guard lock(m);
    if (!alive) return;
    detail::asio::post(*executor, [w = session, action = std::move(action)]() mutable {
      if (auto s = w.lock()) action(*s);
    });
  }
  void push(std::string message) {
    std::lock_guard lock(m);
    inbox.push_back(std::move(message));
    cv.notify_all();
  }
  void mark_closed(std::optional<std::uint16_t> code, std::string reason = {}) {
    std::lock_guard lock(m);
    closed = true;
    if (code && !close_code) {
      close_code = code;
      close_reason = std::move(reason);
    }
    cv.notify_all();
  }
};

}  // namespace pelto::test

namespace pelto::test::detail {

// The read and write loops of one connection; the server and the client only add their own
// way to the upgrade.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<WsPeer::Impl> state, std::shared_ptr<net::MessageSocket> ws)
      : ws(std::move(ws)), state_(std::move(state)) {}

  const std::shared_ptr<net::MessageSocket> ws;

  // Starts the read loop; call once, after the upgrade, on the I/O thread.
  void start();

  void send_text(std::string text);
  void send_ping();
  void send_close(std::uint16_t code, std::string reason);
  void abort();

 private:
  struct Op {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    std::uint16_t code;
  };

  void enqueue(Op op);
  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self);
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self);

  std::shared_ptr<WsPeer::Impl> state_;
  std::deque<Op> queue_;
  bool writing_ = false;
};

}  // namespace pelto::test::detail
