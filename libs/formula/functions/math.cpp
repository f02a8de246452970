// Math and trigonometry functions.

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

double opt(Args a, std::size_t i, double fallback, CallContext& ctx,
           std::optional<ErrorCode>& err) {
  if (i >= a.size() || a[i].is_empty()) return fallback;
  auto n = to_number(a[i], ctx);
  if (!n) {
    err = n.error();
    return 0;
  }
  return *n;
}

Value fn_abs(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return std::fabs(x);
}
Value fn_int(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return number_result(std::floor(snap15(x)));
}
Value fn_mod(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(d, a[1]);
  if (d == 0) return ErrorCode::Div0;
  // fmod is exact for every pair; the quotient x / d is not once it has more than 15 digits.
  double r = std::fmod(x, d);
  if (r != 0 && (r < 0) != (d < 0)) {
    r += d;
    // A remainder far below the divisor's last digit rounds onto the divisor itself; the
    // nearest value that stays within [0, d) is the one just below it.
    if (r == d) r = std::nextafter(d, 0.0);
  }
  return number_result(r);
}
Value round_with(Args a, CallContext& ctx, int mode) {
  ARG_NUMBER(x, a[0]);
  std::optional<ErrorCode> err;
  double d = opt(a, 1, 0, ctx, err);
  if (err) return *err;
  return number_result(round_digits(x, (long long)std::trunc(d), mode));
}
Value fn_round(Args a, CallContext& ctx) { return round_with(a, ctx, 0); }
Value fn_roundup(Args a, CallContext& ctx) { return round_with(a, ctx, 1); }
Value fn_rounddown(Args a, CallContext& ctx) { return round_with(a, ctx, 2); }
Value fn_sign(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}
Value fn_sqrt(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < 0) return ErrorCode::Num;
  return std::sqrt(x);
}
Value fn_power(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(y, a[1]);
  if ((x == 0 && y <= 0)) return x == 0 && y == 0 ? ErrorCode::Num : ErrorCode::Div0;
  double r = std::pow(x, y);
  return number_result(r);
}
Value fn_exp(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return number_result(std::exp(x));
}
Value fn_ln(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x <= 0) return ErrorCode::Num;
  return std::log(x);
}
Value fn_log(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  std::optional<ErrorCode> err;
  double b = opt(a, 1, 10, ctx, err);
  if (err) return *err;
  if (x <= 0 || b <= 0) return ErrorCode::Num;
  if (b == 1) return ErrorCode::Div0;
  if (b == 10) return std::log10(x);
  return number_result(std::log(x) / std::log(b));
}
Value fn_log10(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x <= 0) return ErrorCode::Num;
  return std::log10(x);
}
Value fn_pi(Args, CallContext&) { return std::numbers::pi; }

Value fn_sum(Args a, CallContext& ctx) {
  double total = 0;
  std::optional<ErrorCode> err;
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_number()) {
          total += v.number();
        } else if (v.is_error()) {
          err = v.error();
          return false;
        }
        return true;
      });
      if (err) return *err;
    } else if (!arg.is_empty()) {
      auto n = to_number(arg, ctx);
      if (!n) return n.error();
      total += *n;
    }
  }
  return number_result(total);
}

Value fn_product(Args a, CallContext& ctx) {
  auto nums = collect_numbers(a, ctx);
  if (!nums) return nums.error();
  if (nums->empty()) return 0.0;
  double p = 1;
  for (double n : *nums) p *= n;
  return number_result(p);
}

Value sum_of(const std::expected<std::vector<double>, ErrorCode>& n) {
  if (!n) return n.error();
  double total = 0;
  for (double x : *n) total += x;
  return number_result(total);
}

Value fn_sumif(Args a, CallContext& ctx) {
  if (!a[0].is_ref() && !a[0].is_array()) return ErrorCode::Value;
  Value pair[2] = {a[0], a[1]};
  Value target = a.size() > 2 && !a[2].is_empty() ? same_shape(a[2], a[0]) : a[0];
  return sum_of(matched_numbers(target, pair, ctx));
}

Value fn_sumifs(Args a, CallContext& ctx) {
  if (a.size() % 2 != 1) return ErrorCode::Value;
  return sum_of(matched_numbers(a[0], a.subspan(1), ctx));
}

