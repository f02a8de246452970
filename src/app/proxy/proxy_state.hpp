#pragma once
// The shared upstream state of the pages' request handler: base URLs, bearer token and the
// clients built for them.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/net/upstream_http.hpp"
#include "platform/framework/result.hpp"

namespace pelto::app {

// The service's API base URL until the pages set another.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://app.pelto.ai";

struct ProxyFields {
  std::string api_base_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> mcp_base_url;
  std::shared_ptr<UpstreamHttpClient> api_client;
  std::shared_ptr<UpstreamHttpClient> mcp_client;
};

class ProxyState {
 public:
  // Fails only when the API client cannot be built.
  static framework::Result<std::shared_ptr<ProxyState>> create(std::string api_base_url);

  // A copy of the fields under the read lock.
  ProxyFields snapshot() const;

  std::shared_mutex& lock() const { return mu_; }
  ProxyFields& fields() { return fields_; }  // hold lock() while touching these

 private:
  ProxyState() = default;
  mutable std::shared_mutex mu_;
  ProxyFields fields_;
};

}  // namespace pelto::app
