#include "node_runtime/domains/browser_runtime/browser_commands.hpp"

#include <algorithm>

#include "common/async/race.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/browser_runtime/browser_runtime_domain.hpp"
#include "node_runtime/domains/browser_runtime/link_start.hpp"

namespace pelto::node_runtime::browser_runtime {

using nlohmann::json;

const std::vector<std::string_view> kFrontendBrowserOps = {
    "browsers.list", "state",        "act",           "navigate",        "tabs",       "dialog",
    "upload.begin",  "upload.chunk", "upload.commit", "attachment.read", "session.end"};
const std::vector<std::string_view> kExtensionMethods = {
    "runtime.capabilities", "runtime.subscribe", "runtime.unsubscribe", "notifications.show",
    "browser.session.authorize"};

namespace {

constexpr auto kEarlyCancelLife = std::chrono::seconds(60);
constexpr std::size_t kMaxEarlyCancels = 256;

bool valid_request_id(const std::string& id) { return !id.empty() && id.size() <= 128; }

}  // namespace

void BrowserCancelRegistry::expire_locked() {
  const auto now = clock_->now();
  std::erase_if(cancelled_early_,
                [&](const auto& entry) { return now - entry.second >= kEarlyCancelLife; });
}

std::expected<pelto::async::CancellationToken, std::string> BrowserCancelRegistry::begin(
    const std::string& id) {
  std::lock_guard lock(mu_);
  expire_locked();
  if (cancelled_early_.contains(id))
    return std::unexpected(std::string("browser.runtime cancelled"));
  if (active_.contains(id)) return std::unexpected(std::string("duplicate requestId"));
  pelto::async::CancellationToken token;
  active_.emplace(id, token);
  return token;
}

void BrowserCancelRegistry::end(const std::string& id) {
  std::lock_guard lock(mu_);
  active_.erase(id);
}

void BrowserCancelRegistry::cancel(const std::string& id) {
  if (!valid_request_id(id)) return;
  std::lock_guard lock(mu_);
  expire_locked();
  if (auto it = active_.find(id); it != active_.end()) {
    it->second.cancel();
    return;
  }
  if (cancelled_early_.size() >= kMaxEarlyCancels && !cancelled_early_.contains(id)) {
    auto oldest =
        std::min_element(cancelled_early_.begin(), cancelled_early_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    cancelled_early_.erase(oldest);
  }
  cancelled_early_[id] = clock_->now();
}

std::size_t BrowserCancelRegistry::early_cancels() {
  std::lock_guard lock(mu_);
  return cancelled_early_.size();
}

BrowserCancelRegistry& browser_cancel_registry() {
  static auto* registry = new BrowserCancelRegistry();
  return *registry;
}

nlohmann::ordered_json browser_extension_status(BrowserLinkHub& hub) {
  nlohmann::ordered_json status;
  status["listening"] = hub.port().has_value();
  std::vector<std::string> hosts;
  bool ever = false;
  {
    std::lock_guard lock(hub.state_mutex());
    hosts = hub.state().registered_hosts;
  }
  {
    std::lock_guard lock(hub.state_mutex());
    ever = hub.state().ever_connected;
  }
  status["registeredHosts"] = hosts;
  status["everConnected"] = ever;
  auto browsers = nlohmann::ordered_json::array();
  for (const auto& info : list_links(hub)) browsers.push_back(browser_info_json(info));
  status["browsers"] = std::move(browsers);
  auto dir = unpacked_extension_dir();
  status["bundledExtensionDir"] = dir ? nlohmann::ordered_json(dir->string()) : nullptr;
  return status;
}

pelto::async::Task<std::expected<json, std::string>> browser_runtime_request(
    std::shared_ptr<BrowserLinkHub> hub, BrowserCancelRegistry& registry, json request) {
  std::string op;
  if (request.is_object()) {
    auto it = request.find("op");
    if (it != request.end() && it->is_string()) op = it->get<std::string>();
  }
  if (std::find(kFrontendBrowserOps.begin(), kFrontendBrowserOps.end(), op) ==
      kFrontendBrowserOps.end()) {
    co_return std::unexpected(std::string("unsupported frontend browser operation"));
  }
  auto id = request.find("requestId");
  if (id == request.end() || !id->is_string() || !valid_request_id(id->get<std::string>())) {
    co_return std::unexpected(std::string("missing requestId"));
  }
  const std::string request_id = id->get<std::string>();
  auto token = registry.begin(request_id);
  if (!token) co_return std::unexpected(token.error());
  auto body = browser_runtime_handle(BrowserRuntimeHandler{hub, std::chrono::seconds(5)},
                                     std::move(request), *token);
  NodeResult<json> result = std::unexpected(NodeError::internal("browser.runtime did not run"));
  try {
    result = co_await std::move(body);
  } catch (...) {
    registry.end(request_id);
    throw;
  }
  registry.end(request_id);
  if (!result) co_return std::unexpected(result.error().display());
  co_return std::move(*result);
}

void browser_runtime_cancel(BrowserCancelRegistry& registry, const std::string& request_id) {
  registry.cancel(request_id);
}

pelto::async::Task<std::expected<json, std::string>> browser_extension_request(
    std::shared_ptr<BrowserLinkHub> hub, std::string browser_id, std::string method, json params) {
  if (std::find(kExtensionMethods.begin(), kExtensionMethods.end(), method) ==
      kExtensionMethods.end()) {
    co_return std::unexpected(std::string("unsupported extension method"));
  }
  const std::string id =
      "extension:" + pelto::encoding::hex_encode(pelto::encoding::random_bytes(16));
  json frame{{"v", 1}, {"type", "request"}, {"id", id}, {"method", method}, {"params", params}};
  // The wait counts from the send: the frame may be out before the send returns.
  const auto deadline = hub->clock().now() + std::chrono::seconds(5);
  auto sent = hub_send_or_drop_link(*hub, browser_id, id, frame.dump());
  if (sent.outcome != SendOutcome::Sent) {
    co_return std::unexpected(std::string("browser extension disconnected"));
  }
  auto reply_wait = sent.reply.wait();
  auto timer = hub->clock().sleep_until(deadline);
  auto raced = pelto::async::race(std::move(reply_wait), std::move(timer));
  auto outcome = co_await std::move(raced);
  forget_pending(*hub, browser_id, id);
  if (outcome.index() == 1) {
    co_return std::unexpected(
        std::string("extension did not answer; update the extension and try again"));
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return std::unexpected(std::string("browser extension disconnected"));
  if (reply->is_object()) {
    auto ok = reply->find("ok");
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = reply->find("result");
      co_return result == reply->end() ? json(nullptr) : *result;
    }
    std::string code, message;
    auto error = reply->find("error");
    if (error != reply->end() && error->is_object()) {
      auto text = [&](const char* key) {
        auto it = error->find(key);
        return it != error->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      code = text("code");
      message = text("message");
    }
    if (!code.empty() && !message.empty()) co_return std::unexpected(code + ": " + message);
    if (!code.empty()) co_return std::unexpected(code);
    if (!message.empty()) co_return std::unexpected(message);
  }
  co_return std::unexpected(std::string("extension rejected request"));
}

}  // namespace pelto::node_runtime::browser_runtime
