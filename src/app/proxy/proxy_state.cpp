#include "app/proxy/proxy_state.hpp"

#include <mutex>

namespace pelto::app {

framework::Result<std::shared_ptr<ProxyState>> ProxyState::create(std::string api_base_url) {
  auto client = build_upstream_http_client(api_base_url);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<ProxyState> state(new ProxyState());
  state->fields_.api_base_url = std::move(api_base_url);
  state->fields_.api_client = std::move(*client);
  return state;
}

ProxyFields ProxyState::snapshot() const {
  std::shared_lock lock(mu_);
  return fields_;
}

}  // namespace pelto::app
