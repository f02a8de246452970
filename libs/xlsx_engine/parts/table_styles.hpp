#pragma once
// Differential formats and the workbook's custom table styles, resolved into
// the fills, font colours and borders a table of that style shows.

#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/workbook_records.hpp"

namespace xlsx_engine {

class Archive;

struct CustomTableStyle {
  std::optional<std::string> header_fill;
  std::optional<std::string> header_font_color;
  std::optional<std::string> header_bottom_border_color;
  std::optional<std::string> header_bottom_border_style;
  std::optional<std::string> stripe_fill;
  std::optional<std::string> second_row_stripe_fill;
  std::optional<std::string> column_stripe_fill;
  std::optional<std::string> second_column_stripe_fill;
  std::optional<std::string> whole_table_fill;
  std::optional<std::string> whole_table_border_color;
  std::optional<std::string> whole_table_border_style;
  std::optional<std::string> inner_vertical_border_color;
  std::optional<std::string> inner_vertical_border_style;
  std::optional<std::string> inner_horizontal_border_color;
  std::optional<std::string> inner_horizontal_border_style;
  std::optional<std::string> first_column_fill;
  std::optional<std::string> last_column_fill;
  std::optional<std::string> total_row_fill;
  std::optional<std::string> total_row_font_color;
  std::optional<std::string> total_row_border_color;
  std::optional<std::string> total_row_border_style;
  std::optional<std::string> first_header_cell_font_color;
  std::optional<std::string> body_font_color;  // never set by a custom style

  friend bool operator==(const CustomTableStyle&, const CustomTableStyle&) = default;
};

using CustomTableStyleMap = std::map<std::string, CustomTableStyle>;

// One dxf element; alignment and protection are not read.
CellStyle read_dxf(const pugi::xml_node& dxf, const ThemePalette& palette);

// The tableStyle elements of xl/styles.xml, streamed a second time. Never
// fails: an unreadable part gives an empty map and malformed XML keeps the
// styles finished before it.
CustomTableStyleMap read_dxfs_and_table_styles(Archive& archive,
                                               const std::vector<CellStyle>& dxf_styles);
CustomTableStyleMap parse_table_styles(std::string_view text,
                                       const std::vector<CellStyle>& dxf_styles);

}  // namespace xlsx_engine
