#pragma once

// Internal to the test WebSocket server and client; include only from their .cpp files.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/websocket/ws_server.hpp"

namespace pelto::test::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Holds socket reads back while paused: a read not yet started waits, and one
// that already completed keeps its bytes from the WebSocket layer, so nothing
// above sees data (no pongs) until reading resumes. Touched on the I/O thread
// only, except `paused`.
struct ReadGate {
  std::atomic<bool> paused{false};
  std::vector<std::move_only_function<void()>> held;

  void run_or_hold(std::move_only_function<void()> step) {
    if (paused.load())
      held.push_back(std::move(step));
    else
      step();
  }
  void flush() {
    while (!paused.load() && !held.empty()) {
      auto steps = std::move(held);
      held.clear();
      for (auto& step : steps) step();
    }
  }
};

// A TCP socket whose reads pass through a ReadGate.
class GatedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  GatedStream(tcp::socket socket, std::shared_ptr<ReadGate> gate)
      : socket_(std::move(socket)), gate_(std::move(gate)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  const tcp::socket& next_layer() const { return socket_; }
  tcp::socket& lowest_layer() { return socket_; }
  const tcp::socket& lowest_layer() const { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, MutableBuffers bufs) {
          gate_->run_or_hold([this, bufs, h = std::move(handler)]() mutable {
            socket_.async_read_some(
                bufs, [gate = gate_, h = std::move(h)](error_code ec, std::size_t n) mutable {
                  gate->run_or_hold([h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
                });
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<ReadGate> gate_;
};

inline void teardown(beast::role_type role, GatedStream& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, GatedStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<GatedStream>;
using TlsWs = websocket::stream<asio::ssl::stream<GatedStream>>;

inline tcp::socket& lowest(PlainWs& ws) { return ws.next_layer().next_layer(); }
inline tcp::socket& lowest(TlsWs& ws) { return ws.next_layer().next_layer().next_layer(); }

// Completion for detached coroutines: they report errors as values, so an
// exception here is a bug worth seeing in the test log.
inline void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "test websocket: unexpected exception: " << ex.what() << "\n";
  }
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_ping() = 0;
  virtual void send_close(std::uint16_t code, std::string reason) = 0;
  virtual void abort() = 0;
  virtual void flush_gate() = 0;
};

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
  std::shared_ptr<detail::ReadGate> gate = std::make_shared<detail::ReadGate>();

  // Route to the session on the I/O thread, while its owner is alive.
  bool alive = false;
  std::optional<detail::asio::any_io_executor> executor;
  std::weak_ptr<detail::SessionBase> session;

  void attach(detail::asio::any_io_executor ex, std::weak_ptr<detail::SessionBase> s) {
    std::lock_guard lock(m);
    executor = std::move(ex);
    session = std::move(s);
    alive = true;
  }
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

// The read and write loops of one connection, compiled once for each stream type in
// ws_session.cpp; the server and the client only add their own handshake.
template <class Ws>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<WsPeer::Impl> state, Args&&... args)
      : ws(std::forward<Args>(args)...), state_(std::move(state)) {}

  Ws ws;

  // Starts the read loop; call once, after the upgrade, on the I/O thread.
  void start();

  void send_text(std::string text) override;
  void send_ping() override;
  void send_close(std::uint16_t code, std::string reason) override;
  void abort() override;
  void flush_gate() override;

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

extern template class Session<PlainWs>;
extern template class Session<TlsWs>;

}  // namespace pelto::test::detail
