#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formula/format/number_format.hpp"
#include "formula/input/cell_input.hpp"

namespace formula {
namespace {

struct InputCase {
  const char* input;
  Value value;
  const char* format;  // implied format ("" keeps General)
  const char* shown;   // the cell's text afterwards
};

TEST(TypedInput, EachFormGivesItsValueFormatAndText) {
  const InputCase cases[] = {
      {"12", 12.0, "", "12"},
      {" 12 ", 12.0, "", "12"},
      {"-1.5", -1.5, "", "-1.5"},
      {"(3)", -3.0, "", "-3"},
      {"1,234", 1234.0, "#,##0", "1,234"},
      {"1,234.5", 1234.5, "#,##0.00", "1,234.50"},
      {"1e3", 1000.0, "0.00E+00", "1.00E+03"},
      {"50%", 0.5, "0%", "50%"},
      {"12.5%", 0.125, "0.00%", "12.50%"},
      {"$12", 12.0, "$#,##0_);($#,##0)", "$12 "},
      {"$1,234.56", 1234.56, "$#,##0.00_);($#,##0.00)", "$1,234.56 "},
      {"-$5", -5.0, "$#,##0_);($#,##0)", "($5)"},
      {"1 1/2", 1.5, "# ?/?", "1 1/2"},
      {"0 3/16", 0.1875, "# ?\?/?\?", "  3/16"},
      {"2024-02-29", 45351.0, "m/d/yyyy", "2/29/2024"},
      {"2/29/2024", 45351.0, "m/d/yyyy", "2/29/2024"},
      {"29-Feb-2024", 45351.0, "d-mmm-yy", "29-Feb-24"},
      {"Feb 29, 2024", 45351.0, "d-mmm-yy", "29-Feb-24"},
      {"13:30", 0.5625, "h:mm", "13:30"},
      {"13:30:15", (13 * 3600 + 30 * 60 + 15) / 86400.0, "h:mm:ss", "13:30:15"},
      {"1:30 PM", 0.5625, "h:mm AM/PM", "1:30 PM"},
      {"2/29/2024 13:30", 45351.5625, "m/d/yyyy h:mm", "2/29/2024 13:30"},
      {"true", true, "", "TRUE"},
      {"FaLsE", false, "", "FALSE"},
      {"#N/A", ErrorCode::NA, "", "#N/A"},
      {"'123", "123", "", "123"},
      {"hello", "hello", "", "hello"},
      {"1,2,3", "1,2,3", "", "1,2,3"},
      {"2/30/2024", "2/30/2024", "", "2/30/2024"},
      {"13:60", "13:60", "", "13:60"},
      {"1 1/0", "1 1/0", "", "1 1/0"},
      {"$-", "$-", "", "$-"},
  };
  for (const auto& c : cases) {
    Workbook wb;
    wb.add_sheet("S");
    ASSERT_TRUE(type_input(wb, 0, 0, 0, c.input)) << c.input;
    const Value& v = wb.value(0, 0, 0);
    if (c.value.is_number() && v.is_number())
      EXPECT_NEAR(v.number(), c.value.number(), 1e-9) << c.input;
    else
      EXPECT_EQ(v, c.value) << c.input << " gave " << display_text(v);
    EXPECT_EQ(wb.number_format(0, 0, 0), c.format) << c.input;
    EXPECT_EQ(wb.formatted_text(0, 0, 0), c.shown) << c.input;
  }
}

TEST(TypedInput, FormulasParseOrAreRefused) {
  Workbook wb;
  wb.add_sheet("S");
  ASSERT_TRUE(type_input(wb, 0, 0, 0, "5"));
  ASSERT_TRUE(type_input(wb, 0, 0, 1, "=A1*2"));
  auto refused = type_input(wb, 0, 0, 2, "=SUM(1,");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("position"), std::string::npos);
  wb.recalculate_dirty();
  EXPECT_EQ(wb.value(0, 0, 1), Value(10.0));
  EXPECT_FALSE(wb.has_formula(0, 0, 2));
  // A typed value keeps the cell's format; clearing empties it.
  wb.set_number_format(0, 0, 0, "0.00");
  ASSERT_TRUE(type_input(wb, 0, 0, 0, "7"));
  EXPECT_EQ(wb.formatted_text(0, 0, 0), "7.00");
  ASSERT_TRUE(type_input(wb, 0, 0, 0, ""));
  EXPECT_TRUE(wb.value(0, 0, 0).is_empty());
}

TEST(NumberFormat, RendersEachFeature) {
  const std::tuple<double, const char*, const char*> cases[] = {
      {1234.567, "#,##0.00", "1,234.57"},
      {-1234.567, "#,##0.00;[Red](#,##0.00)", "(1,234.57)"},
      {0, "0;-0;\"zero\"", "zero"},
      {150, "[>100]\"big\";\"small\"", "big"},
      {1234567, "#,##0,", "1,235"},
      {0.125, "0.0%", "12.5%"},
      {12345, "0.00E+00", "1.23E+04"},
      {12345, "##0.0E+0", "12.3E+3"},
      {1.75, "# ?/?", "1 3/4"},
      {0.3, "?/8", "2/8"},
      {5, "\"x\"0\\y_)", "x5y "},
      {5, "*-0", "5"},
      {1234.5, "[$€-407] #,##0.00", "€ 1,234.50"},
      {45351.75, "dddd, mmmm d, yyyy h:mm AM/PM", "Thursday, February 29, 2024 6:00 PM"},
      {45351, "mmmmm", "F"},
      {60, "yyyy-mm-dd ddd", "1900-02-29 Wed"},
      {1.5, "[h]:mm:ss", "36:00:00"},
      {0.000694, "[mm]:ss.00", "00:59.96"},
      {0.5, "h A/P", "12 P"},
      {1e15, "General", "1E+15"},
      {123456789012, "General", "1.23457E+11"},
      {1.0 / 3, "General", "0.333333333"},
      {0.00001234, "General", "1.234E-05"},
  };
  for (const auto& [v, code, want] : cases)
    EXPECT_EQ(format_value(Value(v), code, false), want) << v << " " << code;
  EXPECT_EQ(format_value(Value(0.0), "m/d/yyyy", true), "1/1/1904");
  EXPECT_EQ(format_value(Value(-1.0), "m/d/yyyy", false), "12/29/1899");
  EXPECT_EQ(format_value(Value(3e6), "m/d/yyyy", false), "#FMT");
  EXPECT_EQ(format_value(Value("abc"), "0;-0;0;\"<\"@\">\"", false), "<abc>");
  EXPECT_EQ(format_value(Value(true), "0.00", false), "TRUE");
}

// The fraction a search over every denominator up to 10^digits - 1 settles on: each one whose
// nearest fraction is closer than the best so far by more than 1e-12 takes over.
std::pair<long long, long long> searched_fraction(double x, int digits) {
  long long max_den = 1;
  for (int k = 0; k < digits; ++k) max_den *= 10;
  double best = 2;
  long long num = 0, den = 1;
  for (long long q = 1; q < max_den; ++q) {
    const long long p = std::llround(x * double(q));
    const double err = std::fabs(x - double(p) / double(q));
    if (err < best - 1e-12) {
      best = err;
      num = p;
      den = q;
    }
  }
  return {num, den};
}

TEST(NumberFormat, FractionsAreTheClosestASearchOfEveryDenominatorFinds) {
  std::vector<double> values = {0.5,
                                0.25,
                                1.0 / 3,
                                2.0 / 3,
                                0.1,
                                0.999999,
                                0.0001,
                                0.7071067811865476,
                                0.14159265358979312,
                                1e-13,
                                1 - 1e-13,
                                0.3,
                                0.123456789};
  // Spread over [0, 1) by the golden ratio, and close to fractions of small denominators.
  for (int k = 1; k <= 400; ++k) values.push_back(std::fmod(k * 0.6180339887498949, 1.0));
  for (int q = 2; q <= 60; ++q) values.push_back(1.0 / q + 1e-9);
  for (int digits = 1; digits <= 4; ++digits) {
    const std::string places(digits, '?');
    const std::string code = places + "/" + places;
    for (double x : values) {
      const auto [num, den] = searched_fraction(x, digits);
      std::string n = std::to_string(num), d = std::to_string(den);
      const std::string want = std::string(std::max<int>(0, digits - int(n.size())), ' ') + n +
                               "/" + d + std::string(std::max<int>(0, digits - int(d.size())), ' ');
      EXPECT_EQ(format_value(Value(x), code, false), want) << x << " " << code;
    }
  }
}

TEST(NumberFormat, LongDenominatorsAndExtremeValuesStayBounded) {
  // Nine places: the denominator the whole search would take 10^9 steps to reach.
  EXPECT_EQ(format_value(Value(3.14159265358979),
                         "# " + std::string(9, '?') + "/" + std::string(9, '?'), false),
            "3    192583/1360120  ");
  // Ten places and more, past what a signed 64-bit count holds, and a written denominator
  // past it too.
  const std::vector<std::string> codes = {"# " + std::string(10, '?') + "/" + std::string(10, '?'),
                                          "# " + std::string(19, '?') + "/" + std::string(19, '?'),
                                          "?/" + std::string(40, '?'), "?/99999999999999999999999"};
  for (const auto& code : codes) {
    EXPECT_FALSE(format_value(Value(0.1234567891234), code, false).empty()) << code;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double v : {nan, 1e300, -1e300, 1e308}) {
    for (const char* code : {"yyyy-mm-dd", "h:mm:ss", "[h]:mm", "0.00E+00", "# ?/?", "0%%%%%%"}) {
      (void)format_value(Value(v), code, false);  // only that nothing overflows (UBSan)
    }
  }
  EXPECT_EQ(format_value(Value(1e300), "yyyy-mm-dd", false), "#FMT");
  EXPECT_EQ(format_value(Value(-1e300), "yyyy-mm-dd", false), "#FMT");
  EXPECT_EQ(format_value(Value(1e300), "h:mm:ss", false), "0:00:00");
}

}  // namespace
}  // namespace formula
