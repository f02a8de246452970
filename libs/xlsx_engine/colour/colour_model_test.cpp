#include "xlsx_engine/colour/colour_model.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "tests/support/peers.hpp"

namespace xlsx_engine {
namespace {

constexpr PackedRgb hex(std::uint32_t rrggbb) {
  return pack_rgb(static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
                  static_cast<std::uint8_t>(rrggbb));
}

ThemePalette office_palette() {
  ThemePalette p;
  p.colors = {{0xFF, 0xFF, 0xFF}, {0, 0, 0},          {0xEE, 0xEC, 0xE1}, {0x1F, 0x49, 0x7D},
              {0x4F, 0x81, 0xBD}, {0xC0, 0x50, 0x4D}, {0x9B, 0xBB, 0x59}, {0x80, 0x64, 0xA2},
              {0x4B, 0xAC, 0xC6}, {0xF7, 0x96, 0x46}, {0, 0, 0xFF},       {0x80, 0, 0x80}};
  return p;
}

TEST(ColourModel, TintWorkedValues) {
  const struct {
    std::uint32_t color;
    double tint;
    const char* want;
  } cases[] = {
      {0xFFFFFF, -0.25, "#BFBFBF"},
      {0xFFFFFF, -0.0499893185216834, "#F2F2F2"},
      {0x4F81BD, 0.3999755851924192, "#95B3D7"},
      {0x4F81BD, -0.249977111117893, "#376092"},
      {0x1F497D, 0.7999816888943144, "#C6D9F1"},
      {0x000000, 0.5, "#808080"},  // lightness 0.5 is 127.5, which rounds away from zero
      {0xFF0000, 0.5, "#FF8080"},
      {0x4F81BD, 1.0, "#FFFFFF"},
      {0x4F81BD, -1.0, "#000000"},
      {0x4F81BD, 0.0, "#4F81BD"},
      {0x4F81BD, std::numeric_limits<double>::quiet_NaN(), "#000000"},
      {0x4F81BD, 5.0, "#FFFFFF"},
      {0x4F81BD, -3.0, "#000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tinted_hex(hex(c.color), c.tint), c.want)
        << std::hex << c.color << " @ " << c.tint;
  }
}

TEST(ColourModel, HslRoundTripsPrimaries) {
  for (std::uint32_t c : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0x808080u, 0x1F497Du, 0xC0504Du}) {
    const Hsl hsl = rgb_to_hsl(hex(c));
    EXPECT_EQ(hsl_to_rgb(hsl.hue, hsl.saturation, hsl.lightness), hex(c)) << std::hex << c;
  }
  const Hsl blue = rgb_to_hsl(hex(0x0000FF));
  EXPECT_DOUBLE_EQ(blue.hue, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(blue.saturation, 1.0);
  EXPECT_DOUBLE_EQ(blue.lightness, 0.5);
}

TEST(ColourModel, ResolvePrecedenceAndFallbacks) {
  const ThemePalette theme = office_palette();
  ThemePalette custom = theme;
  custom.indexed_palette = {"010101", "020202", "030303", "040404", "050505",
                            "060606", "070707", "080808", "090909", "0a0b0c"};
  const ThemePalette none;
  using O = std::optional<std::string_view>;
  const struct {
    O rgb, indexed, theme_slot, tint;
    const ThemePalette* palette;
    std::optional<std::string> want;
  } cases[] = {
      // theme first, then rgb, then indexed
      {"FF00FF00", {}, "1", {}, &theme, "#000000"},
      {"FF00FF00", {}, "12", {}, &theme, "#00FF00"},
      {{}, "2", "x", {}, &theme, "#FF0000"},
      {{}, {}, "3", "0.7999816888943144", &theme, "#C6D9F1"},
      {{}, {}, "0", "abc", &theme, "#FFFFFF"},  // an unreadable tint counts as 0
      {{}, {}, "4", "NaN", &theme, "#000000"},
      {{}, {}, "4", "5", &theme, "#FFFFFF"},
      {{}, {}, "4", "-3", &theme, "#000000"},
      {{}, {}, "4", {}, &none, std::nullopt},
      // rgb texts: six or eight hexadecimal digits, upper-cased; anything else is no colour
      {"FF00ff00", {}, {}, {}, &theme, "#00FF00"},
      {"1f497d", {}, {}, {}, &theme, "#1F497D"},
      {"abc", {}, {}, {}, &theme, std::nullopt},
      {"", {}, {}, {}, &theme, std::nullopt},
      {"GG00FF00", {}, {}, {}, &theme, std::nullopt},
      {"#1F497D", {}, {}, {}, &theme, std::nullopt},
      {"zzzzzz", "2", {}, {}, &theme, "#FF0000"},  // an unusable rgb lets indexed speak
      // indexed: the workbook palette for 0-63 it covers, the built-in table otherwise
      {{}, "64", {}, {}, &custom, "#000000"},
      {{}, "65", {}, {}, &custom, "#FFFFFF"},
      {{}, "66", {}, {}, &none, std::nullopt},
      {{}, "+8", {}, {}, &none, "#000000"},
      {{}, "18", {}, {}, &none, "#000080"},
      {{}, "-1", {}, {}, &none, std::nullopt},
      {{}, " 1", {}, {}, &none, std::nullopt},
      {{}, "9", {}, {}, &custom, "#0A0B0C"},
      {{}, "10", {}, {}, &custom, "#FF0000"},
      {{}, {}, {}, {}, &theme, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_color_hex(c.rgb, c.indexed, c.theme_slot, c.tint, *c.palette), c.want)
        << "rgb=" << c.rgb.value_or("-") << " indexed=" << c.indexed.value_or("-")
        << " theme=" << c.theme_slot.value_or("-") << " tint=" << c.tint.value_or("-");
  }
}

TEST(ColourModel, ParseHexRgb) {
  EXPECT_EQ(parse_hex_rgb("1f497d"), pack_rgb(0x1F, 0x49, 0x7D));
  EXPECT_EQ(parse_hex_rgb("801F497D"), pack_rgb(0x1F, 0x49, 0x7D));
  EXPECT_EQ(parse_hex_rgb("+F+F+F"), pack_rgb(0x0F, 0x0F, 0x0F));
  EXPECT_EQ(parse_hex_rgb("#1F497D"), std::nullopt);
  EXPECT_EQ(parse_hex_rgb("1F497"), std::nullopt);
  EXPECT_EQ(parse_hex_rgb("1F49G7"), std::nullopt);
  EXPECT_EQ(parse_hex_rgb("F+0000"), std::nullopt);
  EXPECT_EQ(parse_hex_rgb("\xC3\xA9"
                          "0000"),
            std::nullopt);
  EXPECT_EQ(format_rgb_hex(pack_rgb(31, 73, 125)), "#1F497D");
}

TEST(ColourModel, ThemeTintAttributes) {
  const struct {
    const char* xml;
    std::optional<std::uint64_t> theme;
    std::optional<double> tint;
  } cases[] = {
      {R"(<c theme="3" tint="2"/>)", 3, 1.0},
      {R"(<c theme="3" tint="-0.5"/>)", 3, -0.5},
      {R"(<c theme="3" tint="0"/>)", 3, std::nullopt},
      {R"(<c theme="3" tint="-0"/>)", 3, std::nullopt},
      {R"(<c theme="3" tint="inf"/>)", 3, std::nullopt},
      {R"(<c theme="3" tint="nan"/>)", 3, std::nullopt},
      {R"(<c theme="3"/>)", 3, std::nullopt},
      {R"(<c theme="12" tint="0.5"/>)", std::nullopt, std::nullopt},
      {R"(<c tint="0.5"/>)", std::nullopt, std::nullopt},
      {R"(<c x:theme="+2" x:tint="0.25"/>)", 2, 0.25},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.xml));
    const ThemeTint got = read_theme_tint_attrs(doc.first_child(), 12);
    EXPECT_EQ(got.theme, c.theme) << c.xml;
    EXPECT_EQ(got.tint, c.tint) << c.xml;
  }
}

TEST(ColourModel, GradientStopsSkipUnusableStops) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<gradientFill degree="90">
      <stop position="0"><color theme="4"/></stop>
      <stop><color rgb="FFFF0000"/></stop>
      <stop position="x"><color rgb="FFFF0000"/></stop>
      <stop position="0.5"><color/><color rgb="FF00FF00"/></stop>
      <stop position="0.75"/>
      <x:stop position="1.5"><x:color rgb="FF0000FF"/></x:stop>
    </gradientFill>)"));
  EXPECT_EQ(gradient_stops(doc.first_child(), office_palette()),
            (std::vector<GradientStop>{{0.0, "#4F81BD"}, {1.5, "#0000FF"}}));
}

// The built-in palette against an independent copy: openpyxl's COLOR_INDEX
// (Debian's python3-openpyxl), which carries the alpha byte in front.
TEST(ColourModel, BuiltinPaletteMatchesOpenpyxl) {
  std::string output;
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string command = std::string(python) +
                                " -c \"from openpyxl.styles.colors import COLOR_INDEX;"
                                " print(' '.join(COLOR_INDEX[:64]))\" 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) continue;
    char buffer[4096];
    output.clear();
    while (std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    if (!output.empty()) break;
  }
  PELTO_REQUIRE_PEER(!output.empty(), "python3 with openpyxl");
  std::vector<std::string> reference;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find_first_of(" \n", start);
    if (end != start) reference.push_back(output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(reference.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(reference[i].substr(2), kBuiltinIndexedPalette[i]) << "index " << i;
  }
  EXPECT_EQ(kBuiltinIndexedPalette[64], "000000");
  EXPECT_EQ(kBuiltinIndexedPalette[65], "FFFFFF");
}

}  // namespace
}  // namespace xlsx_engine
