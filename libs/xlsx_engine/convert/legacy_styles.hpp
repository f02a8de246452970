#pragma once
// The fonts, cell formats, number formats and palette of an xls workbook as
// one styles part; legacy cell format i becomes cell format i + 3.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xlsx_engine/convert/xlsx_writer.hpp"

namespace xlsx_engine {

struct LegacyFont {
  std::string name;
  std::uint16_t height = 0;  // twips; 0 unset
  std::uint16_t escapement = 0;
  std::uint16_t color = 0;
  bool bold = false, italic = false, strike = false;
  std::uint8_t underline = 0;
};

struct LegacyBorderSide {
  std::uint8_t style = 0;
  std::uint16_t color = 0;
};

struct LegacyCellFormat {
  LegacyBorderSide left, right, top, bottom, diagonal;
  std::uint16_t font = 0;
  std::uint16_t number_format = 0;
  std::uint16_t fill_foreground = 0, fill_background = 0;
  std::uint8_t horizontal = 0, vertical = 2, rotation = 0, indent = 0, pattern = 0;
  std::uint8_t locked = 1, hidden = 0;
  bool wrap = false, shrink_to_fit = false, diagonal_down = false, diagonal_up = false;
  bool is_style = false;
};

using RgbColor = std::array<std::uint8_t, 3>;

struct LegacyStyles {
  std::vector<LegacyFont> fonts;
  std::vector<LegacyCellFormat> formats;
  std::map<std::uint16_t, std::string> number_formats;
  std::optional<std::vector<RgbColor>> palette;
};

// "FFRRGGBB", or none for an index without a colour (the system colours 64 and up).
std::optional<std::string> legacy_color_hex(const std::optional<std::vector<RgbColor>>& palette,
                                            std::uint16_t index);
std::string legacy_styles_xml(const LegacyStyles& styles);
// Pixels of a column for picture anchors, from the sheet's column records.
std::uint32_t column_width_pixels(const std::vector<ColumnInfo>& columns, std::uint32_t column);

}  // namespace xlsx_engine
