#include "platform/webview/devtools_client.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/async/blocking_check.hpp"

namespace pelto::webview {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct DevToolsClient::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  EventHandler on_event;
  std::function<void()> on_closed;

  std::mutex mu;
  std::map<std::uint64_t, Reply> pending;
  std::uint64_t next_id = 1;
  bool open = true;
  std::deque<std::string> outbox;  // io thread only
  bool writing = false;            // io thread only

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("DevTools connection closed: " + ec.message());
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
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
    ws.async_write(asio::buffer(outbox.front()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      if (on_closed) on_closed();
    }
  }
};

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
      out.answer = std::unexpected(text && !text->empty() ? std::move(*text) : "error");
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
  try {
    tcp::resolver resolver(impl->io);
    asio::connect(impl->ws.next_layer(), resolver.resolve(host, port));
    impl->ws.next_layer().set_option(tcp::no_delay(true));
    impl->ws.read_message_max(256u << 20);  // screenshots arrive as one large message
    impl->ws.handshake(authority, target);
  } catch (const std::exception& e) {
    return std::unexpected("cannot connect to DevTools at " + endpoint + ": " + e.what());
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
  Json message = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = std::move(session);
  asio::post(impl_->io, [impl = impl_, text = message.dump()]() mutable {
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
