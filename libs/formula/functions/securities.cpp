#include <algorithm>
#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"
#include "formula/functions/numerics.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// The fraction of a year between two dates on a day-count basis, as YEARFRAC gives it.
std::expected<double, ErrorCode> year_fraction(const Value& start, const Value& end,
                                               const Value& basis, CallContext& ctx) {
  static const int id = find_function("YEARFRAC");
  Value args[3] = {start, end, basis};
  Value r = function_info(id).impl(std::span<Value>(args), ctx);
  if (r.is_error()) return std::unexpected(r.error());
  return r.number();
}

struct Security {
  double settlement, maturity, fraction;
};

std::expected<Security, ErrorCode> security(Args a, std::size_t basis_at, CallContext& ctx) {
  auto s = to_number(a[0], ctx);
  if (!s) return std::unexpected(s.error());
  auto m = to_number(a[1], ctx);
  if (!m) return std::unexpected(m.error());
  double basis = 0;
  if (has_arg(a, basis_at)) {
    auto b = to_number(a[basis_at], ctx);
    if (!b) return std::unexpected(b.error());
    basis = std::trunc(*b);
  }
  if (basis < 0 || basis > 4) return std::unexpected(ErrorCode::Num);
  double st = std::floor(*s), mt = std::floor(*m);
  if (st < 0 || st >= mt) return std::unexpected(ErrorCode::Num);
  auto f = year_fraction(Value(st), Value(mt), Value(basis), ctx);
  if (!f) return std::unexpected(f.error());
  return Security{st, mt, *f};
}

template <int Kind>
Value discount_security(Args a, CallContext& ctx) {
  auto sec = security(a, 4, ctx);
  if (!sec) return sec.error();
  ARG_NUMBER(x, a[2]);
  ARG_NUMBER(y, a[3]);
  if (x <= 0 || y <= 0) return ErrorCode::Num;
  const double t = sec->fraction;
  switch (Kind) {
    case 0:  // DISC(settlement, maturity, pr, redemption)
      return number_result((y - x) / y / t);
    case 1:  // INTRATE(settlement, maturity, investment, redemption)
      return number_result((y - x) / x / t);
    case 2: {  // RECEIVED(settlement, maturity, investment, discount)
      double d = 1 - y * t;
      if (d <= 0) return ErrorCode::Num;
      return number_result(x / d);
    }
    case 3:  // PRICEDISC(settlement, maturity, discount, redemption)
      return number_result(y * (1 - x * t));
    default:  // YIELDDISC(settlement, maturity, pr, redemption)
      return number_result((y - x) / x / t);
  }
}

std::expected<double, ErrorCode> bill_days(Args a, CallContext& ctx) {
  auto s = to_number(a[0], ctx);
  if (!s) return std::unexpected(s.error());
  auto m = to_number(a[1], ctx);
  if (!m) return std::unexpected(m.error());
  double st = std::floor(*s), mt = std::floor(*m);
  if (st < 0 || st >= mt) return std::unexpected(ErrorCode::Num);
  // At most one year after settlement.
  auto d = serial_date(st, ctx.date1904());
  if (!d) return std::unexpected(ErrorCode::Num);
  auto limit = date_serial(d->year + 1, d->month, d->day, ctx.date1904());
  if (limit && mt > *limit) return std::unexpected(ErrorCode::Num);
  return mt - st;
}

Value fn_tbillprice(Args a, CallContext& ctx) {
  auto dsm = bill_days(a, ctx);
  if (!dsm) return dsm.error();
  ARG_NUMBER(disc, a[2]);
  if (disc <= 0) return ErrorCode::Num;
  double price = 100 * (1 - disc * *dsm / 360);
  if (price <= 0) return ErrorCode::Num;
  return price;
}
Value fn_tbillyield(Args a, CallContext& ctx) {
  auto dsm = bill_days(a, ctx);
  if (!dsm) return dsm.error();
  ARG_NUMBER(pr, a[2]);
  if (pr <= 0) return ErrorCode::Num;
  return (100 - pr) / pr * 360 / *dsm;
}
Value fn_tbilleq(Args a, CallContext& ctx) {
  auto dsm = bill_days(a, ctx);
  if (!dsm) return dsm.error();
  ARG_NUMBER(disc, a[2]);
  if (disc <= 0) return ErrorCode::Num;
  double d = *dsm;
  if (d <= 182) {
    double den = 360 - disc * d;
    if (den <= 0) return ErrorCode::Num;
    return 365 * disc / den;
  }
  double price = 100 * (1 - disc * d / 360);
  if (price <= 0) return ErrorCode::Num;
  double t = d / 365;
  double inner = t * t - (2 * t - 1) * (1 - 100 / price);
  if (inner < 0) return ErrorCode::Num;
  return (-t + std::sqrt(inner)) / (t - 0.5);
}

