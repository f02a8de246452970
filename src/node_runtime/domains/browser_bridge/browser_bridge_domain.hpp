#pragma once
// The browser bridge command domain: methods only the application's own pages can serve
// (peer-to-peer transfer signalling, the camera, the location) become the event
// "node-runtime:browser-request" for the pages, and the call waits for the pages' answer,
// which comes back through the front-end command `browser_bridge_response`.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "common/clock/async_clock.hpp"
#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::browser_bridge {

// The requests waiting for the pages' answers, kept across re-configurations.
struct BrowserBridgeState final : RetainedState {
  std::mutex mutex;
  std::unordered_map<std::string, pelto::async::ReplySlot<nlohmann::json>> pending;
  // The clock the calls' answer times run on; tests move it instead of waiting.
  std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock();
};

// The pages' answer {request_id, result?, error?} for a waiting call; a Warn line when no call
// waits for it.
void browser_bridge_respond(BrowserBridgeState& state, const nlohmann::json& response);

std::shared_ptr<const DomainFactory> browser_bridge_domain();

}  // namespace pelto::node_runtime::browser_bridge
