#include "xlsx_engine/parts/pivot_styles.hpp"

#include <array>
#include <string_view>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

struct PaletteGroup {
  std::string_view family;
  std::uint32_t first;
  std::uint32_t last;
  // "field value" pairs separated by "; ". A value is true/false for a bold
  // flag, or D (the dark colour), A (the accent), W (white), D or A followed
  // by a tint.
  std::string_view fields;
};

constexpr std::array<PaletteGroup, 25> kPalette = {{
    {"Light", 1, 1,
     "headerBold true; stripeFill D0.85; columnStripeFill D0.85; subheadingBold true; "
     "subheading2FontColor D0.5; subheading2Bold true; subtotalBold true; totalRowFill W; "
     "totalRowBold true"},
    {"Light", 2, 2,
     "headerBold true; stripeFill A0.8; columnStripeFill A0.8; subheadingBold true; "
     "subheading2FontColor A; subheading2Bold false; subtotalBold true; totalRowFill W; "
     "totalRowBold true"},
    {"Light", 3, 7,
     "headerBold true; stripeFill A0.8; columnStripeFill A0.8; subheadingBold true; "
     "subheading2FontColor A; subheading2Bold true; subtotalBold true; totalRowFill W; "
     "totalRowBold true"},
    {"Light", 8, 8,
     "headerFontColor D; headerBold true; wholeTableFontColor D; subheadingFill D0.85; "
     "subheadingFontColor D; subheadingBold true; subheading2FontColor D; subheading2Bold true; "
     "subtotalFill D0.85; subtotalFontColor D; subtotalBold true; totalRowFontColor D; "
     "totalRowBold true"},
    {"Light", 9, 14,
     "headerFontColor D; headerBold true; wholeTableFontColor A-0.25; subheadingFill A0.8; "
     "subheadingFontColor D; subheadingBold true; subheading2FontColor D; subheading2Bold true; "
     "subtotalFill A0.8; subtotalFontColor D; subtotalBold true; totalRowFontColor D; totalRowBold "
     "true"},
    {"Light", 15, 15,
     "headerFill D0.85; headerBold true; stripeFill D0.85; columnStripeFill D0.85; subheadingBold "
     "true; subheading2Bold true; subtotalBold true; totalRowFill D0.85; totalRowBold true"},
    {"Light", 16, 21,
     "headerFill A0.8; headerBold true; stripeFill D0.85; columnStripeFill D0.85; subheadingBold "
     "true; subheading2Bold true; subtotalBold true; totalRowFill A0.8; totalRowBold true"},
    {"Light", 22, 22,
     "headerBold true; wholeTableFontColor D; stripeFill D0.85; columnStripeFill D0.85; "
     "firstColumnBold true; subtotalBold true; totalRowBold true"},
    {"Light", 23, 28,
     "headerBold false; wholeTableFontColor A-0.25; stripeFill A0.8; columnStripeFill A0.8; "
     "firstColumnBold false; subtotalBold false; totalRowBold false"},
    {"Medium", 1, 1,
     "headerFill D0.5; headerFontColor W; headerBold false; firstHeaderCellBold true; "
     "subheadingFill D0.65; subheadingFontColor W; subheadingBold false; subheading2Fill D0.85; "
     "subheading2Bold false; subtotalFill D0.65; subtotalFontColor W; subtotalBold true; "
     "totalRowBold true"},
    {"Medium", 2, 7,
     "headerFill A-0.25; headerFontColor W; headerBold false; firstHeaderCellBold true; "
     "subheadingFill A0.4; subheadingFontColor W; subheadingBold false; subheading2Fill A0.8; "
     "subheading2Bold false; subtotalFill A0.4; subtotalFontColor W; subtotalBold true; "
     "totalRowBold true"},
    {"Medium", 8, 8,
     "headerFill D0.5; headerFontColor W; headerBold true; subheadingFill D0.85; subheadingBold "
     "true; subheading2Bold true; subtotalFill D0.75; subtotalBold true; totalRowBold true"},
    {"Medium", 9, 14,
     "headerFill A; headerFontColor W; headerBold true; subheadingFill A0.8; subheadingBold true; "
     "subheading2Bold true; subtotalFill A0.6; subtotalBold true; totalRowBold true"},
    {"Medium", 15, 15,
     "headerFill D; headerFontColor W; headerBold false; wholeTableFill D0.95; stripeFill D0.85; "
     "columnStripeFill D0.85; subheadingBold true; subheading2FontColor D0.5; subheading2Bold "
     "true; subtotalBold true; totalRowFill D; totalRowFontColor W; totalRowBold false"},
    {"Medium", 16, 21,
     "headerFill D; headerFontColor W; headerBold false; wholeTableFill A0.8; stripeFill A0.8; "
     "columnStripeFill A0.8; subheadingBold true; subheading2FontColor D0.5; subheading2Bold true; "
     "subtotalBold true; totalRowFill D; totalRowFontColor W; totalRowBold false"},
    {"Medium", 22, 22,
     "headerBold true; wholeTableFill D0.85; wholeTableFontColor D0.5; secondRowStripeFill D0.75; "
     "secondColumnStripeFill D0.75; firstColumnFill D0.75; firstColumnBold true; "
     "subheadingFontColor D; subheadingBold true; subtotalFontColor D; subtotalBold true; "
     "totalRowBold true"},
    {"Medium", 23, 28,
     "headerBold true; wholeTableFill A0.8; wholeTableFontColor A-0.25; secondRowStripeFill A0.6; "
     "secondColumnStripeFill A0.6; firstColumnFill A0.6; firstColumnBold true; subheadingFontColor "
     "D; subheadingBold true; subtotalFontColor D; subtotalBold true; totalRowBold true"},
    {"Dark", 1, 1,
     "headerFill D0.5; headerFontColor W; headerBold true; wholeTableFill D0.75; "
     "secondRowStripeFill D0.65; subheadingFill D0.85; subheadingBold true; subheading2Bold true; "
     "subtotalBold true; totalRowFill D0.5; totalRowFontColor W; totalRowBold true"},
    {"Dark", 2, 7,
     "headerFill A-0.5; headerFontColor W; headerBold true; wholeTableFill A0.6; "
     "secondRowStripeFill A0.4; subheadingFill A0.8; subheadingBold true; subheading2Bold true; "
     "subtotalBold true; totalRowFill A-0.5; totalRowFontColor W; totalRowBold true"},
    {"Dark", 8, 8,
     "headerFill D0.25; headerFontColor W; headerBold true; wholeTableFill D0.85; subheadingFill "
     "D0.75; subheadingBold true; subheading2Bold true; subtotalFill D0.75; subtotalBold true; "
     "totalRowFill D0.25; totalRowFontColor W; totalRowBold true"},
    {"Dark", 9, 14,
     "headerFill D0.25; headerFontColor W; headerBold true; wholeTableFill A0.8; subheadingFill "
     "A0.6; subheadingBold true; subheading2Bold true; subtotalFill A0.6; subtotalBold true; "
     "totalRowFill D0.25; totalRowFontColor W; totalRowBold true"},
    {"Dark", 15, 15,
     "headerFill D; headerFontColor W; headerBold true; wholeTableFill D0.55; wholeTableFontColor "
     "D0.85; subheadingFill D0.5; subheadingFontColor W; subheadingBold true; subheading2FontColor "
     "W; subheading2Bold true; subtotalFontColor W; subtotalBold true; totalRowFill D; "
     "totalRowFontColor W; totalRowBold true"},
    {"Dark", 16, 21,
     "headerFill D; headerFontColor W; headerBold true; wholeTableFill A; wholeTableFontColor "
     "A0.8; subheadingFill A-0.25; subheadingFontColor W; subheadingBold true; "
     "subheading2FontColor W; subheading2Bold true; subtotalFontColor W; subtotalBold true; "
     "totalRowFill D; totalRowFontColor W; totalRowBold true"},
    {"Dark", 22, 22,
     "headerFill D0.5; headerBold false; firstHeaderCellFontColor W; firstHeaderCellBold true; "
     "wholeTableFill D0.5; wholeTableFontColor D0.85; secondRowStripeFill D0.55; "
     "secondColumnStripeFill D0.55; firstColumnFill D0.5; firstColumnBold false; "
     "subheadingFontColor W; subheadingBold true; subheading2FontColor W; subheading2Bold true; "
     "subtotalBold true; totalRowFontColor W; totalRowBold true"},
    {"Dark", 23, 28,
     "headerFill A-0.25; headerBold false; firstHeaderCellFontColor W; firstHeaderCellBold true; "
     "wholeTableFill A; wholeTableFontColor A0.8; secondRowStripeFill A0.4; secondColumnStripeFill "
     "A0.4; firstColumnFill A-0.25; firstColumnBold false; subheadingFontColor W; subheadingBold "
     "true; subheading2FontColor W; subheading2Bold true; subtotalBold false; totalRowFontColor W; "
     "totalRowBold true"},
}};

