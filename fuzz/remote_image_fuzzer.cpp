// Responses to a remote-image fetch as the HTTP client hands them over: the input's lines up to
// the blank line that ends the last header block are header lines, the rest is the body in
// pieces. An accepted image has one of the five types and at most the size limit, and a
// refusal is one of the short texts the pages show.

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/net/remote_image.hpp"
#include "common/encoding/encoding.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = pelto::fuzz::as_text(data, size);
  pelto::app::RemoteImageReply reply;
  bool reading = true;
  while (reading && !rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    reading = reply.header_line(line);
    // A blank line ends a block; another block follows only after an interim status.
    if ((line == "\r\n" || line == "\n") && !rest.starts_with("HTTP/")) break;
  }
  for (std::size_t at = 0; reading && at < rest.size(); at += 1000) {
    reading = reply.body(rest.substr(at, 1000));
  }
  const auto result = reply.result(reading);
  if (result) {
    const auto mime = (*result)["mime"].get<std::string>();
    static const std::string kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                         "image/bmp"};
    if (std::find(std::begin(kTypes), std::end(kTypes), mime) == std::end(kTypes)) {
      pelto::fuzz::fail("an image of another type: " + mime);
    }
    auto bytes = pelto::encoding::base64_decode((*result)["base64"].get<std::string>());
    if (!bytes || bytes->empty() || bytes->size() > pelto::app::kRemoteImageMaxBytes) {
      pelto::fuzz::fail("an image body outside the limits");
    }
  } else {
    static const std::string kRefusals[] = {"could not fetch", "could not read", "not an image",
                                            "too large"};
    if (std::find(std::begin(kRefusals), std::end(kRefusals), result.error().message) ==
        std::end(kRefusals)) {
      pelto::fuzz::fail("an unexpected refusal: " + result.error().message);
    }
  }
  return 0;
}