Value fn_sumproduct(Args a, CallContext& ctx) {
  std::vector<Grid> grids;
  for (auto& arg : a) {
    grids.emplace_back(arg, ctx);
    if (auto e = grids.back().error()) return *e;
    if (arg.is_error()) return arg.error();
  }
  const int rows = grids[0].rows(), cols = grids[0].cols();
  int used = 0, used_c = 0;
  for (const auto& g : grids) {
    if (g.rows() != rows || g.cols() != cols) return ErrorCode::Value;
    used = std::max(used, g.used_rows());
    used_c = std::max(used_c, g.used_cols());
  }
  // Past the used cells every product has an empty factor, so whole rows cost what is used,
  // and each visit is work like any other range's.
  if (!ctx.spend(std::uint64_t(used) * used_c * grids.size())) return ErrorCode::Calc;
  double total = 0;
  for (int r = 0; r < used; ++r)
    for (int c = 0; c < used_c; ++c) {
      double p = 1;
      for (const auto& g : grids) {
        const Value& v = g.at(r, c);
        if (v.is_error()) return v.error();
        p *= v.is_number() ? v.number() : 0.0;
      }
      total += p;
    }
  return number_result(total);
}

Value fn_quotient(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(d, a[1]);
  if (d == 0) return ErrorCode::Div0;
  return number_result(std::trunc(snap15(x / d)));
}

Value fn_ceiling(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  std::optional<ErrorCode> err;
  double s = opt(a, 1, x < 0 ? -1 : 1, ctx, err);
  if (err) return *err;
  if (s == 0 || x == 0) return 0.0;
  if (x > 0 && s < 0) return ErrorCode::Num;
  return number_result(std::ceil(snap15(x / s)) * s);
}

Value fn_floor(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  std::optional<ErrorCode> err;
  double s = opt(a, 1, x < 0 ? -1 : 1, ctx, err);
  if (err) return *err;
  if (x == 0) return 0.0;
  if (s == 0) return ErrorCode::Div0;
  if (x > 0 && s < 0) return ErrorCode::Num;
  return number_result(std::floor(snap15(x / s)) * s);
}

Value fn_mround(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(m, a[1]);
  if (m == 0 || x == 0) return 0.0;
  if ((x > 0) != (m > 0)) return ErrorCode::Num;
  return number_result(std::round(snap15(x / m)) * m);
}

Value fn_trunc(Args a, CallContext& ctx) { return round_with(a, ctx, 2); }

Value fn_rand(Args, CallContext& ctx) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(ctx.rng());
}

Value fn_randbetween(Args a, CallContext& ctx) {
  ARG_NUMBER(lo, a[0]);
  ARG_NUMBER(hi, a[1]);
  double l = std::ceil(lo), h = std::floor(hi);
  if (l > h) return ErrorCode::Num;
  std::uniform_int_distribution<long long> d((long long)l, (long long)h);
  return double(d(ctx.rng()));
}

using Args = std::span<Value>;

template <double (*F)(double)>
Value unary(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return number_result(F(x));
}

double acot(double x) { return std::numbers::pi / 2 - std::atan(x); }
double sec(double x) { return 1 / std::cos(x); }
double csc(double x) { return 1 / std::sin(x); }
double cot(double x) { return 1 / std::tan(x); }
double sech(double x) { return 1 / std::cosh(x); }
double csch(double x) { return 1 / std::sinh(x); }
double coth(double x) { return 1 / std::tanh(x); }
double degrees(double x) { return x * 180 / std::numbers::pi; }
double radians(double x) { return x * std::numbers::pi / 180; }
double sqrtpi(double x) { return std::sqrt(x * std::numbers::pi); }

Value fn_acos(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < -1 || x > 1) return ErrorCode::Num;
  return std::acos(x);
}
Value fn_asin(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < -1 || x > 1) return ErrorCode::Num;
  return std::asin(x);
}
Value fn_acosh(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < 1) return ErrorCode::Num;
  return std::acosh(x);
}
Value fn_atanh(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x <= -1 || x >= 1) return ErrorCode::Num;
  return std::atanh(x);
}
Value fn_acoth(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (std::fabs(x) <= 1) return ErrorCode::Num;
  return 0.5 * std::log((x + 1) / (x - 1));
}
Value fn_atan2(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(y, a[1]);
  if (x == 0 && y == 0) return ErrorCode::Div0;
  return std::atan2(y, x);
}
// The reciprocal functions are #DIV/0! where their base is zero, #NUM! past 2^27 as Excel limits.
template <double (*Base)(double), double (*F)(double)>
Value reciprocal(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (std::fabs(x) >= 134217728) return ErrorCode::Num;
  if (Base(x) == 0) return ErrorCode::Div0;
  return number_result(F(x));
}
double tan_base(double x) { return std::tan(x); }
double sin_base(double x) { return std::sin(x); }
double sinh_base(double x) { return std::sinh(x); }
double tanh_base(double x) { return std::tanh(x); }
double one(double) { return 1; }
Value fn_trig_limited(Args a, CallContext& ctx, double (*f)(double)) {
  ARG_NUMBER(x, a[0]);
  if (std::fabs(x) >= 134217728) return ErrorCode::Num;
  return number_result(f(x));
}
Value fn_sin(Args a, CallContext& ctx) {
  return fn_trig_limited(a, ctx, [](double x) { return std::sin(x); });
}
Value fn_cos(Args a, CallContext& ctx) {
  return fn_trig_limited(a, ctx, [](double x) { return std::cos(x); });
}
Value fn_tan(Args a, CallContext& ctx) {
  return fn_trig_limited(a, ctx, [](double x) { return std::tan(x); });
}

