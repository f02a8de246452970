#pragma once
// What a function sees of the workbook while a formula runs at a cell.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "formula/workbook_state.hpp"

namespace formula {

class CallContext {
 public:
  CallContext(WorkbookState& wb, int sheet, int row, int col, FormulaMode mode, std::uint32_t self)
      : sheet(sheet), row(row), col(col), mode(mode), wb_(wb), self_(self) {}

  WorkbookState& workbook() { return wb_; }
  bool date1904() const { return wb_.date1904; }
  std::mt19937_64& rng() { return wb_.rng; }

  // A cell's value; a formula cell not computed yet is noted as pending (and reads empty).
  const Value& cell(int sheet, int row, int col);
  // An area's rows clipped to the rows in use on its sheet (whole columns stay cheap).
  Area clip(const Area& a) const;
  // The value of an area: one cell's value, or an array of the cells' values.
  Value deref(const Area& a);
  // The implicit intersection of an area with the host cell's row or column.
  Value intersect(const Area& a);

  // Work of a loop that grows with its arguments, counted against the recalculation's budget;
  // false when the evaluation has to stop (the function then gives up with any error).
  bool spend(std::uint64_t units) { return wb_.budget.spend(units); }
  // An array of `elements` about to be built: its slots count as work and as bytes.
  bool hold_array(std::uint64_t elements) {
    return wb_.budget.spend(elements) &&
           wb_.budget.hold_array_bytes(elements * sizeof(Value) + sizeof(Matrix));
  }
  // A text made for an element of an array being built.
  bool hold_text(std::size_t bytes) { return wb_.budget.hold_array_bytes(bytes); }

  const std::vector<std::uint32_t>& pending() const { return pending_; }
  bool met_cycle() const { return cycle_; }
  void clear_pending() {
    pending_.clear();
    cycle_ = false;
  }

  const int sheet, row, col;
  const FormulaMode mode;
  int name_depth = 0;
  // Whether the call being made sits inside an array (dynamic or array formula, array parameter).
  bool as_array = false;
  // Names bound by LET around the expression being evaluated, innermost last.
  std::vector<std::pair<std::string, Value>> locals;

 private:
  WorkbookState& wb_;
  std::uint32_t self_;
  std::vector<std::uint32_t> pending_;
  bool cycle_ = false;
};

}  // namespace formula
