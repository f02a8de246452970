#include "xlsx_engine/sheet/tables.hpp"

#include <array>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::array<PackedRgb, 6> kDefaultAccents = {
    pack_rgb(0x44, 0x72, 0xC4), pack_rgb(0xED, 0x7D, 0x31), pack_rgb(0xA5, 0xA5, 0xA5),
    pack_rgb(0xFF, 0xC0, 0x00), pack_rgb(0x5B, 0x9B, 0xD5), pack_rgb(0x70, 0xAD, 0x47),
};
constexpr std::string_view kWhite = "#FFFFFF";

enum class Family { Light, Medium, Dark };

struct Palette {
  PackedRgb dark;
  std::array<PackedRgb, 6> accents;

  PackedRgb accent(std::uint64_t k) const { return accents[k - 1]; }
};

Palette palette_of(const std::vector<RgbTriple>& theme) {
  Palette p{theme.size() >= 2 ? pack_rgb(theme[1]) : pack_rgb(0, 0, 0), kDefaultAccents};
  for (std::size_t k = 1; k <= 6; ++k) {
    if (theme.size() > k + 3) p.accents[k - 1] = pack_rgb(theme[k + 3]);
  }
  return p;
}

std::string hex(PackedRgb c) { return format_rgb_hex(c); }
std::string tinted(PackedRgb c, double t) { return format_tinted_hex(c, t); }

}  // namespace

TableStyleColors builtin_table_style(std::string_view name,
                                     const std::vector<RgbTriple>& theme_colors) {
  Family family = Family::Medium;
  std::optional<std::uint64_t> written;
  std::uint64_t n = 2;
  struct Prefix {
    std::string_view text;
    Family family;
    std::uint64_t fallback;
  };
  for (const Prefix& prefix :
       {Prefix{"TableStyleLight", Family::Light, 1}, Prefix{"TableStyleMedium", Family::Medium, 2},
        Prefix{"TableStyleDark", Family::Dark, 1}}) {
    if (!name.starts_with(prefix.text)) continue;
    family = prefix.family;
    written = parse_unsigned_decimal(name.substr(prefix.text.size()));
    n = written.value_or(prefix.fallback);
    break;
  }
  const Palette p = palette_of(theme_colors);
  const std::uint64_t index = n == 0 ? 0 : n - 1;
  const std::uint64_t slot = index % 7;
  const std::uint64_t variant = index / 7;
  const PackedRgb c = slot == 0 ? p.dark : p.accent(slot);
  const double l1 = slot == 0 ? 0.85 : 0.8;
  const double l2 = slot == 0 ? 0.65 : 0.6;
  const std::string white(kWhite);

  TableStyleColors s;
  switch (family) {
    case Family::Light:
      if (variant == 0) {
        s.header_font_color = tinted(c, -0.25);
        s.stripe_fill = tinted(c, l1);
        s.total_row_font_color = tinted(c, -0.25);
        s.total_row_border_color = hex(c);
        s.total_row_border_style = "thin";
      } else if (variant == 1) {
        s.header_fill = hex(c);
        s.header_font_color = white;
        s.total_row_border_color = hex(c);
        s.total_row_border_style = "double";
      } else {
        s.header_font_color = hex(p.dark);
        s.stripe_fill = tinted(c, l1);
        s.total_row_border_color = hex(c);
        s.total_row_border_style = "double";
        s.whole_table_border_color = s.inner_horizontal_border_color =
            s.inner_vertical_border_color = hex(c);
        s.whole_table_border_style = s.inner_horizontal_border_style =
            s.inner_vertical_border_style = "thin";
      }
      if (written && n <= 7) s.border_color = hex(c);
      break;
    case Family::Medium:
      if (variant == 1) {
        s.header_fill = hex(c);
        s.header_font_color = white;
        s.stripe_fill = tinted(c, l2);
        s.second_row_stripe_fill = tinted(c, l1);
        s.whole_table_fill = tinted(c, l1);
        s.total_row_fill = hex(c);
        s.total_row_font_color = white;
      } else if (variant == 2) {
        s.header_fill = hex(c);
        s.header_font_color = white;
        s.stripe_fill = tinted(p.dark, 0.85);
        s.total_row_border_color = hex(p.dark);
        s.total_row_border_style = "double";
      } else if (variant == 3) {
        s.header_fill = tinted(c, l1);
        s.header_font_color = hex(p.dark);
        s.stripe_fill = tinted(c, l2);
        s.whole_table_fill = tinted(c, l1);
        s.total_row_fill = tinted(c, l1);
        s.total_row_border_color = hex(c);
        s.total_row_border_style = "medium";
      } else {
        s.header_fill = hex(c);
        s.header_font_color = white;
        s.stripe_fill = tinted(c, l1);
        s.total_row_border_color = hex(c);
        s.total_row_border_style = "double";
      }
      break;
    case Family::Dark:
      if (variant == 1) {
        PackedRgb stripe = p.dark, header = p.dark;
        if (slot != 0) {
          const std::uint64_t k = (n - 9) % 3;
          stripe = p.accent(1 + 2 * k);
          header = p.accent(2 + 2 * k);
        }
        s.header_fill = hex(header);
        s.header_font_color = white;
        s.stripe_fill = tinted(stripe, l2);
        s.second_row_stripe_fill = tinted(stripe, l1);
        s.whole_table_fill = tinted(stripe, l1);
        s.total_row_fill = tinted(stripe, l1);
        s.total_row_border_color = hex(p.dark);
        s.total_row_border_style = "double";
      } else {
        s.header_fill = hex(p.dark);
        s.header_font_color = white;
        if (slot == 0) {
          s.stripe_fill = tinted(p.dark, 0.25);
          s.whole_table_fill = tinted(p.dark, 0.45);
          s.total_row_fill = tinted(p.dark, 0.15);
        } else {
          s.stripe_fill = tinted(c, -0.25);
          s.whole_table_fill = hex(c);
          s.total_row_fill = tinted(c, -0.5);
        }
        s.total_row_font_color = white;
        s.body_font_color = white;
      }
      break;
  }
  return s;
}

