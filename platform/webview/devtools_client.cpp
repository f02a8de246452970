#include "platform/webview/devtools_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/async/blocking_check.hpp"
#include "common/json/json.hpp"
#include "common/net/message_socket.hpp"

namespace pelto::webview {

namespace asio = boost::asio;
namespace net = pelto::net;
using ErrorCode = boost::system::error_code;

struct DevToolsClient::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  std::shared_ptr<net::MessageSocket> ws = net::MessageSocket::client(io.get_executor(), false);
  std::string buffer;
  EventHandler on_event;
  std::function<void()> on_closed;

  std::mutex mu;
  std::map<std::uint64_t, Reply> pending;
  std::uint64_t next_id = 1;
  bool open = true;
  std::deque<std::string> outbox;  // io thread only
  bool writing = false;            // io thread only

  void read() {
    ws->async_read(buffer, [self = shared_from_this()](ErrorCode ec, bool) {
      if (ec) return self->fail("DevTools connection closed: " + ec.message());
      std::string text = std::move(self->buffer);
      self->buffer = std::string();
      self->dispatch(text);
      self->read();
    });
  }

  void dispatch(const std::string& text) {
    auto message = read_devtools_message(text);
    if (message.kind == DevToolsMessage::Kind::answer) {
      Reply reply;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(message.id);
        if (it == pending.end()) return;
        reply = std::move(it->second);
        pending.erase(it);
      }
      reply(std::move(message.answer));
      return;
    }
    if (on_event && message.kind == DevToolsMessage::Kind::event) {
      on_event(message.method, message.params, message.session);
    }
  }

  void write_next() {
    if (writing || outbox.empty()) return;
    writing = true;
    ws->async_write(net::Frame::Text, outbox.front(), [self = shared_from_this()](ErrorCode ec) {
      self->writing = false;
      self->outbox.pop_front();
      if (ec) return self->fail("DevTools connection closed: " + ec.message());
      self->write_next();
    });
  }

  void fail(const std::string& why) {
    std::map<std::uint64_t, Reply> failed;
    bool was_open;
    {
      std::lock_guard lock(mu);
      was_open = open;
      open = false;
      failed.swap(pending);
    }
    for (auto& [_, reply] : failed) reply(std::unexpected(why));
    if (was_open) {
      ws->shutdown();
      if (on_closed) on_closed();
    }
  }
};

namespace {

// The text a failed connection step reads as, named as the blocking calls name it.
std::string connect_failure(const net::ConnectError& error) {
  using Step = net::ConnectError::Step;
  if (error.step == Step::Resolve)
    return boost::system::system_error(error.error, "resolve").what();
  if (error.step == Step::Connect)
    return boost::system::system_error(error.error, "connect").what();
  return boost::system::system_error(error.error).what();
}

}  // namespace

DevToolsMessage read_devtools_message(std::string_view text) {
  DevToolsMessage out;
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return out;
  auto text_of = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.session = text_of(message, "sessionId").value_or(std::string());
  if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
    out.kind = DevToolsMessage::Kind::answer;
    out.id = id->get<std::uint64_t>();
    if (auto error = message.find("error"); error != message.end()) {
      // An empty message would read as no error at all to callers that show it.
      auto text = error->is_object() ? text_of(*error, "message") : std::nullopt;
      framework::AppError failure(text && !text->empty() ? std::move(*text) : "error");
      // The browser says so when the execution context a call named has been torn down.
      if (failure.message.starts_with("Cannot find context")) {
        failure.kind = framework::AppErrorKind::ContextGone;
      }
      out.answer = std::unexpected(std::move(failure));
    } else if (auto result = message.find("result"); result != message.end()) {
      out.answer = std::move(*result);
    }
    return out;
  }
  auto method = text_of(message, "method");
  if (!method) return out;
  out.kind = DevToolsMessage::Kind::event;
  out.method = std::move(*method);
  if (auto params = message.find("params"); params != message.end()) {
    out.params = std::move(*params);
  }
  return out;
}

DevToolsClient::DevToolsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<DevToolsClient>> DevToolsClient::connect(const std::string& endpoint,
                                                                EventHandler on_event,
                                                                std::function<void()> on_closed) {
  std::string_view rest(endpoint);
  if (!rest.starts_with("ws://")) return std::unexpected("not a ws:// endpoint: " + endpoint);
  rest.remove_prefix(5);
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return std::unexpected("no port in " + endpoint);
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);

  auto impl = std::make_shared<Impl>();
  impl->on_event = std::move(on_event);
  impl->on_closed = std::move(on_closed);
  net::ClientOptions options;
  options.host = host;
  options.port = port;
  options.host_header = authority;
  options.target = target;
  options.limits.max_message_bytes = 256u << 20;  // screenshots arrive as one large message
  options.limits.no_delay = true;
  // Connected on this thread: the context runs only until the connection is made or refused.
  std::optional<std::expected<void, net::ConnectError>> connected;
  asio::co_spawn(impl->io, impl->ws->connect(std::move(options)),
                 [&connected](std::exception_ptr e, std::expected<void, net::ConnectError> r) {
                   if (e) r = std::unexpected(net::ConnectError{});
                   connected = std::move(r);
                 });
  impl->io.run();
  impl->io.restart();
  if (!connected || !*connected) {
    const std::string why =
        connected ? connect_failure(connected->error()) : std::string("connection abandoned");
    return std::unexpected("cannot connect to DevTools at " + endpoint + ": " + why);
  }
  impl->read();
  std::shared_ptr<DevToolsClient> client(new DevToolsClient(impl));
  client->thread_ = std::thread([impl] { impl->io.run(); });
  return client;
}

void DevToolsClient::call(std::string method, Json params, std::string session, Reply reply) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->open) {
      reply(std::unexpected(std::string("DevTools connection closed")));
      return;
    }
    id = impl_->next_id++;
    impl_->pending.emplace(id, std::move(reply));
  }
  // Members are moved in, not listed: a braced list copies its values, and the parameters can
  // carry a page's whole answer.
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  if (!session.empty()) message["sessionId"] = std::move(session);
  asio::post(impl_->io, [impl = impl_, text = pelto::json::dump(message)]() mutable {
    impl->outbox.push_back(std::move(text));
    impl->write_next();
  });
}

Result<Json> DevToolsClient::call_sync(std::string method, Json params, std::string session,
                                       std::chrono::milliseconds timeout) {
  pelto::async::check_may_block("DevToolsClient::call_sync");
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  const std::string name = method;
  call(std::move(method), std::move(params), std::move(session),
       [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected("DevTools command " + name + " did not answer in time");
  }
  return future.get();
}

bool DevToolsClient::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

void DevToolsClient::close() {
  asio::post(impl_->io, [impl = impl_] {
    impl->fail("DevTools connection closed");
    impl->io.stop();
  });
  // On its own thread (a handler closing the connection) the thread ends once the handler
  // returns; the destructor joins it.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  // The cancelled read still holds the state; running it out lets the state go.
  impl_->io.restart();
  impl_->io.run();
}

DevToolsClient::~DevToolsClient() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // Nothing could join the thread it runs on: a holder that is not weak is a fault.
    std::fputs("DevToolsClient dropped on its own thread\n", stderr);
    std::abort();
  }
  close();
}

}  // namespace pelto::webview
