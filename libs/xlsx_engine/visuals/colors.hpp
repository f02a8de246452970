#pragma once
// DrawingML colours (srgbClr, sysClr, schemeClr with their modifiers, solid
// and gradient fills) as "#RRGGBB" texts, over the workbook's theme palette.

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/colour/palette.hpp"

namespace xlsx_engine {

// lt1/bg1, dk1/tx1, lt2/bg2, dk2/tx2 and accentN; none past the palette's end.
std::optional<PackedRgb> scheme_color_rgb(std::string_view name, const ThemePalette& palette);

// Modifiers in RGB space, unclamped between steps; satMod goes through HSL.
std::string apply_color_transforms(PackedRgb color, const std::vector<ColorModifier>& modifiers);
std::string apply_color_modifiers(const pugi::xml_node& color_element, PackedRgb color);

// The first srgbClr, else sysClr, else schemeClr of the element's subtree.
std::optional<std::string> read_color_choice(const pugi::xml_node& element,
                                             const ThemePalette& palette);

// The first solidFill outside any ln; else the mean of the outermost stops of
// the first such gradFill.
std::optional<std::string> read_fill_color(const pugi::xml_node& element,
                                           const ThemePalette& palette);

struct DrawingGradientStop {
  double position = 0.0;
  std::string color;
};
// The gs elements below a gradFill with a readable pos and colour, in document order.
std::vector<DrawingGradientStop> read_gradient_stops(const pugi::xml_node& grad_fill,
                                                     const ThemePalette& palette);

}  // namespace xlsx_engine
