// Statistical functions: averages, counts, ranks, spreads and distributions.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"
#include "formula/functions/numerics.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// The AVERAGE family's last step: an error as it is, no numbers as #DIV/0!.
Value mean_of(const std::expected<std::vector<double>, ErrorCode>& n) {
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Div0;
  double s = 0;
  for (double x : *n) s += x;
  return number_result(s / double(n->size()));
}

Value fn_average(Args a, CallContext& ctx) { return mean_of(collect_numbers(a, ctx)); }

Value fn_averagea(Args a, CallContext& ctx) { return mean_of(collect_numbers(a, ctx, true)); }

Value fn_count(Args a, CallContext& ctx) {
  double count = 0;
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_number()) ++count;
        return true;
      });
    } else if (arg.is_number() || arg.is_bool() ||
               (arg.is_text() && text_to_number(arg.text(), ctx.date1904()))) {
      ++count;
    }
  }
  return count;
}

Value fn_counta(Args a, CallContext& ctx) {
  double count = 0;
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value&) {
        ++count;
        return true;
      });
    } else {
      ++count;
    }
  }
  return count;
}

Value fn_countblank(Args a, CallContext& ctx) {
  if (!a[0].is_ref()) return ErrorCode::Value;
  double count = 0, cells = 0;
  for (const auto& area : a[0].refs()) cells += double(area.rows()) * area.cols();
  for_each_element(a[0], ctx, false, [&](const Value& v) {
    if (!(v.is_text() && v.text().empty())) ++count;
    return true;
  });
  return cells - count;
}

Value fn_countif(Args a, CallContext& ctx) {
  if (!a[0].is_ref() && !a[0].is_array()) return ErrorCode::Value;
  double count = 0;
  Value pair[2] = {a[0], a[1]};
  auto r = for_each_match(pair, ctx, [&](int, int) { ++count; });
  if (!r) return r.error();
  return count + double(*r);
}

Value fn_countifs(Args a, CallContext& ctx) {
  if (a.size() % 2 != 0) return ErrorCode::Value;
  double count = 0;
  auto r = for_each_match(a, ctx, [&](int, int) { ++count; });
  if (!r) return r.error();
  return count + double(*r);
}

Value fn_averageif(Args a, CallContext& ctx) {
  if (!a[0].is_ref() && !a[0].is_array()) return ErrorCode::Value;
  Value pair[2] = {a[0], a[1]};
  Value target = a.size() > 2 && !a[2].is_empty() ? same_shape(a[2], a[0]) : a[0];
  return mean_of(matched_numbers(target, pair, ctx));
}

Value fn_averageifs(Args a, CallContext& ctx) {
  if (a.size() % 2 != 1) return ErrorCode::Value;
  return mean_of(matched_numbers(a[0], a.subspan(1), ctx));
}

Value extreme(Args a, CallContext& ctx, bool max, bool text_as_zero) {
  auto n = collect_numbers(a, ctx, text_as_zero);
  if (!n) return n.error();
  if (n->empty()) return 0.0;
  return max ? *std::max_element(n->begin(), n->end()) : *std::min_element(n->begin(), n->end());
}
Value fn_max(Args a, CallContext& ctx) { return extreme(a, ctx, true, false); }
Value fn_min(Args a, CallContext& ctx) { return extreme(a, ctx, false, false); }
Value fn_maxa(Args a, CallContext& ctx) { return extreme(a, ctx, true, true); }
Value fn_mina(Args a, CallContext& ctx) { return extreme(a, ctx, false, true); }

Value extreme_ifs(Args a, CallContext& ctx, bool max) {
  if (a.size() % 2 != 1) return ErrorCode::Value;
  auto n = matched_numbers(a[0], a.subspan(1), ctx);
  if (!n) return n.error();
  if (n->empty()) return 0.0;
  return max ? *std::max_element(n->begin(), n->end()) : *std::min_element(n->begin(), n->end());
}
Value fn_maxifs(Args a, CallContext& ctx) { return extreme_ifs(a, ctx, true); }
Value fn_minifs(Args a, CallContext& ctx) { return extreme_ifs(a, ctx, false); }

Value fn_median(Args a, CallContext& ctx) {
  auto n = collect_numbers(a, ctx);
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Num;
  auto& v = *n;
  std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    double lower = *std::max_element(v.begin(), v.begin() + mid);
    m = (m + lower) / 2;
  }
  return m;
}

Value kth(Args a, CallContext& ctx, bool large) {
  auto n = collect_numbers(a.subspan(0, 1), ctx);
  if (!n) return n.error();
  auto k = to_number(a[1], ctx);
  if (!k) return k.error();
  double kk = std::ceil(*k);
  if (kk < 1 || kk > double(n->size())) return ErrorCode::Num;
  auto& v = *n;
  std::size_t idx = std::size_t(kk) - 1;
  if (large)
    std::nth_element(v.begin(), v.begin() + idx, v.end(), std::greater<>());
  else
    std::nth_element(v.begin(), v.begin() + idx, v.end());
  return v[idx];
}
Value fn_large(Args a, CallContext& ctx) { return kth(a, ctx, true); }
Value fn_small(Args a, CallContext& ctx) { return kth(a, ctx, false); }

Value fn_rank(Args a, CallContext& ctx) {
  auto x = to_number(a[0], ctx);
  if (!x) return x.error();
  if (!a[1].is_ref()) return ErrorCode::Value;
  bool ascending = false;
  if (a.size() > 2 && !a[2].is_empty()) {
    auto o = to_number(a[2], ctx);
    if (!o) return o.error();
    ascending = *o != 0;
  }
  double rank = 1;
  bool found = false;
  std::optional<ErrorCode> err;
  for_each_element(a[1], ctx, false, [&](const Value& v) {
    if (v.is_error()) {
      err = v.error();
      return false;
    }
    if (!v.is_number()) return true;
    if (v.number() == *x) found = true;
    if (ascending ? v.number() < *x : v.number() > *x) ++rank;
    return true;
  });
  if (err) return *err;
  if (!found) return ErrorCode::NA;
  return rank;
}

// A cell whose formula is itself a subtotal is left out of an enclosing one.
bool is_subtotal_cell(WorkbookState& wb, int s, int r, int c) {
  const Cell* cell = wb.find_cell(s, r, c);
  if (!cell || !cell->formula) return false;
  const auto& f = *wb.formulas[cell->formula - 1].formula;
  for (const auto& call : f.calls)
    if (call.function >= 0 && (function_info(call.function).name == "SUBTOTAL" ||
                               function_info(call.function).name == "AGGREGATE"))
      return true;
  return false;
}

