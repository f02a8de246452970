#pragma once
// What an avatar's own gateway connection tells that avatar's domains, and how they send
// through it: the canvas addresses it announces after each handshake, and node events.
// Nothing a page emits reaches it, so a page can neither redirect the canvas nor speak for
// the avatar.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

class AvatarLink {
 public:
  using UrlListener = std::function<void(std::string_view event, const std::string& url)>;
  using Sender = std::function<pelto::async::Task<NodeResult<>>(nlohmann::json params)>;

  // Listeners run on the announcing thread and must not wait.
  std::uint64_t on_url(UrlListener listener);
  void remove(std::uint64_t id);
  std::size_t url_listeners() const;
  // The connection side: one of "node-runtime:canvas-host-url", "node-runtime:a2ui-host-url",
  // "node-runtime:canvas-content-url".
  void announce(std::string_view event, const std::string& url);

  void set_sender(Sender sender);
  // Sends "node.event" with these params through the avatar's live session.
  pelto::async::Task<NodeResult<>> send_node_event(nlohmann::json params);

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, UrlListener> listeners_;
  std::uint64_t next_ = 0;
  Sender sender_;
};

}  // namespace pelto::node_runtime
