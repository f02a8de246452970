// minisign public keys and signatures: the input holds a public-key file, a signature file and
// the signed data, cut at NUL bytes. A check either passes or fails with its reason; it passes
// only for a signature that also passes with the same key after a round through Base64, and a
// signature that passes fails for any other data.

#include <cstdint>
#include <string>

#include "app/update/minisign.hpp"
#include "common/encoding/encoding.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = pelto::fuzz::split_parts(pelto::fuzz::as_text(data, size), {"", "", ""});
  const std::string& key = parts[0];
  const std::string& signature = parts[1];
  const std::string& signed_data = parts[2];
  auto text = pelto::app::update::verify_minisign_text(key, signature, signed_data);
  auto encoded = pelto::app::update::verify_minisign(
      pelto::encoding::base64_encode(key), pelto::encoding::base64_encode(signature), signed_data);
  if (text.has_value() != encoded.has_value()) {
    pelto::fuzz::fail("the Base64 forms of a key and signature check differently");
  }
  if (text && pelto::app::update::verify_minisign_text(key, signature, signed_data + "x")) {
    pelto::fuzz::fail("a signature passed for data it does not sign");
  }
  if (!text && text.error().empty()) pelto::fuzz::fail("a refusal without a reason");
  return 0;
}
