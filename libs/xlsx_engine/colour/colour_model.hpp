#pragma once
// SpreadsheetML colour attributes (rgb, indexed, theme, tint) to colour texts
// "#RRGGBB". Pure functions: an unusable colour is simply absent.

#include <array>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/gradient.hpp"

namespace xlsx_engine {

// Red in bits 0-7, green 8-15, blue 16-23.
using PackedRgb = std::uint32_t;

constexpr PackedRgb pack_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<PackedRgb>(r) | static_cast<PackedRgb>(g) << 8 |
         static_cast<PackedRgb>(b) << 16;
}
constexpr PackedRgb pack_rgb(const RgbTriple& c) { return pack_rgb(c[0], c[1], c[2]); }

struct Hsl {
  double hue = 0.0;  // fraction of a turn
  double saturation = 0.0;
  double lightness = 0.0;
};

// The ECMA-376 default indexed colours (0-63) and the two system slots, 64
// (foreground, black) and 65 (background, white): six upper-case digits each.
extern const std::array<std::string_view, 66> kBuiltinIndexedPalette;

// Theme first, then rgb, then indexed; the first that gives a colour wins.
std::optional<std::string> resolve_color_hex(std::optional<std::string_view> rgb,
                                             std::optional<std::string_view> indexed,
                                             std::optional<std::string_view> theme,
                                             std::optional<std::string_view> tint,
                                             const ThemePalette& palette);

// Six or eight hexadecimal digits (the first two of eight are the alpha, which
// is dropped) as six upper-case digits; anything else is no colour.
std::optional<std::string> normalize_rgb_text(std::string_view text);

PackedRgb apply_tint(PackedRgb color, double tint);
Hsl rgb_to_hsl(PackedRgb color);
PackedRgb hsl_to_rgb(double hue, double saturation, double lightness);

struct ThemeTint {
  std::optional<std::uint64_t> theme;
  std::optional<double> tint;  // clamped to -1..1, never 0
};
// The theme slot and tint of a font or fill colour element; a tint without a
// usable theme slot is ignored.
ThemeTint read_theme_tint_attrs(const pugi::xml_node& element, std::size_t theme_color_count);

std::string format_rgb_hex(PackedRgb color);
std::string format_tinted_hex(PackedRgb color, double tint);

// Exactly 6 or 8 bytes (8 drops the alpha); no "#".
std::optional<PackedRgb> parse_hex_rgb(std::string_view text);

// The stops of a styles gradientFill that have a position and a usable colour.
std::vector<GradientStop> gradient_stops(const pugi::xml_node& gradient_fill,
                                         const ThemePalette& palette);

}  // namespace xlsx_engine