TableStyleColors resolve_table_style(const TableStyleOptions& options,
                                     const std::vector<RgbTriple>& theme_colors,
                                     const CustomTableStyleMap& custom_styles) {
  if (!options.name) return {};
  TableStyleColors s;
  if (auto custom = custom_styles.find(*options.name); custom != custom_styles.end()) {
    s = custom->second;
    s.border_color.reset();
  } else {
    s = builtin_table_style(*options.name, theme_colors);
  }
  if (!options.show_first_column) {
    s.first_column_fill.reset();
    s.first_header_cell_font_color.reset();
  }
  if (!options.show_last_column) s.last_column_fill.reset();
  return s;
}

EngineResult<std::optional<TableInfo>> parse_table_part(std::string_view text,
                                                        const std::vector<RgbTriple>& theme_colors,
                                                        const CustomTableStyles& custom_styles) {
  TableInfo table;
  table.header_row_count = 1;
  std::optional<CellRange> range;
  TableStyleOptions options;
  XmlReader reader(text);
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    if (event->kind == XmlEventKind::Eof) break;
    if (event->kind != XmlEventKind::Start && event->kind != XmlEventKind::Empty) continue;
    const XmlTag tag = event->tag();
    const std::string_view name = tag.local_name();
    auto attr = [&](std::string_view attr_name) { return read_start_tag_attr(tag, attr_name); };
    if (name == "table") {
      auto ref = attr("ref");
      if (!ref) return std::unexpected(std::move(ref.error()));
      if (!*ref) continue;
      range = parse_range_ref(**ref);
      auto header = attr("headerRowCount");
      if (!header) return std::unexpected(std::move(header.error()));
      table.header_row_count = attr_unsigned(*header).value_or(1);
      auto totals = attr("totalsRowCount");
      if (!totals) return std::unexpected(std::move(totals.error()));
      table.totals_row_count = attr_unsigned(*totals).value_or(0);
      auto display = attr("displayName");
      if (!display) return std::unexpected(std::move(display.error()));
      auto plain = attr("name");
      if (!plain) return std::unexpected(std::move(plain.error()));
      table.name = *display ? std::move(*display) : std::move(*plain);
    } else if (name == "tableColumn") {
      auto column = attr("name");
      if (!column) return std::unexpected(std::move(column.error()));
      if (*column) table.columns.push_back(std::move(**column));
    } else if (name == "tableStyleInfo") {
      auto style = attr("name");
      if (!style) return std::unexpected(std::move(style.error()));
      options.name = std::move(*style);
      bool* flags[] = {&options.show_first_column, &options.show_last_column,
                       &table.show_row_stripes, &table.show_column_stripes};
      const std::string_view flag_names[] = {"showFirstColumn", "showLastColumn", "showRowStripes",
                                             "showColumnStripes"};
      for (std::size_t i = 0; i < 4; ++i) {
        auto value = attr(flag_names[i]);
        if (!value) return std::unexpected(std::move(value.error()));
        *flags[i] = attr_flag(*value);
      }
    } else if (name == "top10" || name == "filters" || name == "iconFilter" ||
               name == "colorFilter" || name == "dynamicFilter" || name == "customFilters") {
      table.filter_active = true;
    }
  }
  if (!range) return std::optional<TableInfo>{};
  table.range = *range;
  table.style_name = options.name;
  if (options.name) {
    table.style = resolve_table_style(options, theme_colors, custom_styles());
  }
  return std::optional<TableInfo>{std::move(table)};
}

EngineResult<std::vector<TableInfo>> read_tables(Archive& archive, std::string_view worksheet_part,
                                                 const std::vector<RgbTriple>& theme_colors,
                                                 const CustomTableStyles& custom_styles) {
  auto rels = read_part_relationship_list(archive, worksheet_part);
  if (!rels) return std::unexpected(std::move(rels.error()));
  std::vector<TableInfo> tables;
  for (const auto& [id, rel] : *rels) {
    if (!rel.type.ends_with("/table")) continue;
    auto part = resolve_relationship_target(worksheet_part, rel.target);
    if (!part) return std::unexpected(std::move(part.error()));
    auto text = read_metadata_part(archive, *part);
    if (!text) return std::unexpected(std::move(text.error()));
    auto table = parse_table_part(*text, theme_colors, custom_styles);
    if (!table) return std::unexpected(std::move(table.error()));
    if (*table) tables.push_back(std::move(**table));
  }
  return tables;
}

}  // namespace xlsx_engine
