#pragma once
// The browser runtime command domain: "browser.runtime" lets an avatar act in the user's own
// browser through the companion extension. "browsers.list" is answered from the hub's link
// table; every other op goes to one connected link and waits for its answer within the call's
// budget, resending when the link is lost and sending a cancel frame when the call is
// withdrawn.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/async/cancellation_token.hpp"
#include "common/async/task.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::browser_runtime {

class BrowserLinkHub;

struct BrowserRuntimeHandler {
  std::shared_ptr<BrowserLinkHub> hub;
  std::chrono::milliseconds link_wait{5000};
};

// The budget of one call in milliseconds, from its op and `budgetMs`.
std::uint64_t browser_runtime_budget(const std::string& op, const nlohmann::json* budget_ms);

pelto::async::Task<NodeResult<nlohmann::json>> browser_runtime_handle(
    BrowserRuntimeHandler handler, nlohmann::json params, pelto::async::CancellationToken token);

// Over the process-wide hub unless a hub is given.
std::shared_ptr<const DomainFactory> browser_runtime_domain(
    std::shared_ptr<BrowserLinkHub> hub = nullptr);

}  // namespace pelto::node_runtime::browser_runtime
