#include <cmath>
#include <numbers>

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
  int used = 0;
  for (const auto& g : grids) {
    if (g.rows() != rows || g.cols() != cols) return ErrorCode::Value;
    used = std::max(used, g.used_rows());
  }
  double total = 0;
  for (int r = 0; r < used; ++r)
    for (int c = 0; c < cols; ++c) {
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
};

}  // namespace

std::span<const FunctionInfo> math_functions() { return kMath; }

}  // namespace formula
