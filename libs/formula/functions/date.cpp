// Date and time functions.

#include <algorithm>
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

using Args = std::span<Value>;

std::expected<long long, ErrorCode> day_arg(const Value& v, CallContext& ctx) {
  auto n = to_number(v, ctx);
  if (!n) return std::unexpected(n.error());
  if (*n < 0 || *n >= 2958466) return std::unexpected(ErrorCode::Num);
  return (long long)std::floor(*n);
}

CivilDate date_of(long long serial, bool date1904) {
  auto d = serial_date(double(serial), date1904);
  if (!d) return {1900, 1, 1};
  if (d->day == 0) return {1899, 12, 31};
  return *d;
}

Value fn_datedif(Args a, CallContext& ctx) {
  auto s = day_arg(a[0], ctx);
  if (!s) return s.error();
  auto e = day_arg(a[1], ctx);
  if (!e) return e.error();
  auto unit = to_text(a[2], ctx);
  if (!unit) return unit.error();
  if (*s > *e) return ErrorCode::Num;
  CivilDate x = date_of(*s, ctx.date1904()), y = date_of(*e, ctx.date1904());
  std::string u = upper_case(*unit);
  long long months = (y.year - x.year) * 12LL + (y.month - x.month) - (y.day < x.day ? 1 : 0);
  if (u == "D") return double(*e - *s);
  if (u == "M") return double(months);
  if (u == "Y") return double(months / 12);
  if (u == "YM") return double(months % 12);
  if (u == "MD") {
    if (y.day >= x.day) return double(y.day - x.day);
    int pm = y.month == 1 ? 12 : y.month - 1, py = y.month == 1 ? y.year - 1 : y.year;
    return double(days_in_month(py, pm) - x.day + y.day);
  }
  if (u == "YD") {
    int yy = y.year;
    if (y.month < x.month || (y.month == x.month && y.day < x.day)) --yy;
    int d = std::min(x.day, days_in_month(yy, x.month));
    long long anniversary = days_from_civil(yy, unsigned(x.month), unsigned(d));
    long long end = days_from_civil(y.year, unsigned(y.month), unsigned(y.day));
    return double(end - anniversary);
  }
  return ErrorCode::Num;
}

bool last_of_february(const CivilDate& d) {
  return d.month == 2 && d.day == days_in_month(d.year, 2);
}

double days360(CivilDate x, CivilDate y, bool european) {
  int d1 = x.day, d2 = y.day;
  if (european) {
    if (d1 == 31) d1 = 30;
    if (d2 == 31) d2 = 30;
  } else {
    if (last_of_february(x)) {
      if (last_of_february(y)) d2 = 30;
      d1 = 30;
    }
    if (d1 == 31) d1 = 30;
    if (d2 == 31 && d1 == 30) d2 = 30;
  }
  return double((y.year - x.year) * 360 + (y.month - x.month) * 30 + (d2 - d1));
}

Value fn_days360(Args a, CallContext& ctx) {
  auto s = day_arg(a[0], ctx);
  if (!s) return s.error();
  auto e = day_arg(a[1], ctx);
  if (!e) return e.error();
  bool european = false;
  if (has_arg(a, 2)) {
    auto b = to_bool(a[2], ctx);
    if (!b) return b.error();
    european = *b;
  }
  return days360(date_of(*s, ctx.date1904()), date_of(*e, ctx.date1904()), european);
}

long long civil_days(long long serial, bool date1904) {
  CivilDate d = date_of(serial, date1904);
  return days_from_civil(d.year, unsigned(d.month), unsigned(d.day));
}

// 0 = Monday .. 6 = Sunday.
int weekday_monday0(long long days) { return int(((days % 7) + 7 + 3) % 7); }

Value fn_isoweeknum(Args a, CallContext& ctx) {
  auto s = day_arg(a[0], ctx);
  if (!s) return s.error();
  long long d = civil_days(*s, ctx.date1904());
  // The week's Thursday decides its year.
  long long thursday = d - weekday_monday0(d) + 3;
  CivilDate t = civil_from_days(thursday);
  long long jan1 = days_from_civil(t.year, 1, 1);
  return double((thursday - jan1) / 7 + 1);
}

