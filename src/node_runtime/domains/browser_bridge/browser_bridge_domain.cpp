#include "node_runtime/domains/browser_bridge/browser_bridge_domain.hpp"

#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/async/race.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::browser_bridge {

using nlohmann::json;

namespace {

struct BrowserBridge {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<BrowserBridgeState> state;
};

std::chrono::seconds answer_time(std::string_view method) {
  return method == "camera.snap" || method == "camera.clip" ? std::chrono::seconds(60)
                                                            : std::chrono::seconds(30);
}

// Removes the call's entry however the call ends, its abandonment included.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<BrowserBridgeState> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  ~PendingEntry() {
    std::lock_guard lock(state_->mutex);
    state_->pending.erase(id_);
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  std::shared_ptr<BrowserBridgeState> state_;
  std::string id_;
};

pelto::async::Task<CommandResult> bridge_request(std::shared_ptr<BrowserBridge> bridge, json params,
                                                 Invocation call) {
  const std::string method(call.command);
  const auto wait = answer_time(method);
  const std::string request_id = pelto::encoding::uuid_v4();
  pelto::async::ReplySlot<json> slot;
  {
    std::lock_guard lock(bridge->state->mutex);
    if (auto old = bridge->state->pending.find(request_id); old != bridge->state->pending.end()) {
      old->second.close();
    }
    bridge->state->pending.insert_or_assign(request_id, slot);
  }
  PendingEntry entry(bridge->state, request_id);
  nlohmann::ordered_json payload;
  payload["request_id"] = request_id;
  payload["capability"] = method;
  payload["params"] = params;
  if (auto emitted = bridge->app->emit("node-runtime:browser-request", payload); !emitted) {
    co_return std::unexpected(
        NodeError::browser_bridge("Failed to emit browser request: " + emitted.error()));
  }
  auto answer = slot.wait();
  auto timer = bridge->state->clock->sleep_for(wait);
  auto raced = pelto::async::race(std::move(answer), std::move(timer));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    co_return std::unexpected(NodeError::timeout(
        fmt::format("Browser bridge request '{}' timed out after {}s", method, wait.count())));
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) {
    co_return std::unexpected(NodeError::browser_bridge("Browser bridge response channel dropped"));
  }
  if (auto error = reply->find("error"); error != reply->end() && error->is_string()) {
    co_return std::unexpected(NodeError::browser_bridge(error->get<std::string>()));
  }
  auto result = reply->find("result");
  co_return result == reply->end() ? json(nullptr) : *result;
}

const CommandTable<BrowserBridge>& table() {
  static const CommandTable<BrowserBridge> rows = {
      {"pelto.transfer.p2p.negotiate", whole_params, bridge_request},
      {"pelto.transfer.p2p.sendChunk", whole_params, bridge_request},
      {"pelto.transfer.p2p.close", whole_params, bridge_request},
      {"camera.list", whole_params, bridge_request},
      {"camera.snap", whole_params, bridge_request},
      {"camera.clip", whole_params, bridge_request},
      {"location.get", whole_params, bridge_request},
  };
  return rows;
}

class BrowserBridgeFactory final : public TableFactory<BrowserBridge> {
 public:
  BrowserBridgeFactory() : TableFactory("browser_bridge", table()) {}

  pelto::async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan) const override {
    co_return std::make_shared<BrowserBridgeState>();
  }

 protected:
  std::shared_ptr<BrowserBridge> make(DomainLoan loan) const override {
    auto state = std::dynamic_pointer_cast<BrowserBridgeState>(loan.retained);
    if (!state) state = std::make_shared<BrowserBridgeState>();
    return std::make_shared<BrowserBridge>(BrowserBridge{loan.app, std::move(state)});
  }
};

}  // namespace

void browser_bridge_respond(BrowserBridgeState& state, const json& response) {
  std::string id;
  if (auto it = response.find("request_id"); it != response.end() && it->is_string()) id = *it;
  pelto::async::ReplySlot<json> slot;
  bool found = false;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.pending.find(id); it != state.pending.end()) {
      slot = it->second;
      state.pending.erase(it);
      found = true;
    }
  }
  if (found) {
    (void)slot.set(response);
  } else {
    pelto::log::get("node_runtime::browser_bridge")
        ->warn("Received browser bridge response for unknown request: {}", id);
  }
}

std::shared_ptr<const DomainFactory> browser_bridge_domain() {
  return std::make_shared<BrowserBridgeFactory>();
}

}  // namespace pelto::node_runtime::browser_bridge
