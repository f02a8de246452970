#include "app/update/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/encoding/encoding.hpp"

namespace pelto::app::update {
namespace {

using Fail = std::unexpected<std::string>;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(std::string_view key, std::string_view sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return Fail("the signature's hash could not be computed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// The Base64 line after the comment line.
std::expected<std::string, std::string> decoded_line(std::string_view line, const char* what) {
  auto bytes = pelto::encoding::base64_decode(line);
  if (!bytes) return Fail(std::string("invalid ") + what + " encoding");
  return std::move(*bytes);
}

}  // namespace

std::expected<void, std::string> verify_minisign_text(std::string_view public_key_file,
                                                      std::string_view signature_file,
                                                      std::string_view data) {
  auto key_lines = lines_of(public_key_file);
  if (key_lines.size() < 2) return Fail("invalid public key");
  auto key = decoded_line(key_lines[1], "public key");
  if (!key) return Fail(key.error());
  if (key->size() != 42 || key->substr(0, 2) != "Ed") return Fail("invalid public key");
  auto sig_lines = lines_of(signature_file);
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return Fail("invalid signature");
  auto sig = decoded_line(sig_lines[1], "signature");
  if (!sig) return Fail(sig.error());
  if (sig->size() != 74) return Fail("invalid signature");
  const auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Fail("unsupported signature algorithm");
  if (sig->substr(2, 8) != key->substr(2, 8))
    return Fail("the signature was made with another key");
  const auto public_bytes = std::string_view(*key).substr(10, 32);
  const auto file_sig = std::string_view(*sig).substr(10, 64);
  std::string hashed;
  if (algorithm == "ED") {
    auto h = blake2b512(data);
    if (!h) return Fail(h.error());
    hashed = std::move(*h);
  }
  if (!ed25519_verify(public_bytes, file_sig, algorithm == "ED" ? std::string_view(hashed) : data))
    return Fail("signature verification failed");
  auto global = decoded_line(sig_lines[3], "trusted comment signature");
  if (!global) return Fail(global.error());
  if (global->size() != 64) return Fail("invalid trusted comment signature");
  std::string signed_comment(file_sig);
  signed_comment += sig_lines[2].substr(std::string_view("trusted comment: ").size());
  if (!ed25519_verify(public_bytes, *global, signed_comment))
    return Fail("trusted comment verification failed");
  return {};
}

std::expected<void, std::string> verify_minisign(std::string_view public_key,
                                                 std::string_view signature,
                                                 std::string_view data) {
  auto key = pelto::encoding::base64_decode(public_key);
  if (!key) return Fail("invalid public key encoding");
  auto sig = pelto::encoding::base64_decode(signature);
  if (!sig) return Fail("invalid signature encoding");
  return verify_minisign_text(*key, *sig, data);
}

}  // namespace pelto::app::update
