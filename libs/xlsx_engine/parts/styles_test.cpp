#include "xlsx_engine/parts/styles.hpp"

#include <gtest/gtest.h>

#include "xlsx_engine/parts/table_styles.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;
using testing_package::open_package;

std::string sheet(std::string_view body) {
  return std::string(
             R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)") +
         std::string(body) + "</styleSheet>";
}

WorkbookStyles parse(std::string_view body, const StylesOptions& options = {},
                     const ThemePalette& palette = {}) {
  auto styles = parse_styles(sheet(body), palette, options);
  EXPECT_TRUE(styles) << (styles ? "" : styles.error().message);
  return styles ? *styles : WorkbookStyles{};
}

// A style sheet whose only cell format is the given xf.
CellStyle one_xf(std::string_view xf, std::string_view sections = "",
                 const StylesOptions& options = {}, const ThemePalette& palette = {}) {
  auto styles =
      parse(std::string(sections) + "<cellXfs>" + std::string(xf) + "</cellXfs>", options, palette);
  EXPECT_EQ(styles.styles.size(), 1u);
  return styles.styles.empty() ? CellStyle{} : styles.styles.front();
}

ThemePalette twelve_colours() {
  ThemePalette palette;
  for (std::uint8_t i = 0; i < 12; ++i) palette.colors.push_back({{i, i, i}});
  palette.colors[4] = {{0x44, 0x72, 0xC4}};
  return palette;
}

bool is_default(const CellStyle& s) {
  return !s.number_format && !s.font_family && !s.font_size && !s.bold && !s.italic &&
         !s.underline && !s.strikethrough && !s.wrap_text && !s.shrink_to_fit && !s.diagonal_up &&
         !s.diagonal_down && !s.locked && !s.hidden && !s.fill_color && !s.border_top &&
         !s.border_vertical && !s.border_horizontal;
}

TEST(Styles, MissingPartsAndSectionsGiveOneDefaultStyle) {
  TempDir dir;
  auto archive = open_package(dir, {{"xl/workbook.xml", "<workbook/>"}});
  ASSERT_TRUE(archive);
  auto none = read_styles(*archive, {}, {});
  ASSERT_TRUE(none) << none.error().message;
  ASSERT_EQ(none->styles.size(), 1u);
  EXPECT_TRUE(is_default(none->styles[0]));
  EXPECT_TRUE(none->dxf_styles.empty());
  EXPECT_FALSE(none->normal_font_name);

  for (std::string_view body : {"", "<cellXfs/>", "<cellXfs><other/></cellXfs>"}) {
    auto styles = parse(body);
    ASSERT_EQ(styles.styles.size(), 1u) << body;
    EXPECT_TRUE(is_default(styles.styles[0])) << body;
  }
  auto malformed = parse_styles("<styleSheet><fonts></styleSheet>", {}, {});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, EngineError::Kind::Workbook);
  EXPECT_TRUE(malformed.error().message.starts_with("Invalid XML in styles.xml:"));
}

TEST(Styles, NumberFormatIds) {
  const std::string custom =
      R"(<numFmts><numFmt numFmtId="14" formatCode="dd/mm"/><numFmt numFmtId="164" formatCode="0.0"/><numFmt numFmtId="164" formatCode="0.000"/><numFmt numFmtId="+165" formatCode="#"/><numFmt numFmtId="4294967296" formatCode="bad"/><numFmt numFmtId="166"/></numFmts>)";
  EXPECT_EQ(one_xf("<xf/>").number_format, std::nullopt);
  EXPECT_EQ(one_xf(R"(<xf numFmtId="0"/>)").number_format, "General");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="23"/>)").number_format, std::nullopt);
  EXPECT_EQ(one_xf(R"(<xf numFmtId="82"/>)").number_format, std::nullopt);
  EXPECT_EQ(one_xf(R"(<xf numFmtId="x"/>)").number_format, std::nullopt);
  EXPECT_EQ(one_xf(R"(<xf numFmtId="14"/>)", custom).number_format, "dd/mm");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="164"/>)", custom).number_format, "0.000");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="165"/>)", custom).number_format, "#");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="166"/>)", custom).number_format, std::nullopt);
  // Beyond 32 bits is no format at all, never the format of the low bits (0: General).
  EXPECT_EQ(one_xf(R"(<xf numFmtId="4294967296"/>)", custom).number_format, std::nullopt);
  EXPECT_EQ(one_xf(R"(<xf numFmtId="4294967310"/>)", custom).number_format, std::nullopt);

  StylesOptions iso;
  iso.short_date_format = "yyyy-mm-dd";
  EXPECT_EQ(one_xf(R"(<xf numFmtId="14"/>)", custom, iso).number_format, "dd/mm");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="14"/>)", "", iso).number_format, "yyyy-mm-dd");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="22"/>)", "", iso).number_format, "yyyy-mm-dd hh:mm");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="14"/>)").number_format, "m/d/yyyy");

  StylesOptions en_us;
  en_us.locale = "en-US";
  EXPECT_EQ(one_xf(R"(<xf numFmtId="27"/>)").number_format, R"(yyyy"年"m"月")");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="30"/>)", "", en_us).number_format, "m/d/yyyy");
  EXPECT_EQ(one_xf(R"(<xf numFmtId="31"/>)", "", en_us).number_format, "yyyy/m/d");
}