Value fn_subtotal(Args a, CallContext& ctx) {
  auto code = to_integer(a[0], ctx);
  if (!code) return code.error();
  long long k = *code > 100 ? *code - 100 : *code;
  if (k < 1 || k > 11) return ErrorCode::Value;
  std::vector<Value> values;
  std::optional<ErrorCode> err;
  double count_a = 0, direct = 0;
  for (auto& arg : a.subspan(1)) {
    if (!arg.is_ref()) {
      values.push_back(arg);
      if (!arg.is_empty()) ++direct;
      continue;
    }
    for (const auto& area : arg.refs()) {
      auto clipped = ctx.clip(area);
      for (int s = clipped.sheet; s <= clipped.sheet_last; ++s)
        for (int r = clipped.row1; r <= clipped.row2; ++r)
          for (int c = clipped.col1; c <= clipped.col2; ++c) {
            if (is_subtotal_cell(ctx.workbook(), s, r, c)) continue;
            const Value& v = ctx.cell(s, r, c);
            if (v.is_empty()) continue;
            ++count_a;
            if (v.is_error() && !err) err = v.error();
            if (v.is_number()) values.emplace_back(double(v.number()));
          }
    }
  }
  if (k == 3) return count_a + direct;
  if (err) return *err;
  std::vector<double> n;
  for (auto& v : values) {
    if (v.is_number())
      n.push_back(v.number());
    else if (v.is_error())
      return v.error();
  }
  double sum = 0;
  for (double x : n) sum += x;
  const double cnt = double(n.size());
  auto variance = [&](bool sample) -> Value {
    if (cnt < (sample ? 2 : 1)) return ErrorCode::Div0;
    double mean = sum / cnt, ss = 0;
    for (double x : n) ss += (x - mean) * (x - mean);
    return ss / (sample ? cnt - 1 : cnt);
  };
  switch (k) {
    case 1:
      if (n.empty()) return ErrorCode::Div0;
      return sum / cnt;
    case 2:
      return cnt;
    case 4:
      return n.empty() ? 0.0 : *std::max_element(n.begin(), n.end());
    case 5:
      return n.empty() ? 0.0 : *std::min_element(n.begin(), n.end());
    case 6: {
      if (n.empty()) return 0.0;
      double p = 1;
      for (double x : n) p *= x;
      return number_result(p);
    }
    case 7:
    case 8: {
      Value v = variance(k == 7);
      return v.is_number() ? Value(std::sqrt(v.number())) : v;
    }
    case 9:
      return number_result(sum);
    default:
      return variance(k == 10);
  }
}

std::expected<bool, ErrorCode> bool_arg(const Value& v, CallContext& ctx) {
  return to_bool(v, ctx);
}

Value from(std::optional<double> v) { return v ? number_result(*v) : Value(ErrorCode::Num); }

// Sample or population moments of the numbers of the arguments.
struct Moments {
  double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;
};
std::expected<Moments, ErrorCode> moments(Args a, CallContext& ctx, bool text_as_zero = false) {
  auto nums = collect_numbers(a, ctx, text_as_zero);
  if (!nums) return std::unexpected(nums.error());
  Moments m;
  m.n = double(nums->size());
  if (m.n == 0) return m;
  for (double x : *nums) m.mean += x;
  m.mean /= m.n;
  for (double x : *nums) {
    double d = x - m.mean;
    m.m2 += d * d;
    m.m3 += d * d * d;
    m.m4 += d * d * d * d;
  }
  return m;
}

template <bool Sample, bool Root, bool TextAsZero>
Value variance(Args a, CallContext& ctx) {
  auto m = moments(a, ctx, TextAsZero);
  if (!m) return m.error();
  if (m->n < (Sample ? 2 : 1)) return ErrorCode::Div0;
  double v = m->m2 / (Sample ? m->n - 1 : m->n);
  return number_result(Root ? std::sqrt(v) : v);
}

Value fn_avedev(Args a, CallContext& ctx) {
  auto nums = collect_numbers(a, ctx);
  if (!nums) return nums.error();
  if (nums->empty()) return ErrorCode::Num;
  double mean = 0;
  for (double x : *nums) mean += x;
  mean /= double(nums->size());
  double s = 0;
  for (double x : *nums) s += std::fabs(x - mean);
  return s / double(nums->size());
}
Value fn_devsq(Args a, CallContext& ctx) {
  auto m = moments(a, ctx);
  if (!m) return m.error();
  if (m->n == 0) return ErrorCode::Num;
  return m->m2;
}
Value fn_geomean(Args a, CallContext& ctx) {
  auto nums = collect_numbers(a, ctx);
  if (!nums) return nums.error();
  if (nums->empty()) return ErrorCode::Num;
  double s = 0;
  for (double x : *nums) {
    if (x <= 0) return ErrorCode::Num;
    s += std::log(x);
  }
  return number_result(std::exp(s / double(nums->size())));
}
Value fn_harmean(Args a, CallContext& ctx) {
  auto nums = collect_numbers(a, ctx);
  if (!nums) return nums.error();
  if (nums->empty()) return ErrorCode::Num;
  double s = 0;
  for (double x : *nums) {
    if (x <= 0) return ErrorCode::Num;
    s += 1 / x;
  }
  return double(nums->size()) / s;
}
Value fn_kurt(Args a, CallContext& ctx) {
  auto m = moments(a, ctx);
  if (!m) return m.error();
  double n = m->n;
  if (n < 4 || m->m2 == 0) return ErrorCode::Div0;
  double s2 = m->m2 / (n - 1);
  double sum4 = m->m4 / (s2 * s2);
  return n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * sum4 -
         3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
}
Value fn_skew(Args a, CallContext& ctx) {
  auto m = moments(a, ctx);
  if (!m) return m.error();
  double n = m->n;
  if (n < 3 || m->m2 == 0) return ErrorCode::Div0;
  double s = std::sqrt(m->m2 / (n - 1));
  return n / ((n - 1) * (n - 2)) * m->m3 / (s * s * s);
}
Value fn_skew_p(Args a, CallContext& ctx) {
  auto m = moments(a, ctx);
  if (!m) return m.error();
  double n = m->n;
  if (n < 1 || m->m2 == 0) return ErrorCode::Div0;
  double s = std::sqrt(m->m2 / n);
  return m->m3 / n / (s * s * s);
}

// Pairs of numbers of two arrays of one size; a pair with a non-number is left out.
std::expected<std::pair<std::vector<double>, std::vector<double>>, ErrorCode> pairs(
    const Value& ya, const Value& xa, CallContext& ctx) {
  auto y = to_matrix(ya, ctx);
  if (!y) return std::unexpected(y.error());
  auto x = to_matrix(xa, ctx);
  if (!x) return std::unexpected(x.error());
  if (y->cells.size() != x->cells.size()) return std::unexpected(ErrorCode::NA);
  std::pair<std::vector<double>, std::vector<double>> out;
  for (std::size_t i = 0; i < y->cells.size(); ++i) {
    const Value &p = y->cells[i], &q = x->cells[i];
    if (p.is_error()) return std::unexpected(p.error());
    if (q.is_error()) return std::unexpected(q.error());
    if (!p.is_number() || !q.is_number()) continue;
    out.first.push_back(p.number());
    out.second.push_back(q.number());
  }
  return out;
}

struct Regression {
  double n, mx, my, sxx, syy, sxy;
};
std::expected<Regression, ErrorCode> regression(const Value& ya, const Value& xa,
                                                CallContext& ctx) {
  auto p = pairs(ya, xa, ctx);
  if (!p) return std::unexpected(p.error());
  Regression r{double(p->first.size()), 0, 0, 0, 0, 0};
  if (r.n == 0) return std::unexpected(ErrorCode::Div0);
  for (std::size_t i = 0; i < p->first.size(); ++i) {
    r.my += p->first[i];
    r.mx += p->second[i];
  }
  r.my /= r.n;
  r.mx /= r.n;
  for (std::size_t i = 0; i < p->first.size(); ++i) {
    double dy = p->first[i] - r.my, dx = p->second[i] - r.mx;
    r.sxx += dx * dx;
    r.syy += dy * dy;
    r.sxy += dx * dy;
  }
  return r;
}

