#include "node_runtime/gateway/gateway_socket.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/strand.hpp"
#include "common/net/message_socket.hpp"
#include "node_runtime/gateway/gateway_log.hpp"

namespace pelto::node_runtime {

namespace asio = boost::asio;
namespace async = pelto::async;
namespace net = pelto::net;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace gateway_stream {

// The socket's own strand (async::new_strand), held as an executor.
using Strand = asio::any_io_executor;

// Large enough for file-transfer chunks; a peer sending more is cut off by the reader.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// Completion of the socket's detached tasks: an exception is logged, never thrown on.
void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    gateway_logger()->error("gateway socket task failed: {}", ex.what());
  }
}

// The stream behind a GatewaySocket; every stream operation runs on `strand_`.
class SocketStream : public std::enable_shared_from_this<SocketStream> {
 public:
  SocketStream(Strand strand, bool tls, std::shared_ptr<pelto::clock::AsyncClock> clock)
      : health(std::make_shared<ConnectionHealth>(std::move(clock))),
        strand_(std::move(strand)),
        socket_(net::MessageSocket::client(strand_, tls)) {}

  Inbox inbox;
  const std::shared_ptr<ConnectionHealth> health;

  async::Task<std::optional<std::string>> open(GatewayUrl url,
                                               std::optional<std::filesystem::path> ca) {
    async::ReplySlot<std::optional<std::string>> reply;
    asio::co_spawn(strand_,
                   open_on_strand(shared_from_this(), std::move(url), std::move(ca), reply),
                   report_exception);
    auto waiting = reply.wait();
    auto r = co_await std::move(waiting);
    co_return r ? *r : std::optional<std::string>("connection abandoned");
  }

  async::Task<SendResult> send(async::AsyncMutex::Guard guard, WsMessage message,
                               std::chrono::milliseconds bound) {
    async::ReplySlot<SendResult> reply;
    auto op = std::make_shared<WriteOp>(std::move(guard), std::move(message), bound, reply);
    // Starts the write on this thread when the socket's strand is free, else queues it there.
    asio::dispatch(strand_, [self = shared_from_this(), op = std::move(op)]() mutable {
      self->start_write(std::move(op));
    });
    auto wait = reply.wait();
    auto r = co_await std::move(wait);
    co_return r ? *r : SendResult(std::unexpected(std::string("WebSocket send abandoned")));
  }

  void start_reader() { asio::co_spawn(strand_, read_loop(shared_from_this()), report_exception); }