TEST(Styles, AlignmentValues) {
  auto rotation = [](std::string_view value) {
    return one_xf(std::string(R"(<xf><alignment textRotation=")") + std::string(value) +
                  "\"/></xf>")
        .text_rotation;
  };
  EXPECT_EQ(rotation("0"), std::nullopt);
  EXPECT_EQ(rotation("200"), std::nullopt);
  EXPECT_EQ(rotation("90"), 90u);
  EXPECT_EQ(rotation("180"), 180u);
  EXPECT_EQ(rotation("255"), 255u);
  EXPECT_EQ(rotation("-1"), std::nullopt);
  auto indent = [](std::string_view value) {
    return one_xf(std::string(R"(<xf><alignment indent=")") + std::string(value) + "\"/></xf>")
        .indent;
  };
  EXPECT_EQ(indent("0"), std::nullopt);
  EXPECT_EQ(indent("-1"), std::nullopt);
  EXPECT_EQ(indent("+3"), 3u);
  auto aligned = one_xf(
      R"(<xf><alignment horizontal="centerContinuous" vertical="top" wrapText="true" shrinkToFit="1"/></xf>)");
  EXPECT_EQ(aligned.horizontal_alignment, "centerContinuous");
  EXPECT_EQ(aligned.vertical_alignment, "top");
  EXPECT_TRUE(aligned.wrap_text);
  EXPECT_TRUE(aligned.shrink_to_fit);
  EXPECT_FALSE(one_xf(R"(<xf><alignment wrapText="yes"/></xf>)").wrap_text);
}

TEST(Styles, Fonts) {
  auto font = [](std::string_view children, const StylesOptions& options = {},
                 const ThemePalette& palette = {}) {
    return one_xf(R"(<xf fontId="0"/>)",
                  std::string("<fonts><font>") + std::string(children) + "</font></fonts>", options,
                  palette);
  };
  EXPECT_TRUE(font("<b/>").bold);
  EXPECT_FALSE(font(R"(<b val="0"/>)").bold);
  EXPECT_TRUE(font(R"(<u val="double"/>)").underline);
  EXPECT_FALSE(font(R"(<u val="none"/>)").underline);
  EXPECT_TRUE(font(R"(<i val="on"/>)").italic);
  EXPECT_TRUE(font("<strike/>").strikethrough);
  EXPECT_EQ(font(R"(<vertAlign val="baseline"/>)").vert_align, std::nullopt);
  EXPECT_EQ(font(R"(<vertAlign val="subscript"/>)").vert_align, "subscript");
  EXPECT_EQ(font(R"(<sz val="10.5"/>)").font_size, 10.5);
  EXPECT_EQ(font(R"(<sz val="ten"/>)").font_size, std::nullopt);

  StylesOptions themed;
  themed.theme_fonts = ThemeFonts{"Major Face", "Minor Face", std::nullopt};
  auto minor = font(R"(<name val="Calibri"/><scheme val="minor"/>)", themed);
  EXPECT_EQ(minor.font_family, "Minor Face");
  EXPECT_EQ(minor.font_scheme, "minor");
  EXPECT_EQ(font(R"(<name val="Calibri"/><scheme val="major"/>)", themed).font_family,
            "Major Face");
  auto unthemed = font(R"(<name val="Calibri"/><scheme val="minor"/>)");
  EXPECT_EQ(unthemed.font_family, "Calibri");
  EXPECT_EQ(unthemed.font_scheme, "minor");
  EXPECT_EQ(font(R"(<name val="Calibri"/><scheme val="none"/>)", themed).font_scheme, std::nullopt);
  auto normal = parse(
      R"(<fonts><font><name val="Calibri"/><scheme val="minor"/></font></fonts><cellXfs><xf fontId="0"/></cellXfs>)",
      themed);
  EXPECT_EQ(normal.normal_font_name, "Calibri");

  auto coloured = font(R"(<color theme="4" tint="-0.5"/>)", {}, twelve_colours());
  ASSERT_TRUE(coloured.font_color);
  EXPECT_EQ(coloured.font_color_theme, 4u);
  EXPECT_EQ(coloured.font_color_tint, -0.5);
  auto rgb = font(R"(<color rgb="FF00FF00"/>)", {}, twelve_colours());
  EXPECT_EQ(rgb.font_color, "#00FF00");
  EXPECT_EQ(rgb.font_color_theme, std::nullopt);
  auto unusable = font(R"(<color theme="40"/>)", {}, twelve_colours());
  EXPECT_EQ(unusable.font_color, std::nullopt);
  EXPECT_EQ(unusable.font_color_theme, std::nullopt);
}