Value fn_correl(Args a, CallContext& ctx) {
  auto r = regression(a[0], a[1], ctx);
  if (!r) return r.error();
  if (r->sxx == 0 || r->syy == 0) return ErrorCode::Div0;
  return r->sxy / std::sqrt(r->sxx * r->syy);
}
Value fn_rsq(Args a, CallContext& ctx) {
  auto r = regression(a[0], a[1], ctx);
  if (!r) return r.error();
  if (r->sxx == 0 || r->syy == 0) return ErrorCode::Div0;
  return r->sxy * r->sxy / (r->sxx * r->syy);
}
Value fn_slope(Args a, CallContext& ctx) {
  auto r = regression(a[0], a[1], ctx);
  if (!r) return r.error();
  if (r->sxx == 0) return ErrorCode::Div0;
  return r->sxy / r->sxx;
}
Value fn_intercept(Args a, CallContext& ctx) {
  auto r = regression(a[0], a[1], ctx);
  if (!r) return r.error();
  if (r->sxx == 0) return ErrorCode::Div0;
  return r->my - r->sxy / r->sxx * r->mx;
}
Value fn_steyx(Args a, CallContext& ctx) {
  auto r = regression(a[0], a[1], ctx);
  if (!r) return r.error();
  if (r->n < 3 || r->sxx == 0) return ErrorCode::Div0;
  return std::sqrt((r->syy - r->sxy * r->sxy / r->sxx) / (r->n - 2));
}
template <bool Sample>
Value covariance(Args a, CallContext& ctx) {
  auto r = regression(a[0], a[1], ctx);
  if (!r) return r.error();
  if (r->n < (Sample ? 2 : 1)) return ErrorCode::Div0;
  return r->sxy / (Sample ? r->n - 1 : r->n);
}
Value fn_forecast(Args a, CallContext& ctx) {
  auto x = to_number(a[0], ctx);
  if (!x) return x.error();
  auto r = regression(a[1], a[2], ctx);
  if (!r) return r.error();
  if (r->sxx == 0) return ErrorCode::Div0;
  double b = r->sxy / r->sxx;
  return r->my + b * (*x - r->mx);
}

Value fn_standardize(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(mean, a[1]);
  ARG_NUMBER(sd, a[2]);
  if (sd <= 0) return ErrorCode::Num;
  return (x - mean) / sd;
}
Value fn_fisher(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x <= -1 || x >= 1) return ErrorCode::Num;
  return 0.5 * std::log((1 + x) / (1 - x));
}
Value fn_fisherinv(Args a, CallContext& ctx) {
  ARG_NUMBER(y, a[0]);
  return std::tanh(y);
}
Value fn_permut(Args a, CallContext& ctx) {
  ARG_NUMBER(n0, a[0]);
  ARG_NUMBER(k0, a[1]);
  double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0 || n < k) return ErrorCode::Num;
  // Every factor is at least 1 and all but the last at least 2, so the product overflows within
  // about 1,024 of them, and the loop ends there whatever k is.
  double r = 1;
  for (double i = 0; i < k && std::isfinite(r); ++i) {
    if (!ctx.spend(1)) return ErrorCode::Calc;
    r *= n - i;
  }
  return number_result(r);
}
Value fn_permutationa(Args a, CallContext& ctx) {
  ARG_NUMBER(n0, a[0]);
  ARG_NUMBER(k0, a[1]);
  double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0) return ErrorCode::Num;
  return number_result(std::pow(n, k));
}
Value fn_gamma(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x == 0 || (x < 0 && x == std::floor(x))) return ErrorCode::Num;
  return number_result(std::tgamma(x));
}
Value fn_gammaln(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (x <= 0) return ErrorCode::Num;
  return std::lgamma(x);
}
Value fn_phi(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return normal_pdf(x);
}
Value fn_gauss(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  return normal_cdf(x) - 0.5;
}

Value fn_norm_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(mean, a[1]);
  ARG_NUMBER(sd, a[2]);
  auto cum = bool_arg(a[3], ctx);
  if (!cum) return cum.error();
  if (sd <= 0) return ErrorCode::Num;
  double z = (x - mean) / sd;
  return *cum ? normal_cdf(z) : normal_pdf(z) / sd;
}
Value fn_norm_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  ARG_NUMBER(mean, a[1]);
  ARG_NUMBER(sd, a[2]);
  if (p <= 0 || p >= 1 || sd <= 0) return ErrorCode::Num;
  return mean + sd * normal_inv(p);
}
Value fn_norm_s_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(z, a[0]);
  auto cum = bool_arg(a[1], ctx);
  if (!cum) return cum.error();
  return *cum ? normal_cdf(z) : normal_pdf(z);
}
Value fn_normsdist(Args a, CallContext& ctx) {
  ARG_NUMBER(z, a[0]);
  return normal_cdf(z);
}
Value fn_norm_s_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  if (p <= 0 || p >= 1) return ErrorCode::Num;
  return normal_inv(p);
}
Value fn_lognorm_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(mean, a[1]);
  ARG_NUMBER(sd, a[2]);
  bool cumulative = true;
  if (a.size() > 3) {
    auto cum = bool_arg(a[3], ctx);
    if (!cum) return cum.error();
    cumulative = *cum;
  }
  if (x <= 0 || sd <= 0) return ErrorCode::Num;
  double z = (std::log(x) - mean) / sd;
  return cumulative ? normal_cdf(z) : normal_pdf(z) / (sd * x);
}
Value fn_lognorm_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  ARG_NUMBER(mean, a[1]);
  ARG_NUMBER(sd, a[2]);
  if (p <= 0 || p >= 1 || sd <= 0) return ErrorCode::Num;
  return number_result(std::exp(mean + sd * normal_inv(p)));
}
Value fn_expon_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(lambda, a[1]);
  auto cum = bool_arg(a[2], ctx);
  if (!cum) return cum.error();
  if (x < 0 || lambda <= 0) return ErrorCode::Num;
  return *cum ? -std::expm1(-lambda * x) : lambda * std::exp(-lambda * x);
}

