#include <cmath>
#include <ctime>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// Days since 1899-12-30 plus the 1900 system's phantom day, read for weekdays.
long long weekday_base(double serial, bool date1904) {
  long long s = (long long)std::floor(serial);
  return date1904 ? s + 1462 : s;
}

Value serial_or_num(std::optional<double> s) {
  if (!s) return ErrorCode::Num;
  return *s;
}

std::expected<double, ErrorCode> date_arg(const Value& v, CallContext& ctx) {
  auto n = to_number(v, ctx);
  if (!n) return std::unexpected(n.error());
  if (*n < 0) return std::unexpected(ErrorCode::Num);
  return *n;
}

Value fn_date(Args a, CallContext& ctx) {
  auto y = to_integer(a[0], ctx);
  if (!y) return y.error();
  auto m = to_integer(a[1], ctx);
  if (!m) return m.error();
  auto d = to_integer(a[2], ctx);
  if (!d) return d.error();
  if (*y < 0 || *y >= 10000) return ErrorCode::Num;
  long long year = *y < 1900 ? *y + 1900 : *y;
  if (!ctx.date1904() && year == 1900 && *m == 2 && *d == 29) return 60.0;
  return serial_or_num(date_serial(*y, *m, *d, ctx.date1904()));
}

Value fn_time(Args a, CallContext& ctx) {
  auto h = to_integer(a[0], ctx);
  if (!h) return h.error();
  auto m = to_integer(a[1], ctx);
  if (!m) return m.error();
  auto s = to_integer(a[2], ctx);
  if (!s) return s.error();
  if (*h > 32767 || *m > 32767 || *s > 32767) return ErrorCode::Num;
  long long total = *h * 3600 + *m * 60 + *s;
  if (total < 0) return ErrorCode::Num;
  return double(total % 86400) / 86400.0;
}

Value date_part(Args a, CallContext& ctx, int part) {
  auto n = date_arg(a[0], ctx);
  if (!n) return n.error();
  auto d = serial_date(*n, ctx.date1904());
  if (!d) return ErrorCode::Num;
  if (part == 0) return double(d->year);
  if (part == 1) return double(d->month);
  return double(d->day);
}
Value fn_year(Args a, CallContext& ctx) { return date_part(a, ctx, 0); }
Value fn_month(Args a, CallContext& ctx) { return date_part(a, ctx, 1); }
Value fn_day(Args a, CallContext& ctx) {
  auto n = date_arg(a[0], ctx);
  if (!n) return n.error();
  if (!ctx.date1904() && std::floor(*n) == 0) return 0.0;
  return date_part(a, ctx, 2);
}

Value time_part(Args a, CallContext& ctx, int part) {
  auto n = date_arg(a[0], ctx);
  if (!n) return n.error();
  double frac = *n - std::floor(*n);
  long long secs = (long long)std::llround(frac * 86400.0);
  if (secs >= 86400) secs = 86399;  // the last instant of a day is still that day
  if (part == 0) return double(secs / 3600);
  if (part == 1) return double(secs / 60 % 60);
  return double(secs % 60);
}
Value fn_hour(Args a, CallContext& ctx) { return time_part(a, ctx, 0); }
Value fn_minute(Args a, CallContext& ctx) { return time_part(a, ctx, 1); }
Value fn_second(Args a, CallContext& ctx) { return time_part(a, ctx, 2); }

double now_serial(bool date1904) {
  std::time_t t = std::time(nullptr);
  double days = double(t) / 86400.0;
  // 1970-01-01 is serial 25569 in the 1900 system.
  return days + (date1904 ? 25569.0 - 1462.0 : 25569.0);
}
Value fn_today(Args, CallContext& ctx) { return std::floor(now_serial(ctx.date1904())); }
Value fn_now(Args, CallContext& ctx) { return now_serial(ctx.date1904()); }

Value fn_weekday(Args a, CallContext& ctx) {
  auto n = date_arg(a[0], ctx);
  if (!n) return n.error();
  long long type = 1;
  if (a.size() > 1 && !a[1].is_empty()) {
    auto t = to_integer(a[1], ctx);
    if (!t) return t.error();
    type = *t;
  }
  long long sun0 = (weekday_base(*n, ctx.date1904()) + 6) % 7;  // 0 = Sunday
  switch (type) {
    case 1:
    case 17:
      return double(sun0 + 1);
    case 2:
    case 11:
      return double((sun0 + 6) % 7 + 1);
    case 3:
      return double((sun0 + 6) % 7);
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: {
      long long start = (type - 10) % 7;  // 12: Tuesday (2), ... 16: Saturday (6)
      return double((sun0 - start + 7) % 7 + 1);
    }
    default:
      return ErrorCode::Num;
  }
}

Value month_shift(Args a, CallContext& ctx, bool end) {
  auto n = date_arg(a[0], ctx);
  if (!n) return n.error();
  auto months = to_integer(a[1], ctx);
  if (!months) return months.error();
  auto d = serial_date(*n, ctx.date1904());
  if (!d) return ErrorCode::Num;
  if (d->day == 0) d = CivilDate{1899, 12, 31};
  long long m = (long long)d->year * 12 + (d->month - 1) + *months;
  if (m < 0) return ErrorCode::Num;
  int year = int(m / 12), month = int(m % 12) + 1;
  if (year < 1900 && !(ctx.date1904() && year >= 1904)) {
    if (year < 1900) return ErrorCode::Num;
  }
  int day = end ? days_in_month(year, month) : std::min(d->day, days_in_month(year, month));
  auto s = date_serial(year, month, day, ctx.date1904());
  if (!s || year > 9999) return ErrorCode::Num;
  return *s;
}
Value fn_edate(Args a, CallContext& ctx) { return month_shift(a, ctx, false); }
Value fn_eomonth(Args a, CallContext& ctx) { return month_shift(a, ctx, true); }

Value fn_days(Args a, CallContext& ctx) {
  auto e = to_number(a[0], ctx);
  if (!e) return e.error();
  auto s = to_number(a[1], ctx);
  if (!s) return s.error();
  return std::floor(*e) - std::floor(*s);
}

constexpr FunctionInfo kDate[] = {
    {"DATE", 3, 3, "v", 1, fn_date},
    {"TIME", 3, 3, "v", 1, fn_time},
    {"YEAR", 1, 1, "v", 1, fn_year},
    {"MONTH", 1, 1, "v", 1, fn_month},
    {"DAY", 1, 1, "v", 1, fn_day},
    {"HOUR", 1, 1, "v", 1, fn_hour},
    {"MINUTE", 1, 1, "v", 1, fn_minute},
    {"SECOND", 1, 1, "v", 1, fn_second},
    {"TODAY", 0, 0, "", 1, fn_today, kVolatile},
    {"NOW", 0, 0, "", 1, fn_now, kVolatile},
    {"WEEKDAY", 1, 2, "v", 1, fn_weekday},
    {"EDATE", 2, 2, "v", 1, fn_edate},
    {"EOMONTH", 2, 2, "v", 1, fn_eomonth},
    {"DAYS", 2, 2, "v", 1, fn_days},
};

}  // namespace

std::span<const FunctionInfo> date_functions() { return kDate; }

}  // namespace formula