TEST(Styles, FontListsFollowAlternateContentAndTheFirstSection) {
  auto styles = parse(
      R"(<fonts><font><name val="A"/></font>)"
      R"(<mc:AlternateContent><mc:Choice Requires="x"><font><name val="C1"/></font><font><name val="C2"/></font></mc:Choice>)"
      R"(<mc:Fallback><font><name val="F"/></font></mc:Fallback></mc:AlternateContent>)"
      R"(<font><name val="B"/></font></fonts>)"
      R"(<cellXfs><xf fontId="0"/><xf fontId="1"/><xf fontId="2"/><xf fontId="3"/></cellXfs>)"
      R"(<extLst><fonts><font><name val="Later"/></font></fonts></extLst>)");
  ASSERT_EQ(styles.styles.size(), 4u);
  EXPECT_EQ(styles.styles[0].font_family, "A");
  EXPECT_EQ(styles.styles[1].font_family, "F");
  EXPECT_EQ(styles.styles[2].font_family, "B");
  EXPECT_EQ(styles.styles[3].font_family, std::nullopt);

  auto choice = parse(
      R"(<fonts><mc:AlternateContent><mc:Choice><font><name val="C1"/></font></mc:Choice></mc:AlternateContent></fonts>)"
      R"(<cellXfs><xf fontId="0"/></cellXfs>)");
  EXPECT_EQ(choice.styles[0].font_family, "C1");
}

TEST(Styles, Fills) {
  auto fill = [](std::string_view inner) {
    return one_xf(R"(<xf fillId="0"/>)",
                  std::string("<fills><fill>") + std::string(inner) + "</fill></fills>", {},
                  twelve_colours());
  };
  auto gray = fill(
      R"(<patternFill patternType="gray125"><fgColor rgb="FFFF0000"/><bgColor rgb="FF0000FF"/></patternFill>)");
  EXPECT_EQ(gray.fill_color, "#7F007F");
  EXPECT_EQ(gray.fill_color_theme, std::nullopt);
  auto solid = fill(
      R"(<patternFill patternType="solid"><fgColor rgb="FFFF0000" theme="4" tint="0.4"/><bgColor rgb="FF0000FF"/></patternFill>)");
  // The theme slot wins over rgb in the colour model; slot and tint come along.
  EXPECT_EQ(solid.fill_color_theme, 4u);
  EXPECT_EQ(solid.fill_color_tint, 0.4);
  auto red = fill(R"(<patternFill patternType="solid"><fgColor rgb="FFFF0000"/></patternFill>)");
  EXPECT_EQ(red.fill_color, "#FF0000");
  auto bg_only = fill(R"(<patternFill patternType="solid"><bgColor theme="4"/></patternFill>)");
  EXPECT_EQ(bg_only.fill_color, "#4472C4");
  EXPECT_EQ(bg_only.fill_color_theme, 4u);
  auto pattern_fg_only =
      fill(R"(<patternFill patternType="darkGrid"><fgColor rgb="FF123456"/></patternFill>)");
  EXPECT_EQ(pattern_fg_only.fill_color, "#123456");
  EXPECT_EQ(
      fill(R"(<patternFill patternType="none"><fgColor rgb="FFFF0000"/></patternFill>)").fill_color,
      std::nullopt);
  EXPECT_EQ(fill(R"(<patternFill><fgColor rgb="FF00FF00"/></patternFill>)").fill_color, "#00FF00");

  auto gradient = fill(
      R"(<gradientFill><stop position="1"><color rgb="FFFFFFFF"/></stop><stop><color rgb="FF888888"/></stop><stop position="0"><color rgb="FF000000"/></stop></gradientFill>)");
  EXPECT_EQ(gradient.fill_color, "#7F7F7F");
  // Among stops at the same position, the first of the lowest and the last of the highest count.
  auto ties = fill(
      R"(<gradientFill><stop position="0"><color rgb="FF000000"/></stop><stop position="1"><color rgb="FFFF0000"/></stop><stop position="0"><color rgb="FF0000FF"/></stop><stop position="1"><color rgb="FF00FF00"/></stop></gradientFill>)");
  EXPECT_EQ(ties.fill_color, "#007F00");
  auto single =
      fill(R"(<gradientFill><stop position="0.5"><color rgb="ffabcdef"/></stop></gradientFill>)");
  EXPECT_EQ(single.fill_color, "#ABCDEF");
  EXPECT_EQ(fill("<gradientFill/>").fill_color, std::nullopt);
}

