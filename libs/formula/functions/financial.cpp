#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"
#include "formula/functions/numerics.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

double opt_number(Args a, std::size_t i, double fallback, CallContext& ctx,
                  std::optional<ErrorCode>& err) {
  if (!has_arg(a, i)) return fallback;
  auto n = to_number(a[i], ctx);
  if (!n) {
    err = n.error();
    return 0;
  }
  return *n;
}

#define OPT(var, index, fallback)                                    \
  std::optional<ErrorCode> var##_err;                                \
  const double var = opt_number(a, index, fallback, ctx, var##_err); \
  if (var##_err) return *var##_err

// The annuity identity: pv*(1+r)^n + pmt*(1+r*type)*((1+r)^n-1)/r + fv = 0.
double fv_of(double rate, double nper, double pmt, double pv, double type) {
  if (rate == 0) return -(pv + pmt * nper);
  double g = std::pow(1 + rate, nper);
  return -(pv * g + pmt * (1 + rate * type) * (g - 1) / rate);
}
double pv_of(double rate, double nper, double pmt, double fv, double type) {
  if (rate == 0) return -(fv + pmt * nper);
  double g = std::pow(1 + rate, nper);
  return -(fv + pmt * (1 + rate * type) * (g - 1) / rate) / g;
}
double pmt_of(double rate, double nper, double pv, double fv, double type) {
  if (rate == 0) return -(pv + fv) / nper;
  double g = std::pow(1 + rate, nper);
  return -(rate * (fv + pv * g)) / ((1 + rate * type) * (g - 1));
}

Value fn_fv(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(nper, a[1]);
  ARG_NUMBER(pmt, a[2]);
  OPT(pv, 3, 0);
  OPT(type, 4, 0);
  return number_result(fv_of(rate, nper, pmt, pv, type != 0));
}
Value fn_pv(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(nper, a[1]);
  ARG_NUMBER(pmt, a[2]);
  OPT(fv, 3, 0);
  OPT(type, 4, 0);
  return number_result(pv_of(rate, nper, pmt, fv, type != 0));
}
Value fn_pmt(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(nper, a[1]);
  ARG_NUMBER(pv, a[2]);
  OPT(fv, 3, 0);
  OPT(type, 4, 0);
  if (nper == 0) return ErrorCode::Num;
  return number_result(pmt_of(rate, nper, pv, fv, type != 0));
}
Value fn_nper(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(pmt, a[1]);
  ARG_NUMBER(pv, a[2]);
  OPT(fv, 3, 0);
  OPT(type0, 4, 0);
  double type = type0 != 0;
  if (rate == 0) {
    if (pmt == 0) return ErrorCode::Num;
    return number_result(-(pv + fv) / pmt);
  }
  double k = pmt * (1 + rate * type) / rate;
  double num = k - fv, den = pv + k;
  if (den == 0 || num / den <= 0) return ErrorCode::Num;
  return number_result(std::log(num / den) / std::log1p(rate));
}
Value fn_rate(Args a, CallContext& ctx) {
  ARG_NUMBER(nper, a[0]);
  ARG_NUMBER(pmt, a[1]);
  ARG_NUMBER(pv, a[2]);
  OPT(fv, 3, 0);
  OPT(type0, 4, 0);
  OPT(guess, 5, 0.1);
  double type = type0 != 0;
  if (nper <= 0) return ErrorCode::Num;
  // Newton's method on the annuity identity, bounded; #NUM! when it does not settle.
  auto annuity = [&](double r) {
    double growth = std::exp(nper * std::log1p(r));
    double factor = std::fabs(r) < 1e-12 ? nper : std::expm1(nper * std::log1p(r)) / r;
    return pv * growth + pmt * (1 + r * type) * factor + fv;
  };
  double r = guess;
  for (int i = 0; i < 100; ++i) {
    double f = annuity(r);
    double h = std::max(1e-9, std::fabs(r) * 1e-7);
    double d = (annuity(r + h) - annuity(r - h)) / (2 * h);
    if (d == 0 || !std::isfinite(d)) return ErrorCode::Num;
    double next = r - f / d;
    if (!std::isfinite(next) || next <= -1) return ErrorCode::Num;
    if (std::fabs(next - r) < 1e-13) return std::fabs(next) < 1e-12 ? 0.0 : next;
    r = next;
  }
  return ErrorCode::Num;
}

Value fn_ipmt(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(per, a[1]);
  ARG_NUMBER(nper, a[2]);
  ARG_NUMBER(pv, a[3]);
  OPT(fv, 4, 0);
  OPT(type0, 5, 0);
  double type = type0 != 0;
  if (per < 1 || per > nper) return ErrorCode::Num;
  double pmt = pmt_of(rate, nper, pv, fv, type);
  if (type == 1 && per == 1) return 0.0;
  double balance = -fv_of(rate, per - 1, pmt, pv, type);
  double interest = -balance * rate;
  if (type == 1) interest = (fv_of(rate, per - 2, pmt, pv, type) - pmt) * rate;
  return number_result(interest);
}
Value fn_ppmt(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(per, a[1]);
  ARG_NUMBER(nper, a[2]);
  ARG_NUMBER(pv, a[3]);
  OPT(fv, 4, 0);
  OPT(type0, 5, 0);
  double type = type0 != 0;
  if (per < 1 || per > nper) return ErrorCode::Num;
  Value i = fn_ipmt(a, ctx);
  if (!i.is_number()) return i;
  return number_result(pmt_of(rate, nper, pv, fv, type) - i.number());
}
Value cumulative(Args a, CallContext& ctx, bool principal) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(nper0, a[1]);
  ARG_NUMBER(pv, a[2]);
  ARG_NUMBER(start0, a[3]);
  ARG_NUMBER(end0, a[4]);
  ARG_NUMBER(type0, a[5]);
  double nper = std::trunc(nper0), start = std::ceil(start0), end = std::floor(end0);
  if (rate <= 0 || nper <= 0 || pv <= 0 || start < 1 || end < start || end > nper ||
      (type0 != 0 && type0 != 1))
    return ErrorCode::Num;
  double total = 0;
  // A period a step: a run of billions is work the budget refuses.
  for (double per = start; per <= end; ++per) {
    if (!ctx.spend(kMathStepUnits)) return ErrorCode::Calc;
    Value args[6] = {rate, per, nper, pv, 0.0, type0};
    Value v = principal ? fn_ppmt(args, ctx) : fn_ipmt(args, ctx);
    if (!v.is_number()) return v;
    total += v.number();
  }
  return total;
}
Value fn_cumipmt(Args a, CallContext& ctx) { return cumulative(a, ctx, false); }
Value fn_cumprinc(Args a, CallContext& ctx) { return cumulative(a, ctx, true); }
Value fn_ispmt(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(per, a[1]);
  ARG_NUMBER(nper, a[2]);
  ARG_NUMBER(pv, a[3]);
  if (nper == 0) return ErrorCode::Div0;
  return pv * rate * (per / nper - 1);
}

std::expected<std::vector<double>, ErrorCode> flows(Args a, CallContext& ctx) {
  return collect_numbers(a, ctx);
}

Value fn_npv(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  if (rate == -1) return ErrorCode::Div0;
  auto v = flows(a.subspan(1), ctx);
  if (!v) return v.error();
  double s = 0;
  for (std::size_t i = 0; i < v->size(); ++i) s += (*v)[i] / std::pow(1 + rate, double(i + 1));
  return number_result(s);
}
Value fn_irr(Args a, CallContext& ctx) {
  Value arg[1] = {a[0]};
  auto v = flows(arg, ctx);
  if (!v) return v.error();
  OPT(guess, 1, 0.1);
  bool pos = false, neg = false;
  for (double x : *v) {
    pos = pos || x > 0;
    neg = neg || x < 0;
  }
  if (!pos || !neg) return ErrorCode::Num;
  auto npv = [&](double r) {
    double s = 0;
    for (std::size_t i = 0; i < v->size(); ++i) s += (*v)[i] / std::pow(1 + r, double(i));
    return s;
  };
  double r = guess;
  for (int i = 0; i < 50; ++i) {
    double f = npv(r), d = 0;
    for (std::size_t k = 1; k < v->size(); ++k)
      d -= double(k) * (*v)[k] / std::pow(1 + r, double(k + 1));
    if (d == 0 || !std::isfinite(d)) break;
    double next = r - f / d;
    if (!std::isfinite(next) || next <= -1) break;
    if (std::fabs(next - r) < 1e-12) return next;
    r = next;
  }
  return ErrorCode::Num;
}
Value fn_mirr(Args a, CallContext& ctx) {
  Value arg[1] = {a[0]};
  auto v = flows(arg, ctx);
  if (!v) return v.error();
  ARG_NUMBER(fr, a[1]);
  ARG_NUMBER(rr, a[2]);
  double n = double(v->size()), pos = 0, neg = 0;
  for (std::size_t i = 0; i < v->size(); ++i) {
    double x = (*v)[i];
    if (x > 0)
      pos += x * std::pow(1 + rr, n - 1 - double(i));
    else
      neg += x / std::pow(1 + fr, double(i));
  }
  if (pos == 0 || neg == 0) return ErrorCode::Div0;
  return number_result(std::pow(-pos / neg, 1 / (n - 1)) - 1);
}
std::expected<std::pair<std::vector<double>, std::vector<double>>, ErrorCode> dated(
    Args a, CallContext& ctx) {
  auto v = to_matrix(a[0], ctx);
  if (!v) return std::unexpected(v.error());
  auto d = to_matrix(a[1], ctx);
  if (!d) return std::unexpected(d.error());
  if (v->cells.size() != d->cells.size()) return std::unexpected(ErrorCode::Num);
  std::pair<std::vector<double>, std::vector<double>> out;
  for (std::size_t i = 0; i < v->cells.size(); ++i) {
    auto x = to_number(v->cells[i], ctx);
    if (!x) return std::unexpected(ErrorCode::Value);
    auto t = to_number(d->cells[i], ctx);
    if (!t) return std::unexpected(ErrorCode::Value);
    if (std::floor(*t) < std::floor(d->cells[0].is_number() ? d->cells[0].number() : 0))
      return std::unexpected(ErrorCode::Num);
    out.first.push_back(*x);
    out.second.push_back(std::floor(*t));
  }
  return out;
}
double xnpv(double r, const std::vector<double>& v, const std::vector<double>& d) {
  double s = 0;
  for (std::size_t i = 0; i < v.size(); ++i) s += v[i] / std::pow(1 + r, (d[i] - d[0]) / 365);
  return s;
}
Value fn_xnpv(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  auto f = dated(a.subspan(1), ctx);
  if (!f) return f.error();
  if (rate <= -1) return ErrorCode::Num;
  return number_result(xnpv(rate, f->first, f->second));
}
Value fn_xirr(Args a, CallContext& ctx) {
  auto f = dated(a, ctx);
  if (!f) return f.error();
  OPT(guess, 2, 0.1);
  bool pos = false, neg = false;
  for (double x : f->first) {
    pos = pos || x > 0;
    neg = neg || x < 0;
  }
  if (!pos || !neg) return ErrorCode::Num;
  double r = guess;
  for (int i = 0; i < 100; ++i) {
    double fr = xnpv(r, f->first, f->second), d = 0;
    for (std::size_t k = 0; k < f->first.size(); ++k) {
      double t = (f->second[k] - f->second[0]) / 365;
      d -= t * f->first[k] / std::pow(1 + r, t + 1);
    }
    if (d == 0 || !std::isfinite(d)) break;
    double next = r - fr / d;
    if (!std::isfinite(next)) break;
    if (next <= -1) next = (r - 1) / 2;
    if (std::fabs(next - r) < 1e-12) return next;
    r = next;
  }
  return ErrorCode::Num;
}

Value fn_sln(Args a, CallContext& ctx) {
  ARG_NUMBER(cost, a[0]);
  ARG_NUMBER(salvage, a[1]);
  ARG_NUMBER(life, a[2]);
  if (life == 0) return ErrorCode::Div0;
  return (cost - salvage) / life;
}
Value fn_syd(Args a, CallContext& ctx) {
  ARG_NUMBER(cost, a[0]);
  ARG_NUMBER(salvage, a[1]);
  ARG_NUMBER(life, a[2]);
  ARG_NUMBER(per, a[3]);
  if (life <= 0 || per <= 0 || per > life) return ErrorCode::Num;
  return (cost - salvage) * (life - per + 1) * 2 / (life * (life + 1));
}
Value fn_db(Args a, CallContext& ctx) {
  ARG_NUMBER(cost, a[0]);
  ARG_NUMBER(salvage, a[1]);
  ARG_NUMBER(life, a[2]);
  ARG_NUMBER(period, a[3]);
  OPT(month, 4, 12);
  if (cost < 0 || salvage < 0 || life <= 0 || period <= 0 || month < 1 || month > 12 ||
      period > life + 1)
    return ErrorCode::Num;
  if (cost == 0) return 0.0;
  double rate = std::round((1 - std::pow(salvage / cost, 1 / life)) * 1000) / 1000;
  double total = 0, dep = 0;
  const double whole_period = std::trunc(period), last = std::trunc(life) + 1;
  for (double p = 1; p <= whole_period; ++p) {
    if (!ctx.spend(1)) return ErrorCode::Calc;
    if (p == 1)
      dep = cost * rate * month / 12;
    else if (p == last)
      dep = (cost - total) * rate * (12 - month) / 12;
    else
      dep = (cost - total) * rate;
    total += dep;
    // Once the remainder rounds to nothing every later period depreciates nothing either, so a
    // life of billions of periods ends here after a few tens of thousands.
    if (p > 1 && dep == 0) break;
  }
  return dep;
}
double ddb_step(double cost, double salvage, double life, double period, double factor) {
  double rate = std::min(1.0, factor / life);
  double before = cost * std::pow(1 - rate, period - 1);
  double dep = before * rate;
  return std::max(0.0, std::min(dep, before - salvage));
}
Value fn_ddb(Args a, CallContext& ctx) {
  ARG_NUMBER(cost, a[0]);
  ARG_NUMBER(salvage, a[1]);
  ARG_NUMBER(life, a[2]);
  ARG_NUMBER(period, a[3]);
  OPT(factor, 4, 2);
  if (cost < 0 || salvage < 0 || life <= 0 || period <= 0 || period > life || factor <= 0)
    return ErrorCode::Num;
  return ddb_step(cost, salvage, life, period, factor);
}
Value fn_vdb(Args a, CallContext& ctx) {
  ARG_NUMBER(cost, a[0]);
  ARG_NUMBER(salvage, a[1]);
  ARG_NUMBER(life, a[2]);
  ARG_NUMBER(start, a[3]);
  ARG_NUMBER(end, a[4]);
  OPT(factor, 5, 2);
  bool no_switch = false;
  if (has_arg(a, 6)) {
    auto b = to_bool(a[6], ctx);
    if (!b) return b.error();
    no_switch = *b;
  }
  if (cost < 0 || salvage < 0 || life <= 0 || start < 0 || end < start || end > life || factor <= 0)
    return ErrorCode::Num;
  // Period by period (fractions at the ends), switching to straight line when it gives more.
  double value = cost, total = 0;
  bool straight = false;
  const double last = std::min(std::ceil(end), std::ceil(life) + 1);
  // One step per period: a life of billions of periods is work the budget refuses.
  if (!ctx.spend(work_units(last))) return ErrorCode::Calc;
  for (double p = 1; p <= last; ++p) {
    double dep;
    double ddb = value * std::min(1.0, factor / life);
    double remaining = life - (p - 1);
    double sl = remaining > 0 ? (value - salvage) / remaining : 0;
    if (!no_switch && (straight || sl > ddb)) {
      straight = true;
      dep = sl;
    } else {
      dep = ddb;
    }
    dep = std::max(0.0, std::min(dep, value - salvage));
    double lo = std::max(start, double(p - 1)), hi = std::min(end, double(p));
    if (hi > lo) total += dep * (hi - lo);
    value -= dep;
    if (value <= salvage) break;  // nothing is left to depreciate in the later periods
  }
  return total;
}
Value fn_effect(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(n0, a[1]);
  double n = std::trunc(n0);
  if (rate <= 0 || n < 1) return ErrorCode::Num;
  return number_result(std::pow(1 + rate / n, n) - 1);
}
Value fn_nominal(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(n0, a[1]);
  double n = std::trunc(n0);
  if (rate <= 0 || n < 1) return ErrorCode::Num;
  return number_result((std::pow(1 + rate, 1 / n) - 1) * n);
}
Value fn_rri(Args a, CallContext& ctx) {
  ARG_NUMBER(n, a[0]);
  ARG_NUMBER(pv, a[1]);
  ARG_NUMBER(fv, a[2]);
  if (n <= 0 || pv == 0) return ErrorCode::Num;
  double r = std::pow(fv / pv, 1 / n) - 1;
  return number_result(r);
}
Value fn_pduration(Args a, CallContext& ctx) {
  ARG_NUMBER(rate, a[0]);
  ARG_NUMBER(pv, a[1]);
  ARG_NUMBER(fv, a[2]);
  if (rate <= 0 || pv <= 0 || fv <= 0) return ErrorCode::Num;
  return (std::log(fv) - std::log(pv)) / std::log1p(rate);
}
Value fn_fvschedule(Args a, CallContext& ctx) {
  ARG_NUMBER(p, a[0]);
  double v = p;
  std::optional<ErrorCode> err;
  for_each_element(a[1], ctx, true, [&](const Value& r) {
    auto n = to_number(r, ctx);
    if (!n) {
      err = ErrorCode::Value;
      return false;
    }
    v *= 1 + *n;
    return true;
  });
  if (err) return *err;
  return number_result(v);
}
Value dollar_fraction(Args a, CallContext& ctx, bool to_decimal) {
  ARG_NUMBER(x, a[0]);
  ARG_NUMBER(f0, a[1]);
  double f = std::trunc(f0);
  if (f < 0) return ErrorCode::Num;
  if (f == 0) return ErrorCode::Div0;
  double whole = std::trunc(x), frac = x - whole;
  double digits = std::ceil(std::log10(f));
  double scale = std::pow(10.0, digits);
  if (to_decimal) return number_result(whole + frac * scale / f);
  return number_result(whole + frac * f / scale);
}
Value fn_dollarde(Args a, CallContext& ctx) { return dollar_fraction(a, ctx, true); }
Value fn_dollarfr(Args a, CallContext& ctx) { return dollar_fraction(a, ctx, false); }

constexpr FunctionInfo kFinancial[] = {
    {"FV", 3, 5, "v", 1, fn_fv},
    {"PV", 3, 5, "v", 1, fn_pv},
    {"PMT", 3, 5, "v", 1, fn_pmt},
    {"NPER", 3, 5, "v", 1, fn_nper},
    {"RATE", 3, 6, "v", 1, fn_rate},
    {"IPMT", 4, 6, "v", 1, fn_ipmt},
    {"PPMT", 4, 6, "v", 1, fn_ppmt},
    {"CUMIPMT", 6, 6, "v", 1, fn_cumipmt},
    {"CUMPRINC", 6, 6, "v", 1, fn_cumprinc},
    {"ISPMT", 4, 4, "v", 1, fn_ispmt},
    {"NPV", 2, 255, "vr", 1, fn_npv},
    {"IRR", 1, 2, "av", 1, fn_irr},
    {"MIRR", 3, 3, "avv", 1, fn_mirr},
    {"XNPV", 3, 3, "vaa", 1, fn_xnpv},
    {"XIRR", 2, 3, "aav", 1, fn_xirr},
    {"SLN", 3, 3, "v", 1, fn_sln},
    {"SYD", 4, 4, "v", 1, fn_syd},
    {"DB", 4, 5, "v", 1, fn_db},
    {"DDB", 4, 5, "v", 1, fn_ddb},
    {"VDB", 5, 7, "v", 1, fn_vdb},
    {"EFFECT", 2, 2, "v", 1, fn_effect},
    {"NOMINAL", 2, 2, "v", 1, fn_nominal},
    {"RRI", 3, 3, "v", 1, fn_rri},
    {"PDURATION", 3, 3, "v", 1, fn_pduration},
    {"FVSCHEDULE", 2, 2, "va", 1, fn_fvschedule},
    {"DOLLARDE", 2, 2, "v", 1, fn_dollarde},
    {"DOLLARFR", 2, 2, "v", 1, fn_dollarfr},
};

}  // namespace

std::span<const FunctionInfo> financial_functions() { return kFinancial; }

}  // namespace formula
