#pragma once
// Readers of the theme part (colours, fill styles, fonts) and of the indexed
// palette in the styles part. They take the parsed part; a missing element or
// a bad colour text is never an error, it only leaves the palette emptier.

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/workbook_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

// The package-level readers of open: xl/theme/theme1.xml and xl/styles.xml.
// An absent part is no error (an empty palette, an unchanged indexed palette,
// no fonts); a read failure is io_error, malformed XML workbook_error.
EngineResult<ThemePalette> read_theme_colors(Archive& archive);
EngineResult<void> read_indexed_colors(Archive& archive, ThemePalette& palette);
EngineResult<std::optional<ThemeFonts>> read_theme_fonts(Archive& archive);

// The twelve theme colours in theme index order (lt1, dk1, lt2, dk2, accent1-6,
// hlink, folHlink) and the fill styles. A slot that is missing or unreadable
// empties the whole palette, fill styles included.
ThemePalette read_theme_colors(const pugi::xml_document& theme);

// Replaces the palette's indexed colours with those of the first indexedColors
// element, when there is one.
void read_indexed_colors(const pugi::xml_document& styles, ThemePalette& palette);

std::optional<ThemeFonts> read_theme_fonts(const pugi::xml_document& theme);

std::vector<ThemeFillStyle> read_theme_fill_styles(const pugi::xml_node& fill_style_list);
std::optional<ThemeGradientStop> read_gradient_stop(const pugi::xml_node& gs);
std::vector<ColorModifier> read_color_modifiers(const pugi::xml_node& color_element);
std::vector<std::string> read_indexed_palette_entries(const pugi::xml_node& indexed_colors);

// The typeface of fontScheme/<font_element>/<script>; none when an element is
// missing or the typeface is absent or empty.
std::optional<std::string> theme_font_typeface(const pugi::xml_node& font_scheme,
                                               std::string_view font_element,
                                               std::string_view script);

}  // namespace xlsx_engine
