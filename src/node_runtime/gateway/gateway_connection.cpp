// The session loop of one gateway connection, after the handshake: frames in, heartbeat,
// and the orderly end.

#include "node_runtime/gateway/gateway_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "common/async/cancellation_token.hpp"
#include "common/async/deadline.hpp"
#include "common/async/mutex.hpp"
#include "common/async/reply_slot.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/connection_state.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/gateway/gateway_handshake.hpp"
#include "node_runtime/gateway/gateway_log.hpp"
#include "node_runtime/gateway/invoke.hpp"
#include "node_runtime/gateway/node_events.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/invoke/audit_log.hpp"

namespace pelto::node_runtime {

namespace {

namespace asio = boost::asio;
namespace async = pelto::async;
using Clock = std::chrono::steady_clock;

// How long a session's end waits for the audit writer.
constexpr std::chrono::milliseconds kAuditFlushBound{2000};

std::string_view role_debug_text(NodeRole role) {
  switch (role) {
    case NodeRole::Node:
      return "Node";
    case NodeRole::Client:
      return "Client";
    case NodeRole::Dual:
      return "Dual";
  }
  return "Node";
}

async::Task<void> heartbeat_watchdog(std::shared_ptr<WriterSlot> writer,
                                     std::shared_ptr<ConnectionHealth> health,
                                     async::CancellationToken unhealthy,
                                     std::uint64_t interval_ms) {
  // Far beyond any sensible interval, and far from overflowing the clock.
  constexpr std::uint64_t kLongest = 1ULL << 40;
  const std::uint64_t threshold = std::min(heartbeat_threshold_ms(interval_ms), kLongest);
  // A zero interval would spin; one second keeps the connection watched.
  const auto period =
      std::chrono::milliseconds(interval_ms == 0 ? 1000 : std::min(interval_ms, kLongest));
  const auto& clock = health->clock;
  auto next = clock->now();
  for (;;) {
    if (auto wait = next - clock->now(); wait > Clock::duration::zero()) {
      auto sleep = clock->sleep_for(wait);
      co_await std::move(sleep);
    }
    const auto now = clock->now();
    std::uint64_t rx_idle, pong_idle;
    {
      std::lock_guard lock(health->mutex);
      auto idle = [&](Clock::time_point t) -> std::uint64_t {
        if (now <= t) return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
      };
      rx_idle = idle(health->last_rx);
      pong_idle = idle(health->last_pong);
    }
    if (rx_idle >= threshold || pong_idle >= threshold) {
      gateway_logger()->warn(
          "Gateway heartbeat timed out: rx_idle={}ms pong_idle={}ms threshold={}ms", rx_idle,
          pong_idle, threshold);
      auto closing = send_frame(writer, WsMessage::close());
      (void)co_await std::move(closing);
      unhealthy.cancel();
      co_return;
    }
    auto pinging = send_frame(writer, WsMessage::ping());
    if (auto sent = co_await std::move(pinging); !sent) {
      gateway_logger()->warn("Heartbeat send failed: {}", sent.error());
      unhealthy.cancel();
      co_return;
    }
    next += period;
    if (next < now) next = now;
  }
}

async::Task<void> deliver_response(ContextPtr ctx, GatewayRes res) {
  std::optional<async::ReplySlot<nlohmann::json>> waiter;
  {
    auto pending = co_await ctx->pending_requests.lock();
    auto it = pending->find(res.id);
    if (it == pending->end()) co_return;
    waiter = it->second;
    pending->erase(it);
  }
  if (res.ok) {
    waiter->set(res.payload.value_or(nullptr));
  } else {
    waiter->set(nlohmann::json{{"error", res.error.value_or(nullptr)}});
  }
}

// The session's link over its writer and its table of requests waiting for an answer.
class ContextLink final : public SessionLink {
 public:
  explicit ContextLink(ContextPtr context) : context_(std::move(context)) {}

  // The writer's own task, not one more around it: every answer comes this way.
  async::Task<SendResult> send_text(std::string text) override {
    return send_frame(context_->writer, WsMessage::text(std::move(text)));
  }

  async::Task<bool> expect_response(std::string id,
                                    async::ReplySlot<nlohmann::json> slot) override {
    auto pending = co_await context_->pending_requests.lock();
    if (pending->size() >= kMaxPendingRequests && !pending->contains(id)) co_return false;
    pending->insert_or_assign(std::move(id), std::move(slot));
    co_return true;
  }