  async::Task<void> close(std::chrono::milliseconds bound) {
    inbox.close();
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->begin_close(); });
    auto handshake_ended = async::with_deadline(reader_done_.wait(), bound);
    co_await std::move(handshake_ended);
    asio::post(strand_, [self] { self->socket_->shutdown(); });
    auto reader_ended = async::with_deadline(reader_done_.wait(), std::chrono::seconds(1));
    co_await std::move(reader_ended);
  }

  void abort() {
    inbox.close();
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->socket_->shutdown(); });
  }

 private:
  static async::Task<void> open_on_strand(std::shared_ptr<SocketStream> self, GatewayUrl url,
                                          std::optional<std::filesystem::path> ca,
                                          async::ReplySlot<std::optional<std::string>> reply) {
    std::weak_ptr<SocketStream> weak = self;
    self->socket_->on_control([weak](net::Control kind, std::string_view) {
      auto stream = weak.lock();
      if (!stream) return;
      stream->health->received(kind == net::Control::Pong);
      if (kind == net::Control::Close) stream->inbox.push(Inbound{Inbound::Kind::Close, {}});
    });
    net::ClientOptions options;
    options.host = url.host;
    options.port = url.port;
    options.host_header = url.host_header;
    options.target = url.target;
    options.ca_file = ca;
    // The opening request carries only what the WebSocket handshake needs.
    options.user_agent = false;
    options.limits.max_message_bytes = kMaxMessageBytes;
    auto connecting = self->socket_->connect(std::move(options));
    auto connected = co_await std::move(connecting);
    if (!connected) {
      const auto& error = connected.error();
      using Step = net::ConnectError::Step;
      if (error.step == Step::CaFile) {
        reply.set(fmt::format("cannot read CA file {}: {}", ca->string(), error.error.message()));
      } else if (error.step == Step::Aborted && !error.error) {
        reply.set(std::string("aborted"));
      } else {
        reply.set(error.error.message());
      }
      co_return;
    }
    self->health->reset();
    reply.set(std::nullopt);
  }

  // One message on its way out; the guard keeps other writers off until it is out.
  struct WriteOp {
    WriteOp(async::AsyncMutex::Guard g, WsMessage m, std::chrono::milliseconds b,
            async::ReplySlot<SendResult> r)
        : guard(std::move(g)), message(std::move(m)), bound(b), reply(std::move(r)) {}
    // Dropped unfinished (its handler destroyed): the sender hears it was abandoned.
    ~WriteOp() { reply.close(); }
    async::AsyncMutex::Guard guard;
    WsMessage message;
    std::chrono::milliseconds bound;
    async::ReplySlot<SendResult> reply;

    // The next writer gets the lock first; the sender then resumes inside this call when
    // its strand is free, rather than through the scheduler.
    void finish(SendResult result) {
      guard.unlock();
      reply.set(std::move(result), async::Resume::Here);
    }
  };

  void start_write(std::shared_ptr<WriteOp> op) {
    if (closing_ || reader_finished_) {
      op->finish(std::unexpected(std::string("WebSocket connection closed")));
      return;
    }
    if (op->message.kind == WsMessage::Kind::Close) {
      begin_close();
      op->finish({});
      return;
    }
    writing_ = true;
    write_timed_out_ = false;
    write_deadline_ = Clock::now() + op->bound;
    arm_write_watch();
    try {
      const auto& message = op->message;
      const auto frame = message.kind == WsMessage::Kind::Text   ? net::Frame::Text
                         : message.kind == WsMessage::Kind::Ping ? net::Frame::Ping
                                                                 : net::Frame::Pong;
      socket_->async_write(frame, message.data, [self = shared_from_this(), op](ErrorCode ec) {
        self->writing_ = false;
        if (!ec) {
          op->finish({});
        } else if (self->write_timed_out_) {
          op->finish(std::unexpected(std::string(kSendTimedOut)));
        } else {
          op->finish(std::unexpected(ec.message()));
        }
      });
    } catch (const std::exception& e) {
      writing_ = false;
      gateway_logger()->error("gateway socket task failed: {}", e.what());
      op->finish(std::unexpected(std::string(e.what())));
    }
  }

  // One timer watches every write's bound; it is re-armed only when it fires during a
  // write that is not yet due, so a stream of quick writes costs no timer work each.
  void arm_write_watch() {
    if (watch_armed_ && write_timer_.expiry() <= write_deadline_) return;
    watch_armed_ = true;
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (ec) return;  // re-armed, or the socket is gone
      if (auto self = weak.lock()) self->on_write_watch();
    });
  }

  void on_write_watch() {
    const auto now = Clock::now();
    if (write_timer_.expiry() > now) return;  // a stale firing; a newer wait is pending
    watch_armed_ = false;
    if (!writing_) return;
    if (now >= write_deadline_) {
      write_timed_out_ = true;
      socket_->cancel();
      return;
    }
    arm_write_watch();
  }

  static async::Task<void> read_loop(std::shared_ptr<SocketStream> self) {
    std::string buffer;
    for (;;) {
      auto reading = self->socket_->read(buffer);
      auto read = co_await std::move(reading);
      if (read.error) {
        if (net::is_closed(read.error)) {
          self->inbox.push(Inbound{Inbound::Kind::End, {}});
        } else {
          self->inbox.push(Inbound{Inbound::Kind::Error, read.error.message()});
          self->inbox.push(Inbound{Inbound::Kind::End, {}});
        }
        break;
      }
      self->health->received(false);
      Inbound m{read.text ? Inbound::Kind::Text : Inbound::Kind::Binary, std::move(buffer)};
      buffer = std::string();
      auto room = self->inbox.wait_space(m.data.size());
      co_await std::move(room);
      // The session takes the message on this thread when it is waiting for one: the
      // invocations it starts run their first step here too, with no hand-off to another.
      self->inbox.push(std::move(m), async::Resume::Here);
    }
    self->reader_finished_ = true;
    self->reader_done_.set(true);
  }

  void begin_close() {
    if (closing_) return;
    closing_ = true;
    // Sent without a close code; completes once the peer answers or the socket dies.
    if (!reader_finished_)
      socket_->async_close(std::nullopt, [self = shared_from_this()](ErrorCode) {});
  }

  Strand strand_;
  std::shared_ptr<net::MessageSocket> socket_;
  bool closing_ = false;
  bool reader_finished_ = false;
  async::ReplySlot<bool> reader_done_;
  // The write in progress and the watch over its bound; touched only on the strand.
  asio::steady_timer write_timer_{strand_};
  bool writing_ = false;
  bool write_timed_out_ = false;
  bool watch_armed_ = false;
  Clock::time_point write_deadline_{};
};

}  // namespace gateway_stream

using namespace gateway_stream;

