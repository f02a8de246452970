#include "xlsx_engine/colour/theme.hpp"

#include <array>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::array<std::string_view, 12> kThemeSlots = {
    "lt1",     "dk1",     "lt2",     "dk2",     "accent1", "accent2",
    "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink",
};

std::optional<RgbTriple> read_slot(const pugi::xml_node& scheme, std::string_view slot_name) {
  const pugi::xml_node slot = find_child_element(scheme, slot_name);
  if (!slot) return std::nullopt;
  std::optional<std::string_view> text;
  if (const pugi::xml_node srgb = find_child_element(slot, "srgbClr")) {
    text = attribute_by_local_name(srgb, "val");
  }
  if (!text) {
    if (const pugi::xml_node sys = find_child_element(slot, "sysClr")) {
      text = attribute_by_local_name(sys, "lastClr");
    }
  }
  if (!text) return std::nullopt;
  const auto packed = parse_hex_rgb(*text);
  if (!packed) return std::nullopt;
  return RgbTriple{static_cast<std::uint8_t>(*packed & 0xFF),
                   static_cast<std::uint8_t>((*packed >> 8) & 0xFF),
                   static_cast<std::uint8_t>((*packed >> 16) & 0xFF)};
}

std::optional<ThemeGradient> read_gradient(const pugi::xml_node& grad_fill) {
  ThemeGradient gradient;
  for (const pugi::xml_node& gs : descendants_named(grad_fill, "gs")) {
    if (auto stop = read_gradient_stop(gs)) gradient.stops.push_back(std::move(*stop));
  }
  if (gradient.stops.size() < 2) return std::nullopt;
  gradient.angle = 90.0;
  if (const pugi::xml_node lin = first_descendant_named(grad_fill, "lin")) {
    if (const auto ang = attribute_by_local_name(lin, "ang")) {
      if (const auto value = parse_decimal_double(*ang)) gradient.angle = *value / 60000.0;
    }
  }
  return gradient;
}

}  // namespace

ThemePalette read_theme_colors(const pugi::xml_document& theme) {
  ThemePalette palette;
  const pugi::xml_node scheme = first_descendant_named(theme, "clrScheme");
  if (!scheme) return palette;
  std::vector<RgbTriple> colors;
  colors.reserve(kThemeSlots.size());
  for (std::string_view slot : kThemeSlots) {
    auto color = read_slot(scheme, slot);
    if (!color) return palette;
    colors.push_back(*color);
  }
  palette.colors = std::move(colors);
  if (const pugi::xml_node list = first_descendant_named(theme, "fillStyleLst")) {
    palette.fill_styles = read_theme_fill_styles(list);
  }
  return palette;
}

std::vector<ThemeFillStyle> read_theme_fill_styles(const pugi::xml_node& fill_style_list) {
  std::vector<ThemeFillStyle> styles;
  for (const pugi::xml_node& child : fill_style_list.children()) {
    if (child.type() != pugi::node_element) continue;
    if (has_local_name(child, "gradFill")) {
      styles.push_back(read_gradient(child));
    } else {
      styles.push_back(std::nullopt);
    }
  }
  return styles;
}

std::optional<ThemeGradientStop> read_gradient_stop(const pugi::xml_node& gs) {
  const auto pos_text = attribute_by_local_name(gs, "pos");
  if (!pos_text) return std::nullopt;
  const auto pos = parse_decimal_double(*pos_text);
  if (!pos) return std::nullopt;
  for (const pugi::xml_node& child : gs.children()) {
    if (has_local_name(child, "schemeClr") || has_local_name(child, "srgbClr")) {
      return ThemeGradientStop{read_color_modifiers(child), *pos / 100000.0};
    }
  }
  return std::nullopt;
}

std::vector<ColorModifier> read_color_modifiers(const pugi::xml_node& color_element) {
  std::vector<ColorModifier> modifiers;
  for (const pugi::xml_node& child : color_element.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto val = attribute_by_local_name(child, "val");
    if (!val) continue;
    const auto value = parse_decimal_double(*val);
    if (!value) continue;
    modifiers.push_back(
        ColorModifier{std::string(xml_local_name(child.name())), *value / 100000.0});
  }
  return modifiers;
}

void read_indexed_colors(const pugi::xml_document& styles, ThemePalette& palette) {
  if (const pugi::xml_node list = first_descendant_named(styles, "indexedColors")) {
    palette.indexed_palette = read_indexed_palette_entries(list);
  }
}

std::vector<std::string> read_indexed_palette_entries(const pugi::xml_node& indexed_colors) {
  std::vector<std::string> entries;
  for (const pugi::xml_node& child : indexed_colors.children()) {
    if (!has_local_name(child, "rgbColor")) continue;
    const auto rgb = attribute_by_local_name(child, "rgb");
    if (!rgb) continue;
    entries.emplace_back(rgb->size() == 8 ? rgb->substr(2) : *rgb);
  }
  return entries;
}

std::optional<std::string> theme_font_typeface(const pugi::xml_node& font_scheme,
                                               std::string_view font_element,
                                               std::string_view script) {
  const pugi::xml_node font = find_child_element(font_scheme, font_element);
  if (!font) return std::nullopt;
  const pugi::xml_node script_node = find_child_element(font, script);
  if (!script_node) return std::nullopt;
  const auto typeface = attribute_by_local_name(script_node, "typeface");
  if (!typeface || typeface->empty()) return std::nullopt;
  return std::string(*typeface);
}

std::optional<ThemeFonts> read_theme_fonts(const pugi::xml_document& theme) {
  const pugi::xml_node scheme = first_descendant_named(theme, "fontScheme");
  if (!scheme) return std::nullopt;
  auto major = theme_font_typeface(scheme, "majorFont", "latin");
  auto minor = theme_font_typeface(scheme, "minorFont", "latin");
  if (!major || !minor) return std::nullopt;
  return ThemeFonts{std::move(*major), std::move(*minor),
                    theme_font_typeface(scheme, "minorFont", "ea")};
}

namespace {

constexpr std::string_view kThemePart = "xl/theme/theme1.xml";
constexpr std::string_view kStylesPart = "xl/styles.xml";

}  // namespace

EngineResult<ThemePalette> read_theme_colors(Archive& archive) {
  auto doc = read_optional_part_tree(archive, kThemePart, "theme1.xml");
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return ThemePalette{};
  return read_theme_colors(**doc);
}

EngineResult<void> read_indexed_colors(Archive& archive, ThemePalette& palette) {
  auto doc = read_optional_part_tree(archive, kStylesPart, "styles.xml");
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (*doc) read_indexed_colors(**doc, palette);
  return {};
}

EngineResult<std::optional<ThemeFonts>> read_theme_fonts(Archive& archive) {
  auto doc = read_optional_part_tree(archive, kThemePart, "theme1.xml");
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return std::optional<ThemeFonts>{};
  return read_theme_fonts(**doc);
}

}  // namespace xlsx_engine
