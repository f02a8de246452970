#pragma once
// Drawing shapes (sp, cxnSp) as shape visuals: preset or custom geometry,
// fills, outline, transform and text body; and the picture readers shared
// with them (object name, opacity, crop).

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/package/package.hpp"

namespace xlsx_engine {

// The theme context of the drawing readers: the theme colours and the fill
// styles with their gradient templates.
using DrawingTheme = ThemePalette;

struct ShapeContext {
  std::string id;
  std::string sheet_id;
  std::optional<std::string> name;
  std::string drawing_path;
  std::optional<std::uint64_t> drawing_index;
};

Visual read_drawing_shape(const pugi::xml_node& shape, const DrawingAnchor& anchor,
                          const ShapeContext& context, const DrawingTheme& theme,
                          const RelationshipMap& relationships);

// The name of the first cNvPr at or inside the element, as written.
std::optional<std::string> read_shape_name(const pugi::xml_node& element);
// alphaModFix amt as 0..1; none when fully opaque or unreadable.
std::optional<double> read_alpha_mod_fix(const pugi::xml_node& blip);
std::optional<ImageCrop> read_src_rect(const pugi::xml_node& element);
std::optional<std::string> read_shape_fill(const pugi::xml_node& shape_properties,
                                           const DrawingTheme& theme);
// A colour, "none" for idx 0 or 1000, or nothing.
std::optional<std::string> read_style_ref_color(const pugi::xml_node& style,
                                                const ThemePalette& palette,
                                                std::string_view reference);
std::optional<std::string> read_pattern_color(const pugi::xml_node& pattern_fill,
                                              const ThemePalette& palette, std::string_view child);
// Whole numbers below 10^15 as integers, anything else with two decimals.
std::string format_path_number(double value);
std::vector<TextParagraph> read_paragraphs(const pugi::xml_node& text_body,
                                           const ThemePalette& palette);

}  // namespace xlsx_engine
