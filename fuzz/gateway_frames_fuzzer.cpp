// Gateway protocol frames as the socket hands them over.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto::node_runtime;
  const auto text = pelto::fuzz::as_text(data, size);
  auto frame = parse_gateway_frame(text);
  if (!frame) return 0;
  if (auto* req = std::get_if<GatewayReq>(&*frame)) (void)caps_debug_text(req->params);
  (void)utf8_prefix(text, size / 2);

  // A frame read once is written, read and written again to the same text.
  auto written = frame_to_json(std::move(*frame));
  if (!written) pelto::fuzz::fail("a parsed frame cannot be written");
  auto reread = parse_gateway_frame(*written);
  if (!reread) pelto::fuzz::fail("a written frame does not parse: " + *written);
  auto rewritten = frame_to_json(std::move(*reread));
  if (!rewritten || *rewritten != *written) pelto::fuzz::fail("frame round trip changed the text");
  return 0;
}
