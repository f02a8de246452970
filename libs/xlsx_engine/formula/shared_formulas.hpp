#pragma once
// Shared formulas as a worksheet stores them: the anchor cell carries the text
// and the group's range, the members only its group index. Members get the
// anchor's text moved by their offset, the way a copied formula moves.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx_engine/model/cell_range.hpp"
#include "xlsx_engine/model/results.hpp"

namespace xlsx_engine {

inline constexpr std::int64_t kSheetColumns = 16'384;
inline constexpr std::int64_t kSheetRows = 1'048'576;

// One to three ASCII letters, either case: A = 1, ZZZ = 18,278.
std::optional<std::int64_t> column_letters_to_number(std::string_view text);
// Upper-case letters of a 1-based column; empty below 1.
std::string column_number_to_letters(std::int64_t number);
// A whole column (A, $B) moved by the offset unless marked; none when it is
// not a column or lands outside A..XFD.
std::optional<std::string> shift_column_token(std::string_view token, std::int64_t column_offset);
// A decimal number above 0.
std::optional<std::int64_t> parse_row_token(std::string_view token);

// The formula text moved by (row_offset, column_offset); none when a
// reference would leave the sheet.
std::optional<std::string> translate_formula(std::string_view formula, std::int64_t row_offset,
                                             std::int64_t column_offset);

struct SharedFormulaState {
  std::uint32_t si = 0;
  std::optional<CellRange> declared_range;
  std::string anchor_formula;  // as read, before normalisation
  std::uint64_t anchor_row = 0;
  std::uint64_t anchor_column = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> members;  // in translation order
};

using SharedFormulaMap = std::map<std::uint32_t, SharedFormulaState>;

// The first anchor of an index wins; later ones are ignored.
void register_shared_group(SharedFormulaMap& groups, std::uint32_t si,
                           std::optional<CellRange> declared_range, std::string anchor_formula,
                           std::uint64_t anchor_row, std::uint64_t anchor_column);

// The member's formula text, recorded in its group; none for an unknown
// group or a translation that fails.
std::optional<std::string> expand_shared_formulas(SharedFormulaMap& groups, std::uint32_t si,
                                                  std::uint64_t row, std::uint64_t column);

// One record per group by ascending index: a dense group by its range,
// any other by its member cells.
std::vector<SharedFormulaGroup> collect_shared_groups(SharedFormulaMap&& groups);

}  // namespace xlsx_engine
