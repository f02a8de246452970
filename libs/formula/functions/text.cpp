// Text functions.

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
    auto hit = find_bytes(s, old, pos);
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
    auto hit = find_bytes(hay, needle, from);
    if (hit == std::string::npos) return ErrorCode::Value;
    return double(utf8_length(std::string_view(hay).substr(0, hit)) + 1);
  }
  // SEARCH: wildcards, no case. Each character of the text is folded on its own, so a match
  // that begins in the folded form of a character is found at that character; one pass over
  // the text finds the first.
  const auto folded_needle = code_points(fold_case(needle));
  std::vector<wildcards::Token> tokens;
  if (needle.find_first_of("*?~") != std::string::npos) {
    tokens = wildcard_tokens(folded_needle);
  } else {
    for (const char32_t c : folded_needle) tokens.push_back({wildcards::Kind::Literal, c});
  }
  std::u32string folded;
  std::vector<std::size_t> origin;  // the text's character each folded one comes from
  std::size_t chars = 0, first = 0;
  for (std::size_t i = 0; i < hay.size(); ++chars) {
    if (chars == std::size_t(start - 1)) first = folded.size();
    const char b = hay[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      folded.push_back(char32_t(b >= 'A' && b <= 'Z' ? b + 32 : b));
      origin.push_back(chars);
      ++i;
      continue;
    }
    const std::size_t n = std::max<std::size_t>(1, utf8_offset(std::string_view(hay).substr(i), 1));
    for (const char32_t c : code_points(fold_case(std::string_view(hay).substr(i, n)))) {
      folded.push_back(c);
      origin.push_back(chars);
    }
    i += n;
  }
  if (std::size_t(start - 1) >= chars) first = folded.size();
  const std::size_t hit = wildcards::find_first(tokens, folded, first);
  if (hit == wildcards::npos) return ErrorCode::Value;
  return double((hit < origin.size() ? origin[hit] : chars) + 1);
}
Value fn_find(Args a, CallContext& ctx) { return find_text(a, ctx, false); }
Value fn_search(Args a, CallContext& ctx) { return find_text(a, ctx, true); }

Value fn_rept(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  auto n = to_integer(a[1], ctx);
  if (!n) return n.error();
  if (*n < 0) return ErrorCode::Value;
  if (double(s.size()) * double(*n) > double(kMaxTextLength) * 4) return ErrorCode::Value;
  // An empty text repeated any number of times is empty, without counting to the number.
  if (s.empty()) return std::string();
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

using Args = std::span<Value>;

// The delimiters of TEXTBEFORE, TEXTAFTER and TEXTSPLIT: one text or an array of texts.
std::expected<std::vector<std::string>, ErrorCode> delimiters(const Value& v, CallContext& ctx) {
  std::vector<std::string> out;
  std::optional<ErrorCode> err;
  for_each_element(v, ctx, true, [&](const Value& d) {
    if (d.is_error()) {
      err = d.error();
      return false;
    }
    out.push_back(display_text(d));
    return true;
  });
  if (err) return std::unexpected(*err);
  return out;
}

// Positions (start, length) of every delimiter occurrence, left to right, none overlapping.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(const std::string& text,
                                                             const std::vector<std::string>& delims,
                                                             bool ignore_case) {
  std::string hay = ignore_case ? fold_case(text) : text;
  std::vector<std::string> needles;
  for (const auto& d : delims) needles.push_back(ignore_case ? fold_case(d) : d);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // Each delimiter's next occurrence is kept until the walk passes it, so the text is searched
  // once per delimiter, not once per delimiter and occurrence.
  std::vector<std::size_t> next(needles.size(), 0);
  std::vector<bool> known(needles.size(), false);
  std::size_t i = 0;
  while (i < hay.size()) {
    std::size_t best = std::string::npos, len = 0;
    for (std::size_t j = 0; j < needles.size(); ++j) {
      const auto& n = needles[j];
      if (n.empty()) continue;
      if (!known[j] || (next[j] != std::string::npos && next[j] < i)) {
        next[j] = find_bytes(hay, n, i);
        known[j] = true;
      }
      const auto p = next[j];
      if (p != std::string::npos && (p < best || (p == best && n.size() > len))) {
        best = p;
        len = n.size();
      }
    }
    if (best == std::string::npos) break;
    out.emplace_back(best, len);
    i = best + len;
  }
  return out;
}