// A coupon bond's dates and counts: the coupon dates step back from maturity by whole periods,
// staying on the month's last day when maturity is on one.
struct Coupons {
  double settlement, maturity, pcd, ncd;
  int frequency, basis, count;
  bool date1904;
};

std::optional<double> coupon_date(CivilDate m, bool month_end, long long months_back, bool d1904) {
  long long total = m.year * 12LL + (m.month - 1) - months_back;
  long long y = total / 12, mo = total % 12 + 1;
  int dim = days_in_month(int(y), int(mo));
  int day = month_end ? dim : std::min(m.day, dim);
  return date_serial(y, mo, day, d1904);
}

std::expected<Coupons, ErrorCode> coupons(Args a, std::size_t at, CallContext& ctx) {
  auto s = to_number(a[0], ctx);
  if (!s) return std::unexpected(s.error());
  auto m = to_number(a[1], ctx);
  if (!m) return std::unexpected(m.error());
  auto f = to_number(a[at], ctx);
  if (!f) return std::unexpected(f.error());
  double basis = 0;
  if (has_arg(a, at + 1)) {
    auto b = to_number(a[at + 1], ctx);
    if (!b) return std::unexpected(b.error());
    basis = std::trunc(*b);
  }
  const double freq = std::trunc(*f);
  if (freq != 1 && freq != 2 && freq != 4) return std::unexpected(ErrorCode::Num);
  if (basis < 0 || basis > 4) return std::unexpected(ErrorCode::Num);
  const double st = std::floor(*s), mt = std::floor(*m);
  if (st < 0 || st >= mt) return std::unexpected(ErrorCode::Num);
  auto md = serial_date(mt, ctx.date1904());
  if (!md || !serial_date(st, ctx.date1904())) return std::unexpected(ErrorCode::Num);
  const bool month_end = md->day == days_in_month(md->year, md->month);
  const int step = 12 / int(freq);
  // Estimate the number of periods from the day gap, then correct by at most a few steps.
  long long k = std::max(1LL, static_cast<long long>((mt - st) / 366.0 * freq));
  auto at_k = [&](long long n) { return coupon_date(*md, month_end, n * step, ctx.date1904()); };
  for (int guard = 0; guard < 64; ++guard) {
    auto d = at_k(k);
    if (d && *d > st) {
      ++k;
      continue;
    }
    auto next = at_k(k - 1);
    if (k > 1 && next && *next <= st) {
      --k;
      continue;
    }
    if (!d || !next) return std::unexpected(ErrorCode::Num);
    return Coupons{st, mt, *d, *next, int(freq), int(basis), int(k), ctx.date1904()};
  }
  return std::unexpected(ErrorCode::Num);
}

// 30/360 days between coupon dates: the US rule moves a February month end to the 30th, and a
// 31st at the end only when the start was on the 30th or 31st before that move.
double day_gap(const Coupons& c, double from, double to) {
  if (c.basis != 0 && c.basis != 4) return to - from;
  auto x = serial_date(from, c.date1904), y = serial_date(to, c.date1904);
  if (!x || !y) return to - from;
  int d1 = x->day, d2 = y->day;
  if (c.basis == 4) {
    d1 = std::min(d1, 30);
    d2 = std::min(d2, 30);
  } else {
    const bool x_feb = x->month == 2 && d1 == days_in_month(x->year, 2);
    const bool y_feb = y->month == 2 && d2 == days_in_month(y->year, 2);
    if (d2 == 31 && d1 >= 30) d2 = 30;
    if (x_feb && y_feb) d2 = 30;
    if (x_feb || d1 == 31) d1 = 30;
  }
  return double((y->year - x->year) * 360 + (y->month - x->month) * 30 + (d2 - d1));
}

