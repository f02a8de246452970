#pragma once
// Per-workbook helpers that open derives from the styles and the theme.

#include <string>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/workbook_records.hpp"

namespace xlsx_engine {

// "#RRGGBB" per theme colour, in the same order.
std::vector<std::string> theme_colors_to_hex(const std::vector<RgbTriple>& colors);

// One flag per style: true when the style has a fill, any border side, or a
// look that differs from the workbook's first style, so the worksheet reader
// can tell a styled cell from one that only repeats the default look.
std::vector<bool> style_differs_flags(const std::vector<CellStyle>& styles);

}  // namespace xlsx_engine