Value fn_base(Args a, CallContext& ctx) {
  auto n = to_integer(a[0], ctx);
  if (!n) return n.error();
  auto radix = to_integer(a[1], ctx);
  if (!radix) return radix.error();
  long long width = 0;
  if (has_arg(a, 2)) {
    auto w = to_integer(a[2], ctx);
    if (!w) return w.error();
    width = *w;
  }
  if (*n < 0 || *n >= (1LL << 53) || *radix < 2 || *radix > 36 || width < 0 || width > 255)
    return ErrorCode::Num;
  std::string out;
  long long v = *n;
  do {
    int d = int(v % *radix);
    out.insert(out.begin(), char(d < 10 ? '0' + d : 'A' + d - 10));
    v /= *radix;
  } while (v > 0);
  while ((long long)out.size() < width) out.insert(out.begin(), '0');
  return out;
}

Value fn_decimal(Args a, CallContext& ctx) {
  auto t = to_text(a[0], ctx);
  if (!t) return t.error();
  auto radix = to_integer(a[1], ctx);
  if (!radix) return radix.error();
  if (*radix < 2 || *radix > 36 || t->size() > 255) return ErrorCode::Num;
  std::string_view s = *t;
  if (*radix == 16 && s.size() > 2 && (s.starts_with("0x") || s.starts_with("0X")))
    s.remove_prefix(2);
  double v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'     ? c - '0'
            : (c >= 'a' && c <= 'z') ? c - 'a' + 10
            : (c >= 'A' && c <= 'Z') ? c - 'A' + 10
                                     : 99;
    if (d >= *radix) return ErrorCode::Num;
    v = v * double(*radix) + d;
  }
  return number_result(v);
}

// ROMAN(number, [form]): form 0 (or TRUE) is the classic numeral; forms 1 to 4 (FALSE is 4) let
// a subtractive pair take a smaller numeral in front, up to `form` numerals down, while what the
// pair stands for still fits in what is left: 499 is CDXCIX, LDVLIV, XDIX, VDIV or ID.
Value fn_roman(Args a, CallContext& ctx) {
  auto n = to_integer(a[0], ctx);
  if (!n) return n.error();
  long long form = 0;
  if (has_arg(a, 1)) {
    const Value f = to_scalar(a[1], ctx);
    if (f.is_bool()) {
      form = f.boolean() ? 0 : 4;
    } else {
      auto number = to_integer(f, ctx);
      if (!number) return number.error();
      form = *number;
    }
    if (form < 0 || form > 4) return ErrorCode::Value;
  }
  if (*n < 0 || *n > 3999) return ErrorCode::Value;
  static constexpr char kLetters[] = {'M', 'D', 'C', 'L', 'X', 'V', 'I'};
  static constexpr int kValues[] = {1000, 500, 100, 50, 10, 5, 1};
  constexpr int kLast = 6;
  std::string out;
  int left = int(*n);
  // One decimal digit at a time: the letters at even places are the powers of ten.
  for (int place = 0; place <= kLast; place += 2) {
    const int digit = left / kValues[place];
    if (digit % 5 != 4) {
      if (digit >= 5) out += kLetters[place - 1];
      out.append(std::size_t(digit % 5), kLetters[place]);
      left %= kValues[place];
      continue;
    }
    // 4 or 9 of this power: a pair before V-like (5) or X-like (10) numeral above it.
    const int big = digit == 4 ? place - 1 : place - 2;
    int small = place;
    for (long long steps = 0; steps < form && small < kLast; ++steps) {
      if (kValues[big] - kValues[small + 1] > left) break;
      ++small;
    }
    out += kLetters[small];
    out += kLetters[big];
    left -= kValues[big] - kValues[small];
  }
  return out;
}

