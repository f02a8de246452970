#pragma once
// Calendar dates and the serial numbers that stand for them.

#include <optional>

namespace formula {

// Dates as serial numbers in the 1900 system (with its 1900-02-29) or the 1904 system.
std::optional<double> date_serial(long long year, long long month, long long day, bool date1904);
struct CivilDate {
  int year, month, day;
};
// The date of a serial's day part; nothing for a serial before the system's start or past 9999.
std::optional<CivilDate> serial_date(double serial, bool date1904);
long long days_from_civil(long long y, unsigned m, unsigned d);
CivilDate civil_from_days(long long z);
int days_in_month(int year, int month);

}  // namespace formula
