#include "formula/support.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "common/encoding/encoding.hpp"

namespace formula {

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<double> plain_number(std::string_view s) {
  // Digits with optional comma groups of three, a decimal part and an exponent.
  std::string digits;
  std::size_t i = 0;
  bool any = false, grouped = false;
  std::size_t group_len = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ',')) {
    if (s[i] == ',') {
      if (!any || (grouped && group_len != 3)) return std::nullopt;
      grouped = true;
      group_len = 0;
    } else {
      digits += s[i];
      any = true;
      ++group_len;
    }
    ++i;
  }
  if (grouped && group_len != 3) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    digits += '.';
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      any = true;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    digits += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
    if (i == start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = std::strtod(digits.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

int month_from_name(std::string_view w) {
  if (w.size() < 3) return 0;
  auto f = fold_case(w);
  for (int i = 0; i < 12; ++i) {
    if (f.compare(0, 3, kMonths[i]) == 0) {
      static constexpr std::string_view kFull[] = {"january",   "february", "march",    "april",
                                                   "may",       "june",     "july",     "august",
                                                   "september", "october",  "november", "december"};
      if (f.size() == 3 || f == kFull[i] || (i == 8 && f == "sept")) return i + 1;
    }
  }
  return 0;
}

struct TimeRead {
  double value;
  bool seconds, ampm;
};

std::optional<TimeRead> time_part(std::string_view s) {
  // h:mm, h:mm:ss(.fff), with an optional AM/PM.
  std::string t = trim(s);
  bool pm = false, am = false;
  auto f = fold_case(t);
  auto ends = [&](std::string_view suffix) {
    return f.size() >= suffix.size() &&
           f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends("am") || ends("pm") || ends(" a") || ends(" p")) {
    std::size_t cut = (ends("am") || ends("pm")) ? 2 : 1;
    pm = f[f.size() - cut] == 'p';
    am = !pm;
    t = trim(std::string_view(t).substr(0, t.size() - cut));
  }
  int parts[3] = {0, 0, 0};
  double frac = 0;
  int n = 0;
  std::size_t i = 0;
  while (n < 3) {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i - start > 5) return std::nullopt;
    parts[n++] = std::atoi(t.substr(start, i - start).c_str());
    if (i < t.size() && t[i] == ':') {
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == '.' && n == 3) {
      std::size_t fs = i;
      ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      frac = std::strtod(t.substr(fs, i - fs).c_str(), nullptr);
    }
    break;
  }
  if (i != t.size() || (n < 2 && !(am || pm))) return std::nullopt;
  int h = parts[0], m = parts[1], sec = parts[2];
  if (am || pm) {
    if (h < 1 || h > 12) return std::nullopt;
    h = h % 12 + (pm ? 12 : 0);
  }
  if (m >= 60 || sec >= 60 || (n > 1 && h >= 10000)) return std::nullopt;
  return TimeRead{(h * 3600.0 + m * 60.0 + sec + frac) / 86400.0, n == 3, am || pm};
}

struct DateRead {
  double value;
  int form;  // 0 numeric, 1 day-month-year with a month name, 2 day and month name only
};

std::optional<DateRead> date_part(std::string_view s, bool date1904) {
  int form = 0;
  std::string t = trim(s);
  std::vector<std::string> fields;
  std::vector<char> seps;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t start = i;
    if (t[i] >= '0' && t[i] <= '9') {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    } else if ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z')) {
      while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z'))) ++i;
    } else {
      return std::nullopt;
    }
    fields.push_back(t.substr(start, i - start));
    if (i < t.size()) {
      char c = t[i];
      if (c != '/' && c != '-' && c != ' ' && c != ',') return std::nullopt;
      seps.push_back(c);
      ++i;
      while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
    }
  }
  auto num = [](const std::string& f) { return f[0] >= '0' && f[0] <= '9'; };
  long long y = -1, m = -1, d = -1;
  auto current_year = [&]() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
  };
  if (fields.size() == 3 && num(fields[0]) && num(fields[1]) && num(fields[2])) {
    if (fields[0].size() == 4 && (seps[0] == '-' || seps[0] == '/')) {
      y = std::atoll(fields[0].c_str());
      m = std::atoll(fields[1].c_str());
      d = std::atoll(fields[2].c_str());
    } else if (seps[0] == '/' || seps[0] == '-') {
      m = std::atoll(fields[0].c_str());
      d = std::atoll(fields[1].c_str());
      y = std::atoll(fields[2].c_str());
      if (fields[2].size() <= 2) y += y < 30 ? 2000 : 1900;
    }
  } else if (fields.size() == 3 && num(fields[0]) && !num(fields[1]) && num(fields[2])) {
    d = std::atoll(fields[0].c_str());
    m = month_from_name(fields[1]);
    y = std::atoll(fields[2].c_str());
    if (fields[2].size() <= 2) y += y < 30 ? 2000 : 1900;
    form = 1;
  } else if (fields.size() == 3 && !num(fields[0]) && num(fields[1]) && num(fields[2])) {
    form = 1;
    m = month_from_name(fields[0]);
    d = std::atoll(fields[1].c_str());
    y = std::atoll(fields[2].c_str());
    if (fields[2].size() <= 2) y += y < 30 ? 2000 : 1900;
  } else if (fields.size() == 2 && num(fields[0]) && !num(fields[1])) {
    form = 2;
    d = std::atoll(fields[0].c_str());
    m = month_from_name(fields[1]);
    y = current_year();
  } else if (fields.size() == 2 && !num(fields[0]) && num(fields[1])) {
    form = 2;
    m = month_from_name(fields[0]);
    d = std::atoll(fields[1].c_str());
    y = current_year();
    if (fields[1].size() == 4) {
      y = d;
      d = 1;
      form = 1;
    }
  } else if (fields.size() == 2 && num(fields[0]) && num(fields[1]) && seps[0] == '/') {
    m = std::atoll(fields[0].c_str());
    d = std::atoll(fields[1].c_str());
    y = current_year();
  } else {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || y < 0 || y > 9999) return std::nullopt;
  if (d > days_in_month(int(y), int(m))) {
    if (!(y == 1900 && m == 2 && d == 29 && !date1904)) return std::nullopt;
    return DateRead{60.0, form};
  }
  auto serial = date_serial(y, m, d, date1904);
  if (!serial) return std::nullopt;
  return DateRead{*serial, form};
}

}  // namespace