Value fn_arabic(Args a, CallContext& ctx) {
  auto t = to_text(a[0], ctx);
  if (!t) return t.error();
  std::string s = upper_case(*t);
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(s.begin());
  if (s.size() > 255) return ErrorCode::Value;
  auto val = [](char c) {
    switch (c) {
      case 'I':
        return 1;
      case 'V':
        return 5;
      case 'X':
        return 10;
      case 'L':
        return 50;
      case 'C':
        return 100;
      case 'D':
        return 500;
      case 'M':
        return 1000;
      default:
        return -1;
    }
  };
  long long total = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = val(s[i]);
    if (v < 0) return ErrorCode::Value;
    int next = i + 1 < s.size() ? val(s[i + 1]) : 0;
    if (next < 0) return ErrorCode::Value;
    total += v < next ? -v : v;
  }
  return double(neg ? -total : total);
}

// CEILING.MATH and FLOOR.MATH: significance's sign ignored; mode sends negatives away from 0.
Value math_round(Args a, CallContext& ctx, bool up) {
  ARG_NUMBER(x, a[0]);
  double s = 1;
  if (has_arg(a, 1)) {
    ARG_NUMBER(v, a[1]);
    s = std::fabs(v);
  }
  double mode = 0;
  if (has_arg(a, 2)) {
    ARG_NUMBER(v, a[2]);
    mode = v;
  }
  if (s == 0 || x == 0) return 0.0;
  double q = snap15(x / s);
  double r;
  if (x < 0 && mode != 0)
    r = up ? std::floor(q) : std::ceil(q);
  else
    r = up ? std::ceil(q) : std::floor(q);
  return number_result(r * s);
}
Value fn_ceiling_math(Args a, CallContext& ctx) { return math_round(a, ctx, true); }
Value fn_floor_math(Args a, CallContext& ctx) { return math_round(a, ctx, false); }
Value precise_round(Args a, CallContext& ctx, bool up) {
  ARG_NUMBER(x, a[0]);
  double s = 1;
  if (has_arg(a, 1)) {
    ARG_NUMBER(v, a[1]);
    s = std::fabs(v);
  }
  if (s == 0 || x == 0) return 0.0;
  double q = snap15(x / s);
  return number_result((up ? std::ceil(q) : std::floor(q)) * s);
}
Value fn_ceiling_precise(Args a, CallContext& ctx) { return precise_round(a, ctx, true); }
Value fn_floor_precise(Args a, CallContext& ctx) { return precise_round(a, ctx, false); }

Value fn_even(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  double r = std::ceil(std::fabs(snap15(x)) / 2) * 2;
  return number_result(x < 0 ? -r : r);
}
Value fn_odd(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  double ax = std::fabs(snap15(x));
  double r = std::ceil((ax - 1) / 2) * 2 + 1;
  if (ax <= 1) r = 1;
  return number_result(x < 0 ? -r : r);
}

double log_factorial(double n) { return std::lgamma(n + 1); }

Value fn_fact(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < 0) return ErrorCode::Num;
  double n = std::floor(x);
  if (n > 170) return ErrorCode::Num;
  double r = 1;
  for (int i = 2; i <= int(n); ++i) r *= i;
  return r;
}
Value fn_factdouble(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < -1) return ErrorCode::Num;
  double n = std::floor(x);
  if (n > 300) return ErrorCode::Num;
  double r = 1;
  for (double i = n; i > 1; i -= 2) r *= i;
  return number_result(r);
}
// C(n, k) for whole n >= k >= 0, infinite when it overflows. For k <= n / 2, C(n, k) >= 2^k, so a
// k of 1,024 or more always overflows and the product below never takes more than 1,023 steps.
double combin(double n, double k) {
  k = std::min(k, n - k);
  if (k >= 1024) return std::numeric_limits<double>::infinity();
  double r = 1;
  for (double i = 1; i <= k && std::isfinite(r); ++i) {
    const double factor = n - k + i;
    // Dividing first keeps a result near the largest double from overflowing on the way.
    r = r > std::numeric_limits<double>::max() / factor ? r / i * factor : r * factor / i;
  }
  return std::round(r);
}
Value fn_combin(Args a, CallContext& ctx) {
  ARG_NUMBER(n0, a[0]);
  ARG_NUMBER(k0, a[1]);
  double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0 || k > n) return ErrorCode::Num;
  return number_result(combin(n, k));
}
Value fn_combina(Args a, CallContext& ctx) {
  ARG_NUMBER(n0, a[0]);
  ARG_NUMBER(k0, a[1]);
  double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0 || (n == 0 && k > 0)) return ErrorCode::Num;
  if (k == 0) return 1.0;
  return number_result(combin(n + k - 1, k));
}

