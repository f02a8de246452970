#include "app/net/browser_hub_state.hpp"

#include "node_runtime/domains/browser_runtime/hub.hpp"

namespace pelto::app {

std::uint32_t BrowserHubState::swap_last_badge(std::uint32_t count) {
  return hub_ ? hub_->swap_unread(count) : last_badge_.exchange(count);
}

void BrowserHubState::send_to_extensions(const std::string& message) const {
  if (hub_) hub_->send_to_all_links(message);
  if (send_) send_(message);
}

}  // namespace pelto::app