using ColorField = std::optional<std::string> PivotStyleColors::*;
using BoldField = std::optional<bool> PivotStyleColors::*;

struct FieldName {
  std::string_view name;
  ColorField color = nullptr;
  BoldField bold = nullptr;
};

constexpr std::array<FieldName, 25> kFields = {{
    {"wholeTableFill", &PivotStyleColors::whole_table_fill},
    {"wholeTableFontColor", &PivotStyleColors::whole_table_font_color},
    {"headerFill", &PivotStyleColors::header_fill},
    {"headerFontColor", &PivotStyleColors::header_font_color},
    {"headerBold", nullptr, &PivotStyleColors::header_bold},
    {"firstHeaderCellFontColor", &PivotStyleColors::first_header_cell_font_color},
    {"firstHeaderCellBold", nullptr, &PivotStyleColors::first_header_cell_bold},
    {"subtotalFill", &PivotStyleColors::subtotal_fill},
    {"subtotalFontColor", &PivotStyleColors::subtotal_font_color},
    {"subtotalBold", nullptr, &PivotStyleColors::subtotal_bold},
    {"subheadingFill", &PivotStyleColors::subheading_fill},
    {"subheadingFontColor", &PivotStyleColors::subheading_font_color},
    {"subheadingBold", nullptr, &PivotStyleColors::subheading_bold},
    {"subheading2Fill", &PivotStyleColors::subheading2_fill},
    {"subheading2FontColor", &PivotStyleColors::subheading2_font_color},
    {"subheading2Bold", nullptr, &PivotStyleColors::subheading2_bold},
    {"totalRowFill", &PivotStyleColors::total_row_fill},
    {"totalRowFontColor", &PivotStyleColors::total_row_font_color},
    {"totalRowBold", nullptr, &PivotStyleColors::total_row_bold},
    {"stripeFill", &PivotStyleColors::stripe_fill},
    {"secondRowStripeFill", &PivotStyleColors::second_row_stripe_fill},
    {"columnStripeFill", &PivotStyleColors::column_stripe_fill},
    {"secondColumnStripeFill", &PivotStyleColors::second_column_stripe_fill},
    {"firstColumnFill", &PivotStyleColors::first_column_fill},
    {"firstColumnBold", nullptr, &PivotStyleColors::first_column_bold},
}};

