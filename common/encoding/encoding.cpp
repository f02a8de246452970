#include "common/encoding/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/encoding/ascii.hpp"

namespace pelto::encoding {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12 input bits, so three bytes take two lookups.
struct EncodeTable {
  std::array<std::uint16_t, 4096> pairs{};
  std::string_view alphabet;
};

EncodeTable make_encode_table(std::string_view alphabet) {
  EncodeTable t;
  t.alphabet = alphabet;
  for (std::size_t n = 0; n < 4096; ++n) {
    const char two[2] = {alphabet[n >> 6], alphabet[n & 63]};
    std::memcpy(&t.pairs[n], two, 2);
  }
  return t;
}

// Each symbol's six bits already shifted to their place in the three output bytes (read as a
// little-endian word), so a quad decodes to the OR of four lookups. A symbol outside the
// alphabet sets bit 24, which no valid quad has.
struct DecodeTable {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
  std::array<int, 256> value{};
};

constexpr std::uint32_t kBadSymbol = 0x01000000;
static_assert(std::endian::native == std::endian::little,
              "quads are stored as little-endian words");

DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable t;
  for (auto& row : t.at) row.fill(kBadSymbol);
  t.value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(alphabet[k]);
    const auto v = static_cast<std::uint32_t>(k);
    t.value[c] = static_cast<int>(k);
    t.at[0][c] = v << 2;
    t.at[1][c] = (v >> 4) | ((v & 15) << 12);
    t.at[2][c] = ((v >> 2) << 8) | ((v & 3) << 22);
    t.at[3][c] = v << 16;
  }
  return t;
}

const EncodeTable& encode_table(std::string_view alphabet) {
  static const EncodeTable kStdTable = make_encode_table(kStd);
  static const EncodeTable kUrlTable = make_encode_table(kUrl);
  return alphabet == kStd ? kStdTable : kUrlTable;
}

const DecodeTable& decode_table(std::string_view alphabet) {
  static const DecodeTable kStdTable = make_decode_table(kStd);
  static const DecodeTable kUrlTable = make_decode_table(kUrl);
  return alphabet == kStd ? kStdTable : kUrlTable;
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  const auto& table = encode_table(alphabet);
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  char* o = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, &table.pairs[n >> 12], 2);
    std::memcpy(o + 2, &table.pairs[n & 0xFFF], 2);
  }
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{in[0]} << 16;
    o[0] = alphabet[(n >> 18) & 63];
    o[1] = alphabet[(n >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    o[0] = alphabet[(n >> 18) & 63];
    o[1] = alphabet[(n >> 12) & 63];
    o[2] = alphabet[(n >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

// The symbol by symbol decoder: the tail of a text, and the exact error of a bad one.
std::expected<void, DecodeError> decode_symbols(std::string_view body, std::size_t offset,
                                                const DecodeTable& table, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < body.size(); ++k) {
    int v = table.value[static_cast<std::uint8_t>(body[k])];
    if (v < 0) {
      return std::unexpected(DecodeError{"invalid symbol at offset " + std::to_string(offset + k)});
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(DecodeError{"invalid last symbol"});
  }
  return {};
}

std::expected<std::string, DecodeError> decode(std::string_view text, std::string_view alphabet,
                                               bool pad) {
  const auto& table = decode_table(alphabet);
  std::string_view body = text;
  if (pad) {
    if (text.size() % 4 != 0) return std::unexpected(DecodeError{"invalid padding"});
    std::size_t pads = 0;
    while (pads < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pads;
    }
  }
  if (body.size() % 4 == 1) return std::unexpected(DecodeError{"invalid length"});
  const std::size_t quads = body.size() / 4;
  // One spare byte: every quad stores a whole word and moves on by three. The megabytes of a
  // chunk are written once, not cleared first.
  std::string out;
  std::uint32_t seen = 0;
  out.resize_and_overwrite(quads * 3 + 1, [&](char* o, std::size_t) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(body.data());
    for (std::size_t q = 0; q < quads; ++q, in += 4, o += 3) {
      const std::uint32_t x =
          table.at[0][in[0]] | table.at[1][in[1]] | table.at[2][in[2]] | table.at[3][in[3]];
      seen |= x;
      std::memcpy(o, &x, 4);
    }
    return quads * 3;
  });
  if (seen & kBadSymbol) {
    out.clear();
    auto bad = decode_symbols(body.substr(0, quads * 4), 0, table, out);
    return std::unexpected(bad.error());
  }
  if (auto r = decode_symbols(body.substr(quads * 4), quads * 4, table, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    char32_t cp;
    const std::size_t len = decode_utf8_at(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8_at(text, begin, c);
    if (n == 0 || !is_unicode_white_space(c)) break;
    begin += n;
  }
  // Forward to the end, remembering where the last code point that is not white space ended,
  // so the end is found without decoding backwards.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t n = decode_utf8_at(text, pos, c);
    if (n == 0) {
      n = 1;
      end = pos + 1;
    } else if (!is_unicode_white_space(c)) {
      end = pos + n;
    }
    pos += n;
  }
  return text.substr(begin, end - begin);
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::expected<std::string, DecodeError> base64_decode(std::string_view text) {
  return decode(text, kStd, true);
}
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }
std::expected<std::string, DecodeError> base64url_decode(std::string_view text, bool pad) {
  return decode(text, kUrl, pad);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<std::uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::expected<std::string, DecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{"odd length"});
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(DecodeError{"invalid character at offset " + std::to_string(2 * i)});
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}
Sha256::~Sha256() {
  if (state_ && state_->ctx) EVP_MD_CTX_free(state_->ctx);
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->ctx) EVP_MD_CTX_free(state_->ctx);
    state_ = std::move(other.state_);
  }
  return *this;
}
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return d;
}
std::string Sha256::finish_hex() {
  auto d = finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}
std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without randomness no key or id can be made safely: stop rather than go on weakly.
    throw std::runtime_error("the system random generator failed");
  }
  return out;
}

namespace {

// Forks counted, so that a child never hands out the ids its parent's pool still holds.
std::atomic<unsigned> g_forks{0};

// The system generator's bytes taken a few hundred at a time, as every message a node sends
// names a fresh id: one call per id cost more than the rest of the message.
struct RandomPool {
  unsigned char bytes[512];
  std::size_t used = sizeof bytes;
  unsigned forks = 0;

  const unsigned char* take(std::size_t n) {
    static const bool watched = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }) == 0;
    }();
    const unsigned now = g_forks.load(std::memory_order_relaxed);
    if (!watched || used + n > sizeof bytes || forks != now) {
      if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
        throw std::runtime_error("the system random generator failed");
      }
      used = 0;
      forks = now;
    }
    const unsigned char* out = bytes + used;
    used += n;
    return out;
  }
};

}  // namespace

std::string uuid_v4() {
  thread_local RandomPool pool;
  unsigned char b[16];
  std::memcpy(b, pool.take(sizeof b), sizeof b);
  // Each id's bytes are used once and wiped from the pool.
  std::memset(pool.bytes + pool.used - sizeof b, 0, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0F];
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of an incomplete sequence with one U+FFFD.
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace pelto::encoding