Value before_after(Args a, CallContext& ctx, bool before) {
  ARG_TEXT(text, a[0]);
  auto delims = delimiters(a[1], ctx);
  if (!delims) return delims.error();
  long long instance = 1;
  if (has_arg(a, 2)) {
    auto n = to_integer(a[2], ctx);
    if (!n) return n.error();
    instance = *n;
  }
  bool ignore_case = false, match_end = false;
  if (has_arg(a, 3)) {
    auto n = to_integer(a[3], ctx);
    if (!n) return n.error();
    ignore_case = *n == 1;
  }
  if (has_arg(a, 4)) {
    auto n = to_integer(a[4], ctx);
    if (!n) return n.error();
    match_end = *n == 1;
  }
  if (instance == 0 || std::llabs(instance) > (long long)text.size() + 1) return ErrorCode::Value;
  bool empty_delim = false;
  for (const auto& d : *delims) empty_delim = empty_delim || d.empty();
  auto occ = occurrences(text, *delims, ignore_case);
  if (empty_delim && occ.empty()) {
    // An empty delimiter matches at the start (or, counted from the end, at the end).
    if (instance > 0) return before ? std::string() : text;
    return before ? text : std::string();
  }
  if (match_end) {
    if (instance > 0)
      occ.emplace_back(text.size(), 0);
    else
      occ.insert(occ.begin(), {0, 0});
  }
  long long count = (long long)occ.size();
  if (std::llabs(instance) > count) return a.size() > 5 ? a[5] : Value(ErrorCode::NA);
  const auto& hit =
      instance > 0 ? occ[std::size_t(instance - 1)] : occ[std::size_t(count + instance)];
  if (before) return text.substr(0, hit.first);
  return text.substr(hit.first + hit.second);
}
Value fn_textbefore(Args a, CallContext& ctx) { return before_after(a, ctx, true); }
Value fn_textafter(Args a, CallContext& ctx) { return before_after(a, ctx, false); }

std::vector<std::string> split(const std::string& text, const std::vector<std::string>& delims,
                               bool ignore_case, bool ignore_empty) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto [p, len] : occurrences(text, delims, ignore_case)) {
    std::string piece = text.substr(start, p - start);
    if (!(ignore_empty && piece.empty())) out.push_back(std::move(piece));
    start = p + len;
  }
  std::string last = text.substr(start);
  if (!(ignore_empty && last.empty())) out.push_back(std::move(last));
  return out;
}

Value fn_textsplit(Args a, CallContext& ctx) {
  ARG_TEXT(text, a[0]);
  std::vector<std::string> cols, rows;
  if (has_arg(a, 1)) {
    auto d = delimiters(a[1], ctx);
    if (!d) return d.error();
    cols = *d;
  }
  if (has_arg(a, 2)) {
    auto d = delimiters(a[2], ctx);
    if (!d) return d.error();
    rows = *d;
  }
  if (cols.empty() && rows.empty()) return ErrorCode::Value;
  for (const auto* set : {&cols, &rows})
    for (const auto& d : *set)
      if (d.empty()) return ErrorCode::Value;
  bool ignore_empty = false, ignore_case = false;
  if (has_arg(a, 3)) {
    auto b = to_bool(a[3], ctx);
    if (!b) return b.error();
    ignore_empty = *b;
  }
  if (has_arg(a, 4)) {
    auto n = to_integer(a[4], ctx);
    if (!n) return n.error();
    ignore_case = *n == 1;
  }
  Value pad = a.size() > 5 ? a[5] : Value(ErrorCode::NA);
  std::vector<std::string> lines =
      rows.empty() ? std::vector<std::string>{text} : split(text, rows, ignore_case, ignore_empty);
  std::vector<std::vector<std::string>> grid;
  std::size_t width = 0;
  for (const auto& line : lines) {
    grid.push_back(cols.empty() ? std::vector<std::string>{line}
                                : split(line, cols, ignore_case, ignore_empty));
    width = std::max(width, grid.back().size());
  }
  if (grid.empty() || width == 0) return ErrorCode::Calc;
  if (!ctx.hold_array(std::uint64_t(grid.size()) * width) || !ctx.hold_text(text.size()))
    return ErrorCode::Calc;
  Matrix m(int(grid.size()), int(width), pad);
  for (std::size_t r = 0; r < grid.size(); ++r)
    for (std::size_t c = 0; c < grid[r].size(); ++c) m.at(int(r), int(c)) = grid[r][c];
  return matrix_result(std::move(m));
}