TEST(Styles, ColourFunctions) {
  EXPECT_EQ(average_hex_colors("#000000", "#FFFFFF"), "#7F7F7F");
  EXPECT_EQ(average_hex_colors("#ff0000", "#0000fF"), "#7F007F");
  EXPECT_EQ(average_hex_colors("#FFFFFFjunk", "#000001"), "#7F7F80");
  EXPECT_EQ(average_hex_colors("#FFFFF", "#000000"), std::nullopt);
  EXPECT_EQ(average_hex_colors("FFFFFF0", "#000000"), std::nullopt);
  EXPECT_EQ(average_hex_colors("#GG0000", "#000000"), std::nullopt);
}

TEST(Styles, Borders) {
  auto styles = parse(
      R"(<borders><border diagonalUp="1" diagonalDown="true"><left style="thin"><color rgb="FF112233"/></left>)"
      R"(<right><color rgb="FF112233"/></right><top style="none"/><bottom style="dashed"/><diagonal style="hair"/></border></borders>)"
      R"(<cellXfs><xf borderId="0"/><xf borderId="1"/></cellXfs>)");
  ASSERT_EQ(styles.styles.size(), 2u);
  const auto& s = styles.styles[0];
  ASSERT_TRUE(s.border_left);
  EXPECT_EQ(s.border_left->style, "thin");
  EXPECT_EQ(s.border_left->color, "#112233");
  EXPECT_FALSE(s.border_right);
  EXPECT_FALSE(s.border_top);
  ASSERT_TRUE(s.border_bottom);
  EXPECT_EQ(s.border_bottom->color, std::nullopt);
  EXPECT_EQ(s.border_diagonal->style, "hair");
  EXPECT_TRUE(s.diagonal_up);
  EXPECT_TRUE(s.diagonal_down);
  EXPECT_FALSE(s.border_vertical);
  // An index past the list leaves the fields absent.
  EXPECT_FALSE(styles.styles[1].border_left);
  EXPECT_FALSE(styles.styles[1].diagonal_up);
}

TEST(Styles, ProtectionThroughApplyProtectionAndXfId) {
  auto styles =
      parse(R"(<cellStyleXfs><xf><protection locked="0" hidden="1"/></xf><xf/></cellStyleXfs>)"
            R"(<cellXfs><xf applyProtection="1"><protection locked="0"/></xf>)"
            R"(<xf xfId="1"><protection locked="0"/></xf>)"
            R"(<xf xfId="0"/>)"
            R"(<xf applyProtection="true"><protection hidden="true"/></xf>)"
            R"(<xf xfId="9"/></cellXfs>)");
  ASSERT_EQ(styles.styles.size(), 5u);
  EXPECT_EQ(styles.styles[0].locked, false);
  // Without applyProtection the own protection is ignored; the first format
  // being unlocked makes every format without a value locked.
  EXPECT_EQ(styles.styles[1].locked, true);
  EXPECT_EQ(styles.styles[1].hidden, std::nullopt);
  EXPECT_EQ(styles.styles[2].locked, false);
  EXPECT_EQ(styles.styles[2].hidden, true);
  EXPECT_EQ(styles.styles[3].locked, true);
  EXPECT_EQ(styles.styles[3].hidden, true);
  EXPECT_EQ(styles.styles[4].locked, true);

  auto locked_first =
      parse(R"(<cellXfs><xf/><xf applyProtection="1"><protection locked="0"/></xf></cellXfs>)");
  EXPECT_EQ(locked_first.styles[0].locked, std::nullopt);
  EXPECT_EQ(locked_first.styles[1].locked, false);
}

TEST(Styles, ZipBombInTheStylesPartFailsCleanly) {
  TempDir dir;
  const std::string body = sheet(std::string(200'000, ' '));
  auto archive = Archive::open(
      testing_package::write_lying_package(dir, "bomb.xlsx", "xl/styles.xml", body, 1000));
  ASSERT_TRUE(archive);
  auto styles = read_styles(*archive, {}, {});
  ASSERT_FALSE(styles);
  EXPECT_EQ(styles.error(), EngineError::workbook("ZIP entry inflates past the size it declares."));
  EXPECT_TRUE(read_dxfs_and_table_styles(*archive, {}).empty());
}

}  // namespace
}  // namespace xlsx_engine
