#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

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
  std::size_t i = 0;
  while (i < hay.size()) {
    std::size_t best = std::string::npos, len = 0;
    for (const auto& n : needles) {
      if (n.empty()) continue;
      auto p = hay.find(n, i);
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

constexpr FunctionInfo kTextExtra[] = {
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

std::span<const FunctionInfo> text_extra_functions() { return kTextExtra; }

}  // namespace formula
