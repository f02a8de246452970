#include "formula/a1.hpp"

#include <gtest/gtest.h>

namespace formula::a1 {
namespace {

TEST(A1, ColumnLetters) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [column, letters] : cases) {
    EXPECT_EQ(column_letters(column), letters) << column;
    EXPECT_EQ(parse_column(letters), column + 1) << letters;
  }
  EXPECT_EQ(cell_name(9, 27), "AB10");
}

TEST(A1, CellsWithinTheirLimits) {
  const Limits wide{.columns = UINT64_MAX, .rows = UINT32_MAX};
  struct Case {
    const char* text;
    Limits limits;
    std::optional<Cell> cell;
  };
  const Case cases[] = {
      {"A1", {}, Cell{0, 0}},
      {"xfd1048576", {}, Cell{1048575, 16383}},
      {"XFE1", {}, std::nullopt},
      {"A1048577", {}, std::nullopt},
      {"ZZZ1", wide, Cell{0, 18277}},
      {"AAAA1", wide, std::nullopt},
      {"A2000000000", wide, Cell{1999999999, 0}},
      {"A0", {}, std::nullopt},
      {"A", {}, std::nullopt},
      {"1", {}, std::nullopt},
      {"$A$1", {}, std::nullopt},
      {"A1 ", {}, std::nullopt},
      {"A99999999999999999999999", wide, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cell(c.text, c.limits), c.cell) << c.text;
}

TEST(A1, RunsSayWhereTheyEndAndWhenTheyOverflow) {
  const auto letters = read_letters("abC7");
  EXPECT_EQ(letters.length, 3u);
  EXPECT_EQ(letters.value, 731u);
  EXPECT_EQ(read_letters("aB", Letters::upper_only).length, 0u);
  const auto many = read_letters(std::string(20, 'Z') + "1");
  EXPECT_TRUE(many.overflow);
  EXPECT_EQ(many.length, 20u);
  const auto digits = read_digits("0042:");
  EXPECT_EQ(digits.length, 4u);
  EXPECT_EQ(digits.value, 42u);
  EXPECT_TRUE(read_digits("18446744073709551616").overflow);
  EXPECT_FALSE(read_digits("18446744073709551615").overflow);
}

}  // namespace
}  // namespace formula::a1
