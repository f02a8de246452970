#pragma once
// The browser link's hub as far as the tray's unread badge goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelto::node_runtime::browser_runtime {
class BrowserLinkHub;
}

namespace pelto::app {

// The last count sent to the extensions, and how a message reaches them.
class BrowserHubState {
 public:
  explicit BrowserHubState(std::function<void(const std::string&)> send = {})
      : send_(std::move(send)) {}
  explicit BrowserHubState(
      std::shared_ptr<pelto::node_runtime::browser_runtime::BrowserLinkHub> hub)
      : hub_(std::move(hub)) {}
  // Stores the count; the one it replaced.
  std::uint32_t swap_last_badge(std::uint32_t count);
  void send_to_extensions(const std::string& message) const;

 private:
  std::atomic<std::uint32_t> last_badge_{0};
  std::function<void(const std::string&)> send_;
  std::shared_ptr<pelto::node_runtime::browser_runtime::BrowserLinkHub> hub_;
};

}  // namespace pelto::app