double period_days(const Coupons& c) {
  if (c.basis == 1) return c.ncd - c.pcd;
  return (c.basis == 3 ? 365.0 : 360.0) / c.frequency;
}
double days_since(const Coupons& c, CallContext&) { return day_gap(c, c.pcd, c.settlement); }
double days_to_next(const Coupons& c, CallContext& ctx) {
  if (c.basis == 0 || c.basis == 4) return period_days(c) - days_since(c, ctx);
  return c.ncd - c.settlement;
}

template <int Kind>
Value coupon_fn(Args a, CallContext& ctx) {
  auto c = coupons(a, 2, ctx);
  if (!c) return c.error();
  switch (Kind) {
    case 0:
      return days_since(*c, ctx);
    case 1:
      return period_days(*c);
    case 2:
      return days_to_next(*c, ctx);
    case 3:
      return c->ncd;
    case 4:
      return double(c->count);
    default:
      return c->pcd;
  }
}

// The price per 100 face of a coupon bond at a yield.
double bond_price(const Coupons& c, double rate, double yld, double redemption, CallContext& ctx) {
  const double e = period_days(c), dsc = days_to_next(c, ctx), ab = days_since(c, ctx);
  const double f = c.frequency, coupon = 100 * rate / f, base = 1 + yld / f, lead = dsc / e;
  const int n = c.count;
  double price = redemption / std::pow(base, n - 1 + lead);
  for (int k = 1; k <= n; ++k) price += coupon / std::pow(base, k - 1 + lead);
  return price - coupon * ab / e;
}

Value fn_price(Args a, CallContext& ctx) {
  auto c = coupons(a, 5, ctx);
  if (!c) return c.error();
  ARG_NUMBER(rate, a[2]);
  ARG_NUMBER(yld, a[3]);
  ARG_NUMBER(red, a[4]);
  if (rate < 0 || yld < 0 || red <= 0) return ErrorCode::Num;
  return number_result(bond_price(*c, rate, yld, red, ctx));
}

Value fn_yield(Args a, CallContext& ctx) {
  auto c = coupons(a, 5, ctx);
  if (!c) return c.error();
  ARG_NUMBER(rate, a[2]);
  ARG_NUMBER(pr, a[3]);
  ARG_NUMBER(red, a[4]);
  if (rate < 0 || pr <= 0 || red <= 0) return ErrorCode::Num;
  // The price falls as the yield rises: widen the bracket until it holds the price.
  auto gap = [&](double y) { return bond_price(*c, rate, y, red, ctx) - pr; };
  double lo = 0, hi = 1;
  if (gap(lo) < 0) {
    lo = -0.999 * c->frequency;
    if (gap(lo) < 0) return ErrorCode::Num;
    hi = 0;
  } else {
    for (int i = 0; i < 60 && gap(hi) > 0; ++i) hi *= 2;
    if (gap(hi) > 0) return ErrorCode::Num;
  }
  auto y = find_root(gap, lo, hi, 1e-15, 300);
  if (!y) return ErrorCode::Num;
  return number_result(*y);
}

template <bool Modified>
Value fn_duration(Args a, CallContext& ctx) {
  auto c = coupons(a, 4, ctx);
  if (!c) return c.error();
  ARG_NUMBER(rate, a[2]);
  ARG_NUMBER(yld, a[3]);
  if (rate < 0 || yld < 0) return ErrorCode::Num;
  auto years =
      year_fraction(Value(c->settlement), Value(c->maturity), Value(double(c->basis)), ctx);
  if (!years) return years.error();
  const double f = c->frequency, coupon = 100 * rate / f, base = 1 + yld / f;
  const int n = c->count;
  const double shift = *years * f - n;
  double weighted = 0, price = 0;
  for (int t = 1; t <= n; ++t) {
    const double flow = t == n ? coupon + 100 : coupon, pv = flow / std::pow(base, t + shift);
    weighted += (t + shift) * pv;
    price += pv;
  }
  if (price == 0) return ErrorCode::Div0;
  double d = weighted / price / f;
  if (Modified) d /= base;
  return number_result(d);
}