std::optional<double> text_to_number(std::string_view text, bool date1904) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string_view s = t;
  bool neg = false;
  bool paren = false;
  if (s.front() == '(' && s.back() == ')') {
    paren = true;
    s = s.substr(1, s.size() - 2);
  }
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  if (!s.empty() && (s.front() == '-' || s.front() == '+') && !neg) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  double scale = 1;
  if (!s.empty() && s.back() == '%') {
    scale = 0.01;
    s.remove_suffix(1);
  }
  std::string body = trim(s);
  if (auto v = plain_number(body)) {
    double r = *v * scale;
    return (neg != paren) ? -r : r;
  }
  if (paren || scale != 1) return std::nullopt;
  if (auto dt = parse_date_time(text, date1904)) return dt->serial;
  return std::nullopt;
}

std::optional<DateTimeText> parse_date_time(std::string_view text, bool date1904) {
  std::string whole = trim(text);
  if (whole.empty()) return std::nullopt;
  if (auto tm = time_part(whole))
    return DateTimeText{tm->value, false, true, tm->seconds, tm->ampm, 0};
  if (auto d = date_part(whole, date1904))
    return DateTimeText{d->value, true, false, false, false, d->form};
  // A date followed by a time.
  for (std::size_t sp = whole.rfind(' '); sp != std::string::npos && sp > 0;
       sp = whole.rfind(' ', sp - 1)) {
    auto d = date_part(std::string_view(whole).substr(0, sp), date1904);
    auto tm = time_part(std::string_view(whole).substr(sp + 1));
    if (d && tm)
      return DateTimeText{d->value + tm->value, true, true, tm->seconds, tm->ampm, d->form};
  }
  return std::nullopt;
}

std::optional<double> plain_number_text(std::string_view s) { return plain_number(s); }

