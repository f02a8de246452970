#include "xlsx_engine/visuals/colors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/visuals/test_theme.hpp"

namespace xlsx_engine {
namespace {

using testing_theme::office_palette;

class DrawingColours : public ::testing::Test {
 protected:
  pugi::xml_node parse(const std::string& xml) {
    docs_.emplace_back(std::make_unique<pugi::xml_document>());
    EXPECT_TRUE(docs_.back()->load_string(("<a:root xmlns:a=\"a\">" + xml + "</a:root>").c_str()));
    return docs_.back()->document_element();
  }
  std::vector<std::unique_ptr<pugi::xml_document>> docs_;
};

TEST_F(DrawingColours, ColourChoicesAndModifiers) {
  const ThemePalette twelve = office_palette();
  ThemePalette four = twelve;
  four.colors.resize(4);
  struct Case {
    const char* xml;
    const ThemePalette* palette;
    std::optional<std::string> colour;
  };
  const Case cases[] = {
      {R"(<a:srgbClr val="FF0000"><a:lumMod val="50000"/><a:lumOff val="50000"/></a:srgbClr>)",
       &twelve, "#FF8080"},
      {R"(<a:srgbClr val="4472C4"><a:alpha val="50000"/></a:srgbClr>)", &twelve, "#A2B9E2"},
      {R"(<a:srgbClr val="80FF00"><a:shade val="50000"/><a:tint val="50000"/></a:srgbClr>)",
       &twelve, "#A0BF80"},
      {R"(<a:srgbClr val="80FF00"><a:tint val="50000"/><a:shade val="50000"/></a:srgbClr>)",
       &twelve, "#608040"},
      {R"(<a:srgbClr val="80FF0011"/>)", &twelve, "#FF0011"},
      {R"(<a:srgbClr val="red"><a:lumMod val="50000"/></a:srgbClr>)", &twelve, "#red"},
      {R"(<a:srgbClr/>)", &twelve, std::nullopt},
      {R"(<a:srgbClr val="808040"><a:satMod val="200000"/></a:srgbClr>)", &twelve, "#A0A020"},
      {R"(<a:srgbClr val="4472C4"><a:lumMod val="75000"/></a:srgbClr>)", &twelve, "#335693"},
      {R"(<a:srgbClr val="4472C4"><a:hueMod val="50000"/><a:lumMod/></a:srgbClr>)", &twelve,
       "#4472C4"},
      {R"(<a:schemeClr val="accent1"/>)", &twelve, "#4472C4"},
      {R"(<a:schemeClr val="accent1"/>)", &four, std::nullopt},
      {R"(<a:schemeClr val="tx1"/>)", &twelve, "#000000"},
      {R"(<a:schemeClr val="bg2"/>)", &twelve, "#E7E6E6"},
      {R"(<a:schemeClr val="hlink"/>)", &twelve, std::nullopt},
      {R"(<a:schemeClr val="accent"/>)", &twelve, std::nullopt},
      {R"(<a:sysClr val="windowText" lastClr="000000"/>)", &twelve, "#000000"},
      {R"(<a:sysClr val="window"/>)", &twelve, "#FFFFFF"},
      {R"(<a:sysClr val="menu"/>)", &twelve, std::nullopt},
      // The kind decides, not the order: srgbClr wins over an earlier schemeClr.
      {R"(<a:gs><a:schemeClr val="accent2"/><a:srgbClr val="010203"/></a:gs>)", &twelve, "#010203"},
      {R"(<a:prstClr val="red"/>)", &twelve, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_color_choice(parse(c.xml), *c.palette), c.colour) << c.xml;
  }
}

TEST_F(DrawingColours, FillColoursTakeSolidFillsOutsideOutlinesThenGradients) {
  const ThemePalette palette = office_palette();
  struct Case {
    const char* xml;
    std::optional<std::string> colour;
  };
  const Case cases[] = {
      {R"(<a:spPr><a:ln><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:ln>)"
       R"(<a:gradFill><a:gsLst><a:gs pos="0"><a:srgbClr val="000000"/></a:gs><a:gs pos="100000"><a:srgbClr val="FFFFFF"/></a:gs></a:gsLst></a:gradFill></a:spPr>)",
       "#7F7F7F"},
      {R"(<a:spPr><a:gradFill><a:gsLst><a:gs pos="100000"><a:srgbClr val="000000"/></a:gs>)"
       R"(<a:gs pos="0"><a:srgbClr val="FFFFFF"/></a:gs><a:gs pos="50000"><a:srgbClr val="FF0000"/></a:gs>)"
       R"(<a:gs pos="x"><a:srgbClr val="00FF00"/></a:gs></a:gsLst></a:gradFill></a:spPr>)",
       "#7F7F7F"},
      {R"(<a:spPr><a:solidFill><a:prstClr val="red"/></a:solidFill><a:gradFill><a:gsLst><a:gs pos="0"><a:srgbClr val="000000"/></a:gs></a:gsLst></a:gradFill></a:spPr>)",
       std::nullopt},
      {R"(<a:spPr><a:gradFill><a:gsLst><a:gs pos="0"><a:schemeClr val="accent2"/></a:gs></a:gsLst></a:gradFill></a:spPr>)",
       "#ED7D31"},
      {R"(<a:spPr><a:ln><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:ln></a:spPr>)",
       std::nullopt},
      {R"(<a:rPr><a:solidFill><a:schemeClr val="accent1"><a:lumMod val="50000"/></a:schemeClr></a:solidFill></a:rPr>)",
       "#223962"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fill_color(parse(c.xml), palette), c.colour) << c.xml;
}

// The HSL conversions against Python's colorsys on a spread of colours.
TEST(HslConversions, AgreeWithColorsys) {
  PELTO_REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import colorsys' 2>/dev/null") == 0,
                     "python3");
  std::vector<PackedRgb> colours;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 64; ++i) {
    seed = seed * 1664525u + 1013904223u;
    colours.push_back(seed >> 8 & 0xFFFFFF);
  }
  colours.push_back(pack_rgb(128, 128, 128));
  std::ostringstream script;
  script << "import colorsys\nfor v in [";
  for (PackedRgb c : colours) script << c << ",";
  script << "]:\n"
            "  r, g, b = (v & 255) / 255, (v >> 8 & 255) / 255, (v >> 16 & 255) / 255\n"
            "  h, l, s = colorsys.rgb_to_hls(r, g, b)\n"
            "  back = [min(255, int(x * 255 + 0.5)) for x in colorsys.hls_to_rgb(h, l, s)]\n"
            "  print('%.15f %.15f %.15f %d %d %d' % (h, s, l, back[0], back[1], back[2]))\n";
  pelto::test::TempDir dir;
  dir.write("hsl.py", script.str());
  const auto ran = pelto::test::run_command("/usr/bin/python3 " + (dir / "hsl.py").string());
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::istringstream lines(ran.out);
  for (PackedRgb c : colours) {
    double h, s, l;
    unsigned r, g, b;
    ASSERT_TRUE(lines >> h >> s >> l >> r >> g >> b);
    const Hsl ours = rgb_to_hsl(c);
    EXPECT_NEAR(ours.hue, h, 1e-12) << c;
    EXPECT_NEAR(ours.saturation, s, 1e-12) << c;
    EXPECT_NEAR(ours.lightness, l, 1e-12) << c;
    EXPECT_EQ(hsl_to_rgb(h, s, l), pack_rgb(r, g, b)) << c;
    EXPECT_EQ(hsl_to_rgb(ours.hue, ours.saturation, ours.lightness), c) << c;
  }
}

}  // namespace
}  // namespace xlsx_engine