// ACCRINT(issue, first_interest, settlement, rate, par, frequency, [basis], [calc_method]): the
// interest accrued to settlement from issue, or with calc_method FALSE from the first interest
// date once settlement is past it. The coupon periods are those of the schedule through the first
// interest date; each adds its accrued days over its length in a coupon's share.
Value fn_accrint(Args a, CallContext& ctx) {
  ARG_NUMBER(issue_n, a[0]);
  ARG_NUMBER(first_n, a[1]);
  ARG_NUMBER(settle_n, a[2]);
  ARG_NUMBER(rate, a[3]);
  ARG_NUMBER(par, a[4]);
  ARG_NUMBER(freq_n, a[5]);
  const double freq = std::trunc(freq_n);
  double basis = 0;
  if (has_arg(a, 6)) {
    ARG_NUMBER(b, a[6]);
    basis = std::trunc(b);
  }
  bool from_issue = true;
  if (has_arg(a, 7)) {
    auto m = to_bool(a[7], ctx);
    if (!m) return m.error();
    from_issue = *m;
  }
  const double issue = std::floor(issue_n), first = std::floor(first_n);
  const double settle = std::floor(settle_n);
  if (rate <= 0 || par <= 0 || (freq != 1 && freq != 2 && freq != 4)) return ErrorCode::Num;
  if (basis < 0 || basis > 4 || issue >= settle) return ErrorCode::Num;
  const bool d1904 = ctx.date1904();
  auto fd = serial_date(first, d1904);
  if (!fd || issue < 0 || !serial_date(settle, d1904)) return ErrorCode::Num;
  const double start = from_issue || settle <= first ? issue : std::max(issue, first);
  Coupons c{};
  c.frequency = int(freq);
  c.basis = int(basis);
  c.date1904 = d1904;
  const bool month_end = fd->day == days_in_month(fd->year, fd->month);
  const int step = 12 / c.frequency;
  // The coupon date k periods after the first interest date (before it for k < 0).
  auto at = [&](long long k) { return coupon_date(*fd, month_end, -k * step, d1904); };
  // The period holding the start: estimated from the day gap, then moved to it.
  long long k = static_cast<long long>(std::floor((start - first) * freq / 365.25));
  for (int guard = 0;; ++guard) {
    auto from = at(k), to = at(k + 1);
    if (!from || !to || guard == 8) return ErrorCode::Num;
    if (*from > start) {
      --k;
    } else if (*to <= start) {
      ++k;
    } else {
      break;
    }
  }
  const double periods = std::ceil((settle - start) * freq / 365.0) + 2;
  if (!ctx.spend(static_cast<std::uint64_t>(periods))) return ErrorCode::Calc;
  double share = 0;
  for (auto from = at(k); from && *from < settle; ++k) {
    auto to = at(k + 1);
    if (!to) return ErrorCode::Num;
    const double length = c.basis == 1 ? *to - *from : (c.basis == 3 ? 365.0 : 360.0) / freq;
    share += day_gap(c, std::max(start, *from), std::min(settle, *to)) / length;
    from = to;
  }
  return number_result(par * rate / freq * share);
}

Value fn_accrintm(Args a, CallContext& ctx) {
  // ACCRINTM(issue, settlement, rate, [par], [basis])
  Value args[5] = {a[0], a[1], Value(), Value(), Value()};
  if (has_arg(a, 4)) args[4] = a[4];
  auto sec = security(std::span<Value>(args), 4, ctx);
  if (!sec) return sec.error();
  ARG_NUMBER(rate, a[2]);
  double par = 1000;
  if (has_arg(a, 3)) {
    ARG_NUMBER(p, a[3]);
    par = p;
  }
  if (rate <= 0 || par <= 0) return ErrorCode::Num;
  return number_result(par * rate * sec->fraction);
}

