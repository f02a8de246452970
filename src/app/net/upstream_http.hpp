#pragma once
// Private-network hosts and the HTTP client that forwards the pages' API requests.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/result.hpp"

namespace pelto::app {

// True when the URL's host is local or on a private network: "localhost", names ending in
// ".localhost" or ".local", 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, ::1, fc00::/7,
// fe80::/10. A text that is not a URL, or a URL without host, is not.
bool is_private_network_host(std::string_view url);

struct UpstreamClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole request
  // No proxy at all, neither configured nor from the environment.
  bool bypass_proxy = false;
};

// The options of the pages' API client for `base_url`: 10 s to connect, 120 s per request,
// and no proxy for a private host.
UpstreamClientOptions upstream_client_options(std::string_view base_url);
// The native file-upload client: only the connect time-out, and no proxy for a private host.
UpstreamClientOptions native_upload_client_options(std::string_view url);

// The message of a response whose body would pass the request's limit (kind TooLarge): a
// declared length over it ends the exchange before the body, otherwise reading stops at the
// first byte too many.
inline constexpr std::string_view kUpstreamResponseTooLarge = "upstream response is too large";

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::size_t max_response_bytes = 100u << 20;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
};

// An HTTP client with fixed options; shared by reference count, usable from any thread.
class UpstreamHttpClient {
 public:
  const UpstreamClientOptions& options() const { return options_; }
  framework::Result<HttpResponse> perform(const HttpRequest& request) const;

 private:
  friend framework::Result<std::shared_ptr<UpstreamHttpClient>> build_http_client(
      UpstreamClientOptions options);
  explicit UpstreamHttpClient(UpstreamClientOptions options) : options_(options) {}
  UpstreamClientOptions options_;
};

// Builds a client with these options, checking that the HTTP library takes every one of
// them. There is deliberately no fallback: a client that quietly kept the system proxy
// would send a private host's traffic through it.
framework::Result<std::shared_ptr<UpstreamHttpClient>> build_http_client(
    UpstreamClientOptions options);

// The pages' API client for `base_url`.
framework::Result<std::shared_ptr<UpstreamHttpClient>> build_upstream_http_client(
    std::string_view base_url);

}  // namespace pelto::app