Value to_scalar(const Value& v, CallContext& ctx) {
  if (v.is_ref()) {
    const auto& refs = v.refs();
    if (refs.size() != 1) return ErrorCode::Value;
    return ctx.intersect(refs[0]);
  }
  if (v.is_array()) {
    const auto& m = v.array();
    return m.cells.empty() ? Value(ErrorCode::Value) : m.cells[0];
  }
  return v;
}

Number to_number(const Value& in, CallContext& ctx) {
  const Value v = (in.is_ref() || in.is_array()) ? to_scalar(in, ctx) : in;
  switch (v.kind()) {
    case Value::Kind::Number:
      return v.number();
    case Value::Kind::Bool:
      return v.boolean() ? 1.0 : 0.0;
    case Value::Kind::Empty:
      return 0.0;
    case Value::Kind::Error:
      return std::unexpected(v.error());
    case Value::Kind::Text:
      if (auto n = text_to_number(v.text(), ctx.date1904())) return *n;
      return std::unexpected(ErrorCode::Value);
    default:
      return std::unexpected(ErrorCode::Value);
  }
}

std::expected<std::string, ErrorCode> to_text(const Value& in, CallContext& ctx) {
  const Value v = (in.is_ref() || in.is_array()) ? to_scalar(in, ctx) : in;
  if (v.is_error()) return std::unexpected(v.error());
  return display_text(v);
}

std::expected<bool, ErrorCode> to_bool(const Value& in, CallContext& ctx) {
  const Value v = (in.is_ref() || in.is_array()) ? to_scalar(in, ctx) : in;
  switch (v.kind()) {
    case Value::Kind::Number:
      return v.number() != 0;
    case Value::Kind::Bool:
      return v.boolean();
    case Value::Kind::Empty:
      return false;
    case Value::Kind::Error:
      return std::unexpected(v.error());
    case Value::Kind::Text:
      if (equal_ignore_case(v.text(), "TRUE")) return true;
      if (equal_ignore_case(v.text(), "FALSE")) return false;
      return std::unexpected(ErrorCode::Value);
    default:
      return std::unexpected(ErrorCode::Value);
  }
}

std::expected<long long, ErrorCode> to_integer(const Value& v, CallContext& ctx) {
  auto n = to_number(v, ctx);
  if (!n) return std::unexpected(n.error());
  if (std::fabs(*n) > 9.0e15) return std::unexpected(ErrorCode::Num);
  return static_cast<long long>(std::trunc(*n));
}

Value text_result(std::string s) {
  if (s.size() > kMaxTextLength && utf8_length(s) > kMaxTextLength) return ErrorCode::Value;
  return Value(std::move(s));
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

int compare_values(const Value& a, const Value& b) {
  // Errors, and arrays or references a caller has left unresolved, sort after the scalars
  // rather than being read as numbers.
  auto rank = [](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Text:
        return 1;
      case Value::Kind::Bool:
        return 2;
      case Value::Kind::Error:
        return 3;
      case Value::Kind::Array:
      case Value::Kind::Ref:
        return 4;
      default:
        return 0;
    }
  };
  if (a.is_empty() && b.is_empty()) return 0;
  if (a.is_empty()) {
    if (b.is_text()) return b.text().empty() ? 0 : -1;
    if (b.is_bool()) return b.boolean() ? -1 : 0;
    if (!b.is_number()) return -1;
    return 0 < b.number() ? -1 : (0 == b.number() ? 0 : 1);
  }
  if (b.is_empty()) return -compare_values(b, a);
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) return compare_text(a.text(), b.text());
  if (ra == 2) return a.boolean() == b.boolean() ? 0 : (a.boolean() ? 1 : -1);
  if (ra == 3) {
    const int x = static_cast<int>(a.error()), y = static_cast<int>(b.error());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ra == 4) return 0;
  double x = a.number(), y = b.number();
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::string p = fold_case(pattern), t = fold_case(text);
  // Iterative matching with one backtrack point for the last '*'.
  std::size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  auto utf8_len = [](unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; };
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = ++pi;
      mark = ti;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ++pi;
        ti += utf8_len(static_cast<unsigned char>(t[ti]));
        continue;
      }
      std::size_t lit = pi;
      if (p[pi] == '~' && pi + 1 < p.size() &&
          (p[pi + 1] == '*' || p[pi + 1] == '?' || p[pi + 1] == '~'))
        lit = pi + 1;
      if (p[lit] == t[ti]) {
        pi = lit + 1;
        ++ti;
        continue;
      }
    }
    if (star == std::string::npos) return false;
    pi = star;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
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