std::expected<std::vector<double>, ErrorCode> integers(Args a, CallContext& ctx) {
  std::vector<double> out;
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      std::optional<ErrorCode> err;
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_error()) {
          err = v.error();
          return false;
        }
        auto n = to_number(v, ctx);
        if (!n) {
          err = n.error();
          return false;
        }
        out.push_back(std::trunc(*n));
        return true;
      });
      if (err) return std::unexpected(*err);
    } else {
      auto n = to_number(arg, ctx);
      if (!n) return std::unexpected(n.error());
      out.push_back(std::trunc(*n));
    }
  }
  for (double d : out)
    if (d < 0) return std::unexpected(ErrorCode::Num);
  return out;
}
Value fn_gcd(Args a, CallContext& ctx) {
  auto n = integers(a, ctx);
  if (!n) return n.error();
  double g = 0;
  for (double d : *n) {
    if (d >= 9007199254740992.0) return ErrorCode::Num;
    g = double(std::gcd((long long)g, (long long)d));
  }
  return g;
}
Value fn_lcm(Args a, CallContext& ctx) {
  auto n = integers(a, ctx);
  if (!n) return n.error();
  double l = 1;
  for (double d : *n) {
    if (d == 0) return 0.0;
    l = l / double(std::gcd((long long)l, (long long)d)) * d;
    if (l >= 9007199254740992.0) return ErrorCode::Num;
  }
  return l;
}
Value fn_multinomial(Args a, CallContext& ctx) {
  auto n = integers(a, ctx);
  if (!n) return n.error();
  double sum = 0, r = 0;
  for (double d : *n) {
    sum += d;
    r -= log_factorial(d);
  }
  r += log_factorial(sum);
  return number_result(std::round(std::exp(r)));
}
Value fn_sqrtpi(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x < 0) return ErrorCode::Num;
  return sqrtpi(x);
}
Value fn_seriessum(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(n, a[1]);
  ARG_NUMBER(m, a[2]);
  auto coeffs = collect_numbers(a.subspan(3), ctx);
  if (!coeffs) return coeffs.error();
  double total = 0;
  for (std::size_t i = 0; i < coeffs->size(); ++i)
    total += (*coeffs)[i] * std::pow(x, n + double(i) * m);
  return number_result(total);
}
Value fn_sumsq(Args a, CallContext& ctx) {
  auto n = collect_numbers(a, ctx);
  if (!n) return n.error();
  double s = 0;
  for (double x : *n) s += x * x;
  return number_result(s);
}

// The paired sums over two arrays of one size; pairs with a non-number are skipped.
Value pair_sum(Args a, CallContext& ctx, int kind) {
  ARG_MATRIX(x, a[0]);
  ARG_MATRIX(y, a[1]);
  if (x.cells.size() != y.cells.size()) return ErrorCode::NA;
  double s = 0;
  for (std::size_t i = 0; i < x.cells.size(); ++i) {
    if (x.cells[i].is_error()) return x.cells[i];
    if (y.cells[i].is_error()) return y.cells[i];
    if (!x.cells[i].is_number() || !y.cells[i].is_number()) continue;
    double p = x.cells[i].number(), q = y.cells[i].number();
    s += kind == 0 ? p * p - q * q : kind == 1 ? p * p + q * q : (p - q) * (p - q);
  }
  return number_result(s);
}
Value fn_sumx2my2(Args a, CallContext& ctx) { return pair_sum(a, ctx, 0); }
Value fn_sumx2py2(Args a, CallContext& ctx) { return pair_sum(a, ctx, 1); }
Value fn_sumxmy2(Args a, CallContext& ctx) { return pair_sum(a, ctx, 2); }

std::expected<std::vector<double>, ErrorCode> numeric_square(const Matrix& m) {
  if (m.rows != m.cols) return std::unexpected(ErrorCode::Value);
  std::vector<double> out;
  for (const auto& v : m.cells) {
    if (!v.is_number()) return std::unexpected(ErrorCode::Value);
    out.push_back(v.number());
  }
  return out;
}

// Gaussian elimination with partial pivoting; gives the determinant and, if asked, the inverse.
double eliminate(std::vector<double> m, int n, std::vector<double>* inverse) {
  std::vector<double> inv(std::size_t(n) * n, 0);
  for (int i = 0; i < n; ++i) inv[std::size_t(i) * n + i] = 1;
  double det = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(m[std::size_t(r) * n + c]) > std::fabs(m[std::size_t(p) * n + c])) p = r;
    if (m[std::size_t(p) * n + c] == 0) return 0;
    if (p != c) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[std::size_t(p) * n + k], m[std::size_t(c) * n + k]);
        std::swap(inv[std::size_t(p) * n + k], inv[std::size_t(c) * n + k]);
      }
      det = -det;
    }
    double piv = m[std::size_t(c) * n + c];
    det *= piv;
    for (int k = 0; k < n; ++k) {
      m[std::size_t(c) * n + k] /= piv;
      inv[std::size_t(c) * n + k] /= piv;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      double f = m[std::size_t(r) * n + c];
      if (f == 0) continue;
      for (int k = 0; k < n; ++k) {
        m[std::size_t(r) * n + k] -= f * m[std::size_t(c) * n + k];
        inv[std::size_t(r) * n + k] -= f * inv[std::size_t(c) * n + k];
      }
    }
  }
  if (inverse) *inverse = std::move(inv);
  return det;
}

