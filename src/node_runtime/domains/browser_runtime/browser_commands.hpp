#pragma once
// The pages' own way to the user's browser, without the gateway: the link status, one
// browser-runtime call and its cancellation, and one management call to a named link.

#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/cancellation_token.hpp"
#include "common/async/task.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"

namespace pelto::node_runtime::browser_runtime {

// The running calls by requestId, and cancels that came before their call: kept 60 seconds,
// at most 256.
class BrowserCancelRegistry {
 public:
  explicit BrowserCancelRegistry(
      std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock())
      : clock_(std::move(clock)) {}

  // The new call's token, or the error text.
  std::expected<pelto::async::CancellationToken, std::string> begin(const std::string& id);
  void end(const std::string& id);
  void cancel(const std::string& id);
  std::size_t early_cancels();

 private:
  void expire_locked();

  std::shared_ptr<pelto::clock::AsyncClock> clock_;
  std::mutex mu_;
  std::map<std::string, pelto::async::CancellationToken> active_;
  std::map<std::string, pelto::clock::AsyncClock::TimePoint> cancelled_early_;
};
BrowserCancelRegistry& browser_cancel_registry();

// The front-end browser-runtime ops and extension management methods, in order.
extern const std::vector<std::string_view> kFrontendBrowserOps;
extern const std::vector<std::string_view> kExtensionMethods;

nlohmann::ordered_json browser_extension_status(BrowserLinkHub& hub);
pelto::async::Task<std::expected<nlohmann::json, std::string>> browser_runtime_request(
    std::shared_ptr<BrowserLinkHub> hub, BrowserCancelRegistry& registry, nlohmann::json request);
void browser_runtime_cancel(BrowserCancelRegistry& registry, const std::string& request_id);
pelto::async::Task<std::expected<nlohmann::json, std::string>> browser_extension_request(
    std::shared_ptr<BrowserLinkHub> hub, std::string browser_id, std::string method,
    nlohmann::json params);

}  // namespace pelto::node_runtime::browser_runtime
