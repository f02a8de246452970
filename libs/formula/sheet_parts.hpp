#pragma once
// What a workbook holds beside its values: how a formula meets the grid, tables, and what a
// cell's style shows.

#include <cstdint>
#include <string>
#include <vector>

#include "formula/value.hpp"

namespace formula {

// How a formula's result meets the grid: a formula of a legacy file intersects ranges with its
// row or column; an array formula fills its block; a dynamic-array formula spills.
enum class FormulaMode : std::uint8_t { Single, Array, Dynamic };

struct TableDefinition {
  std::string name;
  int sheet = 0;
  Area area;  // headers and totals included
  int header_rows = 1;
  int totals_rows = 0;
  std::vector<std::string> columns;
};

// What CELL reads of a cell's style beside its number format.
struct CellLook {
  bool locked = true;
  // The label prefix of its horizontal alignment: ' for left, general or justified, " for
  // right, ^ for centred and \ for filled.
  char prefix = '\'';
  bool operator==(const CellLook&) const = default;
};

}  // namespace formula