// Elimination takes about n^3 steps.
bool spend_elimination(const Matrix& m, CallContext& ctx) {
  const auto n = std::uint64_t(m.rows);
  return ctx.spend(n * n * n);
}

Value fn_mdeterm(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  auto v = numeric_square(m);
  if (!v) return v.error();
  if (!spend_elimination(m, ctx)) return ErrorCode::Calc;
  return number_result(eliminate(*v, m.rows, nullptr));
}
Value fn_minverse(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  auto v = numeric_square(m);
  if (!v) return v.error();
  if (!spend_elimination(m, ctx) || !ctx.hold_array(m.cells.size())) return ErrorCode::Calc;
  std::vector<double> inv;
  if (eliminate(*v, m.rows, &inv) == 0) return ErrorCode::Num;
  Matrix out(m.rows, m.cols);
  for (std::size_t i = 0; i < inv.size(); ++i) out.cells[i] = inv[i];
  return matrix_result(std::move(out));
}
Value fn_mmult(Args a, CallContext& ctx) {
  ARG_MATRIX(x, a[0]);
  ARG_MATRIX(y, a[1]);
  if (x.cols != y.rows) return ErrorCode::Value;
  for (const auto* m : {&x, &y})
    for (const auto& v : m->cells)
      if (!v.is_number()) return ErrorCode::Value;
  // One multiply-add per step: the whole product is counted before any of it is done.
  const std::uint64_t cells = std::uint64_t(x.rows) * y.cols;
  if (!ctx.spend(cells * std::uint64_t(x.cols)) || !ctx.hold_array(cells)) return ErrorCode::Calc;
  const int n = x.rows, inner = x.cols, m = y.cols;
  std::vector<double> yv(y.cells.size()), row(static_cast<std::size_t>(m));
  for (std::size_t i = 0; i < yv.size(); ++i) yv[i] = y.cells[i].number();
  Matrix out(n, m);
  for (int r = 0; r < n; ++r) {
    std::fill(row.begin(), row.end(), 0.0);
    for (int k = 0; k < inner; ++k) {
      const double f = x.at(r, k).number();
      const double* yk = yv.data() + std::size_t(k) * m;
      for (int c = 0; c < m; ++c) row[c] += f * yk[c];
    }
    for (int c = 0; c < m; ++c) out.at(r, c) = row[c];
  }
  return matrix_result(std::move(out));
}
Value fn_munit(Args a, CallContext& ctx) {
  auto n = to_integer(a[0], ctx);
  if (!n) return n.error();
  if (*n < 1) return ErrorCode::Value;
  if (*n > 4096) return ErrorCode::Num;
  if (!ctx.hold_array(std::uint64_t(*n) * *n)) return ErrorCode::Calc;
  Matrix out{int(*n), int(*n), Value(0.0)};
  for (int i = 0; i < int(*n); ++i) out.at(i, i) = 1.0;
  return matrix_result(std::move(out));
}