namespace {

// A queued message's share of the inbox's bound.
std::size_t inbox_cost(std::size_t data_bytes) { return data_bytes + sizeof(Inbound); }

Strand make_socket_strand(const asio::any_io_executor& ex) {
  // Under the session's own strand sits the runtime's pool; the socket gets a strand
  // of its own there rather than one nested in the session's.
  asio::any_io_executor inner = ex;
  for (;;) {
    if (const auto* s = inner.target<asio::strand<asio::any_io_executor>>()) {
      inner = s->get_inner_executor();
    } else if (const auto* p = inner.target<asio::strand<asio::io_context::executor_type>>()) {
      inner = p->get_inner_executor();
    } else {
      break;
    }
  }
  return async::new_strand(inner);
}

}  // namespace

void ConnectionHealth::reset() {
  std::lock_guard lock(mutex);
  last_rx = last_pong = clock->now();
}

void ConnectionHealth::received(bool pong) {
  std::lock_guard lock(mutex);
  last_rx = clock->now();
  if (pong) last_pong = last_rx;
}

void Inbox::push(Inbound m, async::Resume how) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    bytes_ += inbox_cost(m.data.size());
    queue_.push_back(std::move(m));
  }
  items_.notify_one(how);
}

async::Task<Inbound> Inbox::next() {
  for (;;) {
    if (auto m = poll()) co_return std::move(*m);
    co_await items_.notified();
  }
}

async::Task<std::optional<Inbound>> Inbox::next_unless_woken() {
  for (;;) {
    bool woken = false;
    if (auto m = poll(&woken)) co_return m;
    if (woken) co_return std::nullopt;
    auto wait = items_.notified();
    co_await std::move(wait);
  }
}

void Inbox::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  items_.notify_one();
}

async::Task<void> Inbox::wait_space(std::size_t bytes) {
  const std::size_t cost = inbox_cost(bytes);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      reader_waiting_ = !closed_ && !queue_.empty() && bytes_ + cost > kInboxBytes;
      if (!reader_waiting_) co_return;
    }
    co_await space_.notified();
  }
}

void Inbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  items_.notify_one();
  space_.notify_one();
}

std::size_t Inbox::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool Inbox::reader_waiting() const {
  std::lock_guard lock(mutex_);
  return reader_waiting_;
}

std::optional<Inbound> Inbox::poll(bool* woken) {
  std::unique_lock lock(mutex_);
  if (woken != nullptr && woken_) {
    *woken = true;
    return std::nullopt;
  }
  if (!queue_.empty()) {
    Inbound m = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= inbox_cost(m.data.size());
    lock.unlock();
    space_.notify_one();
    return m;
  }
  if (closed_) return Inbound{};
  return std::nullopt;
}

NodeResult<GatewayUrl> parse_gateway_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return std::unexpected(
        NodeError::web_socket(fmt::format("Invalid gateway URL: {}", parsed.error().message())));
  }
  const auto& u = *parsed;
  if (!u.has_authority() || u.host_address().empty()) {
    return std::unexpected(NodeError::web_socket("Invalid gateway URL: empty host"));
  }
  GatewayUrl out;
  const std::string scheme(u.scheme());
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(NodeError::web_socket("Connection failed: URL scheme not supported"));
  }
  out.host = std::string(u.host_address());
  out.port = u.has_port() ? std::string(u.port()) : (out.tls ? "443" : "80");
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

GatewaySocket::GatewaySocket(std::shared_ptr<gateway_stream::SocketStream> stream)
    : stream_(std::move(stream)) {}

GatewaySocket::~GatewaySocket() = default;

std::shared_ptr<GatewaySocket> GatewaySocket::create(
    async::Executor executor, bool tls, std::shared_ptr<pelto::clock::AsyncClock> clock) {
  auto strand = make_socket_strand(executor);
  return std::make_shared<GatewaySocket>(
      std::make_shared<SocketStream>(std::move(strand), tls, std::move(clock)));
}

Inbox& GatewaySocket::inbox() { return stream_->inbox; }

const std::shared_ptr<ConnectionHealth>& GatewaySocket::health() const { return stream_->health; }

async::Task<std::optional<std::string>> GatewaySocket::open(
    GatewayUrl url, std::optional<std::filesystem::path> ca) {
  return stream_->open(std::move(url), std::move(ca));
}

async::Task<SendResult> GatewaySocket::send(async::AsyncMutex::Guard guard, WsMessage message,
                                            std::chrono::milliseconds bound) {
  return stream_->send(std::move(guard), std::move(message), bound);
}

void GatewaySocket::start_reader() { stream_->start_reader(); }

async::Task<void> GatewaySocket::close(std::chrono::milliseconds bound) {
  return stream_->close(bound);
}

void GatewaySocket::abort() { stream_->abort(); }

}  // namespace pelto::node_runtime