Value fn_weeknum(Args a, CallContext& ctx) {
  auto s = day_arg(a[0], ctx);
  if (!s) return s.error();
  long long type = 1;
  if (has_arg(a, 1)) {
    auto t = to_integer(a[1], ctx);
    if (!t) return t.error();
    type = *t;
  }
  if (type == 21) return fn_isoweeknum(a.subspan(0, 1), ctx);
  int start;  // first day of the week, 0 = Monday
  switch (type) {
    case 1:
    case 17:
      start = 6;
      break;
    case 2:
    case 11:
      start = 0;
      break;
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
      start = int(type - 11);
      break;
    default:
      return ErrorCode::Num;
  }
  long long d = civil_days(*s, ctx.date1904());
  CivilDate c = civil_from_days(d);
  long long jan1 = days_from_civil(c.year, 1, 1);
  int offset = (weekday_monday0(jan1) - start + 7) % 7;
  return double((d - jan1 + offset) / 7 + 1);
}

// Weekend days as a mask over Monday..Sunday.
std::expected<std::array<bool, 7>, ErrorCode> weekend_mask(Args a, std::size_t i,
                                                           CallContext& ctx) {
  std::array<bool, 7> mask{false, false, false, false, false, true, true};
  if (!has_arg(a, i)) return mask;
  if (a[i].is_text()) {
    const std::string& s = a[i].text();
    if (s.size() != 7) return std::unexpected(ErrorCode::Value);
    for (int k = 0; k < 7; ++k) {
      if (s[k] != '0' && s[k] != '1') return std::unexpected(ErrorCode::Value);
      mask[k] = s[k] == '1';
    }
    return mask;
  }
  auto n = to_integer(a[i], ctx);
  if (!n) return std::unexpected(n.error());
  mask.fill(false);
  if (*n >= 1 && *n <= 7) {
    int first = int((*n + 4) % 7);  // 1: Saturday and Sunday
    mask[first] = true;
    mask[(first + 1) % 7] = true;
  } else if (*n >= 11 && *n <= 17) {
    mask[(*n - 11 + 6) % 7] = true;  // 11: Sunday only
  } else {
    return std::unexpected(ErrorCode::Num);
  }
  return mask;
}

std::expected<std::vector<long long>, ErrorCode> holidays(Args a, std::size_t i, CallContext& ctx) {
  std::vector<long long> out;
  if (a.size() <= i) return out;
  std::optional<ErrorCode> err;
  for_each_element(a[i], ctx, false, [&](const Value& v) {
    auto n = to_number(v, ctx);
    if (!n) {
      err = n.error();
      return false;
    }
    out.push_back((long long)std::floor(*n));
    return true;
  });
  if (err) return std::unexpected(*err);
  std::sort(out.begin(), out.end());
  return out;
}

bool workday(long long serial, const std::array<bool, 7>& weekend,
             const std::vector<long long>& hol, bool date1904) {
  if (weekend[weekday_monday0(civil_days(serial, date1904))]) return false;
  return !std::binary_search(hol.begin(), hol.end(), serial);
}

Value workday_impl(Args a, CallContext& ctx, bool intl) {
  auto s = day_arg(a[0], ctx);
  if (!s) return s.error();
  auto days = to_integer(a[1], ctx);
  if (!days) return days.error();
  auto mask = intl ? weekend_mask(a, 2, ctx) : weekend_mask(a, 99, ctx);
  if (!mask) return mask.error();
  // With no working day in the week no count of them ends anywhere.
  if (std::ranges::all_of(*mask, [](bool weekend) { return weekend; })) return ErrorCode::Value;
  auto hol = holidays(a, intl ? 3 : 2, ctx);
  if (!hol) return hol.error();
  if (std::llabs(*days) > 2958465) return ErrorCode::Num;
  long long d = *s, left = std::llabs(*days), step = *days >= 0 ? 1 : -1;
  while (left > 0) {
    if (!ctx.spend(kDateStepUnits)) return ErrorCode::Calc;
    d += step;
    if (d < 0 || d > 2958465) return ErrorCode::Num;
    if (workday(d, *mask, *hol, ctx.date1904())) --left;
  }
  return double(d);
}
Value fn_workday(Args a, CallContext& ctx) { return workday_impl(a, ctx, false); }
Value fn_workday_intl(Args a, CallContext& ctx) { return workday_impl(a, ctx, true); }