Grid::Grid(const Value& v, CallContext& ctx) : ctx_(ctx) {
  if (v.is_ref()) {
    if (v.refs().size() != 1 || v.refs()[0].sheet != v.refs()[0].sheet_last) {
      error_ = ErrorCode::Value;
      return;
    }
    is_ref_ = true;
    area_ = v.refs()[0];
    rows_ = area_.rows();
    cols_ = area_.cols();
    auto clipped = ctx.clip(area_);
    used_rows_ = std::max(0, std::min(rows_, clipped.row2 - area_.row1 + 1));
    used_cols_ = std::max(0, std::min(cols_, ctx.workbook().used_cols(area_.sheet) - area_.col1));
  } else if (v.is_array()) {
    matrix_ = &v.array();
    rows_ = used_rows_ = matrix_->rows;
    cols_ = used_cols_ = matrix_->cols;
  } else {
    scalar_ = &v;
  }
}

const Value& Grid::at(int r, int c) const {
  if (is_ref_) return ctx_.cell(area_.sheet, area_.row1 + r, area_.col1 + c);
  if (matrix_) return matrix_->at(r, c);
  return *scalar_;
}

std::expected<std::vector<double>, ErrorCode> collect_numbers(std::span<Value> args,
                                                              CallContext& ctx, bool text_as_zero) {
  std::vector<double> out;
  std::optional<ErrorCode> err;
  for (auto& arg : args) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_number()) {
          out.push_back(v.number());
        } else if (v.is_error()) {
          err = v.error();
          return false;
        } else if (text_as_zero) {
          out.push_back(v.is_bool() && v.boolean() ? 1.0 : 0.0);
        }
        return true;
      });
      if (err) return std::unexpected(*err);
    } else if (!arg.is_empty()) {
      auto n = to_number(arg, ctx);
      if (!n) return std::unexpected(n.error());
      out.push_back(*n);
    }
  }
  return out;
}

Criterion::Criterion(const Value& crit, CallContext& ctx) {
  Value c = (crit.is_ref() || crit.is_array()) ? to_scalar(crit, ctx) : crit;
  if (!c.is_text()) {
    operand_ = c.is_empty() ? Value(0.0) : c;
    numeric_ = operand_.is_number();
    return;
  }
  std::string_view s = c.text();
  if (s.starts_with("<=")) {
    cmp_ = Cmp::Le;
    s.remove_prefix(2);
  } else if (s.starts_with(">=")) {
    cmp_ = Cmp::Ge;
    s.remove_prefix(2);
  } else if (s.starts_with("<>")) {
    cmp_ = Cmp::Ne;
    s.remove_prefix(2);
  } else if (s.starts_with("<")) {
    cmp_ = Cmp::Lt;
    s.remove_prefix(1);
  } else if (s.starts_with(">")) {
    cmp_ = Cmp::Gt;
    s.remove_prefix(1);
  } else if (s.starts_with("=")) {
    cmp_ = Cmp::Eq;
    s.remove_prefix(1);
  }
  if (s.empty()) {
    empty_only_ = true;
    return;
  }
  if (auto n = text_to_number(s, ctx.date1904())) {
    operand_ = *n;
    numeric_ = true;
  } else if (equal_ignore_case(s, "TRUE") || equal_ignore_case(s, "FALSE")) {
    operand_ = equal_ignore_case(s, "TRUE");
  } else if (auto e = error_from_text(s)) {
    operand_ = *e;
  } else {
    operand_ = std::string(s);
    folded_ = fold_case(s);
    wildcard_ =
        (cmp_ == Cmp::Eq || cmp_ == Cmp::Ne) && s.find_first_of("*?~") != std::string_view::npos;
  }
}

