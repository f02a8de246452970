#pragma once
// What typing a text into a cell gives, as a user of the "en" language would get it: a formula,
// a number (with the number format the way it was typed implies), a boolean, an error or a text.

#include <expected>
#include <string>
#include <string_view>

#include "formula/value.hpp"
#include "formula/workbook.hpp"

namespace formula {

struct TypedInput {
  enum class Kind { Empty, Formula, Constant } kind = Kind::Empty;
  Value value;          // the constant
  std::string formula;  // without its "="
  std::string format;   // the implied number format; empty keeps the cell's
};

TypedInput read_input(std::string_view input, bool date1904);

// Types `input` into the cell. A formula that does not parse is refused with the parser's
// message and leaves the cell as it was.
std::expected<void, std::string> type_input(Workbook& wb, int sheet, int row, int col,
                                            std::string_view input);

}  // namespace formula