  async::Task<void> forget_response(std::string id) override {
    auto pending = co_await context_->pending_requests.lock();
    pending->erase(id);
  }

 private:
  ContextPtr context_;
};

// An invocation frame too deep to read whole still names its id: answered with that error.
void refuse_unreadable_invoke(const InvokeSite& site, ShallowInvocation shallow,
                              const NodeError& why) {
  const std::string frame_id = shallow.frame_id.value_or("");
  spawn_refused_invoke(site, shallow.frame_id,
                       invoke_request_parse(std::move(shallow.payload), frame_id),
                       NodeError::validation_failed("Unreadable invocation: " + why.message()));
}

// `invokes` is null when the session is not wired to run invocations.
async::Task<void> handle_frame(ContextPtr ctx, GatewayFrame frame, const InvokeSite* invokes) {
  if (auto* req = std::get_if<GatewayReq>(&frame)) {
    if (req->method == "node.invoke") {
      if (invokes) {
        spawn_direct_invoke(*invokes, req->id,
                            invoke_request_parse(std::move(req->params), req->id));
      }
    } else {
      gateway_logger()->warn("Unknown request method: {}", req->method);
    }
  } else if (auto* res = std::get_if<GatewayRes>(&frame)) {
    auto delivering = deliver_response(ctx, std::move(*res));
    co_await std::move(delivering);
  } else if (auto* event = std::get_if<GatewayEvent>(&frame)) {
    if (event->event == "node.invoke.request") {
      if (invokes) spawn_invoke(*invokes, invoke_request_parse(std::move(event->payload), ""));
    } else if (event->event == "node.invoke.cancel") {
      if (event->payload.is_object()) {
        auto id = event->payload.find("id");
        if (id != event->payload.end() && id->is_string()) {
          cancel_invoke(*ctx->pending_invokes, id->get<std::string>());
        }
      }
    }
  } else if (std::holds_alternative<GatewayPing>(frame)) {
    auto text = frame_to_json(GatewayPong{});
    if (text) {
      auto sending = send_frame(ctx->writer, WsMessage::text(std::move(*text)));
      if (auto sent = co_await std::move(sending); !sent) {
        gateway_logger()->error("Failed to send message: {}", sent.error());
      }
    }
  }
}

// Ends the message loop's wait once shutdown is requested or the heartbeat gives up.
async::Task<void> wake_inbox_on_signals(ContextPtr ctx, async::CancellationToken unhealthy,
                                        std::shared_ptr<GatewaySocket> socket) {
  auto signalled = async::run_until_cancelled(unhealthy, ctx->shutdown_signalled());
  (void)co_await std::move(signalled);
  socket->inbox().wake();
}

async::Task<void> run_session(ContextPtr ctx, std::shared_ptr<GatewaySocket> socket) {
  gateway_logger()->info("Connected to Gateway as {}", role_debug_text(ctx->config.role));
  async::CancellationToken unhealthy;
  auto heartbeat = async::spawn(co_await asio::this_coro::executor,
                                heartbeat_watchdog(ctx->writer, socket->health(), unhealthy,
                                                   ctx->config.heartbeat_interval_ms),
                                "gateway heartbeat");
  // One wait for both signals for the whole session, rather than one per message.
  auto wake = async::spawn(co_await asio::this_coro::executor,
                           wake_inbox_on_signals(ctx, unhealthy, socket), "gateway wake");
  // A wired session serves invocations and runs its companions, all through one link.
  std::optional<InvokeSite> invokes;
  std::optional<SessionCompanions> companions;
  if (ctx->wiring) {
    auto link = context_link(ctx);
    invokes = InvokeSite{link, ctx->dispatcher, ctx->pending_invokes, ctx->wiring->executor,
                         ctx->wiring->after_invoke};
    companions.emplace(*ctx, std::move(link), *ctx->wiring);
  }

  for (;;) {
    // A signal that is already set ends the loop before another message is taken.
    if (ctx->shutdown_requested()) {
      gateway_logger()->info("Shutdown requested, closing connection");
      break;
    }
    if (unhealthy.is_cancelled()) {
      gateway_logger()->warn("Gateway connection deemed unhealthy, forcing reconnect");
      break;
    }
    auto next = socket->inbox().next_unless_woken();
    auto r = co_await std::move(next);
    if (!r) continue;  // woken by a signal, reported at the top of the loop
    Inbound m = std::move(*r);
    bool end = false;
    switch (m.kind) {
      case Inbound::Kind::Text: {
        auto frame = parse_gateway_frame(m.data);
        if (!frame) {
          gateway_logger()->warn("Failed to parse Gateway message: {}", frame.error().display());
          // An invocation nested too deep to read still names its id: the gateway gets an
          // answer instead of waiting for one until its own deadline.
          if (auto shallow = shallow_invocation(m.data); shallow && invokes) {
            refuse_unreadable_invoke(*invokes, std::move(*shallow), frame.error());
          }
        } else {
          auto handling = handle_frame(ctx, std::move(*frame), invokes ? &*invokes : nullptr);
          co_await std::move(handling);
        }
        break;
      }
      case Inbound::Kind::Binary:
        break;
      case Inbound::Kind::Close:
        gateway_logger()->info("Gateway sent close frame");
        end = true;
        break;
      case Inbound::Kind::Error:
        gateway_logger()->error("WebSocket read error: {}", m.data);
        end = true;
        break;
      case Inbound::Kind::End:
        end = true;
        break;
    }
    if (end) break;
  }

  heartbeat.cancel();
  wake.cancel();
  co_await heartbeat.join();
  co_await wake.join();
  if (companions) companions->stop();
  auto closing = send_frame(ctx->writer, WsMessage::close());
  (void)co_await std::move(closing);
  {
    auto slot = co_await ctx->writer->mutex.lock();
    if (ctx->writer->socket) {
      auto closing_socket = ctx->writer->socket->close(ctx->timings.close);
      co_await std::move(closing_socket);
    }
  }
  {
    auto pending = co_await ctx->pending_requests.lock();
    for (auto& [id, waiter] : *pending) waiter.close();
    pending->clear();
  }
  for (auto& token : ctx->pending_invokes->take_all()) token.cancel();
  // The lines of what ran reach their file before the session is reported gone: a quit ends
  // the process soon after.
  if (ctx->dispatcher && ctx->dispatcher->audit_logger()) {
    auto flush = ctx->dispatcher->audit_logger()->flush(kAuditFlushBound);
    if (!co_await std::move(flush)) {
      gateway_logger()->warn("[audit] Audit lines not yet written at disconnect; still trying");
    }
  }
  auto disconnected = state_change_event(ctx, ConnectionState::Disconnected, std::nullopt);
  co_await std::move(disconnected);
}

}  // namespace

std::shared_ptr<SessionLink> context_link(ContextPtr context) {
  return std::make_shared<ContextLink>(std::move(context));
}

async::Task<SendResult> send_frame(std::shared_ptr<WriterSlot> slot, WsMessage message) {
  // A free lock has nobody queued, so taking it at once keeps the order first come, first served.
  auto guard = slot->mutex.try_lock().value_or(async::AsyncMutex::Guard{});
  if (!guard) {
    auto lock = slot->mutex.lock();
    guard = co_await std::move(lock);
  }
  if (!slot->socket) co_return std::unexpected(std::string(kSinkNotAvailable));
  auto socket = slot->socket;
  const auto bound = slot->send_timeout;
  auto sending = socket->send(std::move(guard), std::move(message), bound);
  co_return co_await std::move(sending);
}

std::uint64_t heartbeat_threshold_ms(std::uint64_t interval_ms) {
  const std::uint64_t tripled = interval_ms > std::numeric_limits<std::uint64_t>::max() / 3
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : interval_ms * 3;
  return std::max<std::uint64_t>(tripled, 1000);
}

async::Task<NodeResult<>> gateway_connection_task(ContextPtr ctx) {
  auto opening = open_session(ctx);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  {
    // Published only now: before hello-ok no other task may write to this socket.
    auto slot = co_await ctx->writer->mutex.lock();
    ctx->writer->socket = opened->socket;
    ctx->writer->send_timeout = ctx->timings.send;
  }
  auto connected = state_change_event(ctx, ConnectionState::Connected, std::nullopt);
  co_await std::move(connected);
  announce_urls(*ctx, opened->hello);
  auto session = run_session(ctx, opened->socket);
  co_await std::move(session);
  co_return NodeResult<>{};
}

}  // namespace pelto::node_runtime
