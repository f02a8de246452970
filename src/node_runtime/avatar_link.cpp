#include "node_runtime/avatar_link.hpp"

#include <vector>

namespace pelto::node_runtime {

std::uint64_t AvatarLink::on_url(UrlListener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace(++next_, std::move(listener));
  return next_;
}

void AvatarLink::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

std::size_t AvatarLink::url_listeners() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

void AvatarLink::announce(std::string_view event, const std::string& url) {
  std::vector<UrlListener> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) l(event, url);
}

void AvatarLink::set_sender(Sender sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

pelto::async::Task<NodeResult<>> AvatarLink::send_node_event(nlohmann::json params) {
  Sender sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  if (!sender) {
    co_return std::unexpected(NodeError::web_socket("the avatar has no gateway connection"));
  }
  auto sending = sender(std::move(params));
  co_return co_await std::move(sending);
}

}  // namespace pelto::node_runtime
