#include "xlsx_engine/colour/theme.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

pugi::xml_document parse(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc;
}

// A theme part whose colour slots are given in the order listed; a slot text
// is the whole inner XML of that slot element.
std::string theme_xml(const std::vector<std::pair<std::string, std::string>>& slots,
                      const std::string& extra = "") {
  std::string xml =
      R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements>)"
      R"(<a:clrScheme name="Office">)";
  for (const auto& [name, inner] : slots) xml += "<a:" + name + ">" + inner + "</a:" + name + ">";
  xml += "</a:clrScheme>" + extra + "</a:themeElements></a:theme>";
  return xml;
}

std::vector<std::pair<std::string, std::string>> office_slots_dark_first() {
  return {
      {"dk1", R"(<a:sysClr val="windowText" lastClr="000000"/>)"},
      {"lt1", R"(<a:sysClr val="window" lastClr="FFFFFF"/>)"},
      {"dk2", R"(<a:srgbClr val="1F497D"/>)"},
      {"lt2", R"(<a:srgbClr val="EEECE1"/>)"},
      {"accent1", R"(<a:srgbClr val="4F81BD"/>)"},
      {"accent2", R"(<a:srgbClr val="C0504D"/>)"},
      {"accent3", R"(<a:srgbClr val="9BBB59"/>)"},
      {"accent4", R"(<a:srgbClr val="8064A2"/>)"},
      {"accent5", R"(<a:srgbClr val="4BACC6"/>)"},
      {"accent6", R"(<a:srgbClr val="F79646"/>)"},
      {"hlink", R"(<a:srgbClr val="0000FF"/>)"},
      {"folHlink", R"(<a:srgbClr val="800080"/>)"},
  };
}

const char* kFillStyles = R"(<a:fmtScheme><a:fillStyleLst>
  <a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
  <a:gradFill rotWithShape="1"><a:gsLst>
    <a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="50000"/><a:satMod val="300000"/></a:schemeClr></a:gs>
    <a:gs pos="35000"><a:srgbClr val="FFFFFF"><a:tint val="37000"/><a:alpha/></a:srgbClr></a:gs>
    <a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="x"/><a:lumMod val="15000"/></a:schemeClr></a:gs>
    <a:gs><a:schemeClr val="phClr"/></a:gs>
    <a:gs pos="50000"><a:prstClr val="black"/></a:gs>
  </a:gsLst></a:gradFill>
  <!-- comments are not entries -->
  <a:gradFill><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr"/></a:gs></a:gsLst></a:gradFill>
  <a:gradFill><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr"/></a:gs>
    <a:gs pos="100000"><a:schemeClr val="phClr"/></a:gs></a:gsLst><a:lin ang="2700000" scaled="1"/></a:gradFill>
</a:fillStyleLst></a:fmtScheme>)";

TEST(Theme, ColoursComeInThemeIndexOrder) {
  const auto doc = parse(theme_xml(office_slots_dark_first()));
  const ThemePalette palette = read_theme_colors(doc);
  ASSERT_EQ(palette.colors.size(), 12u);
  EXPECT_EQ(palette.colors[0], (RgbTriple{0xFF, 0xFF, 0xFF}));  // lt1 although dk1 comes first
  EXPECT_EQ(palette.colors[1], (RgbTriple{0, 0, 0}));
  EXPECT_EQ(palette.colors[2], (RgbTriple{0xEE, 0xEC, 0xE1}));
  EXPECT_EQ(palette.colors[3], (RgbTriple{0x1F, 0x49, 0x7D}));
  EXPECT_EQ(palette.colors[11], (RgbTriple{0x80, 0, 0x80}));
  EXPECT_TRUE(palette.fill_styles.empty());
  EXPECT_TRUE(palette.indexed_palette.empty());
  EXPECT_EQ(resolve_color_hex({}, {}, "4", "-0.249977111117893", palette), "#376092");
}

TEST(Theme, SrgbWithoutValFallsBackToSysClr) {
  auto slots = office_slots_dark_first();
  slots[0].second = R"(<a:srgbClr/><a:sysClr val="windowText" lastClr="000000"/>)";
  const ThemePalette palette = read_theme_colors(parse(theme_xml(slots)));
  ASSERT_EQ(palette.colors.size(), 12u);
  EXPECT_EQ(palette.colors[1], (RgbTriple{0, 0, 0}));
}