std::string strict_text(const Value& v) {
  if (v.is_text()) {
    std::string out = "\"";
    for (char c : v.text()) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }
  return display_text(v);
}

std::expected<bool, ErrorCode> strict_arg(Args a, std::size_t i, CallContext& ctx) {
  if (!has_arg(a, i)) return false;
  auto n = to_integer(a[i], ctx);
  if (!n) return std::unexpected(n.error());
  if (*n != 0 && *n != 1) return std::unexpected(ErrorCode::Value);
  return *n == 1;
}

Value fn_valuetotext(Args a, CallContext& ctx) {
  auto strict = strict_arg(a, 1, ctx);
  if (!strict) return strict.error();
  return text_result(*strict ? strict_text(a[0]) : display_text(a[0]));
}

Value fn_arraytotext(Args a, CallContext& ctx) {
  auto strict = strict_arg(a, 1, ctx);
  if (!strict) return strict.error();
  auto m = to_matrix(a[0], ctx);
  if (!m) return m.error();
  std::string out;
  if (*strict) {
    out = "{";
    for (int r = 0; r < m->rows; ++r) {
      if (r) out += ';';
      for (int c = 0; c < m->cols; ++c) {
        if (c) out += ',';
        out += strict_text(m->at(r, c));
      }
    }
    out += "}";
  } else {
    for (std::size_t i = 0; i < m->cells.size(); ++i) {
      if (i) out += ", ";
      out += display_text(m->cells[i]);
    }
  }
  return text_result(std::move(out));
}

Value fn_clean(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 32) out += c;
  return out;
}

Value fn_unichar(Args a, CallContext& ctx) {
  auto n = to_integer(a[0], ctx);
  if (!n) return n.error();
  if (*n < 1 || *n > 0x10FFFF || (*n >= 0xD800 && *n <= 0xDFFF)) return ErrorCode::Value;
  return utf8_encode(char32_t(*n));
}

Value fn_unicode(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  if (s.empty()) return ErrorCode::Value;
  return double(first_code_point(s));
}

// The byte variants count characters as their plain forms do in a single-byte language.
template <const char* Name>
Value same_as(Args a, CallContext& ctx) {
  static const int id = find_function(Name);
  return function_info(id).impl(a, ctx);
}
constexpr char kLeft[] = "LEFT", kRight[] = "RIGHT", kMid[] = "MID", kLen[] = "LEN",
               kFind[] = "FIND", kSearch[] = "SEARCH", kReplace[] = "REPLACE";

Value fn_asc(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  return s;
}

Value fn_encodeurl(Args a, CallContext& ctx) {
  ARG_TEXT(s, a[0]);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return text_result(std::move(out));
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
    {"TEXTBEFORE", 2, 6, "vrvvvr", 1, fn_textbefore},
    {"TEXTAFTER", 2, 6, "vrvvvr", 1, fn_textafter},
    {"TEXTSPLIT", 2, 6, "vrrvvr", 1, fn_textsplit},
    {"VALUETOTEXT", 1, 2, "v", 1, fn_valuetotext, kTakesErrors},
    {"ARRAYTOTEXT", 1, 2, "av", 1, fn_arraytotext},
    {"CLEAN", 1, 1, "v", 1, fn_clean},
    {"UNICHAR", 1, 1, "v", 1, fn_unichar},
    {"UNICODE", 1, 1, "v", 1, fn_unicode},
    {"LEFTB", 1, 2, "v", 1, same_as<kLeft>},
    {"RIGHTB", 1, 2, "v", 1, same_as<kRight>},
    {"MIDB", 3, 3, "v", 1, same_as<kMid>},
    {"LENB", 1, 1, "v", 1, same_as<kLen>},
    {"FINDB", 2, 3, "v", 1, same_as<kFind>},
    {"SEARCHB", 2, 3, "v", 1, same_as<kSearch>},
    {"REPLACEB", 4, 4, "v", 1, same_as<kReplace>},
    {"ASC", 1, 1, "v", 1, fn_asc},
    {"ENCODEURL", 1, 1, "v", 1, fn_encodeurl},
};

}  // namespace

std::span<const FunctionInfo> text_functions() { return kText; }

}  // namespace formula
