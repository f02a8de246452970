#pragma once
// Byte encodings, digests and randomness shared by every subsystem; OpenSSL underneath.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pelto::encoding {

struct DecodeError {
  std::string message;
};

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Bytes as UTF-8, each ill-formed sequence (its maximal part) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at byte `i` (its code point in `out`), or 0
// when the bytes there are not one.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out);
// Appends the UTF-8 form of `cp` (one to four bytes); the caller keeps it a valid scalar value.
void append_utf8(std::string& out, char32_t cp);

// Unicode's White_Space property: the ASCII spaces and controls \t to \r, NEL, NBSP and the
// other space separators, and the line and paragraph separators.
bool is_unicode_white_space(char32_t c);
// Without leading and trailing Unicode white space; bytes that are not UTF-8 are kept.
std::string_view trim_unicode_white_space(std::string_view text);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no whitespace, no stray bits in the last symbol.
std::expected<std::string, DecodeError> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), with or without "=" padding.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict: padding must match `pad` (padded input has a length divisible by 4).
std::expected<std::string, DecodeError> base64url_decode(std::string_view text, bool pad = false);

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
// Accepts upper and lower case; an odd length or another character is refused.
std::expected<std::string, DecodeError> hex_decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (transfers, large files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Cryptographically secure random bytes (OpenSSL's generator).
std::string random_bytes(std::size_t n);
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace pelto::encoding
