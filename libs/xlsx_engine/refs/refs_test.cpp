#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "xlsx_engine/colour/style_flags.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {
namespace {

pugi::xml_document parse(const char* xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml)) << xml;
  return doc;
}

TEST(TextNumbers, UnsignedTextRules) {
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"1x", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned_text(c.text), c.want) << (c.text ? *c.text : "<absent>");
  }
}

TEST(TextNumbers, DecimalDoubleSyntax) {
  const struct {
    std::string_view text;
    std::optional<double> want;
  } cases[] = {
      {"0.5", 0.5},
      {"-0.25", -0.25},
      {"+3", 3.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e3", 1e3},
      {"1E+3", 1e3},
      {"2.5e-1", 0.25},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"INF", INFINITY},
      {"-Infinity", -INFINITY},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal_double(c.text), c.want) << c.text;
  }
  const auto nan = parse_decimal_double("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  // Short decimals are read without from_chars: the same bits, every digit
  // count and point position, signs and zeros included.
  std::mt19937_64 random(61);
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.1",
                                    "0.3",
                                    "-2.675",
                                    "999999999999999",
                                    "0.000000000000001",
                                    "123456789.012345",
                                    "9007199254740993",
                                    "1234567890123456",
                                    "00000000000000001"};
  for (int n = 0; n < 20000; ++n) {
    std::string digits = std::to_string(random() % 1'000'000'000'000'000ull);
    digits.resize(1 + random() % digits.size());
    const std::size_t point = random() % (digits.size() + 1);
    if (point < digits.size()) digits.insert(point, ".");
    texts.push_back((random() % 4 == 0 ? "-" : "") + digits);
  }
  for (const auto& text : texts) {
    const std::string_view unsigned_text =
        text[0] == '-' ? std::string_view(text).substr(1) : std::string_view(text);
    double want = 0;
    std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), want);
    if (text[0] == '-') want = -want;
    const auto got = parse_decimal_double(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want)) << text;
  }
}

TEST(CellRef, ParsesAndFailsWithWorkbookMessages) {
  EXPECT_EQ(parse_cell_ref("A1").value(), (CellPosition{0, 0}));
  EXPECT_EQ(parse_cell_ref("xfd1048576").value(), (CellPosition{1048575, 16383}));
  EXPECT_EQ(parse_cell_ref("A+1").value(), (CellPosition{0, 0}));
  EXPECT_EQ(parse_cell_ref("XFE1").value(), (CellPosition{0, 16384}));
  EXPECT_TRUE(parse_cell_ref(std::string(14, 'A') + "1"));
  for (std::string_view bad : {"A0", "1A", "A", "$A1", "A1B", ""}) {
    const auto r = parse_cell_ref(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, EngineError::Kind::Workbook);
    EXPECT_EQ(r.error().message, "Invalid cell address " + std::string(bad) + ".");
  }
  const auto overflow = parse_cell_ref(std::string(14, 'Z') + "1");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "Cell column overflows.");
}

TEST(AreaRef, OrdersCornersAndRefusesSheetPrefixes) {
  EXPECT_EQ(parse_area_ref("$A$1"), (CellRange{0, 0, 0, 0}));
  EXPECT_EQ(parse_area_ref("A1:B3"), (CellRange{0, 2, 0, 1}));
  EXPECT_EQ(parse_area_ref("B3:A1"), (CellRange{0, 2, 0, 1}));
  EXPECT_EQ(parse_area_ref("A3:B1"), (CellRange{0, 2, 0, 1}));
  EXPECT_EQ(parse_area_ref("A1:B2:C9"), (CellRange{0, 1, 0, 1}));  // third piece ignored
  EXPECT_EQ(parse_area_ref("Sheet1!A1"), std::nullopt);
  EXPECT_EQ(parse_area_ref("A0"), std::nullopt);
  EXPECT_EQ(parse_area_ref("A1:B0"), std::nullopt);

  struct Pivot {
    std::string location;
  };
  const std::vector<Pivot> pivots = {{"A3:C10"}, {"bogus"}, {"$E$1"}};
  EXPECT_EQ(collect_area_refs(pivots, [](const Pivot& p) { return p.location; }),
            (std::vector<CellRange>{{2, 9, 0, 2}, {0, 0, 4, 4}}));
}

