#pragma once
// The workbook's colour context, read once at open and shared read-only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xlsx_engine {

// Red, green, blue.
using RgbTriple = std::array<std::uint8_t, 3>;

struct ColorModifier {
  std::string name;    // local name of the modifier element: tint, shade, lumMod, ...
  double value = 0.0;  // its val divided by 100,000

  friend bool operator==(const ColorModifier&, const ColorModifier&) = default;
};

struct ThemeGradientStop {
  std::vector<ColorModifier> modifiers;
  double position = 0.0;  // pos divided by 100,000

  friend bool operator==(const ThemeGradientStop&, const ThemeGradientStop&) = default;
};

struct ThemeGradient {
  std::vector<ThemeGradientStop> stops;  // at least two
  double angle = 90.0;                   // degrees

  friend bool operator==(const ThemeGradient&, const ThemeGradient&) = default;
};

// A gradient, or nothing for every other fill (so positions match the file's).
using ThemeFillStyle = std::optional<ThemeGradient>;

struct ThemePalette {
  std::vector<RgbTriple> colors;  // by theme index; exactly 12 or empty
  std::vector<ThemeFillStyle> fill_styles;
  std::vector<std::string> indexed_palette;  // the workbook's own, six digits each
};

}  // namespace xlsx_engine
