#include "xlsx_engine/visuals/colors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "xlsx_engine/colour/theme.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

double round_half_away(double value) { return std::round(value); }

std::uint8_t channel_byte(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::uint8_t>(std::clamp(round_half_away(value), 0.0, 255.0));
}

// Outside every ln between the node and the root of the search.
bool outside_outline(const pugi::xml_node& node, const pugi::xml_node& root) {
  for (pugi::xml_node up = node.parent(); up && up != root; up = up.parent()) {
    if (has_local_name(up, "ln")) return false;
  }
  return true;
}

pugi::xml_node first_fill_outside_outline(const pugi::xml_node& root, std::string_view name) {
  return find_in_subtree_if(root, [&](const pugi::xml_node& node) {
    return has_local_name(node, name) && (node == root || outside_outline(node, root));
  });
}

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::optional<PackedRgb> scheme_color_rgb(std::string_view name, const ThemePalette& palette) {
  std::optional<std::uint64_t> slot;
  if (name == "lt1" || name == "bg1") {
    slot = 0;
  } else if (name == "dk1" || name == "tx1") {
    slot = 1;
  } else if (name == "lt2" || name == "bg2") {
    slot = 2;
  } else if (name == "dk2" || name == "tx2") {
    slot = 3;
  } else if (name.starts_with("accent")) {
    if (auto n = parse_unsigned_decimal(name.substr(6)); n && *n <= UINT64_MAX - 3) slot = *n + 3;
  }
  if (!slot || *slot >= palette.colors.size()) return std::nullopt;
  return pack_rgb(palette.colors[*slot]);
}

std::string apply_color_transforms(PackedRgb color, const std::vector<ColorModifier>& modifiers) {
  std::array<double, 3> c = {static_cast<double>(color & 0xFF),
                             static_cast<double>((color >> 8) & 0xFF),
                             static_cast<double>((color >> 16) & 0xFF)};
  for (const ColorModifier& m : modifiers) {
    const double f = m.value;
    if (m.name == "tint" || m.name == "alpha") {
      for (double& v : c) v = 255.0 * (1.0 - f) + f * v;
    } else if (m.name == "shade" || m.name == "lumMod") {
      for (double& v : c) v = f * v;
    } else if (m.name == "lumOff") {
      for (double& v : c) v = v + 255.0 * f;
    } else if (m.name == "satMod") {
      const Hsl hsl =
          rgb_to_hsl(pack_rgb(channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2])));
      const PackedRgb back = hsl_to_rgb(hsl.hue, std::min(f * hsl.saturation, 1.0), hsl.lightness);
      c = {static_cast<double>(back & 0xFF), static_cast<double>((back >> 8) & 0xFF),
           static_cast<double>((back >> 16) & 0xFF)};
    }
  }
  return format_rgb_hex(pack_rgb(channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2])));
}

std::string apply_color_modifiers(const pugi::xml_node& color_element, PackedRgb color) {
  return apply_color_transforms(color, read_color_modifiers(color_element));
}

std::optional<std::string> read_color_choice(const pugi::xml_node& element,
                                             const ThemePalette& palette) {
  if (const pugi::xml_node srgb = find_in_subtree(element, "srgbClr")) {
    const auto val = attribute_by_local_name(srgb, "val");
    if (!val) return std::nullopt;
    if (const auto rgb = parse_hex_rgb(*val)) return apply_color_modifiers(srgb, *rgb);
    return "#" + std::string(*val);
  }
  if (const pugi::xml_node sys = find_in_subtree(element, "sysClr")) {
    std::optional<PackedRgb> rgb;
    if (const auto last = attribute_by_local_name(sys, "lastClr")) rgb = parse_hex_rgb(*last);
    if (!rgb) {
      const auto val = attribute_by_local_name(sys, "val");
      if (val == std::optional<std::string_view>("windowText")) {
        rgb = pack_rgb(0, 0, 0);
      } else if (val == std::optional<std::string_view>("window")) {
        rgb = pack_rgb(255, 255, 255);
      } else {
        return std::nullopt;
      }
    }
    return apply_color_modifiers(sys, *rgb);
  }
  if (const pugi::xml_node scheme = find_in_subtree(element, "schemeClr")) {
    const auto val = attribute_by_local_name(scheme, "val");
    if (!val) return std::nullopt;
    const auto rgb = scheme_color_rgb(*val, palette);
    if (!rgb) return std::nullopt;
    return apply_color_modifiers(scheme, *rgb);
  }
  return std::nullopt;
}

std::vector<DrawingGradientStop> read_gradient_stops(const pugi::xml_node& grad_fill,
                                                     const ThemePalette& palette) {
  std::vector<DrawingGradientStop> stops;
  for (const pugi::xml_node& gs : descendants_named(grad_fill, "gs")) {
    const auto pos_text = attribute_by_local_name(gs, "pos");
    if (!pos_text) continue;
    const auto pos = parse_decimal_double(*pos_text);
    if (!pos) continue;
    auto color = read_color_choice(gs, palette);
    if (!color) continue;
    stops.push_back(DrawingGradientStop{*pos, std::move(*color)});
  }
  return stops;
}

std::optional<std::string> read_fill_color(const pugi::xml_node& element,
                                           const ThemePalette& palette) {
  if (const pugi::xml_node solid = first_fill_outside_outline(element, "solidFill")) {
    return read_color_choice(solid, palette);
  }
  const pugi::xml_node gradient = first_fill_outside_outline(element, "gradFill");
  if (!gradient) return std::nullopt;
  auto stops = read_gradient_stops(gradient, palette);
  if (stops.empty()) return std::nullopt;
  // Stable by position: equal positions keep their document order (the
  // library's stable_sort is not available to every compiler used here).
  std::vector<std::size_t> order(stops.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = total_order_key(stops[a].position), kb = total_order_key(stops[b].position);
    return ka < kb || (!(kb < ka) && a < b);
  });
  return average_hex_colors(stops[order.front()].color, stops[order.back()].color);
}

}  // namespace xlsx_engine
