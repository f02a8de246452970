#include "app/net/remote_image.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/async/blocking.hpp"
#include "common/async/deadline.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                       "image/bmp"};

bool ipv4_global(const std::uint8_t* b) {
  const std::uint32_t a =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000u, 8) || in(0x0A000000u, 8) || in(0x64400000u, 10) || in(0x7F000000u, 8) ||
           in(0xA9FE0000u, 16) || in(0xAC100000u, 12) || in(0xC0000000u, 16) ||
           in(0xC0A80000u, 16) || in(0xE0000000u, 3));
}

std::string lower_ascii_trimmed(std::string_view s) {
  return pelto::encoding::ascii_lower(pelto::encoding::trim_ascii_space(s));
}

// What the transfer learns, filled by libcurl's callbacks on the blocking pool.
struct Transfer {
  std::vector<IpAddress> vetted;
  RemoteImageReply reply;
};

std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

curl_socket_t open_vetted_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  auto ip = from_sockaddr(&address->addr);
  // Only an address that was checked may be connected to, whatever the client resolved.
  if (!ip || std::find(t->vetted.begin(), t->vetted.end(), *ip) == t->vetted.end())
    return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<Transfer*>(user)->reply.header_line(std::string_view(data, size * n))
             ? size * n
             : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<Transfer*>(user)->reply.body(std::string_view(data, size * n)) ? size * n : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

fw::Result<fw::Json> perform(const std::string& url, const std::string& host, std::uint16_t port,
                             std::vector<IpAddress> vetted, std::chrono::milliseconds left,
                             const std::string& ca_file) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("the HTTP library could not create a handle"));
  CURL* c = easy.get();
  Transfer t;
  t.vetted = std::move(vetted);
  // The name is pinned to the checked addresses: the client never resolves it again, and keeps
  // it for Host, SNI and the certificate check.
  std::string pin = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < t.vetted.size(); ++i) {
    if (i) pin += ",";
    pin += t.vetted[i].v6 ? "[" + t.vetted[i].text() + "]" : t.vetted[i].text();
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve(curl_slist_append(nullptr, pin.c_str()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_vetted_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  // A proxy would resolve the name itself.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  return t.reply.result(curl_easy_perform(c) == CURLE_OK);
}

}  // namespace

// At the end of each header block the status, type and announced length decide whether the
// body is read at all.
bool RemoteImageReply::header_line(std::string_view line) {
  // The final block decided; what the client hands over after it (trailers of a chunked body)
  // changes nothing.
  if (headers_done_) return true;
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    status_ =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    content_type_.clear();
    content_type_bad_ = false;
    announced_.reset();
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    if (status_ >= 100 && status_ < 200) return true;  // an interim block
    headers_done_ = true;
    if (status_ < 200 || status_ > 299) {
      refusal_ = "could not fetch";
      return false;
    }
    auto type = content_type_bad_ ? std::string() : content_type_;
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    type = lower_ascii_trimmed(type);
    if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
      refusal_ = "not an image";
      return false;
    }
    content_type_ = type;
    if (announced_ && *announced_ > kRemoteImageMaxBytes) {
      refusal_ = "too large";
      return false;
    }
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  auto name = pelto::encoding::ascii_lower(line.substr(0, colon));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  if (name == "content-type") {
    content_type_ = std::string(value);
    content_type_bad_ = std::any_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u != '\t' && (u < 0x20 || u > 0x7E);
    });
  } else if (name == "content-length") {
    auto v = pelto::encoding::trim_ascii_space(value);
    std::uint64_t len = 0;
    bool digits = !v.empty() && v.size() <= 19;
    for (char c : v) {
      if (c < '0' || c > '9')
        digits = false;
      else
        len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) announced_ = len;
  }
  return true;
}

bool RemoteImageReply::body(std::string_view bytes) {
  // One byte past the limit is enough to know; memory stays bounded whatever is announced.
  if (body_.size() + bytes.size() > kRemoteImageMaxBytes) {
    refusal_ = "too large";
    return false;
  }
  body_.append(bytes);
  return true;
}

