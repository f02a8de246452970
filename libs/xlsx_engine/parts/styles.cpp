#include "xlsx_engine/parts/styles.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/number_formats.hpp"
#include "xlsx_engine/parts/table_styles.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

std::optional<std::string> attr_text(const pugi::xml_node& element, std::string_view name) {
  if (!element) return std::nullopt;
  const auto value = attribute_by_local_name(element, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// b, i and strike: present without val, or with any val but "false"/"0".
bool font_flag(const pugi::xml_node& font, std::string_view child) {
  const pugi::xml_node element = find_child_element(font, child);
  if (!element) return false;
  return !attr_off_flag(attr_text(element, "val"));
}

// IEEE total order as an unsigned key, so NaN positions sort stably too.
std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

// The item of a list that an xf names by index, or none.
template <class T>
const T* pick(const std::vector<T>& items, const pugi::xml_node& xf, std::string_view attr) {
  const auto index = parse_attr_usize(xf, attr);
  if (!index || *index >= items.size()) return nullptr;
  return &items[*index];
}

void apply_alignment(const pugi::xml_node& xf, CellStyle& style) {
  const pugi::xml_node alignment = find_child_element(xf, "alignment");
  if (!alignment) return;
  style.wrap_text = attr_flag(attr_text(alignment, "wrapText"));
  style.shrink_to_fit = attr_flag(attr_text(alignment, "shrinkToFit"));
  style.horizontal_alignment = attr_text(alignment, "horizontal");
  style.vertical_alignment = attr_text(alignment, "vertical");
  if (const auto indent = attr_unsigned32(attr_text(alignment, "indent")); indent && *indent != 0) {
    style.indent = indent;
  }
  if (const auto rotation = attr_unsigned32(attr_text(alignment, "textRotation"));
      rotation && ((*rotation >= 1 && *rotation <= 180) || *rotation == 255)) {
    style.text_rotation = rotation;
  }
}

void apply_protection(const pugi::xml_node& xf, const std::vector<pugi::xml_node>& style_xfs,
                      CellStyle& style) {
  pugi::xml_node protection;
  if (attr_flag(attr_text(xf, "applyProtection"))) {
    protection = find_child_element(xf, "protection");
  } else {
    const std::uint64_t xf_id = parse_attr_usize(xf, "xfId").value_or(0);
    if (xf_id < style_xfs.size()) protection = find_child_element(style_xfs[xf_id], "protection");
  }
  if (!protection) return;
  if (attr_off_flag(attr_text(protection, "locked"))) style.locked = false;
  if (attr_flag(attr_text(protection, "hidden"))) style.hidden = true;
}

std::optional<std::string> number_format_of(
    const pugi::xml_node& xf, const std::unordered_map<std::uint32_t, std::string>& custom,
    const StylesOptions& options) {
  const auto id64 = parse_attr_usize(xf, "numFmtId");
  // An id beyond 32 bits names no format; its low bits would name a wrong one.
  if (!id64 || *id64 > UINT32_MAX) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(*id64);
  if (auto found = custom.find(id); found != custom.end()) return found->second;
  return builtin_number_format(id, options.locale, options.short_date_format);
}

CellStyle build_cell_style(const pugi::xml_node& xf, const std::vector<FontFormat>& fonts,
                           const std::vector<FillFormat>& fills,
                           const std::vector<BorderFormat>& borders,
                           const std::vector<pugi::xml_node>& style_xfs,
                           const std::unordered_map<std::uint32_t, std::string>& custom,
                           const StylesOptions& options) {
  CellStyle style;
  style.number_format = number_format_of(xf, custom, options);
  apply_alignment(xf, style);
  apply_protection(xf, style_xfs, style);
  if (const FontFormat* font = pick(fonts, xf, "fontId")) {
    apply_font(*font, style);
    if (font->scheme && options.theme_fonts) {
      style.font_family =
          *font->scheme == "major" ? options.theme_fonts->major : options.theme_fonts->minor;
    }
    style.font_scheme = font->scheme;
    style.font_color_theme = font->color_theme;
    style.font_color_tint = font->color_tint;
  }
  if (const FillFormat* fill = pick(fills, xf, "fillId")) {
    style.fill_color = fill->color;
    style.fill_color_theme = fill->color_theme;
    style.fill_color_tint = fill->color_tint;
  }
  if (const BorderFormat* border = pick(borders, xf, "borderId")) apply_border(*border, style);
  return style;
}

}  // namespace

WorkbookStyles default_styles() {
  WorkbookStyles result;
  result.styles.emplace_back();
  return result;
}

std::vector<pugi::xml_node> collect_child_elements(const pugi::xml_node& element,
                                                   std::string_view name) {
  std::vector<pugi::xml_node> items;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    if (has_local_name(child, name)) {
      items.push_back(child);
    } else if (has_local_name(child, "AlternateContent")) {
      pugi::xml_node branch = find_child_element(child, "Fallback");
      if (!branch) branch = find_child_element(child, "Choice");
      if (branch) {
        auto inner = collect_child_elements(branch, name);
        items.insert(items.end(), inner.begin(), inner.end());
      }
    }
  }
  return items;
}