double log_choose(double n, double k) {
  return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

Value fn_poisson(Args a, CallContext& ctx) {
  ARG_NUMBER(x0, a[0]);
  ARG_NUMBER(mean, a[1]);
  auto cum = bool_arg(a[2], ctx);
  if (!cum) return cum.error();
  double x = std::trunc(x0);
  if (x < 0 || mean < 0) return ErrorCode::Num;
  if (mean == 0) return 1.0;
  if (*cum) {
    return from(gamma_q(x + 1, mean));
  }
  return std::exp(x * std::log(mean) - mean - std::lgamma(x + 1));
}

// The sum of a unimodal probability mass function over the whole numbers of [lo, hi], from the
// mode outwards: each side stops once its terms no longer change the sum, so the work is about the
// width of the distribution, not of the range (a range of 10^15 values costs a few thousand terms).
// Each term is work; nothing when the budget refuses it. Past 2^53 a step no longer moves k, so
// no term is taken there.
template <class Pmf>
std::optional<double> unimodal_sum(Pmf&& pmf, double lo, double hi, double mode, CallContext& ctx) {
  if (hi < lo) return 0.0;
  const double start = std::clamp(std::floor(mode), lo, hi);
  double s = pmf(start);
  constexpr double kWhole = 9007199254740992.0;  // 2^53
  for (double k = start - 1; k >= lo && k < kWhole; --k) {
    if (!ctx.spend(kMathStepUnits)) return std::nullopt;
    const double t = pmf(k);
    s += t;
    if (t <= s * 1e-17) break;
  }
  for (double k = start + 1; k <= hi && k < kWhole; ++k) {
    if (!ctx.spend(kMathStepUnits)) return std::nullopt;
    const double t = pmf(k);
    s += t;
    if (t <= s * 1e-17) break;
  }
  return s;
}

double binom_pmf(double k, double n, double p) {
  if (p == 0) return k == 0 ? 1 : 0;
  if (p == 1) return k == n ? 1 : 0;
  return std::exp(log_choose(n, k) + k * std::log(p) + (n - k) * std::log1p(-p));
}
double binom_mode(double n, double p) { return std::floor((n + 1) * p); }
Value binom_cdf(double k, double n, double p, CallContext& ctx) {
  auto pmf = [&](double i) { return binom_pmf(i, n, p); };
  auto s = unimodal_sum(pmf, 0, k, binom_mode(n, p), ctx);
  if (!s) return ErrorCode::Calc;
  return std::min(1.0, *s);
}

Value fn_binom_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(k0, a[0]);
  ARG_NUMBER(n0, a[1]);
  ARG_NUMBER(p, a[2]);
  auto cum = bool_arg(a[3], ctx);
  if (!cum) return cum.error();
  double k = std::trunc(k0), n = std::trunc(n0);
  if (k < 0 || k > n || p < 0 || p > 1 || n > 1e7) return ErrorCode::Num;
  return *cum ? binom_cdf(k, n, p, ctx) : Value(binom_pmf(k, n, p));
}
Value fn_binom_dist_range(Args a, CallContext& ctx) {
  ARG_NUMBER(n0, a[0]);
  ARG_NUMBER(p, a[1]);
  ARG_NUMBER(s0, a[2]);
  double n = std::trunc(n0), s = std::trunc(s0), s2 = s;
  if (a.size() > 3) {
    ARG_NUMBER(v, a[3]);
    s2 = std::trunc(v);
  }
  if (n < 0 || p < 0 || p > 1 || s < 0 || s > n || s2 < s || s2 > n || n > 1e7)
    return ErrorCode::Num;
  auto pmf = [&](double k) { return binom_pmf(k, n, p); };
  auto sum = unimodal_sum(pmf, s, s2, binom_mode(n, p), ctx);
  if (!sum) return ErrorCode::Calc;
  return std::min(1.0, *sum);
}
Value fn_binom_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(n0, a[0]);
  ARG_NUMBER(p, a[1]);
  ARG_NUMBER(alpha, a[2]);
  double n = std::trunc(n0);
  if (n < 0 || p < 0 || p > 1 || alpha < 0 || alpha > 1 || n > 1e7) return ErrorCode::Num;
  if (!ctx.spend(work_units((n + 1) * double(kMathStepUnits)))) return ErrorCode::Calc;
  double s = 0;
  for (double k = 0; k <= n; ++k) {
    s += binom_pmf(k, n, p);
    if (s >= alpha * (1 - 1e-14)) return k;
  }
  return n;
}
Value negbinom(Args a, CallContext& ctx, bool with_cum) {
  ARG_NUMBER(f0, a[0]);
  ARG_NUMBER(s0, a[1]);
  ARG_NUMBER(p, a[2]);
  bool cumulative = false;
  if (with_cum) {
    auto cum = bool_arg(a[3], ctx);
    if (!cum) return cum.error();
    cumulative = *cum;
  }
  double f = std::trunc(f0), s = std::trunc(s0);
  if (f < 0 || s < 1 || p < 0 || p > 1) return ErrorCode::Num;
  auto pmf = [&](double k) {
    if (p == 1) return k == 0 ? 1.0 : 0.0;
    return std::exp(log_choose(k + s - 1, s - 1) + s * std::log(p) + k * std::log1p(-p));
  };
  if (!cumulative) return pmf(f);
  auto b = beta_i(p, s, f + 1);
  return from(b);
}
Value fn_negbinom_dist(Args a, CallContext& ctx) { return negbinom(a, ctx, true); }
Value fn_negbinomdist(Args a, CallContext& ctx) { return negbinom(a, ctx, false); }

Value hypgeom(Args a, CallContext& ctx, bool with_cum) {
  ARG_NUMBER(s0, a[0]);
  ARG_NUMBER(n0, a[1]);
  ARG_NUMBER(m0, a[2]);
  ARG_NUMBER(N0, a[3]);
  bool cumulative = false;
  if (with_cum) {
    auto cum = bool_arg(a[4], ctx);
    if (!cum) return cum.error();
    cumulative = *cum;
  }
  double s = std::trunc(s0), n = std::trunc(n0), m = std::trunc(m0), N = std::trunc(N0);
  if (s < 0 || s > n || s > m || n > N || m > N || n <= 0 || m <= 0 || N <= 0 ||
      s < std::max(0.0, n - N + m))
    return ErrorCode::Num;
  auto pmf = [&](double k) {
    return std::exp(log_choose(m, k) + log_choose(N - m, n - k) - log_choose(N, n));
  };
  if (!cumulative) return pmf(s);
  const double mode = std::floor((n + 1) * (m + 1) / (N + 2));
  auto sum = unimodal_sum(pmf, std::max(0.0, n - N + m), s, mode, ctx);
  if (!sum) return ErrorCode::Calc;
  return std::min(1.0, *sum);
}
Value fn_hypgeom_dist(Args a, CallContext& ctx) { return hypgeom(a, ctx, true); }
Value fn_hypgeomdist(Args a, CallContext& ctx) { return hypgeom(a, ctx, false); }

Value fn_weibull(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(alpha, a[1]);
  ARG_NUMBER(beta, a[2]);
  auto cum = bool_arg(a[3], ctx);
  if (!cum) return cum.error();
  if (x < 0 || alpha <= 0 || beta <= 0) return ErrorCode::Num;
  double t = std::pow(x / beta, alpha);
  if (*cum) return -std::expm1(-t);
  return alpha / std::pow(beta, alpha) * std::pow(x, alpha - 1) * std::exp(-t);
}

std::optional<double> gamma_cdf(double x, double alpha, double beta) {
  return gamma_p(alpha, x / beta);
}

Value fn_gamma_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(alpha, a[1]);
  ARG_NUMBER(beta, a[2]);
  auto cum = bool_arg(a[3], ctx);
  if (!cum) return cum.error();
  if (x < 0 || alpha <= 0 || beta <= 0) return ErrorCode::Num;
  if (*cum) return from(gamma_cdf(x, alpha, beta));
  if (x == 0) return alpha == 1 ? 1 / beta : (alpha < 1 ? Value(ErrorCode::Num) : Value(0.0));
  return number_result(
      std::exp((alpha - 1) * std::log(x) - x / beta - std::lgamma(alpha) - alpha * std::log(beta)));
}
Value fn_gamma_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  ARG_NUMBER(alpha, a[1]);
  ARG_NUMBER(beta, a[2]);
  if (p < 0 || p >= 1 || alpha <= 0 || beta <= 0) return ErrorCode::Num;
  if (p == 0) return 0.0;
  return from(
      solve_positive([&](double x) { return gamma_cdf(x, alpha, beta); }, p, alpha * beta, true));
}

