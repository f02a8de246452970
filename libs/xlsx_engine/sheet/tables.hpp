#pragma once
// A worksheet's tables: range, header and totals rows, columns, filter state,
// style options, and the style resolved into the colours and borders the
// front end draws, from the workbook's custom table styles or the built-in
// light, medium and dark families over the theme colours.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/parts/table_styles.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

// The built-in style a name gives. `theme_colors` is indexed as spreadsheet
// colour indexes count (1 the dark text colour, 4 to 9 the accents); missing
// entries fall back on the default Office colours.
TableStyleColors builtin_table_style(std::string_view name,
                                     const std::vector<RgbTriple>& theme_colors);

struct TableStyleOptions {
  std::optional<std::string> name;
  bool show_first_column = false;
  bool show_last_column = false;
};

TableStyleColors resolve_table_style(const TableStyleOptions& options,
                                     const std::vector<RgbTriple>& theme_colors,
                                     const CustomTableStyleMap& custom_styles);

// The custom styles are asked for only when a table has a style name, so a
// workbook without styled tables never reads them.
using CustomTableStyles = std::function<const CustomTableStyleMap&()>;

// The tables of the worksheet's table relationships, in relationship order.
// A table without a usable ref is left out; a table part that is missing,
// oversized or malformed fails.
EngineResult<std::vector<TableInfo>> read_tables(Archive& archive, std::string_view worksheet_part,
                                                 const std::vector<RgbTriple>& theme_colors,
                                                 const CustomTableStyles& custom_styles);

// One table part's text as a TableInfo; none when it has no usable range.
EngineResult<std::optional<TableInfo>> parse_table_part(std::string_view text,
                                                        const std::vector<RgbTriple>& theme_colors,
                                                        const CustomTableStyles& custom_styles);

}  // namespace xlsx_engine
