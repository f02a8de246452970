#pragma once
// Numbers, dates and times typed as texts, and numbers rounded as cells show them.

#include <optional>
#include <string_view>

namespace formula {

// Numbers typed as text: "1,234.5", "-1e3", "50%", "$12", "(3)", dates and times.
std::optional<double> text_to_number(std::string_view text, bool date1904);

// A date, a time or both as typed ("2024-02-29", "Feb 29, 2024", "29-Feb", "1:30 PM").
struct DateTimeText {
  double serial;
  bool has_date, has_time, has_seconds, ampm;
  int date_form;  // 0 numeric, 1 with a month name and year, 2 day and month name only
};
std::optional<DateTimeText> parse_date_time(std::string_view text, bool date1904);
// A whole number, a space and a fraction ("1 1/2", "-0 3/4"; a bare "3/4" is a date), with the
// fraction's denominator.
struct MixedFraction {
  double value, denominator;
};
std::optional<MixedFraction> mixed_fraction(std::string_view text);
// Digits with comma groups of three, a decimal part and an exponent, nothing else.
std::optional<double> plain_number_text(std::string_view s);

// Rounds to `digits` decimals: 0 to nearest (half away from zero), 1 away from zero, 2 towards.
double round_digits(double x, long long digits, int mode);
// Removes binary noise below 15 significant digits (0.1+0.2 -> 0.3).
double snap15(double x);

}  // namespace formula
