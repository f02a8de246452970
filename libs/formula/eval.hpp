#pragma once
// Running a formula's code at a cell.

#include <cstdint>
#include <expected>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "formula/call_context.hpp"
#include "formula/parser.hpp"
#include "formula/workbook_state.hpp"

namespace formula {

// Runs `f` at the context's cell; the result may be a reference or an array.
Value evaluate(const Formula& f, CallContext& ctx);
// Marks, per token, whether it is evaluated as an array (inside an array parameter).
std::vector<std::uint8_t> array_context(const Formula& f);

// Dependencies a formula reads: its references resolved at the cell, tables and names.
std::vector<Area> formula_dependencies(const Formula& f, WorkbookState& wb, int sheet, int row,
                                       int col, int depth = 0);

}  // namespace formula