std::optional<double> beta_cdf(double x, double alpha, double beta, double lo, double hi) {
  return beta_i((x - lo) / (hi - lo), alpha, beta);
}
Value beta_dist(Args a, CallContext& ctx, bool modern) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(alpha, a[1]);
  ARG_NUMBER(beta, a[2]);
  bool cumulative = true;
  std::size_t next = 3;
  if (modern) {
    auto cum = bool_arg(a[3], ctx);
    if (!cum) return cum.error();
    cumulative = *cum;
    next = 4;
  }
  double lo = 0, hi = 1;
  if (has_arg(a, next)) {
    ARG_NUMBER(v, a[next]);
    lo = v;
  }
  if (has_arg(a, next + 1)) {
    ARG_NUMBER(v, a[next + 1]);
    hi = v;
  }
  if (alpha <= 0 || beta <= 0 || x < lo || x > hi || lo >= hi) return ErrorCode::Num;
  if (cumulative) return from(beta_cdf(x, alpha, beta, lo, hi));
  double t = (x - lo) / (hi - lo);
  if ((t == 0 && alpha < 1) || (t == 1 && beta < 1)) return ErrorCode::Num;
  return number_result(std::exp((alpha - 1) * std::log(t) + (beta - 1) * std::log1p(-t) +
                                std::lgamma(alpha + beta) - std::lgamma(alpha) -
                                std::lgamma(beta)) /
                       (hi - lo));
}
Value fn_beta_dist(Args a, CallContext& ctx) { return beta_dist(a, ctx, true); }
Value fn_betadist(Args a, CallContext& ctx) { return beta_dist(a, ctx, false); }
Value fn_beta_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  ARG_NUMBER(alpha, a[1]);
  ARG_NUMBER(beta, a[2]);
  double lo = 0, hi = 1;
  if (has_arg(a, 3)) {
    ARG_NUMBER(v, a[3]);
    lo = v;
  }
  if (has_arg(a, 4)) {
    ARG_NUMBER(v, a[4]);
    hi = v;
  }
  if (p <= 0 || p > 1 || alpha <= 0 || beta <= 0 || lo >= hi) return ErrorCode::Num;
  auto x = solve_positive([&](double t) { return beta_i(t, alpha, beta); }, p,
                          alpha / (alpha + beta), true, 1.0);
  if (!x) return ErrorCode::Num;
  return lo + *x * (hi - lo);
}

std::optional<double> chisq_cdf(double x, double df) { return gamma_p(df / 2, x / 2); }
// Degrees of freedom: truncated, at least 1 and at most `most`.
std::expected<double, ErrorCode> df_arg(const Value& v, CallContext& ctx, double most = 1e10) {
  auto n = to_number(v, ctx);
  if (!n) return std::unexpected(n.error());
  double df = std::trunc(*n);
  if (df < 1 || df > most) return std::unexpected(ErrorCode::Num);
  return df;
}

Value fn_chisq_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  auto df = df_arg(a[1], ctx);
  if (!df) return df.error();
  auto cum = bool_arg(a[2], ctx);
  if (!cum) return cum.error();
  if (x < 0) return ErrorCode::Num;
  if (*cum) return from(chisq_cdf(x, *df));
  double k = *df / 2;
  if (x == 0) return k == 1 ? 0.5 : (k < 1 ? Value(ErrorCode::Num) : Value(0.0));
  return std::exp((k - 1) * std::log(x) - x / 2 - k * std::log(2.0) - std::lgamma(k));
}
Value fn_chisq_dist_rt(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  auto df = df_arg(a[1], ctx);
  if (!df) return df.error();
  if (x < 0) return ErrorCode::Num;
  return from(gamma_q(*df / 2, x / 2));
}
Value chisq_inverse(Args a, CallContext& ctx, bool right) {
  ARG_NUMBER(p, a[0]);
  auto df = df_arg(a[1], ctx);
  if (!df) return df.error();
  if (p < 0 || p > 1 || (right ? p == 0 : p == 1)) return ErrorCode::Num;
  if (p == (right ? 1 : 0)) return 0.0;
  // A right tail is solved as one, so a probability of 1E-300 keeps its digits.
  const double k = *df / 2;
  return from(solve_positive(
      [&](double x) { return right ? gamma_q(k, x / 2) : gamma_p(k, x / 2); }, p, *df, !right));
}
Value fn_chisq_inv(Args a, CallContext& ctx) { return chisq_inverse(a, ctx, false); }
Value fn_chisq_inv_rt(Args a, CallContext& ctx) { return chisq_inverse(a, ctx, true); }

// Student's t through the incomplete beta function, which gives the tail beyond |t| directly:
// the right tail is taken from it rather than as 1 minus the lower tail, so it keeps its digits.
std::optional<double> t_right_tail(double t, double df) {
  const double r = std::sqrt(df) / std::fabs(t);
  if (r < 1e-100) {
    // Far out df / (df + t^2) underflows; it is r^2 to all digits, and I over it is the series'
    // first term x^a / (a B(a, 1/2)), taken on logarithms.
    const double a = df / 2;
    const double tail = 0.5 * std::exp(2 * a * std::log(r) - std::log(a) - std::lgamma(a) -
                                       std::lgamma(0.5) + std::lgamma(a + 0.5));
    return t >= 0 ? tail : 1 - tail;
  }
  auto b = beta_i(df / (df + t * t), df / 2, 0.5);
  if (!b) return std::nullopt;
  return t >= 0 ? 0.5 * *b : 1 - 0.5 * *b;
}
// The lower tail at t is the right tail at -t.
std::optional<double> t_cdf(double t, double df) { return t_right_tail(-t, df); }
std::expected<double, ErrorCode> t_df(const Value& v, CallContext& ctx) {
  return df_arg(v, ctx, std::numeric_limits<double>::infinity());
}
Value fn_t_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(t, a[0]);
  auto df = t_df(a[1], ctx);
  if (!df) return df.error();
  auto cum = bool_arg(a[2], ctx);
  if (!cum) return cum.error();
  if (*cum) return from(t_cdf(t, *df));
  double n = *df;
  return std::exp(std::lgamma((n + 1) / 2) - std::lgamma(n / 2) -
                  0.5 * std::log(n * std::numbers::pi) - (n + 1) / 2 * std::log1p(t * t / n));
}
Value fn_t_dist_2t(Args a, CallContext& ctx) {
  ARG_NUMBER(t, a[0]);
  auto df = t_df(a[1], ctx);
  if (!df) return df.error();
  if (t < 0) return ErrorCode::Num;
  auto r = t_right_tail(t, *df);
  return r ? Value(2 * *r) : Value(ErrorCode::Num);
}
Value fn_t_dist_rt(Args a, CallContext& ctx) {
  ARG_NUMBER(t, a[0]);
  auto df = t_df(a[1], ctx);
  if (!df) return df.error();
  return from(t_right_tail(t, *df));
}
Value fn_tdist(Args a, CallContext& ctx) {
  ARG_NUMBER(t, a[0]);
  auto df = t_df(a[1], ctx);
  if (!df) return df.error();
  ARG_NUMBER(tails, a[2]);
  if (t < 0 || (std::trunc(tails) != 1 && std::trunc(tails) != 2)) return ErrorCode::Num;
  auto r = t_right_tail(t, *df);
  if (!r) return ErrorCode::Num;
  return *r * std::trunc(tails);
}
// The t > 0 whose right tail is q (0 < q <= 0.5), solved on the tail itself.
std::optional<double> t_upper(double q, double df) {
  if (q >= 0.5) return 0.0;
  return solve_positive([&](double t) { return t_right_tail(t, df); }, q, 1.0, false);
}
std::optional<double> t_quantile(double p, double df) {
  // p is a lower-tail probability in (0, 1); 1 - p is exact where it is used.
  if (p == 0.5) return 0.0;
  if (p > 0.5) return t_upper(1 - p, df);
  auto t = t_upper(p, df);
  if (!t) return std::nullopt;
  return -*t;
}
Value fn_t_inv(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  auto df = t_df(a[1], ctx);
  if (!df) return df.error();
  if (p <= 0 || p >= 1) return ErrorCode::Num;
  return from(t_quantile(p, *df));
}
Value fn_t_inv_2t(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  auto df = t_df(a[1], ctx);
  if (!df) return df.error();
  if (p <= 0 || p > 1) return ErrorCode::Num;
  return from(t_upper(p / 2, *df));
}