Value networkdays_impl(Args a, CallContext& ctx, bool intl) {
  auto s = day_arg(a[0], ctx);
  if (!s) return s.error();
  auto e = day_arg(a[1], ctx);
  if (!e) return e.error();
  auto mask = intl ? weekend_mask(a, 2, ctx) : weekend_mask(a, 99, ctx);
  if (!mask) return mask.error();
  auto hol = holidays(a, intl ? 3 : 2, ctx);
  if (!hol) return hol.error();
  long long lo = std::min(*s, *e), hi = std::max(*s, *e);
  // Whole weeks at once, then the rest day by day.
  int per_week = 0;
  for (bool w : *mask) per_week += w ? 0 : 1;
  long long count = (hi - lo + 1) / 7 * per_week;
  for (long long d = lo + (hi - lo + 1) / 7 * 7; d <= hi; ++d)
    if (!(*mask)[weekday_monday0(civil_days(d, ctx.date1904()))]) ++count;
  for (long long h : *hol)
    if (h >= lo && h <= hi && !(*mask)[weekday_monday0(civil_days(h, ctx.date1904()))]) --count;
  // Duplicate holidays count once.
  for (std::size_t i = 1; i < hol->size(); ++i)
    if ((*hol)[i] == (*hol)[i - 1] && (*hol)[i] >= lo && (*hol)[i] <= hi &&
        !(*mask)[weekday_monday0(civil_days((*hol)[i], ctx.date1904()))])
      ++count;
  return double(*s <= *e ? count : -count);
}
Value fn_networkdays(Args a, CallContext& ctx) { return networkdays_impl(a, ctx, false); }
Value fn_networkdays_intl(Args a, CallContext& ctx) { return networkdays_impl(a, ctx, true); }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Value fn_yearfrac(Args a, CallContext& ctx) {
  auto s0 = day_arg(a[0], ctx);
  if (!s0) return s0.error();
  auto e0 = day_arg(a[1], ctx);
  if (!e0) return e0.error();
  long long basis = 0;
  if (has_arg(a, 2)) {
    auto b = to_integer(a[2], ctx);
    if (!b) return b.error();
    basis = *b;
  }
  if (basis < 0 || basis > 4) return ErrorCode::Num;
  long long s = std::min(*s0, *e0), e = std::max(*s0, *e0);
  CivilDate x = date_of(s, ctx.date1904()), y = date_of(e, ctx.date1904());
  long long days = civil_days(e, ctx.date1904()) - civil_days(s, ctx.date1904());
  switch (basis) {
    case 0: {
      int d1 = x.day, d2 = y.day;
      if (d1 == 31 && d2 == 31) {
        d1 = 30;
        d2 = 30;
      } else if (d1 == 31) {
        d1 = 30;
      } else if (d1 == 30 && d2 == 31) {
        d2 = 30;
      } else if (last_of_february(x) && last_of_february(y)) {
        d1 = 30;
        d2 = 30;
      } else if (last_of_february(x)) {
        d1 = 30;
      }
      return double((y.year - x.year) * 360 + (y.month - x.month) * 30 + (d2 - d1)) / 360;
    }
    case 1: {
      bool within_year =
          y.year == x.year ||
          (y.year == x.year + 1 && (y.month < x.month || (y.month == x.month && y.day <= x.day)));
      double year_days;
      if (within_year) {
        bool feb29 = false;
        if (y.year == x.year) {
          feb29 = leap(x.year);
        } else {
          feb29 = (leap(x.year) && x.month <= 2) ||
                  (leap(y.year) && (y.month > 2 || (y.month == 2 && y.day == 29)));
        }
        year_days = feb29 ? 366 : 365;
      } else {
        double total = 0;
        for (int yy = x.year; yy <= y.year; ++yy) total += leap(yy) ? 366 : 365;
        year_days = total / double(y.year - x.year + 1);
      }
      return double(days) / year_days;
    }
    case 2:
      return double(days) / 360;
    case 3:
      return double(days) / 365;
    default:
      return days360(x, y, true) / 360;
  }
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
    {"DATEDIF", 3, 3, "v", 1, fn_datedif},
    {"DAYS360", 2, 3, "v", 1, fn_days360},
    {"ISOWEEKNUM", 1, 1, "v", 1, fn_isoweeknum},
    {"WEEKNUM", 1, 2, "v", 1, fn_weeknum},
    {"WORKDAY", 2, 3, "vvr", 1, fn_workday},
    {"WORKDAY.INTL", 2, 4, "vvvr", 1, fn_workday_intl},
    {"NETWORKDAYS", 2, 3, "vvr", 1, fn_networkdays},
    {"NETWORKDAYS.INTL", 2, 4, "vvvr", 1, fn_networkdays_intl},
    {"YEARFRAC", 2, 3, "v", 1, fn_yearfrac},
};

}  // namespace

std::span<const FunctionInfo> date_functions() { return kDate; }

}  // namespace formula
