#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

std::expected<long long, ErrorCode> count_arg(Args a, std::size_t i, long long fallback,
                                              CallContext& ctx) {
  if (i >= a.size()) return fallback;
  if (a[i].is_empty()) return 0;
  return to_integer(a[i], ctx);
}

Value fn_len(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  return double(utf8_length(s));
}

Value fn_left(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  auto n = count_arg(a, 1, 1, ctx);
  if (!n) return n.error();
  if (*n < 0) return ErrorCode::Value;
  return s.substr(0, utf8_offset(s, std::size_t(*n)));
}

Value fn_right(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  auto n = count_arg(a, 1, 1, ctx);
  if (!n) return n.error();
  if (*n < 0) return ErrorCode::Value;
  std::size_t len = utf8_length(s);
  std::size_t keep = std::min<std::size_t>(len, std::size_t(*n));
  return s.substr(utf8_offset(s, len - keep));
}

Value fn_mid(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  auto start = to_integer(a[1], ctx);
  if (!start) return start.error();
  auto n = to_integer(a[2], ctx);
  if (!n) return n.error();
  if (*start < 1 || *n < 0) return ErrorCode::Value;
  std::size_t b = utf8_offset(s, std::size_t(*start - 1));
  std::size_t e = utf8_offset(std::string_view(s).substr(b), std::size_t(*n));
  return s.substr(b, e);
}

Value fn_upper(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  return upper_case(s);
}
Value fn_lower(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  return lower_case(s);
}

Value fn_proper(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  std::string out;
  bool after_letter = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_offset(std::string_view(s).substr(i), 1);
    std::string_view ch(s.data() + i, n);
    std::string up = upper_case(ch), low = lower_case(ch);
    bool letter = up != low;
    out += letter ? (after_letter ? low : up) : std::string(ch);
    after_letter = letter;
    i += n;
  }
  return out;
}