TEST(StyleFlags, ThemeColorTextsKeepOrder) {
  EXPECT_EQ(theme_colors_to_hex({{31, 73, 125}, {0, 0xab, 255}}),
            (std::vector<std::string>{"#1F497D", "#00ABFF"}));
  EXPECT_TRUE(theme_colors_to_hex({}).empty());
}

TEST(StyleFlags, ComparesLookWithFirstStyle) {
  CellStyle base;
  base.font_family = "Calibri";
  base.font_size = 11.0;

  CellStyle theme_only = base;  // theme slot, tint, scheme and diagonals are not compared
  theme_only.fill_color_theme = 4;
  theme_only.font_color_tint = 0.5;
  theme_only.font_scheme = "minor";
  theme_only.diagonal_up = true;

  CellStyle bordered = base;
  bordered.border_left = CellBorder{"thin", std::nullopt};
  CellStyle bordered_twin = bordered;

  CellStyle bold = base;
  bold.bold = true;
  CellStyle locked = base;
  locked.locked = false;
  CellStyle filled = base;
  filled.fill_color = "#FFFFFF";

  EXPECT_EQ(style_differs_flags({base, theme_only, bold, locked, filled}),
            (std::vector<bool>{false, false, true, true, true}));
  // A border side always counts, even when the first style has the same one.
  EXPECT_EQ(style_differs_flags({bordered, bordered_twin}), (std::vector<bool>{true, true}));
  // Without styles the reference is the empty style.
  EXPECT_TRUE(style_differs_flags({}).empty());
  EXPECT_EQ(style_differs_flags({CellStyle{}}), (std::vector<bool>{false}));
}

TEST(XmlTree, MatchesLocalNamesOnly) {
  auto doc =
      parse(R"(<x:root xmlns:x="urn:x"><x:color r:val="1" val="2"/><a><color/></a></x:root>)");
  const pugi::xml_node root = doc.first_child();
  const pugi::xml_node color = find_child_element(root, "color");
  ASSERT_TRUE(color);
  EXPECT_EQ(attribute_by_local_name(color, "val"), "1");  // first in document order
  EXPECT_EQ(attribute_by_local_name(color, "Val"), std::nullopt);
  EXPECT_FALSE(find_child_element(find_child_element(root, "a"), "b"));
  EXPECT_FALSE(find_child_element(root, "b"));
  EXPECT_EQ(descendants_named(root, "color").size(), 2u);
}

TEST(XmlTree, AnchorsAndPivotFields) {
  auto doc = parse(R"(<wsDr><xdr:twoCellAnchor/><oneCellAnchor/><absoluteAnchor/><pic/>
    <pivotTableDefinition><pivotFields><pivotField a="1"><items><pivotField a="2"/></items>
    </pivotField><pivotField a="3"/></pivotFields></pivotTableDefinition></wsDr>)");
  std::vector<bool> anchors;
  for (const auto& n : doc.first_child().children()) anchors.push_back(is_drawing_anchor(n));
  EXPECT_EQ(anchors, (std::vector<bool>{true, true, true, false, false}));
  std::vector<std::string> order;
  for (const auto& f : collect_pivot_fields(doc)) order.push_back(f.attribute("a").value());
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(XmlTree, RichValueIndexOfEachBk) {
  auto doc = parse(R"(<valueMetadata><bk><rc/><x><rvb i="7"/></x><rvb i="9"/></bk>
    <other/><bk/><bk><rvb/></bk><bk><rvb i="+3"/></bk><bk><rvb i="x"/></bk></valueMetadata>)");
  EXPECT_EQ(
      rich_value_index_of_bk(doc.first_child().children()),
      (std::vector<std::optional<std::uint64_t>>{7, std::nullopt, std::nullopt, 3, std::nullopt}));
}

TEST(XmlTree, ScaledPathPoints) {
  auto doc = parse(R"(<path><moveTo><pt x="10" y="20"/></moveTo><lnTo><pt x="5"/></lnTo>
    <lnTo><pt x="1.5" y="bad"/></lnTo><cubicBezTo><a:pt x="2" y="-4"/></cubicBezTo></path>)");
  EXPECT_EQ(scaled_path_points(doc.first_child(), 0.5, 2.0),
            (std::vector<std::pair<double, double>>{{5.0, 40.0}, {1.0, -8.0}}));
}

}  // namespace
}  // namespace xlsx_engine