// PRICEMAT and YIELDMAT: a security paying its interest at maturity, with the three year
// fractions issue–maturity, issue–settlement and settlement–maturity.
template <bool Yield>
Value maturity_security(Args a, CallContext& ctx) {
  auto sm = security(a, 5, ctx);
  if (!sm) return sm.error();
  ARG_NUMBER(issue_n, a[2]);
  ARG_NUMBER(rate, a[3]);
  ARG_NUMBER(x, a[4]);
  const double issue = std::floor(issue_n);
  if (rate < 0 || x < 0 || (Yield && x == 0) || issue < 0) return ErrorCode::Num;
  Value basis = has_arg(a, 5) ? a[5] : Value(0.0);
  auto im = year_fraction(Value(issue), Value(sm->maturity), basis, ctx);
  if (!im) return im.error();
  auto is = year_fraction(Value(issue), Value(sm->settlement), basis, ctx);
  if (!is) return is.error();
  const double setm = sm->fraction;
  if (Yield) {
    double y = (1 + *im * rate) / (x / 100 + *is * rate) - 1;
    return number_result(y / setm);
  }
  return number_result(100 * ((1 + *im * rate) / (1 + setm * x) - *is * rate));
}

// ODDLPRICE and ODDLYIELD: a bond whose last coupon period is odd, priced by simple interest over
// the periods from the last coupon date, counted in coupon periods on the basis.
template <bool Yield>
Value odd_last(Args a, CallContext& ctx) {
  ARG_NUMBER(settle_n, a[0]);
  ARG_NUMBER(mat_n, a[1]);
  ARG_NUMBER(last_n, a[2]);
  ARG_NUMBER(rate, a[3]);
  ARG_NUMBER(x, a[4]);
  ARG_NUMBER(red, a[5]);
  ARG_NUMBER(freq_n, a[6]);
  const double freq = std::trunc(freq_n);
  Value basis = has_arg(a, 7) ? a[7] : Value(0.0);
  const double settle = std::floor(settle_n), mat = std::floor(mat_n), last = std::floor(last_n);
  if (freq != 1 && freq != 2 && freq != 4) return ErrorCode::Num;
  if (rate < 0 || x < 0 || (Yield && x == 0) || red <= 0) return ErrorCode::Num;
  if (last < 0 || last >= settle || settle >= mat) return ErrorCode::Num;
  auto dc = year_fraction(Value(last), Value(mat), basis, ctx);
  if (!dc) return dc.error();
  auto dsc = year_fraction(Value(settle), Value(mat), basis, ctx);
  if (!dsc) return dsc.error();
  auto ai = year_fraction(Value(last), Value(settle), basis, ctx);
  if (!ai) return ai.error();
  const double coupon = 100 * rate / freq;
  const double at_maturity = red + *dc * freq * coupon, accrued = *ai * freq * coupon;
  if (Yield) return number_result((at_maturity / (x + accrued) - 1) * freq / (*dsc * freq));
  return number_result(at_maturity / (*dsc * freq * x / freq + 1) - accrued);
}

struct Asset {
  double cost, salvage, rate, first_fraction;
  long long period;
};

// AMORLINC(cost, date_purchased, first_period, salvage, period, rate, [basis]) and AMORDEGRC's
// shared arguments.
std::expected<Asset, ErrorCode> asset(Args a, CallContext& ctx) {
  double n[6];
  for (int i = 0; i < 6; ++i) {
    auto v = to_number(a[i], ctx);
    if (!v) return std::unexpected(v.error());
    n[i] = *v;
  }
  double basis = 0;
  if (has_arg(a, 6)) {
    auto b = to_number(a[6], ctx);
    if (!b) return std::unexpected(b.error());
    basis = std::trunc(*b);
  }
  const double cost = n[0], bought = std::floor(n[1]), first = std::floor(n[2]);
  const double salvage = n[3], period = std::trunc(n[4]), rate = n[5];
  if (basis < 0 || basis > 4) return std::unexpected(ErrorCode::Num);
  if (cost < 0 || salvage < 0 || salvage > cost || period < 0 || period > 1e9 || rate <= 0 ||
      bought < 0 || bought > first)
    return std::unexpected(ErrorCode::Num);
  double fraction = 0;
  if (bought < first) {
    auto f = year_fraction(Value(bought), Value(first), Value(basis), ctx);
    if (!f) return std::unexpected(f.error());
    fraction = *f;
  }
  return Asset{cost, salvage, rate, fraction, static_cast<long long>(period)};
}

