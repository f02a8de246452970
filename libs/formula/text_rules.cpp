#include "formula/text_rules.hpp"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/encoding/encoding.hpp"

namespace formula {

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
    const char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string fold_case(std::string_view s) {
  if (ascii(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

namespace {

// Case mapping one code point at a time, as the spreadsheet does ("ß" stays "ß").
template <typename Map>
std::string map_code_points(std::string_view s, Map&& map) {
  icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    out.append(map(c));
    i += U16_LENGTH(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace

std::string upper_case(std::string_view s) {
  if (ascii(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    return out;
  }
  return map_code_points(s, [](UChar32 c) { return u_toupper(c); });
}

std::string lower_case(std::string_view s) {
  if (ascii(s)) return fold_case(s);
  return map_code_points(s, [](UChar32 c) { return u_tolower(c); });
}

int compare_text(std::string_view a, std::string_view b) {
  if (ascii(a) && ascii(b)) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
      char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  auto fa = fold_case(a), fb = fold_case(b);
  return fa == fb ? 0 : (fa < fb ? -1 : 1);
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = pelto::encoding::decode_utf8_at(s, i, c);
    if (n == 0) {
      // A lone surrogate's value, which no well-formed text decodes to: equal only to itself.
      c = 0xDC00 + static_cast<unsigned char>(s[i]);
      n = 1;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

std::vector<wildcards::Token> wildcard_tokens(std::u32string_view p) {
  using wildcards::Kind;
  std::vector<wildcards::Token> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '*') {
      if (out.empty() || out.back().kind != Kind::AnyRun) out.push_back({Kind::AnyRun, 0});
    } else if (p[i] == '?') {
      out.push_back({Kind::AnyOne, 0});
    } else if (p[i] == '~' && i + 1 < p.size() &&
               (p[i + 1] == '*' || p[i + 1] == '?' || p[i + 1] == '~')) {
      out.push_back({Kind::Literal, p[++i]});
    } else {
      out.push_back({Kind::Literal, p[i]});
    }
  }
  return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  const auto tokens = wildcard_tokens(code_points(fold_case(pattern)));
  return wildcards::matches_whole(tokens, code_points(fold_case(text)));
}

std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  // glibc's memmem is the two-way search: linear, where std::string_view::find is not.
  const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (!hit) return std::string_view::npos;
  return std::size_t(static_cast<const char*>(hit) - hay.data());
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t utf8_offset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  while (i < s.size() && chars > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

std::string utf8_encode(char32_t cp) {
  std::string out;
  pelto::encoding::append_utf8(out, cp);
  return out;
}

char32_t first_code_point(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  int n = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t cp = c & (0x3F >> n);
  for (int i = 1; i <= n && i < int(s.size()); ++i) cp = (cp << 6) | (s[i] & 0x3F);
  return cp;
}

}  // namespace formula