std::optional<double> f_cdf(double x, double d1, double d2) {
  if (x <= 0) return 0.0;
  return beta_i(d1 * x / (d1 * x + d2), d1 / 2, d2 / 2);
}
Value fn_f_dist(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  auto d1 = df_arg(a[1], ctx);
  if (!d1) return d1.error();
  auto d2 = df_arg(a[2], ctx);
  if (!d2) return d2.error();
  auto cum = bool_arg(a[3], ctx);
  if (!cum) return cum.error();
  if (x < 0) return ErrorCode::Num;
  if (*cum) return from(f_cdf(x, *d1, *d2));
  double p = *d1, q = *d2;
  if (x == 0) return p == 2 ? 1.0 : (p < 2 ? Value(ErrorCode::Num) : Value(0.0));
  return std::exp(0.5 * (p * std::log(p * x) + q * std::log(q) - (p + q) * std::log(p * x + q)) -
                  std::log(x) -
                  (std::lgamma(p / 2) + std::lgamma(q / 2) - std::lgamma((p + q) / 2)));
}
Value fn_f_dist_rt(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  auto d1 = df_arg(a[1], ctx);
  if (!d1) return d1.error();
  auto d2 = df_arg(a[2], ctx);
  if (!d2) return d2.error();
  if (x < 0) return ErrorCode::Num;
  // The right tail is I over d2 / (d1 x + d2) with the shapes swapped: no subtraction from 1.
  return from(beta_i(*d2 / (*d1 * x + *d2), *d2 / 2, *d1 / 2));
}
Value f_inverse(Args a, CallContext& ctx, bool right) {
  ARG_NUMBER(p, a[0]);
  auto d1 = df_arg(a[1], ctx);
  if (!d1) return d1.error();
  auto d2 = df_arg(a[2], ctx);
  if (!d2) return d2.error();
  if (p < 0 || p > 1 || (right ? p == 0 : p == 1)) return ErrorCode::Num;
  if (p == (right ? 1 : 0)) return 0.0;
  const double m = *d1, n = *d2;
  return from(solve_positive(
      [&](double x) { return right ? beta_i(n / (m * x + n), n / 2, m / 2) : f_cdf(x, m, n); }, p,
      1.0, !right));
}
Value fn_f_inv(Args a, CallContext& ctx) { return f_inverse(a, ctx, false); }
Value fn_f_inv_rt(Args a, CallContext& ctx) { return f_inverse(a, ctx, true); }

Value fn_confidence(Args a, CallContext& ctx) {
  ARG_NUMBER(alpha, a[0]);
  ARG_NUMBER(sd, a[1]);
  ARG_NUMBER(n0, a[2]);
  double n = std::trunc(n0);
  if (alpha <= 0 || alpha >= 1 || sd <= 0 || n < 1) return ErrorCode::Num;
  return normal_inv(1 - alpha / 2) * sd / std::sqrt(n);
}
Value fn_confidence_t(Args a, CallContext& ctx) {
  ARG_NUMBER(alpha, a[0]);
  ARG_NUMBER(sd, a[1]);
  ARG_NUMBER(n0, a[2]);
  double n = std::trunc(n0);
  if (alpha <= 0 || alpha >= 1 || sd <= 0 || n < 1) return ErrorCode::Num;
  if (n == 1) return ErrorCode::Div0;
  auto t = t_upper(alpha / 2, n - 1);
  if (!t) return ErrorCode::Num;
  return *t * sd / std::sqrt(n);
}

std::expected<std::vector<double>, ErrorCode> sorted_numbers(const Value& v, CallContext& ctx) {
  Value arg[1] = {v};
  auto n = collect_numbers(arg, ctx);
  if (!n) return n;
  std::sort(n->begin(), n->end());
  return n;
}

Value percentile(const std::vector<double>& n, double k, bool exclusive) {
  if (n.empty()) return ErrorCode::Num;
  const double cnt = double(n.size());
  double h;
  if (exclusive) {
    h = (cnt + 1) * k - 1;
    if (h < 0 || h > cnt - 1 || k <= 0 || k >= 1) return ErrorCode::Num;
  } else {
    if (k < 0 || k > 1) return ErrorCode::Num;
    h = (cnt - 1) * k;
  }
  std::size_t lo = std::size_t(std::floor(h));
  double frac = h - double(lo);
  if (lo + 1 >= n.size()) return n.back();
  return n[lo] + frac * (n[lo + 1] - n[lo]);
}
template <bool Exclusive>
Value fn_percentile(Args a, CallContext& ctx) {
  auto n = sorted_numbers(a[0], ctx);
  if (!n) return n.error();
  ARG_NUMBER(k, a[1]);
  return percentile(*n, k, Exclusive);
}
template <bool Exclusive>
Value fn_quartile(Args a, CallContext& ctx) {
  auto n = sorted_numbers(a[0], ctx);
  if (!n) return n.error();
  ARG_NUMBER(q0, a[1]);
  double q = std::trunc(q0);
  if (Exclusive ? (q < 1 || q > 3) : (q < 0 || q > 4)) return ErrorCode::Num;
  return percentile(*n, q / 4, Exclusive);
}
template <bool Exclusive>
Value fn_percentrank(Args a, CallContext& ctx) {
  auto n = sorted_numbers(a[0], ctx);
  if (!n) return n.error();
  ARG_NUMBER(x, a[1]);
  double sig = 3;
  if (has_arg(a, 2)) {
    ARG_NUMBER(s, a[2]);
    sig = std::trunc(s);
  }
  if (n->empty() || sig < 1) return ErrorCode::Num;
  if (x < n->front() || x > n->back()) return ErrorCode::NA;
  const double cnt = double(n->size());
  double rank = 0;
  std::size_t i = 0;
  while (i < n->size() && (*n)[i] < x) ++i;
  if (i < n->size() && (*n)[i] == x) {
    rank = double(i);
  } else {
    double lo = (*n)[i - 1], hi = (*n)[i];
    rank = double(i - 1) + (x - lo) / (hi - lo);
  }
  double r = Exclusive ? (rank + 1) / (cnt + 1) : (cnt == 1 ? 1.0 : rank / (cnt - 1));
  double p = std::pow(10.0, sig);
  return std::floor(snap15(r * p)) / p;
}

Value fn_rank_avg(Args a, CallContext& ctx) {
  ARG_NUMBER(x, a[0]);
  if (!a[1].is_ref()) return ErrorCode::Value;
  bool ascending = false;
  if (has_arg(a, 2)) {
    ARG_NUMBER(o, a[2]);
    ascending = o != 0;
  }
  double before = 0, same = 0;
  std::optional<ErrorCode> err;
  for_each_element(a[1], ctx, false, [&](const Value& v) {
    if (v.is_error()) {
      err = v.error();
      return false;
    }
    if (!v.is_number()) return true;
    if (v.number() == x)
      ++same;
    else if (ascending ? v.number() < x : v.number() > x)
      ++before;
    return true;
  });
  if (err) return *err;
  if (same == 0) return ErrorCode::NA;
  return before + (same + 1) / 2;
}

