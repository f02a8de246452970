#include "tests/support/websocket/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <iostream>

namespace pelto::test {

void WsPeer::Impl::attach(std::weak_ptr<detail::Session> s,
                          const std::shared_ptr<net::MessageSocket>& ws) {
  std::lock_guard lock(m);
  executor = ws->executor();
  socket = ws;
  session = std::move(s);
  alive = true;
}

}  // namespace pelto::test

namespace pelto::test::detail {

void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "test websocket: unexpected exception: " << ex.what() << "\n";
  }
}

void Session::start() {
  std::weak_ptr<WsPeer::Impl> weak = state_;
  ws->on_control([weak](net::Control kind, std::string_view) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->m);
    if (kind == net::Control::Ping) ++state->pings;
    if (kind == net::Control::Pong) ++state->pongs;
    state->cv.notify_all();
  });
  asio::co_spawn(ws->executor(), read_loop(shared_from_this()), report_exception);
}

void Session::send_text(std::string text) { enqueue({Op::kText, std::move(text), 0}); }

void Session::send_ping() { enqueue({Op::kPing, {}, 0}); }

void Session::send_close(std::uint16_t code, std::string reason) {
  enqueue({Op::kClose, std::move(reason), code});
}

void Session::abort() {
  // Held reads run into the closed socket, so every loop ends.
  ws->shutdown();
  state_->mark_closed(std::nullopt);
}

void Session::enqueue(Op op) {
  queue_.push_back(std::move(op));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(ws->executor(), write_loop(shared_from_this()), report_exception);
}

asio::awaitable<void> Session::read_loop(std::shared_ptr<Session> self) {
  for (;;) {
    std::string buffer;
    auto reading = self->ws->read(buffer);
    auto read = co_await std::move(reading);
    if (read.error) {
      std::optional<std::uint16_t> code;
      std::string reason;
      if (net::is_closed(read.error)) {
        auto peer = self->ws->peer_close();
        code = peer.code;
        reason = std::move(peer.reason);
      }
      self->state_->mark_closed(code, std::move(reason));
      co_return;
    }
    self->state_->push(std::move(buffer));
  }
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> self) {
  while (!self->queue_.empty()) {
    Op op = std::move(self->queue_.front());
    self->queue_.pop_front();
    net::ErrorCode ec;
    switch (op.kind) {
      case Op::kText: {
        auto writing = self->ws->write(net::Frame::Text, op.data);
        ec = co_await std::move(writing);
        break;
      }
      case Op::kPing: {
        auto pinging = self->ws->write(net::Frame::Ping, {});
        ec = co_await std::move(pinging);
        break;
      }
      case Op::kClose: {
        auto closing = self->ws->close(net::CloseReason{op.code, op.data});
        ec = co_await std::move(closing);
        break;
      }
    }
    if (ec) {
      self->queue_.clear();
      self->state_->mark_closed(std::nullopt);
    }
  }
  self->writing_ = false;
}

}  // namespace pelto::test::detail
