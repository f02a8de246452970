#include <cmath>
#include <optional>
#include <string>

#include "formula/format/number_format.hpp"
#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// TEXT over an array runs once per element with one code: the code is read once, not per call.
const NumberFormat& format_of(const std::string& code) {
  thread_local std::string last_code;
  thread_local std::optional<NumberFormat> last;
  if (!last || code != last_code) {
    last.emplace(code);
    last_code = code;
  }
  return *last;
}

Value fn_text(Args a, CallContext& ctx) {
  auto code = to_text(a[1], ctx);
  if (!code) return code.error();
  Value v = a[0];
  if (v.is_text()) {
    if (auto n = text_to_number(v.text(), ctx.date1904())) v = *n;
  } else if (v.is_empty()) {
    v = 0.0;
  }
  auto text = format_of(*code).render(v, ctx.date1904());
  if (!text) return ErrorCode::Value;
  return text_result(std::move(*text));
}

Value fn_value(Args a, CallContext& ctx) {
  if (a[0].is_number()) return a[0];
  if (a[0].is_empty()) return 0.0;
  if (!a[0].is_text()) return ErrorCode::Value;
  if (auto n = text_to_number(a[0].text(), ctx.date1904())) return *n;
  return ErrorCode::Value;
}

Value fn_datevalue(Args a, CallContext& ctx) {
  if (!a[0].is_text()) return ErrorCode::Value;
  auto dt = parse_date_time(a[0].text(), ctx.date1904());
  if (!dt || !dt->has_date) return ErrorCode::Value;
  return std::floor(dt->serial);
}

Value fn_timevalue(Args a, CallContext& ctx) {
  if (!a[0].is_text()) return ErrorCode::Value;
  auto dt = parse_date_time(a[0].text(), ctx.date1904());
  if (!dt || !dt->has_time) return ErrorCode::Value;
  return dt->serial - std::floor(dt->serial);
}

std::expected<long long, ErrorCode> decimals_arg(Args a, std::size_t i, CallContext& ctx) {
  if (a.size() <= i || a[i].is_empty()) return 2;
  auto d = to_integer(a[i], ctx);
  if (!d) return d;
  if (*d > 127) return std::unexpected(ErrorCode::Value);
  return *d;
}

std::string fixed_code(long long decimals, bool commas) {
  std::string code = commas ? "#,##0" : "0";
  if (decimals > 0) code += "." + std::string(std::size_t(decimals), '0');
  return code;
}

Value fn_fixed(Args a, CallContext& ctx) {
  auto n = to_number(a[0], ctx);
  if (!n) return n.error();
  auto d = decimals_arg(a, 1, ctx);
  if (!d) return d.error();
  bool no_commas = false;
  if (a.size() > 2 && !a[2].is_empty()) {
    auto b = to_bool(a[2], ctx);
    if (!b) return b.error();
    no_commas = *b;
  }
  double r = round_digits(*n, *d, 0);
  return format_value(Value(r), fixed_code(std::max(0LL, *d), !no_commas), false);
}

Value fn_dollar(Args a, CallContext& ctx) {
  auto n = to_number(a[0], ctx);
  if (!n) return n.error();
  auto d = decimals_arg(a, 1, ctx);
  if (!d) return d.error();
  double r = round_digits(*n, *d, 0);
  std::string body = "$" + fixed_code(std::max(0LL, *d), true);
  return format_value(Value(r), body + ";(" + body + ")", false);
}

Value fn_numbervalue(Args a, CallContext& ctx) {
  auto text = to_text(a[0], ctx);
  if (!text) return text.error();
  std::string dec = ".", group = ",";
  if (a.size() > 1 && !a[1].is_empty()) {
    auto d = to_text(a[1], ctx);
    if (!d) return d.error();
    if (d->empty()) return ErrorCode::Value;
    dec = d->substr(0, utf8_offset(*d, 1));
  }
  if (a.size() > 2 && !a[2].is_empty()) {
    auto g = to_text(a[2], ctx);
    if (!g) return g.error();
    group = g->empty() ? std::string() : g->substr(0, utf8_offset(*g, 1));
  }
  if (!group.empty() && group == dec) return ErrorCode::Value;
  std::string s;
  const std::string& t = *text;
  bool seen_dec = false;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r') {
      ++i;
    } else if (t.compare(i, dec.size(), dec) == 0) {
      if (seen_dec) return ErrorCode::Value;
      seen_dec = true;
      s += '.';
      i += dec.size();
    } else if (!group.empty() && t.compare(i, group.size(), group) == 0) {
      if (seen_dec) return ErrorCode::Value;
      i += group.size();
    } else {
      s += t[i++];
    }
  }
  if (s.empty()) return 0.0;
  double scale = 1;
  while (!s.empty() && s.back() == '%') {
    scale /= 100;
    s.pop_back();
  }
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || s.find_first_of("xXpPnN") != std::string::npos)
    return ErrorCode::Value;
  return number_result(v * scale);
}

constexpr FunctionInfo kFormat[] = {
    {"TEXT", 2, 2, "v", 1, fn_text},
    {"VALUE", 1, 1, "v", 1, fn_value},
    {"DATEVALUE", 1, 1, "v", 1, fn_datevalue},
    {"TIMEVALUE", 1, 1, "v", 1, fn_timevalue},
    {"FIXED", 1, 3, "v", 1, fn_fixed},
    {"DOLLAR", 1, 2, "v", 1, fn_dollar},
    {"NUMBERVALUE", 1, 3, "v", 1, fn_numbervalue},
};

}  // namespace

std::span<const FunctionInfo> format_functions() { return kFormat; }

}  // namespace formula