std::expected<std::vector<double>, ErrorCode> modes(Args a, CallContext& ctx) {
  auto nums = collect_numbers(a, ctx);
  if (!nums) return nums;
  std::vector<std::pair<double, int>> counts;  // first-occurrence order
  for (double x : *nums) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](auto& p) { return p.first == x; });
    if (it == counts.end())
      counts.emplace_back(x, 1);
    else
      ++it->second;
  }
  int best = 1;
  for (auto& [x, c] : counts) best = std::max(best, c);
  std::vector<double> out;
  if (best < 2) return out;
  for (auto& [x, c] : counts)
    if (c == best) out.push_back(x);
  return out;
}
Value fn_mode(Args a, CallContext& ctx) {
  auto m = modes(a, ctx);
  if (!m) return m.error();
  if (m->empty()) return ErrorCode::NA;
  return m->front();
}
Value fn_mode_mult(Args a, CallContext& ctx) {
  auto m = modes(a, ctx);
  if (!m) return m.error();
  if (m->empty()) return ErrorCode::NA;
  if (!ctx.hold_array(m->size())) return ErrorCode::Calc;
  Matrix out(int(m->size()), 1);
  for (std::size_t i = 0; i < m->size(); ++i) out.cells[i] = (*m)[i];
  return matrix_result(std::move(out));
}
Value fn_trimmean(Args a, CallContext& ctx) {
  auto n = sorted_numbers(a[0], ctx);
  if (!n) return n.error();
  ARG_NUMBER(pct, a[1]);
  if (pct < 0 || pct >= 1 || n->empty()) return ErrorCode::Num;
  std::size_t drop = std::size_t(std::floor(double(n->size()) * pct / 2));
  double s = 0;
  for (std::size_t i = drop; i < n->size() - drop; ++i) s += (*n)[i];
  return s / double(n->size() - 2 * drop);
}
Value fn_prob(Args a, CallContext& ctx) {
  auto p = pairs(a[1], a[0], ctx);
  if (!p) return p.error();
  ARG_NUMBER(lo, a[2]);
  double hi = lo;
  if (has_arg(a, 3)) {
    ARG_NUMBER(v, a[3]);
    hi = v;
  }
  double total = 0, in = 0;
  for (std::size_t i = 0; i < p->first.size(); ++i) {
    double pr = p->first[i], x = p->second[i];
    if (pr < 0 || pr > 1) return ErrorCode::Num;
    total += pr;
    if (x >= lo && x <= hi) in += pr;
  }
  if (std::fabs(total - 1) > 1e-7) return ErrorCode::Num;
  return in;
}
Value fn_frequency(Args a, CallContext& ctx) {
  auto data = sorted_numbers(a[0], ctx);
  if (!data) return data.error();
  Value arg[1] = {a[1]};
  auto bins = collect_numbers(arg, ctx);
  if (!bins) return bins.error();
  std::vector<std::size_t> order(bins->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return (*bins)[x] < (*bins)[y]; });
  if (!ctx.hold_array(bins->size() + 1)) return ErrorCode::Calc;
  Matrix out(int(bins->size() + 1), 1, 0.0);
  std::size_t k = 0;
  for (double x : *data) {
    while (k < order.size() && x > (*bins)[order[k]]) ++k;
    std::size_t slot = k < order.size() ? order[k] : bins->size();
    out.cells[slot] = out.cells[slot].number() + 1;
  }
  return MatrixPtr(std::make_shared<const Matrix>(std::move(out)));
}
Value fn_z_test(Args a, CallContext& ctx) {
  auto m = moments(a.subspan(0, 1), ctx);
  if (!m) return m.error();
  ARG_NUMBER(x, a[1]);
  if (m->n < 2) return ErrorCode::Div0;
  double sigma = std::sqrt(m->m2 / (m->n - 1));
  if (has_arg(a, 2)) {
    ARG_NUMBER(s, a[2]);
    sigma = s;
  }
  if (sigma <= 0) return ErrorCode::Num;
  return 1 - normal_cdf((m->mean - x) / (sigma / std::sqrt(m->n)));
}