std::unordered_map<std::uint32_t, std::string> read_custom_number_formats(
    const std::vector<pugi::xml_node>& num_fmts) {
  std::unordered_map<std::uint32_t, std::string> formats;
  for (const pugi::xml_node& num_fmt : num_fmts) {
    const auto id = attr_unsigned32(attr_text(num_fmt, "numFmtId"));
    auto code = attr_text(num_fmt, "formatCode");
    if (!id || !code) continue;
    formats.insert_or_assign(*id, std::move(*code));
  }
  return formats;
}

std::optional<std::string> read_style_color(const pugi::xml_node& color,
                                            const ThemePalette& palette) {
  if (!color) return std::nullopt;
  return resolve_color_hex(
      attribute_by_local_name(color, "rgb"), attribute_by_local_name(color, "indexed"),
      attribute_by_local_name(color, "theme"), attribute_by_local_name(color, "tint"), palette);
}

FontFormat read_font(const pugi::xml_node& font, const ThemePalette& palette) {
  FontFormat out;
  if (const pugi::xml_node color = find_child_element(font, "color")) {
    out.color = read_style_color(color, palette);
    if (out.color) {
      const ThemeTint theme = read_theme_tint_attrs(color, palette.colors.size());
      out.color_theme = theme.theme;
      out.color_tint = theme.tint;
    }
  }
  out.name = attr_text(find_child_element(font, "name"), "val");
  if (const auto size = attr_text(find_child_element(font, "sz"), "val")) {
    out.size = parse_decimal_double(*size);
  }
  out.bold = font_flag(font, "b");
  out.italic = font_flag(font, "i");
  out.strike = font_flag(font, "strike");
  if (const pugi::xml_node u = find_child_element(font, "u")) {
    out.underline = attr_text(u, "val") != std::optional<std::string>("none");
  }
  if (auto v = attr_text(find_child_element(font, "vertAlign"), "val");
      v && (*v == "subscript" || *v == "superscript")) {
    out.vert_align = std::move(v);
  }
  if (auto s = attr_text(find_child_element(font, "scheme"), "val");
      s && (*s == "major" || *s == "minor")) {
    out.scheme = std::move(s);
  }
  return out;
}

std::optional<Rgb8> parse_hex_color(std::string_view text) {
  if (text.size() < 7 || text[0] != '#') return std::nullopt;
  std::uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit_value(text[1 + 2 * i]);
    const int lo = hex_digit_value(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb8{channels[0], channels[1], channels[2]};
}

std::optional<std::string> average_hex_colors(std::string_view a, std::string_view b) {
  const auto x = parse_hex_color(a);
  const auto y = parse_hex_color(b);
  if (!x || !y) return std::nullopt;
  auto half = [](std::uint8_t p, std::uint8_t q) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(p) + q) / 2);
  };
  return format_rgb_hex(pack_rgb(half(x->r, y->r), half(x->g, y->g), half(x->b, y->b)));
}

std::optional<std::string> read_gradient_fill(const pugi::xml_node& fill,
                                              const ThemePalette& palette) {
  const pugi::xml_node gradient = find_child_element(fill, "gradientFill");
  if (!gradient) return std::nullopt;
  auto stops = gradient_stops(gradient, palette);
  if (stops.empty()) return std::nullopt;
  // The first stop at the lowest position and the last at the highest: the ends a stable sort
  // by position would leave.
  auto before = [](const GradientStop& l, const GradientStop& r) {
    return total_order_key(l.position) < total_order_key(r.position);
  };
  const auto first = std::min_element(stops.begin(), stops.end(), before);
  const auto last = std::max_element(stops.rbegin(), stops.rend(), before);
  return average_hex_colors(first->color, last->color);
}

FillFormat read_fill(const pugi::xml_node& fill, const ThemePalette& palette) {
  FillFormat out;
  const pugi::xml_node pattern = find_child_element(fill, "patternFill");
  if (!pattern) {
    out.color = read_gradient_fill(fill, palette);
    return out;
  }
  const auto type = attr_text(pattern, "patternType");
  if (type == std::optional<std::string>("none")) return out;
  const pugi::xml_node fg_element = find_child_element(pattern, "fgColor");
  const pugi::xml_node bg_element = find_child_element(pattern, "bgColor");
  auto fg = read_style_color(fg_element, palette);
  auto bg = read_style_color(bg_element, palette);
  std::optional<std::string> color;
  if (!type || *type == "solid") {
    color = fg;
  } else {
    if (fg && bg) {
      if (auto average = average_hex_colors(*fg, *bg)) {
        out.color = std::move(average);
        return out;
      }
    }
    color = fg;
  }
  pugi::xml_node theme_source = fg_element;
  if (!color) {
    color = bg;
    theme_source = bg_element;
  }
  if (color) {
    const ThemeTint theme = read_theme_tint_attrs(theme_source, palette.colors.size());
    out.color_theme = theme.theme;
    out.color_tint = theme.tint;
  }
  out.color = std::move(color);
  return out;
}

