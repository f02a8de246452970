#pragma once
// A workbook model for the formula engine: sheets of cells, shared formula groups, defined names,
// tables and the date system, with full and incremental recalculation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula/budget.hpp"
#include "formula/sheet_parts.hpp"
#include "formula/value.hpp"

namespace formula {

struct WorkbookState;
struct Formula;

class Workbook {
 public:
  Workbook();
  ~Workbook();
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;

  int add_sheet(std::string name);
  int sheet_count() const;
  const std::string& sheet_name(int sheet) const;
  std::optional<int> find_sheet(std::string_view name) const;
  const std::vector<std::string>& sheet_names() const;

  void set_date1904(bool on);
  bool date1904() const;

  // A constant; an empty value clears the cell. Rows and columns are 0-based.
  void set_value(int sheet, int row, int col, Value value);
  // `text` without its leading "=". A text that does not parse leaves the cell as it was.
  std::expected<void, std::string> set_formula(int sheet, int row, int col, std::string_view text,
                                               FormulaMode mode = FormulaMode::Dynamic);
  std::expected<void, std::string> set_array_formula(int sheet, const Area& block,
                                                     std::string_view text);
  // A shared formula group is parsed once, at its anchor cell; members reuse it at their place.
  std::expected<int, std::string> add_shared_formula(int sheet, int row, int col,
                                                     std::string_view text,
                                                     FormulaMode mode = FormulaMode::Single);
  void set_shared_formula(int group, int sheet, int row, int col);
  // The same for a formula parsed beforehand (with parse_formula over sheet_names(), at this
  // cell), so that a loader can parse many formulas on several threads.
  void set_parsed_formula(int sheet, int row, int col, std::shared_ptr<const Formula> formula,
                          FormulaMode mode = FormulaMode::Single);
  int add_parsed_shared_formula(int sheet, int row, int col, std::shared_ptr<const Formula> formula,
                                FormulaMode mode = FormulaMode::Single);

  std::expected<void, std::string> define_name(std::string name, std::string_view text,
                                               std::optional<int> scope = std::nullopt);
  std::expected<void, std::string> add_table(TableDefinition table);

  // Recomputes every formula, within the limits. When a limit stops it (or its cancel flag is
  // set), it says which; the formulas not computed by then keep their old values and the next
  // recalculation recomputes everything.
  std::expected<void, EvaluationStop> recalculate(const EvaluationLimits& limits = {});
  // Recomputes what edits since the last recalculation made dirty, and the volatile cells.
  std::expected<void, EvaluationStop> recalculate_dirty(const EvaluationLimits& limits = {});
  // Formulas evaluated by the last recalculation.
  std::size_t evaluated_count() const;

  // The value shown in the cell (a formula's result, a spilled element, a constant).
  const Value& value(int sheet, int row, int col) const;
  bool has_formula(int sheet, int row, int col) const;
  // The formula text without "=", as written at this cell.
  std::optional<std::string> formula_text(int sheet, int row, int col) const;
  // The area a dynamic-array formula at this cell spills into, when it spills.
  std::optional<Area> spill_area(int sheet, int row, int col) const;
  // The number-format code of a cell ("" for General) and the cell's text through it.
  void set_number_format(int sheet, int row, int col, std::string_view code);
  // The number format and the rest of the style CELL reports.
  void set_cell_format(int sheet, int row, int col, std::string_view code, const CellLook& look);
  CellLook cell_look(int sheet, int row, int col) const;
  std::string_view number_format(int sheet, int row, int col) const;
  std::string formatted_text(int sheet, int row, int col) const;

  // Rows and columns in use on a sheet (0-based, exclusive ends).
  std::pair<int, int> used_size(int sheet) const;

  WorkbookState& state() { return *state_; }

 private:
  std::unique_ptr<WorkbookState> state_;
};

}  // namespace formula