bool Criterion::matches(const Value& v) const {
  if (empty_only_) {
    bool blank = v.is_empty() || (v.is_text() && v.text().empty());
    if (cmp_ == Cmp::Eq) return blank;
    if (cmp_ == Cmp::Ne) return !v.is_empty();
    return false;
  }
  if (operand_.is_error()) {
    bool same = v.is_error() && v.error() == operand_.error();
    return cmp_ == Cmp::Eq ? same : (cmp_ == Cmp::Ne ? !same : false);
  }
  if (cmp_ == Cmp::Ne) {
    if (wildcard_) return !(v.is_text() && wildcard_match(operand_.text(), v.text()));
    if (numeric_) return !(v.is_number() && v.number() == operand_.number());
    if (operand_.is_text()) return !(v.is_text() && fold_case(v.text()) == folded_);
    return !(v.is_bool() && v.boolean() == operand_.boolean());
  }
  if (v.is_error() || v.is_empty()) return false;
  if (numeric_) {
    if (!v.is_number()) return false;
  } else if (operand_.is_text()) {
    if (!v.is_text()) return false;
    if (wildcard_) return wildcard_match(operand_.text(), v.text());
  } else if (!v.is_bool()) {
    return false;
  }
  int r = compare_values(v, operand_);
  switch (cmp_) {
    case Cmp::Eq:
      return r == 0;
    case Cmp::Lt:
      return r < 0;
    case Cmp::Le:
      return r <= 0;
    case Cmp::Gt:
      return r > 0;
    case Cmp::Ge:
      return r >= 0;
    default:
      return false;
  }
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

CivilDate civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {int(y + (m <= 2)), int(m), int(d)};
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

namespace {
const long long kEpoch1900 = days_from_civil(1899, 12, 31);
const long long kEpoch1904 = days_from_civil(1904, 1, 1);
}  // namespace

std::optional<double> date_serial(long long year, long long month, long long day, bool date1904) {
  // Years 0-1899 count from 1900, as the spreadsheet does.
  if (year < 0 || year > 9999) return std::nullopt;
  if (year < 1900) year += 1900;
  // Months and days out of range roll over.
  long long m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  if (year < 0 || year > 9999) return std::nullopt;
  long long days = days_from_civil(year, unsigned(m0 + 1), 1) + (day - 1);
  if (date1904) {
    double s = double(days - kEpoch1904);
    if (s < 0) return std::nullopt;
    return s;
  }
  double s = double(days - kEpoch1900);
  if (s >= 60) s += 1;  // the 1900 system counts a 29 February 1900
  if (s < 0) return std::nullopt;
  if (s > 2958465) return std::nullopt;
  return s;
}

std::optional<CivilDate> serial_date(double serial, bool date1904) {
  if (!(serial >= 0) || serial >= 2958466.0) return std::nullopt;
  long long s = static_cast<long long>(std::floor(serial));
  if (date1904) return civil_from_days(kEpoch1904 + s);
  if (s == 60) return CivilDate{1900, 2, 29};
  if (s == 0) return CivilDate{1900, 1, 0};
  if (s > 60) --s;
  return civil_from_days(kEpoch1900 + s);
}

}  // namespace formula

namespace formula {

std::expected<long long, ErrorCode> for_each_match(std::span<Value> pairs, CallContext& ctx,
                                                   const std::function<void(int, int)>& f) {
  std::vector<Grid> ranges;
  std::vector<Criterion> criteria;
  ranges.reserve(pairs.size() / 2);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    ranges.emplace_back(pairs[i], ctx);
    if (auto e = ranges.back().error()) return std::unexpected(*e);
    if (pairs[i + 1].is_error()) return std::unexpected(pairs[i + 1].error());
    criteria.emplace_back(pairs[i + 1], ctx);
  }
  if (ranges.empty()) return std::unexpected(ErrorCode::Value);
  const int rows = ranges[0].rows(), cols = ranges[0].cols();
  int used = 0, used_c = 0;
  for (const auto& g : ranges) {
    if (g.rows() != rows || g.cols() != cols) return std::unexpected(ErrorCode::Value);
    used = std::max(used, g.used_rows());
    used_c = std::max(used_c, g.used_cols());
  }
  if (!ctx.spend(std::uint64_t(used) * used_c * ranges.size()))
    return std::unexpected(ErrorCode::Calc);
  for (int r = 0; r < used; ++r)
    for (int c = 0; c < used_c; ++c) {
      bool all = true;
      for (std::size_t k = 0; k < ranges.size() && all; ++k)
        all = criteria[k].matches(ranges[k].at(r, c));
      if (all) f(r, c);
    }
  bool empty_matches = true;
  for (const auto& c : criteria) empty_matches = empty_matches && c.matches(Value());
  if (!empty_matches) return 0;
  return std::int64_t(rows) * cols - std::int64_t(used) * used_c;
}

