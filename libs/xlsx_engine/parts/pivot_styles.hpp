#pragma once
// The built-in pivot styles (PivotStyleLight1 to PivotStyleDark28) as
// colours from the theme, and the kind letters of a pivot table's row items.

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/sheet_records.hpp"

namespace xlsx_engine {

// One pivot table as the sheet's pivot reader hands it over.
struct PivotRecord {
  std::string path;
  std::optional<std::string> cache_path;
  std::string location_ref;
  std::uint64_t first_data_row = 0;
  std::uint64_t first_data_col = 0;
  std::string row_kinds;
  std::optional<std::string> style_name;
  bool row_grand_totals = false;
  bool row_stripes = false;
  bool column_stripes = false;
};

// The colours and bold flags of a built-in style name; all absent for any
// other name.
PivotStyleColors builtin_pivot_style_colors(std::string_view style_name,
                                            const std::vector<RgbTriple>& theme_colors,
                                            bool row_stripes, bool column_stripes);

std::vector<PivotTableInfo> resolve_pivot_styles(const std::vector<PivotRecord>& records,
                                                 const std::vector<RgbTriple>& theme_colors);

// One letter per i child of rowItems: d (data or tabular), s/S (outline
// subheading starting at the outermost/a deeper field), g, b, t.
std::string read_pivot_row_kinds(const pugi::xml_node& row_items, std::size_t row_field_count,
                                 const std::vector<bool>& outline_flags);

}  // namespace xlsx_engine