std::optional<CellBorder> read_border_side(const pugi::xml_node& border, std::string_view side,
                                           const ThemePalette& palette) {
  const pugi::xml_node element = find_child_element(border, side);
  if (!element) return std::nullopt;
  auto style = attr_text(element, "style");
  if (!style || *style == "none") return std::nullopt;
  return CellBorder{std::move(*style),
                    read_style_color(find_child_element(element, "color"), palette)};
}

BorderFormat read_border(const pugi::xml_node& border, const ThemePalette& palette) {
  BorderFormat out;
  out.top = read_border_side(border, "top", palette);
  out.bottom = read_border_side(border, "bottom", palette);
  out.left = read_border_side(border, "left", palette);
  out.right = read_border_side(border, "right", palette);
  out.diagonal = read_border_side(border, "diagonal", palette);
  out.vertical = read_border_side(border, "vertical", palette);
  out.horizontal = read_border_side(border, "horizontal", palette);
  out.diagonal_up = attr_flag(attr_text(border, "diagonalUp"));
  out.diagonal_down = attr_flag(attr_text(border, "diagonalDown"));
  return out;
}

void apply_font(const FontFormat& font, CellStyle& style) {
  style.font_family = font.name;
  style.font_size = font.size;
  style.font_color = font.color;
  style.vert_align = font.vert_align;
  style.bold = font.bold;
  style.italic = font.italic;
  style.underline = font.underline;
  style.strikethrough = font.strike;
}

void apply_border(const BorderFormat& border, CellStyle& style) {
  style.border_top = border.top;
  style.border_bottom = border.bottom;
  style.border_left = border.left;
  style.border_right = border.right;
  style.border_diagonal = border.diagonal;
  style.diagonal_up = border.diagonal_up;
  style.diagonal_down = border.diagonal_down;
}

EngineResult<WorkbookStyles> parse_styles(std::string_view text, const ThemePalette& palette,
                                          const StylesOptions& options) {
  auto doc = parse_xml_part(text, "styles.xml");
  if (!doc) return std::unexpected(std::move(doc.error()));
  return parse_styles(**doc, palette, options);
}

WorkbookStyles parse_styles(const pugi::xml_document& styles, const ThemePalette& palette,
                            const StylesOptions& options) {
  const pugi::xml_node root = styles;
  auto items = [&](std::string_view section, std::string_view item) {
    const pugi::xml_node node = first_descendant_named(root, section);
    return node ? collect_child_elements(node, item) : std::vector<pugi::xml_node>{};
  };

  const auto custom = read_custom_number_formats(items("numFmts", "numFmt"));
  std::vector<FontFormat> fonts;
  for (const auto& node : items("fonts", "font")) fonts.push_back(read_font(node, palette));
  std::vector<FillFormat> fills;
  for (const auto& node : items("fills", "fill")) fills.push_back(read_fill(node, palette));
  std::vector<BorderFormat> borders;
  for (const auto& node : items("borders", "border")) borders.push_back(read_border(node, palette));
  const auto cell_xfs = items("cellXfs", "xf");
  const auto style_xfs = items("cellStyleXfs", "xf");

  WorkbookStyles result;
  for (const auto& xf : cell_xfs) {
    result.styles.push_back(
        build_cell_style(xf, fonts, fills, borders, style_xfs, custom, options));
  }
  if (result.styles.empty()) {
    result.styles.emplace_back();
  } else if (result.styles.front().locked == std::optional<bool>(false)) {
    for (std::size_t i = 1; i < result.styles.size(); ++i) {
      if (!result.styles[i].locked) result.styles[i].locked = true;
    }
  }
  if (!cell_xfs.empty()) {
    if (const FontFormat* font = pick(fonts, cell_xfs.front(), "fontId")) {
      result.normal_font_name = font->name;
    }
  }
  for (const auto& dxf : items("dxfs", "dxf")) result.dxf_styles.push_back(read_dxf(dxf, palette));
  return result;
}

EngineResult<WorkbookStyles> read_styles(Archive& archive, const ThemePalette& palette,
                                         const StylesOptions& options) {
  auto text = read_optional_metadata_part(archive, "xl/styles.xml");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return default_styles();
  return parse_styles(**text, palette, options);
}

}  // namespace xlsx_engine