constexpr FunctionInfo kStatistical[] = {
    {"AVERAGE", 1, 255, "r", 1, fn_average},
    {"AVERAGEA", 1, 255, "r", 1, fn_averagea},
    {"AVERAGEIF", 2, 3, "rvr", 1, fn_averageif},
    {"AVERAGEIFS", 3, 255, "rrv", 2, fn_averageifs},
    {"COUNT", 1, 255, "r", 1, fn_count, kTakesErrors},
    {"COUNTA", 1, 255, "r", 1, fn_counta, kTakesErrors},
    {"COUNTBLANK", 1, 1, "r", 1, fn_countblank},
    {"COUNTIF", 2, 2, "rv", 1, fn_countif},
    {"COUNTIFS", 2, 255, "rv", 2, fn_countifs},
    {"MAX", 1, 255, "r", 1, fn_max},
    {"MAXA", 1, 255, "r", 1, fn_maxa},
    {"MIN", 1, 255, "r", 1, fn_min},
    {"MINA", 1, 255, "r", 1, fn_mina},
    {"MAXIFS", 3, 255, "rrv", 2, fn_maxifs},
    {"MINIFS", 3, 255, "rrv", 2, fn_minifs},
    {"MEDIAN", 1, 255, "r", 1, fn_median},
    {"LARGE", 2, 2, "av", 1, fn_large},
    {"SMALL", 2, 2, "av", 1, fn_small},
    {"RANK", 2, 3, "vrv", 1, fn_rank},
    {"RANK.EQ", 2, 3, "vrv", 1, fn_rank},
    {"SUBTOTAL", 2, 255, "vr", 1, fn_subtotal},
    {"AVEDEV", 1, 255, "r", 1, fn_avedev},
    {"DEVSQ", 1, 255, "r", 1, fn_devsq},
    {"GEOMEAN", 1, 255, "r", 1, fn_geomean},
    {"HARMEAN", 1, 255, "r", 1, fn_harmean},
    {"KURT", 1, 255, "r", 1, fn_kurt},
    {"SKEW", 1, 255, "r", 1, fn_skew},
    {"SKEW.P", 1, 255, "r", 1, fn_skew_p},
    {"STDEV", 1, 255, "r", 1, variance<true, true, false>},
    {"STDEV.S", 1, 255, "r", 1, variance<true, true, false>},
    {"STDEV.P", 1, 255, "r", 1, variance<false, true, false>},
    {"STDEVP", 1, 255, "r", 1, variance<false, true, false>},
    {"STDEVA", 1, 255, "r", 1, variance<true, true, true>},
    {"STDEVPA", 1, 255, "r", 1, variance<false, true, true>},
    {"VAR", 1, 255, "r", 1, variance<true, false, false>},
    {"VAR.S", 1, 255, "r", 1, variance<true, false, false>},
    {"VAR.P", 1, 255, "r", 1, variance<false, false, false>},
    {"VARP", 1, 255, "r", 1, variance<false, false, false>},
    {"VARA", 1, 255, "r", 1, variance<true, false, true>},
    {"VARPA", 1, 255, "r", 1, variance<false, false, true>},
    {"CORREL", 2, 2, "a", 1, fn_correl},
    {"PEARSON", 2, 2, "a", 1, fn_correl},
    {"RSQ", 2, 2, "a", 1, fn_rsq},
    {"SLOPE", 2, 2, "a", 1, fn_slope},
    {"INTERCEPT", 2, 2, "a", 1, fn_intercept},
    {"STEYX", 2, 2, "a", 1, fn_steyx},
    {"COVAR", 2, 2, "a", 1, covariance<false>},
    {"COVARIANCE.P", 2, 2, "a", 1, covariance<false>},
    {"COVARIANCE.S", 2, 2, "a", 1, covariance<true>},
    {"FORECAST", 3, 3, "vaa", 1, fn_forecast},
    {"FORECAST.LINEAR", 3, 3, "vaa", 1, fn_forecast},
    {"STANDARDIZE", 3, 3, "v", 1, fn_standardize},
    {"FISHER", 1, 1, "v", 1, fn_fisher},
    {"FISHERINV", 1, 1, "v", 1, fn_fisherinv},
    {"PERMUT", 2, 2, "v", 1, fn_permut},
    {"PERMUTATIONA", 2, 2, "v", 1, fn_permutationa},
    {"GAMMA", 1, 1, "v", 1, fn_gamma},
    {"GAMMALN", 1, 1, "v", 1, fn_gammaln},
    {"GAMMALN.PRECISE", 1, 1, "v", 1, fn_gammaln},
    {"PHI", 1, 1, "v", 1, fn_phi},
    {"GAUSS", 1, 1, "v", 1, fn_gauss},
    {"NORM.DIST", 4, 4, "v", 1, fn_norm_dist},
    {"NORMDIST", 4, 4, "v", 1, fn_norm_dist},
    {"NORM.INV", 3, 3, "v", 1, fn_norm_inv},
    {"NORMINV", 3, 3, "v", 1, fn_norm_inv},
    {"NORM.S.DIST", 2, 2, "v", 1, fn_norm_s_dist},
    {"NORMSDIST", 1, 1, "v", 1, fn_normsdist},
    {"NORM.S.INV", 1, 1, "v", 1, fn_norm_s_inv},
    {"NORMSINV", 1, 1, "v", 1, fn_norm_s_inv},
    {"LOGNORM.DIST", 4, 4, "v", 1, fn_lognorm_dist},
    {"LOGNORMDIST", 3, 3, "v", 1, fn_lognorm_dist},
    {"LOGNORM.INV", 3, 3, "v", 1, fn_lognorm_inv},
    {"LOGINV", 3, 3, "v", 1, fn_lognorm_inv},
    {"EXPON.DIST", 3, 3, "v", 1, fn_expon_dist},
    {"EXPONDIST", 3, 3, "v", 1, fn_expon_dist},
    {"POISSON", 3, 3, "v", 1, fn_poisson},
    {"POISSON.DIST", 3, 3, "v", 1, fn_poisson},
    {"BINOM.DIST", 4, 4, "v", 1, fn_binom_dist},
    {"BINOMDIST", 4, 4, "v", 1, fn_binom_dist},
    {"BINOM.DIST.RANGE", 3, 4, "v", 1, fn_binom_dist_range},
    {"BINOM.INV", 3, 3, "v", 1, fn_binom_inv},
    {"CRITBINOM", 3, 3, "v", 1, fn_binom_inv},
    {"NEGBINOM.DIST", 4, 4, "v", 1, fn_negbinom_dist},
    {"NEGBINOMDIST", 3, 3, "v", 1, fn_negbinomdist},
    {"HYPGEOM.DIST", 5, 5, "v", 1, fn_hypgeom_dist},
    {"HYPGEOMDIST", 4, 4, "v", 1, fn_hypgeomdist},
    {"WEIBULL", 4, 4, "v", 1, fn_weibull},
    {"WEIBULL.DIST", 4, 4, "v", 1, fn_weibull},
    {"GAMMA.DIST", 4, 4, "v", 1, fn_gamma_dist},
    {"GAMMADIST", 4, 4, "v", 1, fn_gamma_dist},
    {"GAMMA.INV", 3, 3, "v", 1, fn_gamma_inv},
    {"GAMMAINV", 3, 3, "v", 1, fn_gamma_inv},
    {"BETA.DIST", 4, 6, "v", 1, fn_beta_dist},
    {"BETADIST", 3, 5, "v", 1, fn_betadist},
    {"BETA.INV", 3, 5, "v", 1, fn_beta_inv},
    {"BETAINV", 3, 5, "v", 1, fn_beta_inv},
    {"CHISQ.DIST", 3, 3, "v", 1, fn_chisq_dist},
    {"CHISQ.DIST.RT", 2, 2, "v", 1, fn_chisq_dist_rt},
    {"CHIDIST", 2, 2, "v", 1, fn_chisq_dist_rt},
    {"CHISQ.INV", 2, 2, "v", 1, fn_chisq_inv},
    {"CHISQ.INV.RT", 2, 2, "v", 1, fn_chisq_inv_rt},
    {"CHIINV", 2, 2, "v", 1, fn_chisq_inv_rt},
    {"T.DIST", 3, 3, "v", 1, fn_t_dist},
    {"T.DIST.2T", 2, 2, "v", 1, fn_t_dist_2t},
    {"T.DIST.RT", 2, 2, "v", 1, fn_t_dist_rt},
    {"TDIST", 3, 3, "v", 1, fn_tdist},
    {"T.INV", 2, 2, "v", 1, fn_t_inv},
    {"T.INV.2T", 2, 2, "v", 1, fn_t_inv_2t},
    {"TINV", 2, 2, "v", 1, fn_t_inv_2t},
    {"F.DIST", 4, 4, "v", 1, fn_f_dist},
    {"F.DIST.RT", 3, 3, "v", 1, fn_f_dist_rt},
    {"FDIST", 3, 3, "v", 1, fn_f_dist_rt},
    {"F.INV", 3, 3, "v", 1, fn_f_inv},
    {"F.INV.RT", 3, 3, "v", 1, fn_f_inv_rt},
    {"FINV", 3, 3, "v", 1, fn_f_inv_rt},
    {"CONFIDENCE", 3, 3, "v", 1, fn_confidence},
    {"CONFIDENCE.NORM", 3, 3, "v", 1, fn_confidence},
    {"CONFIDENCE.T", 3, 3, "v", 1, fn_confidence_t},
    {"PERCENTILE", 2, 2, "av", 1, fn_percentile<false>},
    {"PERCENTILE.INC", 2, 2, "av", 1, fn_percentile<false>},
    {"PERCENTILE.EXC", 2, 2, "av", 1, fn_percentile<true>},
    {"QUARTILE", 2, 2, "av", 1, fn_quartile<false>},
    {"QUARTILE.INC", 2, 2, "av", 1, fn_quartile<false>},
    {"QUARTILE.EXC", 2, 2, "av", 1, fn_quartile<true>},
    {"PERCENTRANK", 2, 3, "avv", 1, fn_percentrank<false>},
    {"PERCENTRANK.INC", 2, 3, "avv", 1, fn_percentrank<false>},
    {"PERCENTRANK.EXC", 2, 3, "avv", 1, fn_percentrank<true>},
    {"RANK.AVG", 2, 3, "vrv", 1, fn_rank_avg},
    {"MODE", 1, 255, "r", 1, fn_mode},
    {"MODE.SNGL", 1, 255, "r", 1, fn_mode},
    {"MODE.MULT", 1, 255, "r", 1, fn_mode_mult},
    {"TRIMMEAN", 2, 2, "av", 1, fn_trimmean},
    {"PROB", 3, 4, "aavv", 1, fn_prob},
    {"FREQUENCY", 2, 2, "a", 1, fn_frequency},
    {"Z.TEST", 2, 3, "avv", 1, fn_z_test},
    {"ZTEST", 2, 3, "avv", 1, fn_z_test},
};

}  // namespace

std::span<const FunctionInfo> statistical_functions() { return kStatistical; }

}  // namespace formula
