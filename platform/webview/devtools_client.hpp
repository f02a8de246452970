#pragma once
// A client of Chromium's DevTools protocol over one WebSocket to the browser endpoint, with
// flattened sessions: one connection carries the browser's own commands and those of every
// page it attached to. Calls answer on the client's own thread; so do events. The client owns
// that thread and joins it when it goes, so it must never be dropped on it: pages and callbacks
// hold it weakly.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "platform/framework/result.hpp"

namespace pelto::webview {

using framework::Result;
using Json = nlohmann::ordered_json;

// One message from the browser as the client reads it: the answer to a call (its id, and its
// result or the error's message), an event (method, params, session), or nothing it uses.
// A member of an unexpected type makes the message one the client does not use, or falls back
// as the protocol's own defaults do; it never throws.
struct DevToolsMessage {
  enum class Kind { ignored, answer, event } kind = Kind::ignored;
  std::uint64_t id = 0;
  Result<Json> answer = Json::object();
  std::string method;
  Json params = Json::object();
  std::string session;  // "" for the browser's own
};
DevToolsMessage read_devtools_message(std::string_view text);

class DevToolsClient {
 public:
  // method, params, session id ("" for the browser's own events)
  using EventHandler = std::function<void(const std::string& method, const Json& params,
                                          const std::string& session)>;
  using Reply = std::function<void(Result<Json>)>;

  // Connects to ws://host:port/path. `on_closed` runs once when the connection ends.
  static Result<std::shared_ptr<DevToolsClient>> connect(const std::string& endpoint,
                                                         EventHandler on_event,
                                                         std::function<void()> on_closed = {});
  ~DevToolsClient();
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // Answers the command's result, or its error message, or a failure once the connection ends.
  void call(std::string method, Json params, std::string session, Reply reply);
  // Waits for the answer: a blocking call, never made on a runtime thread (the check of test
  // builds aborts there), nor from an event handler or a reply (their thread).
  Result<Json> call_sync(std::string method, Json params = Json::object(), std::string session = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool connected() const;
  void close();

 private:
  struct Impl;
  explicit DevToolsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace pelto::webview