constexpr std::array<PackedRgb, 6> kBuiltinAccents = {
    pack_rgb(0x44, 0x72, 0xC4), pack_rgb(0xED, 0x7D, 0x31), pack_rgb(0xA5, 0xA5, 0xA5),
    pack_rgb(0xFF, 0xC0, 0x00), pack_rgb(0x5B, 0x9B, 0xD5), pack_rgb(0x70, 0xAD, 0x47),
};

const FieldName* find_field(std::string_view name) {
  for (const auto& field : kFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::optional<std::string> palette_color(std::string_view value, PackedRgb dark, PackedRgb accent) {
  if (value == "W") return "#FFFFFF";
  if (value.empty() || (value[0] != 'D' && value[0] != 'A')) return std::nullopt;
  const PackedRgb base = value[0] == 'D' ? dark : accent;
  if (value.size() == 1) return format_rgb_hex(base);
  const auto tint = parse_decimal_double(value.substr(1));
  if (!tint) return std::nullopt;
  return format_tinted_hex(base, *tint);
}

std::optional<std::uint32_t> builtin_style_number(std::string_view name, std::string_view& family) {
  for (std::string_view candidate : {"Light", "Medium", "Dark"}) {
    const std::string prefix = std::string("PivotStyle") + std::string(candidate);
    if (!name.starts_with(prefix)) continue;
    family = candidate;
    const auto number = parse_unsigned_decimal(name.substr(prefix.size()));
    if (!number || *number < 1 || *number > 28) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
  }
  return std::nullopt;
}

}  // namespace

PivotStyleColors builtin_pivot_style_colors(std::string_view style_name,
                                            const std::vector<RgbTriple>& theme_colors,
                                            bool row_stripes, bool column_stripes) {
  PivotStyleColors colors;
  std::string_view family;
  const auto number = builtin_style_number(style_name, family);
  if (!number) return colors;
  const std::uint32_t column = (*number - 1) % 7;
  const PackedRgb dark = theme_colors.size() >= 2 ? pack_rgb(theme_colors[1]) : pack_rgb(0, 0, 0);
  PackedRgb accent = dark;
  if (column >= 1) {
    accent = theme_colors.size() > column + 3 ? pack_rgb(theme_colors[column + 3])
                                              : kBuiltinAccents[column - 1];
  }
  for (const auto& group : kPalette) {
    if (group.family != family || *number < group.first || *number > group.last) continue;
    std::string_view rest = group.fields;
    while (!rest.empty()) {
      const auto end = rest.find("; ");
      const std::string_view item = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
      const auto space = item.find(' ');
      const FieldName* field = find_field(item.substr(0, space));
      const std::string_view value = item.substr(space + 1);
      if (!field) continue;
      if (field->bold) {
        colors.*(field->bold) = value == "true";
      } else {
        colors.*(field->color) = palette_color(value, dark, accent);
      }
    }
    break;
  }
  if (!row_stripes) {
    colors.stripe_fill.reset();
    colors.second_row_stripe_fill.reset();
  }
  if (!column_stripes) {
    colors.column_stripe_fill.reset();
    colors.second_column_stripe_fill.reset();
  }
  return colors;
}

std::vector<PivotTableInfo> resolve_pivot_styles(const std::vector<PivotRecord>& records,
                                                 const std::vector<RgbTriple>& theme_colors) {
  std::vector<PivotTableInfo> tables;
  tables.reserve(records.size());
  for (const auto& record : records) {
    PivotTableInfo info;
    info.path = record.path;
    info.cache_path = record.cache_path;
    info.output_ref = record.location_ref;
    info.first_data_row = record.first_data_row;
    info.first_data_col = record.first_data_col;
    info.row_kinds = record.row_kinds;
    info.row_grand_totals = record.row_grand_totals;
    info.styled = record.style_name && !record.style_name->empty();
    if (record.style_name) {
      info.style = builtin_pivot_style_colors(*record.style_name, theme_colors, record.row_stripes,
                                              record.column_stripes);
    }
    tables.push_back(std::move(info));
  }
  return tables;
}

std::string read_pivot_row_kinds(const pugi::xml_node& row_items, std::size_t row_field_count,
                                 const std::vector<bool>& outline_flags) {
  std::string kinds;
  for (const pugi::xml_node& item : row_items.children()) {
    if (item.type() != pugi::node_element || !has_local_name(item, "i")) continue;
    const std::uint64_t r = parse_unsigned_text(attribute_by_local_name(item, "r")).value_or(0);
    const std::string_view t = attribute_by_local_name(item, "t").value_or("data");
    if (t == "data") {
      const bool tabular = r < outline_flags.size() && !outline_flags[r];
      if (row_field_count == 0 || r >= row_field_count - 1 || tabular) {
        kinds.push_back('d');
      } else {
        kinds.push_back(r == 0 ? 's' : 'S');
      }
    } else if (t == "grand") {
      kinds.push_back('g');
    } else if (t == "blank") {
      kinds.push_back('b');
    } else {
      kinds.push_back('t');
    }
  }
  return kinds;
}

}  // namespace xlsx_engine
