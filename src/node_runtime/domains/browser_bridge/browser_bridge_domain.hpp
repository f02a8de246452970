#pragma once
// The browser bridge command domain. Its commands are listed; their bodies come later.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "common/async/reply_slot.hpp"
#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::browser_bridge {

// The requests waiting for the pages' answers, kept across re-configurations.
struct BrowserBridgeState final : RetainedState {
  std::mutex mutex;
  std::unordered_map<std::string, pelto::async::ReplySlot<nlohmann::json>> pending;
};

std::shared_ptr<const DomainFactory> browser_bridge_domain();

}  // namespace pelto::node_runtime::browser_bridge