TEST(Theme, AnyUnusableSlotEmptiesThePalette) {
  const struct {
    const char* what;
    std::function<void(std::vector<std::pair<std::string, std::string>>&)> change;
  } cases[] = {
      {"folHlink missing", [](auto& s) { s.pop_back(); }},
      {"sysClr without lastClr", [](auto& s) { s[4].second = R"(<a:sysClr val="windowText"/>)"; }},
      {"unparsable val", [](auto& s) { s[5].second = R"(<a:srgbClr val="#C0504D"/>)"; }},
      {"srgbClr val that does not parse is not rescued by sysClr",
       [](auto& s) { s[6].second = R"(<a:srgbClr val="zz"/><a:sysClr lastClr="000000"/>)"; }},
      {"no colour child", [](auto& s) { s[7].second = R"(<a:prstClr val="black"/>)"; }},
  };
  for (const auto& c : cases) {
    auto slots = office_slots_dark_first();
    c.change(slots);
    const ThemePalette palette = read_theme_colors(parse(theme_xml(slots, kFillStyles)));
    EXPECT_TRUE(palette.colors.empty()) << c.what;
    EXPECT_TRUE(palette.fill_styles.empty()) << c.what;
    // theme="4" then falls through to the other sources.
    EXPECT_EQ(resolve_color_hex({}, "2", "4", {}, palette), "#FF0000") << c.what;
  }
  EXPECT_TRUE(read_theme_colors(parse("<a:theme/>")).colors.empty());
}

TEST(Theme, FillStylesKeepTheirPositions) {
  const ThemePalette palette =
      read_theme_colors(parse(theme_xml(office_slots_dark_first(), kFillStyles)));
  ASSERT_EQ(palette.fill_styles.size(), 4u);
  EXPECT_FALSE(palette.fill_styles[0]);  // solidFill
  ASSERT_TRUE(palette.fill_styles[1]);
  const ThemeGradient& g = *palette.fill_styles[1];
  EXPECT_DOUBLE_EQ(g.angle, 90.0);  // no lin
  // The gs without pos and the one whose only colour is prstClr are left out.
  ASSERT_EQ(g.stops.size(), 3u);
  EXPECT_DOUBLE_EQ(g.stops[1].position, 0.35);
  EXPECT_EQ(g.stops[0].modifiers, (std::vector<ColorModifier>{{"tint", 0.5}, {"satMod", 3.0}}));
  EXPECT_EQ(g.stops[1].modifiers, (std::vector<ColorModifier>{{"tint", 0.37}}));
  EXPECT_EQ(g.stops[2].modifiers, (std::vector<ColorModifier>{{"lumMod", 0.15}}));
  EXPECT_FALSE(palette.fill_styles[2]);  // a single stop is no gradient
  ASSERT_TRUE(palette.fill_styles[3]);
  EXPECT_DOUBLE_EQ(palette.fill_styles[3]->angle, 45.0);
}

TEST(Theme, IndexedPaletteEntries) {
  ThemePalette palette;
  palette.indexed_palette = {"stale"};
  read_indexed_colors(parse("<styleSheet><fonts/></styleSheet>"), palette);
  EXPECT_EQ(palette.indexed_palette, (std::vector<std::string>{"stale"}));  // no element: unchanged

  read_indexed_colors(parse(R"(<styleSheet><colors><indexedColors>
      <rgbColor rgb="FF00FF00"/><rgbColor rgb="00FF00"/><rgbColor/><x:rgbColor rgb="abc"/>
    </indexedColors></colors></styleSheet>)"),
                      palette);
  EXPECT_EQ(palette.indexed_palette, (std::vector<std::string>{"00FF00", "00FF00", "abc"}));
  // An entry that is no colour text gives no colour rather than the built-in one.
  EXPECT_EQ(resolve_color_hex({}, "2", {}, {}, palette), std::nullopt);

  read_indexed_colors(parse("<styleSheet><colors><indexedColors/></colors></styleSheet>"), palette);
  EXPECT_TRUE(palette.indexed_palette.empty());
  EXPECT_EQ(resolve_color_hex({}, "2", {}, {}, palette), "#FF0000");
}

TEST(Theme, Fonts) {
  const auto fonts = [](const std::string& scheme) {
    return read_theme_fonts(parse(theme_xml(
        office_slots_dark_first(), "<a:fontScheme name=\"Office\">" + scheme + "</a:fontScheme>")));
  };
  const auto full =
      fonts(R"(<a:majorFont><a:latin typeface="Cambria"/><a:ea typeface=""/></a:majorFont>
      <a:minorFont><a:latin typeface="Calibri"/><a:ea typeface="MS Mincho"/></a:minorFont>)");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, "Cambria");
  EXPECT_EQ(full->minor, "Calibri");
  EXPECT_EQ(full->minor_ea, "MS Mincho");

  const auto no_ea = fonts(R"(<a:majorFont><a:latin typeface="Cambria"/></a:majorFont>
      <a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/></a:minorFont>)");
  ASSERT_TRUE(no_ea);
  EXPECT_EQ(no_ea->minor_ea, std::nullopt);

  EXPECT_FALSE(fonts(R"(<a:majorFont><a:latin typeface="Calibri Light"/></a:majorFont>
      <a:minorFont><a:latin typeface=""/></a:minorFont>)"));
  EXPECT_FALSE(fonts(R"(<a:majorFont><a:latin typeface="Calibri Light"/></a:majorFont>)"));
  // Only the first majorFont counts.
  EXPECT_FALSE(fonts(R"(<a:majorFont/><a:majorFont><a:latin typeface="Cambria"/></a:majorFont>
      <a:minorFont><a:latin typeface="Calibri"/></a:minorFont>)"));
  EXPECT_FALSE(read_theme_fonts(parse("<a:theme/>")));
}

}  // namespace
}  // namespace xlsx_engine

namespace xlsx_engine {
namespace {

// A real package on disk with the given entries.
std::filesystem::path write_package(
    const pelto::test::TempDir& dir,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  const auto path = dir / "book.xlsx";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

TEST(ThemePart, ReadsThemeAndStylesFromThePackage) {
  pelto::test::TempDir dir;
  const std::string theme =
      theme_xml(office_slots_dark_first(),
                std::string("<a:fontScheme><a:majorFont><a:latin typeface=\"Cambria\"/>"
                            "</a:majorFont><a:minorFont><a:latin typeface=\"Calibri\"/>"
                            "</a:minorFont></a:fontScheme>") +
                    kFillStyles);
  const std::string styles =
      R"(<styleSheet><colors><indexedColors><rgbColor rgb="FF123456"/></indexedColors></colors></styleSheet>)";
  auto archive = Archive::open(
      write_package(dir, {{"xl/theme/theme1.xml", theme}, {"xl/styles.xml", styles}}));
  ASSERT_TRUE(archive);

  auto palette = read_theme_colors(*archive);
  ASSERT_TRUE(palette);
  EXPECT_EQ(palette->colors.size(), 12u);
  EXPECT_EQ(palette->fill_styles.size(), 4u);
  ASSERT_TRUE(read_indexed_colors(*archive, *palette));
  EXPECT_EQ(palette->indexed_palette, (std::vector<std::string>{"123456"}));
  auto fonts = read_theme_fonts(*archive);
  ASSERT_TRUE(fonts);
  ASSERT_TRUE(*fonts);
  EXPECT_EQ((*fonts)->major, "Cambria");
}

TEST(ThemePart, MissingPartsAreEmptyAndBadXmlIsAWorkbookError) {
  pelto::test::TempDir dir;
  auto archive = Archive::open(write_package(dir, {{"xl/workbook.xml", "<workbook/>"}}));
  ASSERT_TRUE(archive);
  auto palette = read_theme_colors(*archive);
  ASSERT_TRUE(palette);
  EXPECT_TRUE(palette->colors.empty());
  palette->indexed_palette = {"AAAAAA"};
  ASSERT_TRUE(read_indexed_colors(*archive, *palette));
  EXPECT_EQ(palette->indexed_palette, (std::vector<std::string>{"AAAAAA"}));
  auto fonts = read_theme_fonts(*archive);
  ASSERT_TRUE(fonts);
  EXPECT_FALSE(*fonts);

  pelto::test::TempDir bad_dir;
  auto bad = Archive::open(write_package(
      bad_dir, {{"xl/theme/theme1.xml", "<a:theme><a:clrScheme>"}, {"xl/styles.xml", "<x"}}));
  ASSERT_TRUE(bad);
  const auto theme_error = read_theme_colors(*bad);
  ASSERT_FALSE(theme_error);
  EXPECT_EQ(theme_error.error().kind, EngineError::Kind::Workbook);
  EXPECT_TRUE(theme_error.error().message.starts_with("Invalid XML in theme1.xml: "))
      << theme_error.error().message;
  ThemePalette untouched;
  const auto styles_error = read_indexed_colors(*bad, untouched);
  ASSERT_FALSE(styles_error);
  EXPECT_TRUE(styles_error.error().message.starts_with("Invalid XML in styles.xml: "));
}

TEST(ThemePart, ThemeInflatingPastItsDeclaredSizeFailsCleanly) {
  pelto::test::TempDir dir;
  const std::string theme = theme_xml(office_slots_dark_first(), std::string(200'000, ' '));
  auto archive = Archive::open(
      testing_package::write_lying_package(dir, "bomb.xlsx", "xl/theme/theme1.xml", theme, 1000));
  ASSERT_TRUE(archive);
  auto palette = read_theme_colors(*archive);
  ASSERT_FALSE(palette);
  EXPECT_EQ(palette.error(),
            EngineError::workbook("ZIP entry inflates past the size it declares."));
}

}  // namespace
}  // namespace xlsx_engine