// AGGREGATE(function, options, ref1, ...) for the functions 1-13 (and LARGE/SMALL 14/15 with k),
// ignoring errors when options ask (2, 3, 6, 7) and nested subtotals when they ask (0-3).
Value fn_aggregate(Args a, CallContext& ctx) {
  auto fn = to_integer(a[0], ctx);
  if (!fn) return fn.error();
  auto opt = to_integer(a[1], ctx);
  if (!opt) return opt.error();
  if (*fn < 1 || *fn > 19 || *opt < 0 || *opt > 7) return ErrorCode::Value;
  const bool skip_errors = *opt == 2 || *opt == 3 || *opt == 6 || *opt == 7;
  std::vector<double> n;
  std::size_t last = *fn >= 14 ? a.size() - 1 : a.size();
  if (*fn >= 14 && a.size() < 4) return ErrorCode::Value;
  double count_a = 0;
  for (std::size_t i = 2; i < last; ++i) {
    std::optional<ErrorCode> err;
    for_each_element(a[i], ctx, false, [&](const Value& v) {
      if (v.is_error()) {
        if (!skip_errors) err = v.error();
        return !err;
      }
      ++count_a;
      if (v.is_number()) n.push_back(v.number());
      return true;
    });
    if (err) return *err;
  }
  double sum = 0;
  for (double x : n) sum += x;
  const double cnt = double(n.size());
  auto var = [&](bool sample) -> Value {
    if (cnt < (sample ? 2 : 1)) return ErrorCode::Div0;
    double mean = sum / cnt, ss = 0;
    for (double x : n) ss += (x - mean) * (x - mean);
    return ss / (sample ? cnt - 1 : cnt);
  };
  std::sort(n.begin(), n.end());
  switch (*fn) {
    case 1:
      return cnt ? Value(sum / cnt) : Value(ErrorCode::Div0);
    case 2:
      return cnt;
    case 3:
      return count_a;
    case 4:
      return cnt ? n.back() : 0.0;
    case 5:
      return cnt ? n.front() : 0.0;
    case 6: {
      double p = 1;
      for (double x : n) p *= x;
      return cnt ? number_result(p) : Value(0.0);
    }
    case 7:
    case 8: {
      Value v = var(*fn == 7);
      return v.is_number() ? Value(std::sqrt(v.number())) : v;
    }
    case 9:
      return number_result(sum);
    case 10:
    case 11:
      return var(*fn == 10);
    case 12: {
      if (!cnt) return ErrorCode::Num;
      std::size_t mid = n.size() / 2;
      return n.size() % 2 ? n[mid] : (n[mid - 1] + n[mid]) / 2;
    }
    case 13: {
      if (!cnt) return ErrorCode::NA;
      double best = n[0];
      int best_count = 0;
      for (std::size_t i = 0; i < n.size();) {
        std::size_t j = i;
        while (j < n.size() && n[j] == n[i]) ++j;
        if (int(j - i) > best_count) {
          best_count = int(j - i);
          best = n[i];
        }
        i = j;
      }
      return best_count > 1 ? Value(best) : Value(ErrorCode::NA);
    }
    default: {
      auto k = to_number(a.back(), ctx);
      if (!k) return k.error();
      if (*fn == 14 || *fn == 15) {
        double kk = std::ceil(*k);
        if (kk < 1 || kk > cnt) return ErrorCode::Num;
        return *fn == 14 ? n[n.size() - std::size_t(kk)] : n[std::size_t(kk) - 1];
      }
      // 16 PERCENTILE.INC, 17 QUARTILE.INC, 18 PERCENTILE.EXC, 19 QUARTILE.EXC.
      double p = *fn == 17 || *fn == 19 ? std::trunc(*k) / 4 : *k;
      if (!cnt) return ErrorCode::Num;
      if (*fn == 16 || *fn == 17) {
        if (p < 0 || p > 1) return ErrorCode::Num;
        double h = (cnt - 1) * p;
        std::size_t lo = std::size_t(std::floor(h));
        double frac = h - double(lo);
        return lo + 1 < n.size() ? n[lo] + frac * (n[lo + 1] - n[lo]) : n[lo];
      }
      double h = (cnt + 1) * p;
      if (h < 1 || h > cnt) return ErrorCode::Num;
      std::size_t lo = std::size_t(std::floor(h)) - 1;
      double frac = h - std::floor(h);
      return lo + 1 < n.size() ? n[lo] + frac * (n[lo + 1] - n[lo]) : n[lo];
    }
  }
}

