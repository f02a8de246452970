#pragma once
// Test-only: the Office theme's twelve colours as a drawing theme.

#include <string_view>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/colour/palette.hpp"

namespace xlsx_engine::testing_theme {

inline ThemePalette office_palette() {
  ThemePalette p;
  for (std::string_view hex : {"FFFFFF", "000000", "E7E6E6", "44546A", "4472C4", "ED7D31", "A5A5A5",
                               "FFC000", "5B9BD5", "70AD47", "0563C1", "954F72"}) {
    const PackedRgb c = *parse_hex_rgb(hex);
    p.colors.push_back(RgbTriple{static_cast<std::uint8_t>(c & 0xFF),
                                 static_cast<std::uint8_t>((c >> 8) & 0xFF),
                                 static_cast<std::uint8_t>((c >> 16) & 0xFF)});
  }
  return p;
}

}  // namespace xlsx_engine::testing_theme
