#pragma once
// xl/styles.xml as the open reply's resolved cell formats: one flat CellStyle
// per cell format, one per differential format, and the normal font name.
// The small font, fill, border and colour readers are shared with the
// differential formats.

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/workbook_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

struct WorkbookStyles {
  std::vector<CellStyle> styles;  // never empty
  std::vector<CellStyle> dxf_styles;
  std::optional<std::string> normal_font_name;
};

struct FontFormat {
  std::optional<double> size;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::uint64_t> color_theme;
  std::optional<double> color_tint;
  std::optional<std::string> vert_align;
  std::optional<std::string> scheme;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
};

struct FillFormat {
  std::optional<std::string> color;
  std::optional<std::uint64_t> color_theme;
  std::optional<double> color_tint;
};

struct BorderFormat {
  std::optional<CellBorder> top, bottom, left, right, diagonal, vertical, horizontal;
  bool diagonal_up = false;
  bool diagonal_down = false;
};

struct StylesOptions {
  std::optional<ThemeFonts> theme_fonts;
  std::string locale = "zh";
  std::optional<std::string> short_date_format;
};

// An absent part gives one all-default style; a part that cannot be read
// (too large, not UTF-8, inflating past its size) or malformed XML fails.
EngineResult<WorkbookStyles> read_styles(Archive& archive, const ThemePalette& palette,
                                         const StylesOptions& options);
EngineResult<WorkbookStyles> parse_styles(std::string_view text, const ThemePalette& palette,
                                          const StylesOptions& options);
// The same from a styles part already parsed, and what a package without one gets.
WorkbookStyles parse_styles(const pugi::xml_document& styles, const ThemePalette& palette,
                            const StylesOptions& options);
WorkbookStyles default_styles();

// The element's children named `name`; an AlternateContent child stands for
// the items of its first Fallback (else its first Choice).
std::vector<pugi::xml_node> collect_child_elements(const pugi::xml_node& element,
                                                   std::string_view name);
std::unordered_map<std::uint32_t, std::string> read_custom_number_formats(
    const std::vector<pugi::xml_node>& num_fmts);

FontFormat read_font(const pugi::xml_node& font, const ThemePalette& palette);
FillFormat read_fill(const pugi::xml_node& fill, const ThemePalette& palette);
BorderFormat read_border(const pugi::xml_node& border, const ThemePalette& palette);
// What cell styles and differential formats alike take of a font: its name as
// the family, size, colour, vertical alignment and flags.
void apply_font(const FontFormat& font, CellStyle& style);
// The outer and diagonal borders; only differential formats keep the inner ones.
void apply_border(const BorderFormat& border, CellStyle& style);
std::optional<CellBorder> read_border_side(const pugi::xml_node& border, std::string_view side,
                                           const ThemePalette& palette);
std::optional<std::string> read_style_color(const pugi::xml_node& color,
                                            const ThemePalette& palette);
// The average of the first and last stop by position.
std::optional<std::string> read_gradient_fill(const pugi::xml_node& fill,
                                              const ThemePalette& palette);

std::optional<std::string> average_hex_colors(std::string_view a, std::string_view b);
struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
};
std::optional<Rgb8> parse_hex_color(std::string_view text);

}  // namespace xlsx_engine