Value fn_amorlinc(Args a, CallContext& ctx) {
  auto s = asset(a, ctx);
  if (!s) return s.error();
  const double full = s->cost * s->rate, first = s->first_fraction * full;
  const double full_periods = std::floor((s->cost - s->salvage - first) / full);
  double r = 0;
  if (s->period == 0)
    r = first;
  else if (double(s->period) <= full_periods)
    r = full;
  else if (double(s->period) == full_periods + 1)
    r = s->cost - s->salvage - full * full_periods - first;
  return number_result(r > 0 ? r : 0);
}

Value fn_amordegrc(Args a, CallContext& ctx) {
  auto s = asset(a, ctx);
  if (!s) return s.error();
  // The French declining-balance coefficient by the asset's life in years.
  const double life = 1 / s->rate;
  const double coeff = life < 3 ? 1 : life < 5 ? 1.5 : life <= 6 ? 2 : 2.5;
  const double rate = s->rate * coeff;
  // Each period's write-off depends on the one before; a period count no asset has is refused
  // rather than walked.
  if (s->period > 1000000) return ErrorCode::Num;
  double step = std::round(s->first_fraction * rate * s->cost);
  double cost = s->cost - step, rest = cost - s->salvage;
  for (long long n = 0; n < s->period; ++n) {
    step = std::round(rate * cost);
    // Nothing more is written off once a period's share rounds to nothing.
    if (step == 0) return 0.0;
    rest -= step;
    if (rest < 0) return s->period - n <= 1 ? number_result(std::round(cost * 0.5)) : Value(0.0);
    cost -= step;
  }
  return number_result(step);
}

// ODDFPRICE and ODDFYIELD: a bond whose first coupon period is odd (short or long). The odd
// period is split into quasi-coupon periods stepping back from the first coupon; each contributes
// its share of a coupon, and the price is discounted from the next quasi-coupon date.
struct OddFirst {
  double settle, maturity, issue, first, rate, redemption;
  Coupons c;  // the regular coupons from the first coupon date to maturity
};

std::expected<OddFirst, ErrorCode> odd_first(Args a, CallContext& ctx) {
  double n[6];
  for (int i : {0, 1, 2, 3, 4, 6}) {
    auto v = to_number(a[i], ctx);
    if (!v) return std::unexpected(v.error());
    n[i == 6 ? 5 : i] = *v;
  }
  const double settle = std::floor(n[0]), mat = std::floor(n[1]), issue = std::floor(n[2]);
  const double first = std::floor(n[3]);
  if (issue < 0 || issue >= settle || settle >= first || first >= mat || n[4] < 0 || n[5] <= 0)
    return std::unexpected(ErrorCode::Num);
  // The regular schedule: settlement on the first coupon, maturity, frequency and basis.
  Value args[4] = {Value(first), Value(mat), a[7], has_arg(a, 8) ? a[8] : Value()};
  auto c = coupons(std::span<Value>(args), 2, ctx);
  if (!c) return std::unexpected(c.error());
  return OddFirst{settle, mat, issue, first, n[4], n[5], *c};
}

std::optional<double> odd_first_price(const OddFirst& o, double yld) {
  const Coupons& c = o.c;
  auto fd = serial_date(o.first, c.date1904);
  if (!fd) return std::nullopt;
  const bool month_end = fd->day == days_in_month(fd->year, fd->month);
  const int step = 12 / c.frequency;
  const double f = c.frequency, coupon = 100 * o.rate / f, base = 1 + yld / f;
  auto length = [&](double from, double to) {
    if (c.basis == 1) return to - from;
    return (c.basis == 3 ? 365.0 : 360.0) / f;
  };
  double share = 0, accrued = 0, dsc = 0, e = 0;
  int quasi_before_settle = 0;
  double later = o.first;
  for (int i = 1; i <= 12 * 400; ++i) {
    auto earlier = coupon_date(*fd, month_end, static_cast<long long>(i) * step, c.date1904);
    if (!earlier) return std::nullopt;
    const double nl = length(*earlier, later), from = std::max(o.issue, *earlier);
    share += day_gap(c, from, later) / nl;
    if (o.settle > from) accrued += day_gap(c, from, std::min(o.settle, later)) / nl;
    if (o.settle >= *earlier && o.settle < later) {
      dsc = day_gap(c, o.settle, later);
      if (c.basis == 0 || c.basis == 4) dsc = nl - day_gap(c, *earlier, o.settle);
      e = nl;
      quasi_before_settle = i - 1;
    }
    if (*earlier <= o.issue) {
      const double lead = quasi_before_settle + dsc / e;
      const int n = c.count;
      double price =
          o.redemption / std::pow(base, n + lead) + coupon * share / std::pow(base, lead);
      for (int k = 1; k <= n; ++k) price += coupon / std::pow(base, k + lead);
      return price - coupon * accrued;
    }
    later = *earlier;
  }
  return std::nullopt;
}

