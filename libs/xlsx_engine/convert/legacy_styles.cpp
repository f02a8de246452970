#include "xlsx_engine/convert/legacy_styles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace xlsx_engine {

namespace {

constexpr std::uint32_t kDefaultPalette[56] = {
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
    0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
    0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
    0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
    0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333};

constexpr std::string_view kPatterns[] = {"",
                                          "solid",
                                          "mediumGray",
                                          "darkGray",
                                          "lightGray",
                                          "darkHorizontal",
                                          "darkVertical",
                                          "darkDown",
                                          "darkUp",
                                          "darkGrid",
                                          "darkTrellis",
                                          "lightHorizontal",
                                          "lightVertical",
                                          "lightDown",
                                          "lightUp",
                                          "lightGrid",
                                          "lightTrellis",
                                          "gray125",
                                          "gray0625"};

constexpr std::string_view kBorderStyles[] = {"",
                                              "thin",
                                              "medium",
                                              "dashed",
                                              "dotted",
                                              "thick",
                                              "double",
                                              "hair",
                                              "mediumDashed",
                                              "dashDot",
                                              "mediumDashDot",
                                              "dashDotDot",
                                              "mediumDashDotDot",
                                              "slantDashDot"};

constexpr std::string_view kHorizontal[] = {"",     "left",    "center",           "right",
                                            "fill", "justify", "centerContinuous", "distributed"};

std::string color_element_xml(const std::optional<std::vector<RgbColor>>& palette,
                              std::uint16_t index) {
  auto hex = legacy_color_hex(palette, index);
  return hex ? fmt::format(R"(<color rgb="{}"/>)", *hex) : std::string();
}

std::size_t intern(std::vector<std::string>& list, std::string text) {
  auto it = std::find(list.begin(), list.end(), text);
  if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
  list.push_back(std::move(text));
  return list.size() - 1;
}

}  // namespace

std::optional<std::string> legacy_color_hex(const std::optional<std::vector<RgbColor>>& palette,
                                            std::uint16_t index) {
  std::uint32_t rgb;
  if (index < 8) {
    rgb = kDefaultPalette[index];
  } else {
    const std::size_t d = index - 8u;
    if (palette) {
      if (d >= palette->size()) return std::nullopt;
      const auto& c = (*palette)[d];
      rgb = static_cast<std::uint32_t>(c[0]) << 16 | static_cast<std::uint32_t>(c[1]) << 8 | c[2];
    } else if (d <= 55) {
      rgb = kDefaultPalette[d];
    } else {
      return std::nullopt;
    }
  }
  return fmt::format("FF{:06X}", rgb);
}

