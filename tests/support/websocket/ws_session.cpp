#include "tests/support/websocket/ws_session.hpp"

namespace pelto::test::detail {

template <class Ws>
void Session<Ws>::start() {
  std::weak_ptr<WsPeer::Impl> weak = state_;
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->m);
    if (kind == websocket::frame_type::ping) ++state->pings;
    if (kind == websocket::frame_type::pong) ++state->pongs;
    state->cv.notify_all();
  });
  asio::co_spawn(ws.get_executor(), read_loop(this->shared_from_this()), report_exception);
}

template <class Ws>
void Session<Ws>::send_text(std::string text) {
  enqueue({Op::kText, std::move(text), 0});
}

template <class Ws>
void Session<Ws>::send_ping() {
  enqueue({Op::kPing, {}, 0});
}

template <class Ws>
void Session<Ws>::send_close(std::uint16_t code, std::string reason) {
  enqueue({Op::kClose, std::move(reason), code});
}

template <class Ws>
void Session<Ws>::abort() {
  error_code ignored;
  lowest(ws).close(ignored);
  // Let held reads run into the closed socket so every loop ends.
  state_->gate->paused = false;
  state_->gate->flush();
  state_->mark_closed(std::nullopt);
}

template <class Ws>
void Session<Ws>::flush_gate() {
  state_->gate->flush();
}

template <class Ws>
void Session<Ws>::enqueue(Op op) {
  queue_.push_back(std::move(op));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), report_exception);
}

template <class Ws>
asio::awaitable<void> Session<Ws>::read_loop(std::shared_ptr<Session> self) {
  for (;;) {
    beast::flat_buffer buffer;
    auto reading = self->ws.async_read(buffer, kUseTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) {
      std::optional<std::uint16_t> code;
      std::string reason;
      if (ec == websocket::error::closed) {
        code = static_cast<std::uint16_t>(self->ws.reason().code);
        reason.assign(self->ws.reason().reason.data(), self->ws.reason().reason.size());
      }
      self->state_->mark_closed(code, std::move(reason));
      co_return;
    }
    self->state_->push(beast::buffers_to_string(buffer.data()));
  }
}

template <class Ws>
asio::awaitable<void> Session<Ws>::write_loop(std::shared_ptr<Session> self) {
  while (!self->queue_.empty()) {
    Op op = std::move(self->queue_.front());
    self->queue_.pop_front();
    error_code ec;
    switch (op.kind) {
      case Op::kText: {
        self->ws.text(true);
        auto writing = self->ws.async_write(asio::buffer(op.data), kUseTuple);
        auto [e, n] = co_await std::move(writing);
        ec = e;
        break;
      }
      case Op::kPing: {
        auto pinging = self->ws.async_ping({}, kUseTuple);
        auto [e] = co_await std::move(pinging);
        ec = e;
        break;
      }
      case Op::kClose: {
        websocket::close_reason reason(static_cast<websocket::close_code>(op.code), op.data);
        auto closing = self->ws.async_close(reason, kUseTuple);
        auto [e] = co_await std::move(closing);
        ec = e;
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

template class Session<PlainWs>;
template class Session<TlsWs>;

}  // namespace pelto::test::detail