Value fn_oddfprice(Args a, CallContext& ctx) {
  auto o = odd_first(a, ctx);
  if (!o) return o.error();
  ARG_NUMBER(yld, a[5]);
  if (yld < 0) return ErrorCode::Num;
  auto p = odd_first_price(*o, yld);
  if (!p) return ErrorCode::Num;
  return number_result(*p);
}

Value fn_oddfyield(Args a, CallContext& ctx) {
  auto o = odd_first(a, ctx);
  if (!o) return o.error();
  ARG_NUMBER(pr, a[5]);
  if (pr <= 0) return ErrorCode::Num;
  auto gap = [&](double y) {
    auto p = odd_first_price(*o, y);
    return p ? *p - pr : NAN;
  };
  double lo = 0, hi = 1;
  if (!(gap(lo) >= 0)) {
    lo = -0.999 * o->c.frequency;
    if (!(gap(lo) >= 0)) return ErrorCode::Num;
    hi = 0;
  } else {
    for (int i = 0; i < 60 && gap(hi) > 0; ++i) hi *= 2;
    if (!(gap(hi) <= 0)) return ErrorCode::Num;
  }
  auto y = find_root(gap, lo, hi, 1e-15, 300);
  if (!y) return ErrorCode::Num;
  return number_result(*y);
}

constexpr FunctionInfo kSecurities[] = {
    {"ODDFPRICE", 8, 9, "v", 1, fn_oddfprice},
    {"ODDFYIELD", 8, 9, "v", 1, fn_oddfyield},
    {"ODDLPRICE", 7, 8, "v", 1, odd_last<false>},
    {"ODDLYIELD", 7, 8, "v", 1, odd_last<true>},
    {"AMORLINC", 6, 7, "v", 1, fn_amorlinc},
    {"AMORDEGRC", 6, 7, "v", 1, fn_amordegrc},
    {"COUPDAYBS", 3, 4, "v", 1, coupon_fn<0>},
    {"COUPDAYS", 3, 4, "v", 1, coupon_fn<1>},
    {"COUPDAYSNC", 3, 4, "v", 1, coupon_fn<2>},
    {"COUPNCD", 3, 4, "v", 1, coupon_fn<3>},
    {"COUPNUM", 3, 4, "v", 1, coupon_fn<4>},
    {"COUPPCD", 3, 4, "v", 1, coupon_fn<5>},
    {"PRICE", 6, 7, "v", 1, fn_price},
    {"YIELD", 6, 7, "v", 1, fn_yield},
    {"DURATION", 5, 6, "v", 1, fn_duration<false>},
    {"MDURATION", 5, 6, "v", 1, fn_duration<true>},
    {"ACCRINT", 6, 8, "v", 1, fn_accrint},
    {"ACCRINTM", 3, 5, "v", 1, fn_accrintm},
    {"PRICEMAT", 5, 6, "v", 1, maturity_security<false>},
    {"YIELDMAT", 5, 6, "v", 1, maturity_security<true>},
    {"DISC", 4, 5, "v", 1, discount_security<0>},
    {"INTRATE", 4, 5, "v", 1, discount_security<1>},
    {"RECEIVED", 4, 5, "v", 1, discount_security<2>},
    {"PRICEDISC", 4, 5, "v", 1, discount_security<3>},
    {"YIELDDISC", 4, 5, "v", 1, discount_security<4>},
    {"TBILLPRICE", 3, 3, "v", 1, fn_tbillprice},
    {"TBILLYIELD", 3, 3, "v", 1, fn_tbillyield},
    {"TBILLEQ", 3, 3, "v", 1, fn_tbilleq},
};

}  // namespace

std::span<const FunctionInfo> security_functions() { return kSecurities; }

}  // namespace formula
