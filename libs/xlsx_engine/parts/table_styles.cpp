#include "xlsx_engine/parts/table_styles.hpp"

#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

std::optional<std::string> side_color(const std::optional<CellBorder>& side) {
  return side ? side->color : std::nullopt;
}
std::optional<std::string> side_style(const std::optional<CellBorder>& side) {
  return side ? std::optional<std::string>(side->style) : std::nullopt;
}

// Assigns the fields one tableStyleElement type sets; false for an unknown type.
bool apply_element(TableStyleColors& style, std::string_view type, const CellStyle& dxf) {
  if (type == "headerRow") {
    style.header_fill = dxf.fill_color;
    style.header_font_color = dxf.font_color;
    style.header_bottom_border_color = side_color(dxf.border_bottom);
    style.header_bottom_border_style = side_style(dxf.border_bottom);
  } else if (type == "firstRowStripe") {
    style.stripe_fill = dxf.fill_color;
  } else if (type == "secondRowStripe") {
    style.second_row_stripe_fill = dxf.fill_color;
  } else if (type == "firstColumnStripe") {
    style.column_stripe_fill = dxf.fill_color;
  } else if (type == "secondColumnStripe") {
    style.second_column_stripe_fill = dxf.fill_color;
  } else if (type == "wholeTable") {
    style.whole_table_fill = dxf.fill_color;
    const auto& outer = dxf.border_left ? dxf.border_left : dxf.border_top;
    style.whole_table_border_color = side_color(outer);
    style.whole_table_border_style = side_style(outer);
    style.inner_vertical_border_color = side_color(dxf.border_vertical);
    style.inner_vertical_border_style = side_style(dxf.border_vertical);
    style.inner_horizontal_border_color = side_color(dxf.border_horizontal);
    style.inner_horizontal_border_style = side_style(dxf.border_horizontal);
  } else if (type == "firstColumn") {
    style.first_column_fill = dxf.fill_color;
  } else if (type == "lastColumn") {
    style.last_column_fill = dxf.fill_color;
  } else if (type == "totalRow") {
    style.total_row_fill = dxf.fill_color;
    style.total_row_font_color = dxf.font_color;
    style.total_row_border_color = side_color(dxf.border_top);
    style.total_row_border_style = side_style(dxf.border_top);
  } else if (type == "firstHeaderCell") {
    style.first_header_cell_font_color = dxf.font_color;
  } else {
    return false;
  }
  return true;
}

}  // namespace

CellStyle read_dxf(const pugi::xml_node& dxf, const ThemePalette& palette) {
  CellStyle style;
  if (const pugi::xml_node font_node = find_child_element(dxf, "font")) {
    apply_font(read_font(font_node, palette), style);
  }
  if (const pugi::xml_node fill = find_child_element(dxf, "fill")) {
    if (const pugi::xml_node pattern = find_child_element(fill, "patternFill")) {
      // A dxf's solid colour lives in bgColor; fgColor is only the fallback.
      if (const pugi::xml_node bg = find_child_element(pattern, "bgColor")) {
        style.fill_color = read_style_color(bg, palette);
      } else if (const pugi::xml_node fg = find_child_element(pattern, "fgColor")) {
        style.fill_color = read_style_color(fg, palette);
      }
    } else {
      style.fill_color = read_gradient_fill(fill, palette);
    }
  }
  if (const pugi::xml_node border_node = find_child_element(dxf, "border")) {
    BorderFormat border = read_border(border_node, palette);
    apply_border(border, style);
    style.border_vertical = std::move(border.vertical);
    style.border_horizontal = std::move(border.horizontal);
  }
  if (const pugi::xml_node num_fmt = find_child_element(dxf, "numFmt")) {
    if (const auto code = attribute_by_local_name(num_fmt, "formatCode");
        code && !code->empty() && *code != "General") {
      style.number_format = std::string(*code);
    }
  }
  return style;
}

CustomTableStyleMap parse_table_styles(std::string_view text,
                                       const std::vector<CellStyle>& dxf_styles) {
  CustomTableStyleMap styles;
  std::optional<std::pair<std::string, TableStyleColors>> current;
  XmlReader reader(text);
  while (true) {
    auto event = reader.next();
    if (!event || event->kind == XmlEventKind::Eof) break;
    if (event->kind == XmlEventKind::End) {
      if (xml_local_name(event->text) == "tableStyle" && current) {
        styles.insert_or_assign(std::move(current->first), std::move(current->second));
        current.reset();
      }
      continue;
    }
    if (event->kind != XmlEventKind::Start && event->kind != XmlEventKind::Empty) continue;
    const XmlTag tag = event->tag();
    const std::string_view name = tag.local_name();
    if (name == "tableStyle") {
      if (event->kind == XmlEventKind::Empty) continue;
      auto style_name = read_start_tag_attr(tag, "name");
      if (style_name && *style_name) current.emplace(std::move(**style_name), TableStyleColors{});
    } else if (name == "tableStyleElement" && current) {
      auto type = read_start_tag_attr(tag, "type");
      auto dxf_id = read_start_tag_attr(tag, "dxfId");
      if (!type || !*type || !dxf_id || !*dxf_id) continue;
      const auto index = parse_unsigned_decimal(**dxf_id);
      if (!index || *index >= dxf_styles.size()) continue;
      apply_element(current->second, **type, dxf_styles[*index]);
    }
  }
  return styles;
}

CustomTableStyleMap read_dxfs_and_table_styles(Archive& archive,
                                               const std::vector<CellStyle>& dxf_styles) {
  auto text = read_metadata_part(archive, "xl/styles.xml");
  if (!text) return {};
  return parse_table_styles(*text, dxf_styles);
}

}  // namespace xlsx_engine
