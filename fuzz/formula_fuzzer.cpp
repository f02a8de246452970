// Formulas of the A1 grammar: a text that parses prints as a text that parses back to the same
// tree (every token, reference, name, table, array and call), and the formula evaluates in a
// small workbook (two sheets of numbers and texts, a name, a table) within small budgets
// without fault.

#include <cstdint>
#include <string>

#include "formula/parser.hpp"
#include "formula/test_trees.hpp"
#include "formula/workbook.hpp"
#include "fuzz_support.hpp"

namespace {

formula::Workbook& book() {
  static formula::Workbook wb = [] {
    formula::Workbook w;
    w.add_sheet("Sheet1");
    w.add_sheet("It's 2");
    for (int r = 0; r < 4; ++r) {
      w.set_value(0, r, 0, formula::Value(r + 1.5));
      w.set_value(0, r, 1, formula::Value("t" + std::to_string(r)));
      w.set_value(1, r, 0, formula::Value(r % 2 == 0));
    }
    (void)w.define_name("Rate", "Sheet1!$A$1");
    formula::TableDefinition table;
    table.name = "T";
    table.sheet = 0;
    table.area =
        formula::Area{.sheet = 0, .sheet_last = 0, .row1 = 0, .col1 = 0, .row2 = 3, .col2 = 1};
    table.columns = {"N", "S"};
    (void)w.add_table(table);
    return w;
  }();
  return wb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(pelto::fuzz::as_text(data, size));
  auto& wb = book();
  const formula::ParseContext ctx{&wb.sheet_names(), 0, 5, 3};
  auto parsed = formula::parse_formula(text, ctx);
  if (parsed) {
    const auto printed = formula::print_formula(*parsed, ctx);
    auto again = formula::parse_formula(printed, ctx);
    if (!again)
      pelto::fuzz::fail("printed \"" + printed + "\" does not parse: " + again.error().message);
    const auto difference = formula::test_trees::difference(*parsed, *again);
    if (!difference.empty())
      pelto::fuzz::fail("printed \"" + printed + "\" reads back with another " + difference);
  }
  if (wb.set_formula(0, 5, 3, text)) {
    // Small budgets keep each run short; the budgets' own refusals are part of what is run.
    formula::EvaluationLimits limits;
    limits.work = 2'000'000;
    limits.formula_array_bytes = 16u << 20;
    limits.result_bytes = 32u << 20;
    wb.recalculate(limits);
    (void)wb.formatted_text(0, 5, 3);
    wb.set_value(0, 5, 3, formula::Value());
  }
  return 0;
}
