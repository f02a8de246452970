#pragma once
// Shared formulas as a worksheet stores them: the anchor cell carries the text
// and the group's range, the members only its group index. Members get the
// anchor's text moved by their offset, the way a copied formula moves.

#include <cstdint>
#include <map>
#include <memory>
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

// A formula read once into its text and its references, so that moving it to any cell is a
// check of the offset against the bounds its references allow, and writing the moved text is a
// pass over the pieces: one per shared group serves all its members.
class SharedFormulaTemplate {
 public:
  explicit SharedFormulaTemplate(std::string_view formula);
  // Whether every reference stays on the sheet moved by the offset.
  bool moves(std::int64_t row_offset, std::int64_t column_offset) const;
  // The formula text moved by the offset; none when a reference would leave the sheet.
  std::optional<std::string> moved(std::int64_t row_offset, std::int64_t column_offset) const;
  // The moved text appended to `out`; false (nothing appended) when it does not move.
  bool append_moved(std::string& out, std::int64_t row_offset, std::int64_t column_offset) const;
  const std::string& text() const { return text_; }
  // Whether the text may carry a function's file prefix ("_xlfn."): references never write one.
  bool has_function_prefix() const { return has_function_prefix_; }

 private:
  // A reference is a cell (column, row), a column range (two columns) or a row range.
  struct Piece {
    enum Kind : std::uint8_t { Literal, Cell, Columns, Rows } kind = Literal;
    std::size_t at = 0, size = 0;  // a literal's bytes in the text
    std::int64_t first = 0;
    bool first_marked = false;
    std::int64_t second = 0;
    bool second_marked = false;
  };
  std::string text_;
  std::vector<Piece> pieces_;
  bool never_moves_ = false;  // a reference no offset can place (row 0, a row past 2^63)
  bool has_function_prefix_ = false;
  std::size_t max_moved_size_ = 0;  // the longest text any offset writes
  std::int64_t row_lo_ = INT64_MIN, row_hi_ = INT64_MAX;
  std::int64_t column_lo_ = INT64_MIN, column_hi_ = INT64_MAX;
};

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
  std::shared_ptr<const SharedFormulaTemplate> moved;            // of anchor_formula
};

using SharedFormulaMap = std::map<std::uint32_t, SharedFormulaState>;

// The first anchor of an index wins; later ones are ignored.
void register_shared_group(SharedFormulaMap& groups, std::uint32_t si,
                           std::optional<CellRange> declared_range, std::string anchor_formula,
                           std::uint64_t anchor_row, std::uint64_t anchor_column);

// Records the cell as a member of its group when the group's formula moves there; false for
// an unknown group or a reference that would leave the sheet.
bool add_shared_member(SharedFormulaMap& groups, std::uint32_t si, std::uint64_t row,
                       std::uint64_t column);

// What the cells of a group need of it once it is read: where its anchor is and its formula.
struct SharedFormulaAnchor {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::shared_ptr<const SharedFormulaTemplate> formula;
};
SharedFormulaAnchor anchor_of(const SharedFormulaState& group);
// The group's formula text at the cell (the anchor's own text at the anchor); none when it
// does not move there.
std::optional<std::string> shared_member_formula(const SharedFormulaAnchor& group,
                                                 std::uint64_t row, std::uint64_t column);
// The member's formula text, recorded in its group; none for an unknown
// group or a translation that fails.
std::optional<std::string> expand_shared_formulas(SharedFormulaMap& groups, std::uint32_t si,
                                                  std::uint64_t row, std::uint64_t column);

// One record per group by ascending index: a dense group by its range,
// any other by its member cells.
std::vector<SharedFormulaGroup> collect_shared_groups(SharedFormulaMap&& groups);

}  // namespace xlsx_engine