std::string legacy_styles_xml(const LegacyStyles& styles) {
  std::string fonts;
  for (const auto& f : styles.fonts) {
    fonts += "<font>";
    if (f.bold) fonts += "<b/>";
    if (f.italic) fonts += "<i/>";
    if (f.strike) fonts += "<strike/>";
    switch (f.underline) {
      case 1:
        fonts += "<u/>";
        break;
      case 2:
        fonts += R"(<u val="double"/>)";
        break;
      case 0x21:
        fonts += R"(<u val="singleAccounting"/>)";
        break;
      case 0x22:
        fonts += R"(<u val="doubleAccounting"/>)";
        break;
      default:
        break;
    }
    if (f.escapement == 1) fonts += R"(<vertAlign val="superscript"/>)";
    if (f.escapement == 2) fonts += R"(<vertAlign val="subscript"/>)";
    fonts += fmt::format(R"(<sz val="{}"/>)", plain_number((f.height ? f.height : 220) / 20.0));
    fonts += color_element_xml(styles.palette, f.color);
    fonts += fmt::format(R"(<name val="{}"/>)",
                         f.name.empty() ? std::string("Calibri") : escape_xml_attr(f.name));
    fonts += "</font>";
  }
  const std::size_t font_count = styles.fonts.empty() ? 1 : styles.fonts.size();
  if (styles.fonts.empty()) fonts = R"(<font><sz val="11"/><name val="Calibri"/></font>)";

  std::vector<std::string> fills{R"(<fill><patternFill patternType="none"/></fill>)",
                                 R"(<fill><patternFill patternType="gray125"/></fill>)"};
  std::vector<std::string> borders{"<border><left/><right/><top/><bottom/><diagonal/></border>"};
  std::string xfs =
      R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="22" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)";
  for (const auto& x : styles.formats) {
    std::string fill;
    if (x.pattern == 0 || x.pattern >= std::size(kPatterns)) {
      fill = R"(<fill><patternFill patternType="none"/></fill>)";
    } else {
      auto fg = legacy_color_hex(styles.palette, x.fill_foreground);
      auto bg = x.pattern == 1 ? std::nullopt : legacy_color_hex(styles.palette, x.fill_background);
      fill = fmt::format(R"(<fill><patternFill patternType="{}">{}{}</patternFill></fill>)",
                         kPatterns[x.pattern],
                         fg ? fmt::format(R"(<fgColor rgb="{}"/>)", *fg) : std::string(),
                         bg ? fmt::format(R"(<bgColor rgb="{}"/>)", *bg) : std::string());
    }
    const auto fill_id = intern(fills, std::move(fill));

    auto side = [&](std::string_view name, const LegacyBorderSide& s) {
      if (s.style == 0 || s.style >= std::size(kBorderStyles)) return fmt::format("<{}/>", name);
      return fmt::format(R"(<{} style="{}">{}</{}>)", name, kBorderStyles[s.style],
                         color_element_xml(styles.palette, s.color), name);
    };
    std::string border = fmt::format(
        "<border{}{}>{}{}{}{}{}</border>", x.diagonal_up ? R"( diagonalUp="1")" : "",
        x.diagonal_down ? R"( diagonalDown="1")" : "", side("left", x.left), side("right", x.right),
        side("top", x.top), side("bottom", x.bottom), side("diagonal", x.diagonal));
    const auto border_id = intern(borders, std::move(border));

    std::string align;
    if (x.horizontal >= 1 && x.horizontal <= 7) {
      align += fmt::format(R"( horizontal="{}")", kHorizontal[x.horizontal]);
    }
    static constexpr std::string_view kVertical[] = {"top", "center", "", "justify", "distributed"};
    if (x.vertical <= 4 && x.vertical != 2) {
      align += fmt::format(R"( vertical="{}")", kVertical[x.vertical]);
    }
    if (x.rotation) align += fmt::format(R"( textRotation="{}")", x.rotation);
    if (x.wrap) align += R"( wrapText="1")";
    if (x.indent) align += fmt::format(R"( indent="{}")", x.indent);
    if (x.shrink_to_fit) align += R"( shrinkToFit="1")";
    const std::string alignment = align.empty() ? std::string() : "<alignment" + align + "/>";
    const std::string protection =
        (x.locked != 1 || x.hidden)
            ? fmt::format(R"(<protection locked="{}" hidden="{}"/>)", x.locked, x.hidden)
            : std::string();
    std::uint16_t num_fmt = x.number_format;
    if (num_fmt >= 164 && !styles.number_formats.contains(num_fmt)) num_fmt = 0;
    std::size_t font_id = x.font > 3 ? x.font - 1u : x.font;
    font_id = std::min(font_id, font_count - 1);
    std::string attrs =
        fmt::format(R"(numFmtId="{}" fontId="{}" fillId="{}" borderId="{}" xfId="0")", num_fmt,
                    font_id, fill_id, border_id);
    if (x.number_format != 0) attrs += R"( applyNumberFormat="1")";
    attrs += R"( applyFont="1")";
    if (fill_id != 0) attrs += R"( applyFill="1")";
    if (border_id != 0) attrs += R"( applyBorder="1")";
    if (!alignment.empty()) attrs += R"( applyAlignment="1")";
    if (!protection.empty()) attrs += R"( applyProtection="1")";
    if (alignment.empty() && protection.empty()) {
      xfs += "<xf " + attrs + "/>";
    } else {
      xfs += "<xf " + attrs + ">" + alignment + protection + "</xf>";
    }
  }
  std::string num_fmts;
  std::size_t num_fmt_count = 0;
  for (const auto& [id, code] : styles.number_formats) {
    if (id < 164) continue;
    num_fmts +=
        fmt::format(R"(<numFmt numFmtId="{}" formatCode="{}"/>)", id, escape_xml_attr(code));
    ++num_fmt_count;
  }
  if (num_fmt_count)
    num_fmts = fmt::format(R"(<numFmts count="{}">{}</numFmts>)", num_fmt_count, num_fmts);
  std::string joined_fills, joined_borders;
  for (const auto& f : fills) joined_fills += f;
  for (const auto& b : borders) joined_borders += b;
  return fmt::format(
      R"({}<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">{}<fonts count="{}">{}</fonts><fills count="{}">{}</fills><borders count="{}">{}</borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="{}">{}</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)",
      kXmlDeclaration, num_fmts, font_count, fonts, fills.size(), joined_fills, borders.size(),
      joined_borders, styles.formats.size() + 3, xfs);
}

std::uint32_t column_width_pixels(const std::vector<ColumnInfo>& columns, std::uint32_t column) {
  if (columns.empty()) return 64;
  double width = 8.43;
  for (const auto& c : columns) {
    if (c.last > 99) {
      width = c.width / 256.0;
      continue;
    }
    if (c.first <= column && column <= c.last) {
      width = c.width / 256.0;
      return static_cast<std::uint32_t>(std::round(width * 7)) + 5;
    }
  }
  return static_cast<std::uint32_t>(std::round(width * 7)) + 5;
}

}  // namespace xlsx_engine
