#pragma once
// Fetches an image from a public web server for the pages: only http and https, no
// credentials, only globally routable addresses (checked once and then pinned for the
// connection), no redirects, five raster types, at most 10 MiB, within 10 seconds.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::size_t kRemoteImageMaxBytes = 10'485'760;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};
// An IPv4 dotted quad or an IPv6 text (no brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// False for loopback, private, link-local, shared, multicast and reserved addresses; IPv6
// forms that carry an IPv4 address are judged by that address.
bool is_global_ip_address(const IpAddress& address);

// An image response as the HTTP client hands it over, header line by header line (status lines
// and the blank line ending each block included) and then body piece by body piece. A status
// other than 2xx, a type other than the five, or a size past the limit refuses it as soon as it
// is known.
class RemoteImageReply {
 public:
  // False once the reply is refused: the client stops reading.
  bool header_line(std::string_view line);
  bool body(std::string_view bytes);
  // {base64, mime}, or the refusal; `completed` is whether the client read to the end.
  framework::Result<framework::Json> result(bool completed) const;

 private:
  std::string body_;
  std::string content_type_;
  bool content_type_bad_ = false;
  std::optional<std::uint64_t> announced_;
  long status_ = 0;
  bool headers_done_ = false;
  std::optional<std::string> refusal_;
};

struct RemoteImageFetcher {
  // Host text as the URL gives it (an IPv6 host keeps its brackets) and port, to addresses;
  // runs on the blocking pool. The text of a failure is not shown.
  std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host,
                                                                   std::uint16_t port)>
      resolve;
  std::function<bool(const IpAddress&)> allowed = is_global_ip_address;
  std::chrono::milliseconds timeout{10'000};
  std::string ca_file{};  // extra trust for https (tests)
};
// The system resolver (getaddrinfo) and the address rule above.
RemoteImageFetcher system_remote_image_fetcher();

// {base64, mime}, or one of the short refusal texts.
pelto::async::Task<framework::Result<framework::Json>> fetch_remote_image(
    std::string raw_url, RemoteImageFetcher fetcher);

}  // namespace pelto::app
