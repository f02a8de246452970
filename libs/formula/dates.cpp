#include "formula/dates.hpp"

#include <cmath>

namespace formula {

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
