#include "xlsx_engine/xml/text_numbers.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint64_t> parse_unsigned_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text);
}

std::optional<double> parse_decimal_double(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const bool digit_first = !s.empty() && (is_digit(s[0]) || s[0] == '.');
  if (!digit_first && (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!digit_first && equals_ignoring_case(s, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Validate the shape ourselves: from_chars alone would accept "nan(x)" and
  // "0x" forms that are not decimal syntax.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::size_t fraction_digits = 0;
  std::uint64_t mantissa = 0;
  while (i < s.size() && is_digit(s[i])) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
    ++i, ++mantissa_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i, ++mantissa_digits, ++fraction_digits;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  // Up to 15 digits and no exponent: the mantissa and the power of ten are
  // exact doubles, so their quotient is the correctly rounded value, as
  // from_chars gives it.
  if (i == s.size() && mantissa_digits <= 15) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double value = static_cast<double>(mantissa) / kPowers[fraction_digits];
    return negative ? -value : value;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // strtod saturates to infinity or zero as the decimal syntax asks.
    const std::string copy(s);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace xlsx_engine
