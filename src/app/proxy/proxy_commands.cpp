#include "app/proxy/proxy_commands.hpp"

#include <mutex>

#include "app/net/upstream_http.hpp"
#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"

namespace pelto::app::proxy {
namespace {

using pelto::encoding::trim_ascii_space;

std::string trim_target(std::string_view url) {
  auto t = trim_ascii_space(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

std::string normalise_proxy_target(std::string_view url) {
  auto t = trim_target(url);
  if (t.empty()) return std::string(kDefaultApiBaseUrl);
  if (const auto lowered = pelto::encoding::ascii_lower(t);
      lowered.starts_with("http://") || lowered.starts_with("https://")) {
    return t;
  }
  if (is_private_network_host("http://" + t)) return "http://" + t;
  return "https://" + t;
}

framework::Result<> set_proxy_target(ProxyState& state, std::string_view url) {
  auto stored = normalise_proxy_target(url);
  {
    std::unique_lock lock(state.lock());
    auto client = build_upstream_http_client(stored);
    if (!client) return std::unexpected(client.error());
    state.fields().api_base_url = stored;
    state.fields().api_client = std::move(*client);
  }
  pelto::log::get("app")->info("set_proxy_target: {}", stored);
  return {};
}

framework::Result<> set_mcp_proxy_target(ProxyState& state, const std::optional<std::string>& url) {
  auto stored = url ? trim_target(*url) : std::string();
  {
    std::unique_lock lock(state.lock());
    if (stored.empty()) {
      state.fields().mcp_base_url.reset();
      state.fields().mcp_client.reset();
    } else {
      auto client = build_upstream_http_client(stored);
      if (!client) return std::unexpected(client.error());
      state.fields().mcp_base_url = stored;
      state.fields().mcp_client = std::move(*client);
    }
  }
  pelto::log::get("app")->info("set_mcp_proxy_target: {}",
                               stored.empty() ? "(follows api_url)" : stored);
  return {};
}

framework::Result<> set_proxy_auth_token(ProxyState& state,
                                         const std::optional<std::string>& token) {
  auto trimmed = token ? std::string(trim_ascii_space(*token)) : std::string();
  bool set = !trimmed.empty();
  {
    std::unique_lock lock(state.lock());
    if (!set) {
      state.fields().auth_token.reset();
    } else {
      state.fields().auth_token = std::move(trimmed);
    }
  }
  pelto::log::get("app")->info("set_proxy_auth_token: {}", set ? "token set" : "token cleared");
  return {};
}

}  // namespace pelto::app::proxy