fw::Result<fw::Json> RemoteImageReply::result(bool completed) const {
  if (refusal_) return std::unexpected(*refusal_);
  if (!completed)
    return std::unexpected(std::string(headers_done_ ? "could not read" : "could not fetch"));
  if (!headers_done_) return std::unexpected(std::string("could not fetch"));
  if (body_.empty()) return std::unexpected(std::string("too large"));
  return fw::Json{{"base64", pelto::encoding::base64_encode(body_)}, {"mime", content_type_}};
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool is_global_ip_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return ipv4_global(b.data());
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t x) { return x == 0; });
  };
  if (zero(0, 16)) return false;                // ::
  if (zero(0, 15) && b[15] == 1) return false;  // ::1
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return ipv4_global(b.data() + 12);
  // IPv4-compatible, NAT64 and 6to4 forms carry an IPv4 address a gateway would reach.
  if (zero(0, 12)) return ipv4_global(b.data() + 12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12))
    return ipv4_global(b.data() + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return ipv4_global(b.data() + 2);
  if (b[0] == 0xff) return false;                           // ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

RemoteImageFetcher system_remote_image_fetcher() {
  RemoteImageFetcher f;
  f.resolve = [](const std::string& host,
                 std::uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
    if (auto literal = parse_ip_address(host); literal && !literal->v6)
      return std::vector<IpAddress>{*literal};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (auto* a = list; a; a = a->ai_next) {
      if (auto ip = from_sockaddr(a->ai_addr);
          ip && std::find(out.begin(), out.end(), *ip) == out.end())
        out.push_back(*ip);
    }
    ::freeaddrinfo(list);
    return out;
  };
  return f;
}

pelto::async::Task<fw::Result<fw::Json>> fetch_remote_image(std::string raw_url,
                                                            RemoteImageFetcher fetcher) {
  const auto started = Clock::now();
  auto url = boost::urls::parse_uri_reference(raw_url);
  if (!url || !url->has_scheme()) co_return std::unexpected(std::string("not a URL"));
  const auto scheme = pelto::encoding::ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https")
    co_return std::unexpected("unsupported scheme " + scheme);
  if (!url->encoded_user().empty() || url->has_password())
    co_return std::unexpected(std::string("credentials in URL"));
  const std::string host(url->encoded_host());
  if (auto literal = parse_ip_address(host); literal && !fetcher.allowed(*literal))
    co_return std::unexpected(std::string("that address is not reachable"));
  if (!url->has_authority() || host.empty()) co_return std::unexpected(std::string("no host"));
  std::uint16_t port = scheme == "http" ? 80 : 443;
  if (url->has_port() && !url->port().empty()) {
    auto number = std::strtoul(std::string(url->port()).c_str(), nullptr, 10);
    if (number > 65535) co_return std::unexpected(std::string("not a URL"));
    port = static_cast<std::uint16_t>(number);
  }
  // Name resolution counts inside the request's own time.
  auto resolve = fetcher.resolve;
  auto lookup = pelto::async::run_blocking([resolve, host, port] { return resolve(host, port); });
  auto bounded = pelto::async::with_deadline(std::move(lookup), fetcher.timeout);
  auto resolved = co_await std::move(bounded);
  if (!resolved || !*resolved || (*resolved)->empty())
    co_return std::unexpected(std::string("could not resolve host"));
  for (const auto& ip : **resolved) {
    if (!fetcher.allowed(ip))
      co_return std::unexpected(std::string("that address is not reachable"));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fetcher.timeout -
                                                                    (Clock::now() - started));
  if (left.count() <= 0) co_return std::unexpected(std::string("could not fetch"));
  // The client needs the name without the brackets of URL syntax.
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  auto op = pelto::async::run_blocking(
      [url = std::string(url->buffer()), name, port, vetted = **resolved, left,
       ca = fetcher.ca_file] { return perform(url, name, port, vetted, left, ca); });
  co_return co_await std::move(op);
}

}  // namespace pelto::app
