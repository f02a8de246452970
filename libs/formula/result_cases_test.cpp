#include "formula/result_cases.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "formula/a1.hpp"
#include "formula/workbook.hpp"

namespace formula {
namespace {

using namespace result_cases;

TEST(ResultCases, EachFormulaGivesItsResult) {
  Workbook wb;
  const int sheet = wb.add_sheet("Data");
  for (const auto& [ref, value] : kResultData) {
    const auto cell = a1::parse_cell(ref);
    ASSERT_TRUE(cell) << ref;
    wb.set_value(sheet, int(cell->row), int(cell->column), value);
  }
  for (std::size_t i = 0; i < kResultCases.size(); ++i) {
    auto ok = wb.set_formula(sheet, int(i), 7, kResultCases[i].formula, FormulaMode::Single);
    ASSERT_TRUE(ok) << kResultCases[i].formula << ": " << ok.error();
  }
  wb.recalculate();
  for (std::size_t i = 0; i < kResultCases.size(); ++i) {
    const auto& c = kResultCases[i];
    const Value& got = wb.value(sheet, int(i), 7);
    if (c.want.is_number() && got.is_number()) {
      EXPECT_NEAR(got.number(), c.want.number(), 1e-12 * std::fabs(c.want.number())) << c.formula;
    } else {
      EXPECT_EQ(got.kind(), c.want.kind()) << c.formula;
      EXPECT_EQ(display_text(got), display_text(c.want)) << c.formula;
    }
  }
}

}  // namespace
}  // namespace formula
