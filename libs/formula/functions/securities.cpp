#include <cmath>

#include "formula/function_tables.hpp"
#include "formula/support.hpp"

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

constexpr FunctionInfo kSecurities[] = {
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