Value fn_trim(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

Value fn_concatenate(Args a, CallContext& ctx) {
  std::string out;
  for (auto& v : a) {
    ARG_TEXT(s, v);
    out += s;
    if (out.size() > kMaxTextLength * 4) return ErrorCode::Value;
  }
  return text_result(std::move(out));
}

Value fn_concat(Args a, CallContext& ctx) {
  std::string out;
  std::optional<ErrorCode> err;
  for (auto& arg : a) {
    for_each_element(arg, ctx, false, [&](const Value& v) {
      if (v.is_error()) {
        err = v.error();
        return false;
      }
      out += display_text(v);
      return out.size() <= kMaxTextLength * 4;
    });
    if (err) return *err;
  }
  return text_result(std::move(out));
}

Value fn_textjoin(Args a, CallContext& ctx) {
  std::vector<std::string> delims;
  std::optional<ErrorCode> err;
  for_each_element(a[0], ctx, false, [&](const Value& v) {
    if (v.is_error()) {
      err = v.error();
      return false;
    }
    delims.push_back(display_text(v));
    return true;
  });
  if (err) return *err;
  if (delims.empty()) delims.emplace_back();
  auto ignore = to_bool(a[1], ctx);
  if (!ignore) return ignore.error();
  std::string out;
  std::size_t count = 0;
  for (auto& arg : a.subspan(2)) {
    for_each_element(arg, ctx, !*ignore, [&](const Value& v) {
      if (v.is_error()) {
        err = v.error();
        return false;
      }
      std::string s = display_text(v);
      if (*ignore && s.empty()) return true;
      if (count) out += delims[(count - 1) % delims.size()];
      out += s;
      ++count;
      return out.size() <= kMaxTextLength * 4;
    });
    if (err) return *err;
  }
  return text_result(std::move(out));
}

Value fn_substitute(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  ARG_TEXT(old, a[1]);
  ARG_TEXT(repl, a[2]);
  long long instance = 0;
  if (a.size() > 3) {
    auto n = to_integer(a[3], ctx);
    if (!n) return n.error();
    if (*n < 1) return ErrorCode::Value;
    instance = *n;
  }
  if (old.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  long long seen = 0;
  for (;;) {
    auto hit = s.find(old, pos);
    if (hit == std::string::npos) break;
    ++seen;
    out.append(s, pos, hit - pos);
    if (instance == 0 || seen == instance)
      out += repl;
    else
      out += old;
    pos = hit + old.size();
    if (out.size() > kMaxTextLength * 4) return ErrorCode::Value;
  }
  out.append(s, pos);
  return text_result(std::move(out));
}

Value fn_replace(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  auto start = to_integer(a[1], ctx);
  if (!start) return start.error();
  auto n = to_integer(a[2], ctx);
  if (!n) return n.error();
  ARG_TEXT(repl, a[3]);
  if (*start < 1 || *n < 0) return ErrorCode::Value;
  std::size_t b = utf8_offset(s, std::size_t(*start - 1));
  std::size_t e = b + utf8_offset(std::string_view(s).substr(b), std::size_t(*n));
  return text_result(s.substr(0, b) + repl + s.substr(e));
}

Value find_text(Args a, CallContext& ctx, bool search) {
  ARG_TEXT(needle, a[0]);
  ARG_TEXT(hay, a[1]);
  long long start = 1;
  if (a.size() > 2) {
    auto n = to_integer(a[2], ctx);
    if (!n) return n.error();
    start = *n;
  }
  std::size_t len = utf8_length(hay);
  if (start < 1 || std::size_t(start) > len + (needle.empty() ? 1 : 0)) return ErrorCode::Value;
  std::size_t from = utf8_offset(hay, std::size_t(start - 1));
  if (!search) {
    auto hit = hay.find(needle, from);
    if (hit == std::string::npos) return ErrorCode::Value;
    return double(utf8_length(std::string_view(hay).substr(0, hit)) + 1);
  }
  // SEARCH: wildcards, no case; tries each start position.
  bool wild = needle.find_first_of("*?~") != std::string::npos;
  std::string fneedle = fold_case(needle);
  std::size_t chars = utf8_length(std::string_view(hay).substr(0, from));
  for (std::size_t i = from; i <= hay.size();) {
    std::string_view rest = std::string_view(hay).substr(i);
    if (wild) {
      for (std::size_t k = 0; k <= rest.size();) {
        if (wildcard_match(needle, rest.substr(0, k))) return double(chars + 1);
        if (k == rest.size()) break;
        k += utf8_offset(rest.substr(k), 1);
      }
    } else if (fold_case(rest.substr(0, std::min(rest.size(), needle.size() * 2 + 4)))
                   .starts_with(fneedle)) {
      return double(chars + 1);
    }
    if (i == hay.size()) break;
    i += utf8_offset(rest, 1);
    ++chars;
  }
  return ErrorCode::Value;
}
Value fn_find(Args a, CallContext& ctx) { return find_text(a, ctx, false); }
Value fn_search(Args a, CallContext& ctx) { return find_text(a, ctx, true); }

Value fn_rept(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  auto n = to_integer(a[1], ctx);
  if (!n) return n.error();
  if (*n < 0) return ErrorCode::Value;
  if (double(s.size()) * double(*n) > double(kMaxTextLength) * 4) return ErrorCode::Value;
  std::string out;
  for (long long i = 0; i < *n; ++i) out += s;
  return text_result(std::move(out));
}

Value fn_exact(Args a, CallContext& ctx) {
  ARG_TEXT(x, a[0]);
  ARG_TEXT(y, a[1]);
  return x == y;
}

Value fn_t(Args a, CallContext&) { return a[0].is_text() ? a[0] : Value(std::string()); }

// Code points of the Windows-1252 characters 128-159.
constexpr char32_t kCp1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                  0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

Value fn_char(Args a, CallContext& ctx) {
  auto n = to_integer(a[0], ctx);
  if (!n) return n.error();
  if (*n < 1 || *n > 255) return ErrorCode::Value;
  char32_t cp = *n >= 128 && *n < 160 ? kCp1252[*n - 128] : char32_t(*n);
  return utf8_encode(cp);
}

Value fn_code(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  if (s.empty()) return ErrorCode::Value;
  char32_t cp = first_code_point(s);
  if (cp < 128 || (cp >= 160 && cp < 256)) return double(cp);
  for (int i = 0; i < 32; ++i)
    if (kCp1252[i] == cp) return double(128 + i);
  return 63.0;
}

constexpr FunctionInfo kText[] = {
    {"LEN", 1, 1, "v", 1, fn_len},
    {"LEFT", 1, 2, "v", 1, fn_left},
    {"RIGHT", 1, 2, "v", 1, fn_right},
    {"MID", 3, 3, "v", 1, fn_mid},
    {"UPPER", 1, 1, "v", 1, fn_upper},
    {"LOWER", 1, 1, "v", 1, fn_lower},
    {"PROPER", 1, 1, "v", 1, fn_proper},
    {"TRIM", 1, 1, "v", 1, fn_trim},
    {"CONCATENATE", 1, 255, "v", 1, fn_concatenate},
    {"CONCAT", 1, 254, "r", 1, fn_concat},
    {"TEXTJOIN", 3, 254, "rvr", 1, fn_textjoin},
    {"SUBSTITUTE", 3, 4, "v", 1, fn_substitute},
    {"REPLACE", 4, 4, "v", 1, fn_replace},
    {"FIND", 2, 3, "v", 1, fn_find},
    {"SEARCH", 2, 3, "v", 1, fn_search},
    {"REPT", 2, 2, "v", 1, fn_rept},
    {"EXACT", 2, 2, "v", 1, fn_exact},
    {"T", 1, 1, "v", 1, fn_t},
    {"CHAR", 1, 1, "v", 1, fn_char},
    {"CODE", 1, 1, "v", 1, fn_code},
};

}  // namespace

std::span<const FunctionInfo> text_functions() { return kText; }

}  // namespace formula