constexpr FunctionInfo kMath[] = {
    {"ABS", 1, 1, "v", 1, fn_abs},
    {"INT", 1, 1, "v", 1, fn_int},
    {"MOD", 2, 2, "v", 1, fn_mod},
    {"ROUND", 2, 2, "v", 1, fn_round},
    {"ROUNDUP", 2, 2, "v", 1, fn_roundup},
    {"ROUNDDOWN", 2, 2, "v", 1, fn_rounddown},
    {"TRUNC", 1, 2, "v", 1, fn_trunc},
    {"SIGN", 1, 1, "v", 1, fn_sign},
    {"SQRT", 1, 1, "v", 1, fn_sqrt},
    {"POWER", 2, 2, "v", 1, fn_power},
    {"EXP", 1, 1, "v", 1, fn_exp},
    {"LN", 1, 1, "v", 1, fn_ln},
    {"LOG", 1, 2, "v", 1, fn_log},
    {"LOG10", 1, 1, "v", 1, fn_log10},
    {"PI", 0, 0, "", 1, fn_pi},
    {"PRODUCT", 1, 255, "r", 1, fn_product},
    {"SUM", 1, 255, "r", 1, fn_sum},
    {"SUMIF", 2, 3, "rvr", 1, fn_sumif},
    {"SUMIFS", 3, 255, "rrv", 2, fn_sumifs},
    {"SUMPRODUCT", 1, 255, "a", 1, fn_sumproduct},
    {"QUOTIENT", 2, 2, "v", 1, fn_quotient},
    {"CEILING", 1, 2, "v", 1, fn_ceiling},
    {"FLOOR", 1, 2, "v", 1, fn_floor},
    {"MROUND", 2, 2, "v", 1, fn_mround},
    {"RAND", 0, 0, "", 1, fn_rand, kVolatile},
    {"RANDBETWEEN", 2, 2, "v", 1, fn_randbetween, kVolatile},
    {"ACOS", 1, 1, "v", 1, fn_acos},
    {"ACOSH", 1, 1, "v", 1, fn_acosh},
    {"ACOT", 1, 1, "v", 1, unary<acot>},
    {"ACOTH", 1, 1, "v", 1, fn_acoth},
    {"ASIN", 1, 1, "v", 1, fn_asin},
    {"ASINH", 1, 1, "v", 1, unary<std::asinh>},
    {"ATAN", 1, 1, "v", 1, unary<std::atan>},
    {"ATAN2", 2, 2, "v", 1, fn_atan2},
    {"ATANH", 1, 1, "v", 1, fn_atanh},
    {"COS", 1, 1, "v", 1, fn_cos},
    {"COSH", 1, 1, "v", 1, unary<std::cosh>},
    {"COT", 1, 1, "v", 1, reciprocal<tan_base, cot>},
    {"COTH", 1, 1, "v", 1, reciprocal<tanh_base, coth>},
    {"CSC", 1, 1, "v", 1, reciprocal<sin_base, csc>},
    {"CSCH", 1, 1, "v", 1, reciprocal<sinh_base, csch>},
    {"SEC", 1, 1, "v", 1, reciprocal<one, sec>},
    {"SECH", 1, 1, "v", 1, reciprocal<one, sech>},
    {"SIN", 1, 1, "v", 1, fn_sin},
    {"SINH", 1, 1, "v", 1, unary<std::sinh>},
    {"TAN", 1, 1, "v", 1, fn_tan},
    {"TANH", 1, 1, "v", 1, unary<std::tanh>},
    {"DEGREES", 1, 1, "v", 1, unary<degrees>},
    {"RADIANS", 1, 1, "v", 1, unary<radians>},
    {"BASE", 2, 3, "v", 1, fn_base},
    {"DECIMAL", 2, 2, "v", 1, fn_decimal},
    {"ARABIC", 1, 1, "v", 1, fn_arabic},
    {"ROMAN", 1, 2, "v", 1, fn_roman},
    {"CEILING.MATH", 1, 3, "v", 1, fn_ceiling_math},
    {"CEILING.PRECISE", 1, 2, "v", 1, fn_ceiling_precise},
    {"ISO.CEILING", 1, 2, "v", 1, fn_ceiling_precise},
    {"FLOOR.MATH", 1, 3, "v", 1, fn_floor_math},
    {"FLOOR.PRECISE", 1, 2, "v", 1, fn_floor_precise},
    {"EVEN", 1, 1, "v", 1, fn_even},
    {"ODD", 1, 1, "v", 1, fn_odd},
    {"COMBIN", 2, 2, "v", 1, fn_combin},
    {"COMBINA", 2, 2, "v", 1, fn_combina},
    {"FACT", 1, 1, "v", 1, fn_fact},
    {"FACTDOUBLE", 1, 1, "v", 1, fn_factdouble},
    {"GCD", 1, 255, "r", 1, fn_gcd},
    {"LCM", 1, 255, "r", 1, fn_lcm},
    {"MULTINOMIAL", 1, 255, "r", 1, fn_multinomial},
    {"SQRTPI", 1, 1, "v", 1, fn_sqrtpi},
    {"SERIESSUM", 4, 4, "vvvr", 1, fn_seriessum},
    {"SUMSQ", 1, 255, "r", 1, fn_sumsq},
    {"SUMX2MY2", 2, 2, "a", 1, fn_sumx2my2},
    {"SUMX2PY2", 2, 2, "a", 1, fn_sumx2py2},
    {"SUMXMY2", 2, 2, "a", 1, fn_sumxmy2},
    {"MDETERM", 1, 1, "a", 1, fn_mdeterm},
    {"MINVERSE", 1, 1, "a", 1, fn_minverse},
    {"MMULT", 2, 2, "a", 1, fn_mmult},
    {"MUNIT", 1, 1, "v", 1, fn_munit},
    {"AGGREGATE", 3, 255, "vvr", 1, fn_aggregate},
};

}  // namespace

std::span<const FunctionInfo> math_functions() { return kMath; }

}  // namespace formula
