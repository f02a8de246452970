#include "app/net/upstream_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/encoding/ascii.hpp"

namespace pelto::app {
namespace {

bool ipv4_private(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) ||
         in(0xA9FE0000u, 16);
}

bool ipv6_private(const std::array<unsigned char, 16>& b) {
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Applies the client's options to a handle; the first option the library refuses is the error.
framework::Result<Easy> configured_handle(const UpstreamClientOptions& o) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("the HTTP library could not create a handle"));
  auto check = [](CURLcode code, const char* what) -> framework::Result<> {
    if (code != CURLE_OK)
      return std::unexpected(std::string(what) + ": " + curl_easy_strerror(code));
    return {};
  };
  framework::Result<> r = check(curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS,
                                                 static_cast<long>(o.connect_timeout.count())),
                                "connect time-out");
  if (r && o.request_timeout) {
    r = check(curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                               static_cast<long>(o.request_timeout->count())),
              "request time-out");
  }
  // An empty proxy turns proxying off, the environment's proxy variables included.
  if (r && o.bypass_proxy)
    r = check(curl_easy_setopt(easy.get(), CURLOPT_PROXY, ""), "proxy bypass");
  if (r) r = check(curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L), "no signals");
  if (!r) return std::unexpected(r.error());
  return easy;
}

struct Collect {
  HttpResponse* response;
  std::size_t limit;
  bool too_large = false;
  bool head = false;  // a HEAD response states a length but carries no body
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::size_t bytes = size * n;
  if (c->response->body.size() + bytes > c->limit) {
    c->too_large = true;
    return 0;
  }
  c->response->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    c->response->headers.clear();  // a new response (after a 100 or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = pelto::encoding::ascii_lower(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    if (name == "content-length" && !c->head) {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      if (ec == std::errc() && end == value.data() + value.size()) {
        if (declared > c->limit) {
          c->too_large = true;
          return 0;
        }
        c->response->body.reserve(static_cast<std::size_t>(declared));
      }
    }
    c->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

}  // namespace

bool is_private_network_host(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (!u.has_authority()) return false;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      auto b = u.host_ipv4_address().to_bytes();
      return ipv4_private((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
    }
    case boost::urls::host_type::ipv6: {
      auto b = u.host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> bytes{};
      std::memcpy(bytes.data(), b.data(), 16);
      return ipv6_private(bytes);
    }
    case boost::urls::host_type::name: {
      std::string host = pelto::encoding::ascii_lower(u.host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (host.empty()) return false;
      // Browsers read numeric host forms such as 127.1 as IPv4 addresses.
      in_addr addr{};
      if (::inet_aton(host.c_str(), &addr) != 0) return ipv4_private(ntohl(addr.s_addr));
      return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
    }
    default:
      return false;
  }
}

UpstreamClientOptions upstream_client_options(std::string_view base_url) {
  UpstreamClientOptions o;
  o.request_timeout = std::chrono::milliseconds(120'000);
  o.bypass_proxy = is_private_network_host(base_url);
  return o;
}

UpstreamClientOptions native_upload_client_options(std::string_view url) {
  UpstreamClientOptions o;
  o.bypass_proxy = is_private_network_host(url);
  return o;
}

framework::Result<std::shared_ptr<UpstreamHttpClient>> build_http_client(
    UpstreamClientOptions options) {
  if (auto handle = configured_handle(options); !handle) {
    return std::unexpected("could not build the upstream HTTP client: " + handle.error().message);
  }
  return std::shared_ptr<UpstreamHttpClient>(new UpstreamHttpClient(options));
}

framework::Result<std::shared_ptr<UpstreamHttpClient>> build_upstream_http_client(
    std::string_view base_url) {
  return build_http_client(upstream_client_options(base_url));
}

framework::Result<HttpResponse> UpstreamHttpClient::perform(const HttpRequest& request) const {
  auto handle = configured_handle(options_);
  if (!handle) return std::unexpected(handle.error());
  CURL* c = handle->get();
  HttpResponse response;
  Collect collect{&response, request.max_response_bytes};
  collect.head = request.method == "HEAD";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    auto line = name + ": " + value;
    auto* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected(std::string("out of memory building headers"));
    headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collect);
  CURLcode code = curl_easy_perform(c);
  if (collect.too_large)
    return std::unexpected(framework::AppError(framework::AppErrorKind::TooLarge,
                                               std::string(kUpstreamResponseTooLarge)));
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace pelto::app
