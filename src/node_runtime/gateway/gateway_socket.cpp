#include "node_runtime/gateway/gateway_socket.hpp"

#include <boost/url/parse.hpp>

#include "node_runtime/gateway/gateway_stream.hpp"

namespace pelto::node_runtime {

using namespace gateway_stream;

namespace gateway_stream {

void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    gateway_logger()->error("gateway socket task failed: {}", ex.what());
  }
}

}  // namespace gateway_stream

namespace {

// A queued message's share of the inbox's bound.
std::size_t inbox_cost(std::size_t data_bytes) { return data_bytes + sizeof(Inbound); }

Strand make_socket_strand(const asio::any_io_executor& ex) {
  // Under the session's own strand sits the runtime's pool; the socket gets a strand
  // of its own there rather than one nested in the session's.
  asio::any_io_executor inner = ex;
  while (const auto* s = inner.target<Strand>()) inner = s->get_inner_executor();
  return asio::make_strand(inner);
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
  auto stream =
      tls ? make_tls_stream(strand, std::move(clock)) : make_plain_stream(strand, std::move(clock));
  return std::make_shared<GatewaySocket>(std::move(stream));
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
