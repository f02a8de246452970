// The hub's listener, accept loop, per-connection session and per-link writer, over
// common/net's message socket.

#include <openssl/crypto.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/deadline.hpp"
#include "common/async/race.hpp"
#include "common/log/log.hpp"
#include "common/net/message_socket.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"

namespace pelto::node_runtime::browser_runtime {

namespace asio = boost::asio;
namespace net = pelto::net;
using nlohmann::json;

struct HubListener::Impl {
  std::unique_ptr<net::MessageListener> listener;
};

HubListener::HubListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HubListener::~HubListener() = default;

std::uint16_t HubListener::port() const { return impl_->listener->port(); }

std::expected<std::unique_ptr<HubListener>, std::string> bind_hub_listener(
    pelto::async::Executor ex, std::uint16_t port) {
  auto listener = net::MessageListener::bind_loopback(std::move(ex), port);
  if (!listener) return std::unexpected(listener.error().message());
  return std::make_unique<HubListener>(
      std::make_unique<HubListener::Impl>(HubListener::Impl{std::move(*listener)}));
}

namespace {

auto logger() { return pelto::log::get("browser_runtime"); }

struct Incoming {
  bool text = false;
  std::string data;
};

// Messages wait in the inbox only until the hello is handled; a peer that sends more than this
// before it is registered is cut off.
inline constexpr pelto::async::QueueBound kInboxBound{256, std::size_t{64} << 20};

// Visible ASCII and tabs only.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The first `n` UTF-8 characters.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return text.substr(0, i);
}

bool tokens_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Hello {
  std::uint32_t protocol_version = 0;
  std::string browser_id;
  std::string label;
  std::string extension_version;
};

// The hello's checks in their order; the refusal text otherwise.
std::expected<Hello, std::string> read_hello(const std::optional<Incoming>& message,
                                             const std::string& token) {
  if (!message || !message->text) return std::unexpected(std::string("expected hello"));
  json value = json::parse(message->data, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(std::string("expected hello"));
  }
  auto type = value.find("type");
  if (type == value.end() || !type->is_string() || *type != "hello") {
    return std::unexpected(std::string("expected hello"));
  }
  auto t = value.find("token");
  if (t == value.end() || !t->is_string() || !tokens_equal(t->get<std::string>(), token)) {
    return std::unexpected(std::string("bad token"));
  }
  Hello hello;
  auto v = value.find("protocolVersion");
  if (v == value.end() || !(v->is_number_integer()) || v->get<std::int64_t>() < 1 ||
      v->get<std::int64_t>() > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(std::string("protocol version too old"));
  }
  hello.protocol_version = static_cast<std::uint32_t>(v->get<std::int64_t>());
  auto id = value.find("browserId");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 128) {
    return std::unexpected(std::string("missing browserId"));
  }
  hello.browser_id = id->get<std::string>();
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? first_chars(it->get<std::string>(), 200)
                                                : std::string();
  };
  hello.label = text("label");
  hello.extension_version = text("extensionVersion");
  return hello;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<BrowserLinkHub> hub, std::unique_ptr<net::IncomingConnection> incoming)
      : hub_(std::move(hub)), incoming_(std::move(incoming)) {}

  // The connection's own strand, which the session runs on.
  pelto::async::Executor executor() const { return incoming_->executor(); }

  pelto::async::Task<void> run() {
    auto self = shared_from_this();
    auto upgrading = upgrade();
    if (auto upgraded = co_await std::move(upgrading); !upgraded) {
      logger()->debug("[browser_runtime] handshake rejected: {}", upgraded.error());
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, read_loop(self), asio::detached);

    auto first = next_message(hub_->clock().now() + hub_->settings().hello_limit);
    auto message = co_await std::move(first);
    auto hello = read_hello(message, hub_->token());
    if (!hello) {
      auto refusing = refuse(hello.error());
      co_await std::move(refusing);
      co_return;
    }
    browser_id_ = hello->browser_id;
    // A full outbox ends the link: its socket closes on the session's strand, which ends the
    // writer's stuck write and the read loop, and the link leaves the table as any closed one.
    queue_->on_overflow([weak = weak_from_this(), ex, id = browser_id_](const std::string& why) {
      logger()->warn("[browser_runtime] closing the link to {}: {}", id, why);
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->close_socket();
      });
    });
    register_link(*hello);
    registered_ = true;
    asio::co_spawn(ex, write_loop(self),
                   [self](std::exception_ptr) { self->writer_done_.set(true); });

    // One watchdog for the idle limit rather than a timer raced against every message. The
    // read loop handles what comes after the hello; the inbox holds only what came with it.
    last_message_ = hub_->clock().now();
    asio::co_spawn(ex, idle_watch(self),
                   asio::bind_cancellation_slot(stop_watch_.slot(), asio::detached));
    for (;;) {
      auto next = inbox_.pop();
      auto got = co_await std::move(next);
      if (timed_out_) {
        logger()->info("[browser_runtime] {} went silent", browser_id_);
        break;
      }
      if (!got) break;
      last_message_ = hub_->clock().now();
      if (got->text) dispatch(got->data, pelto::async::Resume::Later);
    }
    stop_watch_.emit(asio::cancellation_type::terminal);
    co_await end();
  }

 private:
  // Answers 404 or 403 itself; the socket answers a request that is no upgrade.
  pelto::async::Task<std::expected<void, std::string>> upgrade() {
    auto reading = incoming_->read_request(std::chrono::seconds(30));
    auto request = co_await std::move(reading);
    if (!request) co_return std::unexpected(request.error().message());
    std::optional<unsigned> refusal;
    std::string reason;
    if (request->path != kUpgradePath) {
      refusal = 404;
      reason = "path " + request->path + " refused";
    } else {
      auto origin = request->header("origin");
      const auto& allowed = hub_->settings().allowed_ids;
      if (!origin || !is_visible_ascii(*origin) ||
          !is_allowed_extension_origin(*origin, allowed.empty() ? default_ids() : allowed)) {
        refusal = 403;
        reason = "origin refused";
      }
    }
    if (refusal) {
      auto refusing = incoming_->refuse(*refusal);
      co_await std::move(refusing);
      co_return std::unexpected(reason);
    }
    // Requests and answers are small and waited for: no coalescing delay.
    const net::Limits limits{.max_message_bytes = 16u << 20, .no_delay = true};
    auto accepting = incoming_->accept(limits, std::chrono::seconds(5));
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return std::unexpected(accepted.error().message());
    ws_ = std::move(*accepted);
    co_return std::expected<void, std::string>{};
  }

  static const std::vector<std::string>& default_ids() {
    static const auto ids = allowed_extension_ids().allowed;
    return ids;
  }

  // Ends the read side once the idle limit passes without a message.
  static pelto::async::Task<void> idle_watch(std::shared_ptr<Session> self) {
    const auto limit = self->hub_->settings().idle_limit;
    for (;;) {
      auto sleep = self->hub_->clock().sleep_until(self->last_message_ + limit);
      co_await std::move(sleep);
      if (self->hub_->clock().now() - self->last_message_ >= limit) {
        self->timed_out_ = true;
        self->inbox_.close_senders();
        co_return;
      }
    }
  }

  static pelto::async::Task<void> read_loop(std::shared_ptr<Session> self) {
    std::string buffer;
    for (;;) {
      auto reading = self->ws_->read(buffer);
      auto read = co_await std::move(reading);
      if (read.error) break;
      if (self->registered_ && !self->timed_out_) {
        // Registered: handled here, without a hop through the inbox.
        self->last_message_ = self->hub_->clock().now();
        if (read.text) self->dispatch(buffer, pelto::async::Resume::Here);
        continue;
      }
      auto pushed = self->inbox_.push(Incoming{read.text, std::move(buffer)});
      buffer = std::string();
      if (pushed == pelto::async::Pushed::Full) {
        logger()->warn(
            "[browser_runtime] closing a link that sent {} messages before its hello "
            "was handled",
            self->inbox_.size());
        break;
      }
    }
    self->inbox_.close_senders();
  }

  static pelto::async::Task<void> write_loop(std::shared_ptr<Session> self) {
    for (;;) {
      auto next = self->queue_->pop();
      auto frame = co_await std::move(next);
      if (!frame) break;
      if (frame->close_code) {
        auto closing = self->ws_->close(net::CloseReason{*frame->close_code, frame->text});
        (void)co_await std::move(closing);
        break;
      }
      auto writing = self->ws_->write(net::Frame::Text, frame->text);
      if (auto ec = co_await std::move(writing); ec) break;
    }
    self->queue_->close_receiver();
  }

  // The next message before `deadline`; nullopt at the end of the stream or at the deadline
  // (then timed_out_ is set).
  pelto::async::Task<std::optional<Incoming>> next_message(
      pelto::clock::AsyncClock::TimePoint deadline) {
    auto pop = inbox_.pop();
    auto limit = hub_->clock().sleep_until(deadline);
    auto raced = pelto::async::race(std::move(pop), std::move(limit));
    auto r = co_await std::move(raced);
    if (r.index() == 1) {
      timed_out_ = true;
      co_return std::nullopt;
    }
    co_return std::move(std::get<0>(r));
  }

  pelto::async::Task<void> refuse(const std::string& reason) {
    auto closing = ws_->close(net::CloseReason{4001, reason});
    (void)co_await std::move(closing);
    // The read loop ends with the peer's answer to the close; bounded in case it never comes.
    auto drained = drain_inbox();
    auto bounded = pelto::async::with_deadline(std::move(drained), std::chrono::seconds(2));
    co_await std::move(bounded);
    close_socket();
  }

  pelto::async::Task<void> drain_inbox() {
    for (;;) {
      auto next = inbox_.pop();
      if (!co_await std::move(next)) co_return;
    }
  }

  void register_link(const Hello& hello) {
    queue_->push(OutFrame{json{{"hostVersion", kHostVersion},
                               {"protocolVersion", kHostProtocolVersion},
                               {"type", "welcome"}}
                              .dump()});
    queue_->push(OutFrame{badge_update_message(hub_->unread()).dump()});
    conn_id_ = hub_->next_conn_id();
    BrowserLink link;
    link.browser_id = hello.browser_id;
    link.label = hello.label;
    link.extension_version = hello.extension_version;
    link.connected_at = link.last_active_at = hub_->clock().epoch_ms();
    link.protocol_version = hello.protocol_version;
    link.sender = queue_;
    link.conn_id = conn_id_;
    {
      std::lock_guard lock(hub_->state_mutex());
      logger()->info("[browser_runtime] extension connected: {} ({}, v{})", hello.browser_id,
                     hello.label, hello.extension_version);
      auto& links = hub_->state().links;
      if (auto old = links.find(hello.browser_id); old != links.end()) {
        old->second.sender->push(OutFrame{"replaced", 4002});
        old->second.discard();
        links.erase(old);
      }
      links.emplace(hello.browser_id, std::move(link));
      hub_->state().ever_connected = true;
    }
    hub_->notify_link_changed();
  }

  // `how` is how the call waiting for a response resumes.
  void dispatch(std::string_view text, pelto::async::Resume how) {
    json message = json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) return;
    // Set once the lock is released: resumed here, the waiting call may come back to the hub.
    std::optional<pelto::async::ReplySlot<json>> answered;
    json answer;
    {
      std::lock_guard lock(hub_->state_mutex());
      dispatch_locked(message, answered, answer);
    }
    if (answered) answered->set(std::move(answer), how);
  }

  void dispatch_locked(json& message, std::optional<pelto::async::ReplySlot<json>>& answered,
                       json& answer) {
    BrowserLink* link = find_link(hub_->state(), browser_id_);
    if (!link || link->conn_id != conn_id_ || !message.is_object()) return;
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const auto& kind = type->get_ref<const std::string&>();
    auto versioned = [&] {
      auto v = message.find("v");
      return v != message.end() && v->is_number_integer() && v->get<std::int64_t>() == 1;
    };
    if (kind == "event") {
      auto event = message.find("event");
      if (versioned() && event != message.end() && event->is_string()) {
        (void)hub_->events().publish(HubEvent{browser_id_, message});
      }
    } else if (kind == "response") {
      std::string key;
      auto id = message.find("id");
      if (versioned() && id != message.end() && id->is_string()) {
        key = id->get<std::string>();
        answer = std::move(message);
      } else {
        auto inner = message.find("response");
        answer = inner == message.end() ? json(nullptr) : std::move(*inner);
        if (answer.is_object()) {
          auto request_id = answer.find("requestId");
          if (request_id != answer.end() && request_id->is_string()) key = *request_id;
        }
      }
      if (auto slot = link->pending.find(key); slot != link->pending.end()) {
        answered = std::move(slot->second);
        link->pending.erase(slot);
      }
      link->last_active_at = hub_->clock().epoch_ms();
    } else if (kind == "ping") {
      auto at = message.find("at");
      link->sender->push(OutFrame{
          json{{"at", at == message.end() ? json(nullptr) : *at}, {"type", "pong"}}.dump()});
    }
  }

  pelto::async::Task<void> end() {
    bool removed = false;
    {
      std::lock_guard lock(hub_->state_mutex());
      auto& links = hub_->state().links;
      if (auto it = links.find(browser_id_); it != links.end() && it->second.conn_id == conn_id_) {
        it->second.discard();
        links.erase(it);
        removed = true;
        hub_->link_disconnected(browser_id_);
        logger()->info("[browser_runtime] extension disconnected: {}", browser_id_);
      }
    }
    (void)removed;
    hub_->notify_link_changed();
    queue_->close_receiver();
    close_socket();
    auto writer = writer_done_.wait();
    co_await std::move(writer);
  }

  void close_socket() {
    if (ws_) {
      ws_->shutdown();
    } else {
      incoming_->shutdown();
    }
  }

  std::shared_ptr<BrowserLinkHub> hub_;
  std::unique_ptr<net::IncomingConnection> incoming_;
  std::shared_ptr<net::MessageSocket> ws_;
  pelto::async::AsyncQueue<Incoming> inbox_{kInboxBound,
                                            [](const Incoming& m) { return m.data.size(); }};
  std::shared_ptr<LinkOutbox> queue_ = std::make_shared<LinkOutbox>(hub_->settings().outbox);
  pelto::async::ReplySlot<bool> writer_done_;
  std::string browser_id_;
  std::uint64_t conn_id_ = 0;
  bool timed_out_ = false;
  bool registered_ = false;
  pelto::clock::AsyncClock::TimePoint last_message_{};
  asio::cancellation_signal stop_watch_;
};

// The session's frame holds it for as long as it runs.
pelto::async::Task<void> run_session(std::shared_ptr<Session> session) {
  auto run = session->run();
  co_await std::move(run);
}

}  // namespace

pelto::async::Task<void> browser_link_accept_loop(std::shared_ptr<BrowserLinkHub> hub,
                                                  std::unique_ptr<HubListener> listener) {
  auto& acceptor = *listener->impl_->listener;
  for (;;) {
    auto accepting = acceptor.accept();
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
      if (accepted.error() == asio::error::operation_aborted) co_return;
      logger()->warn("[browser_runtime] accept failed: {}", accepted.error().message());
      auto pause = pelto::async::sleep_for(std::chrono::milliseconds(200));
      co_await std::move(pause);
      continue;
    }
    auto session = std::make_shared<Session>(hub, std::move(*accepted));
    auto strand = session->executor();
    asio::co_spawn(strand, run_session(std::move(session)), [](std::exception_ptr e) {
      if (e && !pelto::async::is_cancellation(e)) {
        logger()->warn("[browser_runtime] session task panicked: {}",
                       pelto::async::describe_exception(e));
      }
    });
  }
}

}  // namespace pelto::node_runtime::browser_runtime
