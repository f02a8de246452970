#include "node_runtime/domains/browser_runtime/hub.hpp"

#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/app_handle.hpp"

namespace pelto::node_runtime::browser_runtime {

using nlohmann::json;

void BrowserLink::discard() {
  if (sender) sender->close_senders();
  for (auto& [id, slot] : pending) slot.close();
  pending.clear();
}

nlohmann::ordered_json browser_info_json(const BrowserInfo& info) {
  return {{"browserId", info.browser_id},
          {"label", info.label},
          {"extensionVersion", info.extension_version},
          {"protocolVersion", info.protocol_version},
          {"connectedAt", info.connected_at},
          {"lastActiveAt", info.last_active_at}};
}

BrowserLinkHub::BrowserLinkHub(HubSettings settings, std::string token)
    : settings_(std::move(settings)), token_(std::move(token)) {
  if (!settings_.clock) settings_.clock = pelto::clock::system_async_clock();
  created_at_ = settings_.clock->now();
  reply_deadlines_ = std::make_shared<ReplyDeadlines>(settings_.clock);
}

std::shared_ptr<BrowserLinkHub> BrowserLinkHub::create(HubSettings settings) {
  auto token = pelto::encoding::hex_encode(pelto::encoding::random_bytes(32));
  return std::make_shared<BrowserLinkHub>(std::move(settings), std::move(token));
}

std::optional<std::uint16_t> BrowserLinkHub::port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

void BrowserLinkHub::set_port(std::uint16_t port) {
  std::lock_guard lock(port_mu_);
  if (!port_) port_ = port;
}

void BrowserLinkHub::notify_link_changed() {
  pelto::async::ReplySlot<bool> fired;
  {
    std::lock_guard lock(state_mu_);
    fired = std::exchange(link_changed_, pelto::async::ReplySlot<bool>());
  }
  fired.set(true);
}

void BrowserLinkHub::set_unread(std::uint32_t count) {
  if (unread_.exchange(count) == count) return;
  send_to_all_links(badge_update_message(count).dump());
}

void BrowserLinkHub::send_to_all_links(const std::string& text) {
  std::lock_guard lock(state_mu_);
  for (auto& [id, link] : state_.links) link.sender->push(OutFrame{text});
}

void BrowserLinkHub::keep_accept_task(pelto::async::TaskHandle task) {
  std::lock_guard lock(task_mu_);
  accept_task_ = std::move(task);
}

void BrowserLinkHub::link_disconnected(const std::string& browser_id) {
  (void)events_.publish(HubEvent{browser_id, link_lost_frame()});
}

std::shared_ptr<BrowserLinkHub> browser_link_hub() {
  // Never destroyed: sessions and forwarders may still wait on it while the process exits.
  static const auto* hub = new std::shared_ptr<BrowserLinkHub>(BrowserLinkHub::create());
  return *hub;
}

json badge_update_message(std::uint32_t unread) { return {{"type", "badge"}, {"unread", unread}}; }

json link_lost_frame() {
  return {
      {"event", "runtime.disconnected"}, {"payload", json::object()}, {"type", "event"}, {"v", 1}};
}

BrowserLink* find_link(HubState& state, const std::string& browser_id) {
  auto it = state.links.find(browser_id);
  return it == state.links.end() ? nullptr : &it->second;
}

pelto::async::Task<void> forward_extension_events(
    std::shared_ptr<AppHandle> app,
    std::shared_ptr<pelto::async::BroadcastReceiver<HubEvent>> receiver) {
  auto log = pelto::log::get("browser_runtime");
  for (;;) {
    auto next = receiver->recv();
    auto received = co_await std::move(next);
    if (auto* lagged = std::get_if<pelto::async::BroadcastReceiver<HubEvent>::Lagged>(&received)) {
      log->warn("[browser_runtime] skipped {} stale extension events", lagged->lost);
      continue;
    }
    if (std::holds_alternative<pelto::async::BroadcastReceiver<HubEvent>::Closed>(received))
      co_return;
    auto& event = std::get<HubEvent>(received);
    nlohmann::ordered_json payload;
    payload["browserId"] = event.browser_id;
    payload["frame"] = event.frame;
    if (auto emitted = app->emit("browser-extension-event", payload); !emitted) {
      log->warn("[browser_runtime] extension event delivery failed: {}", emitted.error());
    }
  }
}

}  // namespace pelto::node_runtime::browser_runtime
