#include "xlsx_engine/colour/colour_model.hpp"

#include <algorithm>
#include <cmath>

#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

// ECMA-376 §18.8.27 (indexedColors), followed by the system
// foreground and background.
const std::array<std::string_view, 66> kBuiltinIndexedPalette = {
    "000000", "FFFFFF", "FF0000", "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF",  // 0-7
    "000000", "FFFFFF", "FF0000", "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF",  // 8-15
    "800000", "008000", "000080", "808000", "800080", "008080", "C0C0C0", "808080",  // 16-23
    "9999FF", "993366", "FFFFCC", "CCFFFF", "660066", "FF8080", "0066CC", "CCCCFF",  // 24-31
    "000080", "FF00FF", "FFFF00", "00FFFF", "800080", "800000", "008080", "0000FF",  // 32-39
    "00CCFF", "CCFFFF", "CCFFCC", "FFFF99", "99CCFF", "FF99CC", "CC99FF", "FFCC99",  // 40-47
    "3366FF", "33CCCC", "99CC00", "FFCC00", "FF9900", "FF6600", "666699", "969696",  // 48-55
    "003366", "339966", "003300", "333300", "993300", "993366", "333399", "333333",  // 56-63
    "000000", "FFFFFF",                                                              // 64-65
};

namespace {

// Nearest integer with halves away from zero; negative or NaN gives 0.
std::uint8_t to_byte(double value) {
  if (!(value > 0.0)) return 0;
  if (value > 255.0) return 255;
  return static_cast<std::uint8_t>(std::round(value));
}

constexpr double kOneThird = 1.0 / 3.0;
constexpr double kOneSixth = 1.0 / 6.0;
constexpr double kTwoThirds = 2.0 / 3.0;

double hue_channel(double p, double q, double t) {
  if (t < 0.0) t += 1.0;
  if (t > 1.0) t -= 1.0;
  if (t < kOneSixth) return p + t * ((q - p) * 6.0);
  if (t < 0.5) return q;
  if (t < kTwoThirds) return p + ((kTwoThirds - t) * (q - p)) * 6.0;
  return p;
}

std::optional<std::string> indexed_color(std::uint64_t n, const ThemePalette& palette) {
  if (n <= 63 && n < palette.indexed_palette.size()) {
    auto text = normalize_rgb_text(palette.indexed_palette[n]);
    if (!text) return std::nullopt;
    return "#" + *text;
  }
  if (n <= 65) return "#" + std::string(kBuiltinIndexedPalette[n]);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_rgb_text(std::string_view text) {
  if (text.size() == 8) {
    if (hex_digit_value(text[0]) < 0 || hex_digit_value(text[1]) < 0) return std::nullopt;
    text.remove_prefix(2);
  } else if (text.size() != 6) {
    return std::nullopt;
  }
  std::string out(text);
  for (char& c : out) {
    if (hex_digit_value(c) < 0) return std::nullopt;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> resolve_color_hex(std::optional<std::string_view> rgb,
                                             std::optional<std::string_view> indexed,
                                             std::optional<std::string_view> theme,
                                             std::optional<std::string_view> tint,
                                             const ThemePalette& palette) {
  if (const auto slot = parse_unsigned_text(theme); slot && *slot < palette.colors.size()) {
    double t = 0.0;
    if (tint) t = parse_decimal_double(*tint).value_or(0.0);
    return format_tinted_hex(pack_rgb(palette.colors[*slot]), t);
  }
  if (rgb) {
    if (auto text = normalize_rgb_text(*rgb)) return "#" + *text;
  }
  if (const auto n = parse_unsigned_text(indexed)) return indexed_color(*n, palette);
  return std::nullopt;
}

PackedRgb apply_tint(PackedRgb color, double tint) {
  if (tint == 0.0) return color;
  const Hsl hsl = rgb_to_hsl(color);
  double l = tint < 0.0 ? (tint + 1.0) * hsl.lightness : tint + (1.0 - tint) * hsl.lightness;
  if (l < 0.0) l = 0.0;
  if (l > 1.0) l = 1.0;
  return hsl_to_rgb(hsl.hue, hsl.saturation, l);
}

Hsl rgb_to_hsl(PackedRgb color) {
  const double r = static_cast<double>(color & 0xFF) / 255.0;
  const double g = static_cast<double>((color >> 8) & 0xFF) / 255.0;
  const double b = static_cast<double>((color >> 16) & 0xFF) / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  Hsl out;
  out.lightness = (max + min) * 0.5;
  if (max == min) return out;
  const double d = max - min;
  out.saturation = out.lightness > 0.5 ? d / (2.0 - max - min) : d / (max + min);
  double h = 0.0;
  if (max == r) {
    h = (g - b) / d + (g < b ? 6.0 : 0.0);
  } else if (max == g) {
    h = (b - r) / d + 2.0;
  } else {
    h = (r - g) / d + 4.0;
  }
  out.hue = h / 6.0;
  return out;
}

PackedRgb hsl_to_rgb(double hue, double saturation, double lightness) {
  if (saturation == 0.0) {
    const std::uint8_t v = to_byte(lightness * 255.0);
    return pack_rgb(v, v, v);
  }
  const double q = lightness < 0.5 ? lightness * (1.0 + saturation)
                                   : (saturation + lightness) - saturation * lightness;
  const double p = 2.0 * lightness - q;
  return pack_rgb(to_byte(hue_channel(p, q, hue + kOneThird) * 255.0),
                  to_byte(hue_channel(p, q, hue) * 255.0),
                  to_byte(hue_channel(p, q, hue - kOneThird) * 255.0));
}

ThemeTint read_theme_tint_attrs(const pugi::xml_node& element, std::size_t theme_color_count) {
  const auto slot = parse_unsigned_text(attribute_by_local_name(element, "theme"));
  if (!slot || *slot >= theme_color_count) return {};
  ThemeTint out;
  out.theme = slot;
  if (const auto text = attribute_by_local_name(element, "tint")) {
    if (const auto t = parse_decimal_double(*text); t && std::isfinite(*t)) {
      const double clamped = std::clamp(*t, -1.0, 1.0);
      if (clamped != 0.0) out.tint = clamped;
    }
  }
  return out;
}

std::string format_rgb_hex(PackedRgb color) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (int shift = 0; shift <= 16; shift += 8) {
    const auto byte = (color >> shift) & 0xFF;
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

std::string format_tinted_hex(PackedRgb color, double tint) {
  return format_rgb_hex(apply_tint(color, tint));
}

std::optional<PackedRgb> parse_hex_rgb(std::string_view text) {
  if (text.size() == 8) {
    text.remove_prefix(2);
  } else if (text.size() != 6) {
    return std::nullopt;
  }
  PackedRgb out = 0;
  for (int channel = 0; channel < 3; ++channel) {
    const char hi = text[channel * 2];
    const char lo = text[channel * 2 + 1];
    int value = 0;
    if (hi == '+') {
      // A sign before one digit is what an unsigned hexadecimal read allows.
      value = hex_digit_value(lo);
      if (value < 0) return std::nullopt;
    } else {
      const int h = hex_digit_value(hi);
      const int l = hex_digit_value(lo);
      if (h < 0 || l < 0) return std::nullopt;
      value = h * 16 + l;
    }
    out |= static_cast<PackedRgb>(value) << (channel * 8);
  }
  return out;
}

std::vector<GradientStop> gradient_stops(const pugi::xml_node& gradient_fill,
                                         const ThemePalette& palette) {
  std::vector<GradientStop> stops;
  for (const pugi::xml_node& child : gradient_fill.children()) {
    if (!has_local_name(child, "stop")) continue;
    const auto position_text = attribute_by_local_name(child, "position");
    if (!position_text) continue;
    const auto position = parse_decimal_double(*position_text);
    if (!position) continue;
    const pugi::xml_node color = find_child_element(child, "color");
    if (!color) continue;
    auto text = resolve_color_hex(
        attribute_by_local_name(color, "rgb"), attribute_by_local_name(color, "indexed"),
        attribute_by_local_name(color, "theme"), attribute_by_local_name(color, "tint"), palette);
    if (!text) continue;
    stops.push_back(GradientStop{*position, std::move(*text)});
  }
  return stops;
}

}  // namespace xlsx_engine