// The numbers of `target` at the positions matching the criteria pairs.
std::expected<std::vector<double>, ErrorCode> matched_numbers(const Value& target_v,
                                                              std::span<Value> pairs,
                                                              CallContext& ctx) {
  Grid target(target_v, ctx);
  if (auto e = target.error()) return std::unexpected(*e);
  Grid first(pairs[0], ctx);
  if (first.rows() != target.rows() || first.cols() != target.cols())
    return std::unexpected(ErrorCode::Value);
  std::vector<double> out;
  std::optional<ErrorCode> err;
  auto r = for_each_match(pairs, ctx, [&](int row, int col) {
    const Value& v = target.at(row, col);
    if (v.is_number())
      out.push_back(v.number());
    else if (v.is_error() && !err)
      err = v.error();
  });
  if (!r) return std::unexpected(r.error());
  if (err) return std::unexpected(*err);
  return out;
}

Value same_shape(const Value& target, const Value& like) {
  if (!target.is_ref() || target.refs().size() != 1 || !like.is_ref() || like.refs().size() != 1)
    return target;
  Area t = target.refs()[0];
  const Area& c = like.refs()[0];
  t.row2 = std::min(kMaxRows - 1, t.row1 + c.rows() - 1);
  t.col2 = std::min(kMaxColumns - 1, t.col1 + c.cols() - 1);
  return Value::ref(t);
}

double snap15(double x) {
  if (x == 0 || !std::isfinite(x)) return x;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return std::strtod(buf, nullptr);
}

double round_digits(double x, long long digits, int mode) {
  if (digits > 300) return x;
  if (digits < -308) return 0;
  auto apply = [&](double y) {
    y = snap15(y);
    switch (mode) {
      case 0:
        return std::round(y);
      case 1:
        return y < 0 ? -std::ceil(-y) : std::ceil(y);
      default:
        return std::trunc(y);
    }
  };
  if (digits >= 0) {
    double p = std::pow(10.0, double(digits));
    double y = x * p;
    if (!std::isfinite(y)) return x;
    return apply(y) / p;
  }
  double p = std::pow(10.0, double(-digits));
  return apply(x / p) * p;
}

}  // namespace formula

namespace formula {

std::expected<Matrix, ErrorCode> to_matrix(const Value& v, CallContext& ctx) {
  if (v.is_error()) return std::unexpected(v.error());
  if (v.is_array()) {
    if (!ctx.hold_array(v.array().cells.size())) return std::unexpected(ErrorCode::Calc);
    return v.array();
  }
  Grid g(v, ctx);
  if (auto e = g.error()) return std::unexpected(*e);
  if (std::int64_t(g.rows()) * g.cols() > std::int64_t(kMaxRows) * 4)
    return std::unexpected(ErrorCode::Num);
  if (!ctx.hold_array(std::uint64_t(g.rows()) * g.cols())) return std::unexpected(ErrorCode::Calc);
  Matrix m(g.rows(), g.cols());
  for (int r = 0; r < g.used_rows(); ++r)
    for (int c = 0; c < g.used_cols(); ++c) m.at(r, c) = g.at(r, c);
  return m;
}

Value matrix_result(Matrix m) {
  if (m.rows == 1 && m.cols == 1) return m.cells[0];
  if (m.rows == 0 || m.cols == 0) return ErrorCode::Calc;
  return MatrixPtr(std::make_shared<const Matrix>(std::move(m)));
}

}  // namespace formula

namespace formula {

int type_rank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return 0;
    case Value::Kind::Text:
      return 1;
    case Value::Kind::Bool:
      return 2;
    default:
      return -1;
  }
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
