#include "xlsx_engine/sheet/sparklines.hpp"

#include <gtest/gtest.h>

namespace xlsx_engine {
namespace {

constexpr const char* kUri = "{05C60535-1F16-4fd2-B633-F4F36F0B64E0}";

std::string sheet(const std::string& groups, const std::string& uri = kUri) {
  return R"(<worksheet xmlns="m" xmlns:x14="x" xmlns:xm="xm"><extLst><ext uri="{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}"><x14:sparklineGroups><x14:sparklineGroup><x14:sparklines><x14:sparkline><xm:f>Other!A1:A2</xm:f><xm:sqref>Z9</xm:sqref></x14:sparkline></x14:sparklines></x14:sparklineGroup></x14:sparklineGroups></ext><ext uri=")" +
         uri + R"("><x14:sparklineGroups>)" + groups +
         "</x14:sparklineGroups></ext></extLst></worksheet>";
}

std::string group(const std::string& attrs, const std::string& inner) {
  return "<x14:sparklineGroup " + attrs + ">" + inner + "</x14:sparklineGroup>";
}

std::string line(const std::string& f, const std::string& sqref) {
  return "<x14:sparkline><xm:f>" + f + "</xm:f><xm:sqref>" + sqref + "</xm:sqref></x14:sparkline>";
}

std::vector<SparklineGroup> read(const std::string& text) {
  auto groups = read_sheet_extensions(text);
  EXPECT_TRUE(groups.has_value()) << groups.error().message;
  return groups ? *groups : std::vector<SparklineGroup>{};
}

TEST(Sparklines, GroupsTypesColoursCellsAndSources) {
  const auto groups = read(sheet(
      group(R"(type="Column")",
            R"(<x14:colorSeries rgb="FF376092"/><x14:colorNegative theme="5"/>)" +
                line(" Sheet1!A2:F2 ", " B2 C3") + line("Sheet1!A1<!-- split -->:A3", "B3")) +
      group(R"(type="column")", R"(<x14:colorSeries rgb=" a7ff00 "/>)" + line("S!A1:B1", "D1")) +
      group(R"(type="stacked")",
            R"(<x14:colorSeries rgb="FF0000FF"/><x14:colorSeries/>)" + line("S!A1:B1", "E1")) +
      group("", R"(<x14:colorSeries rgb="12345"/>)" + line("S!A1", "") + line("", "F1")) +
      group(R"(type="win")", line("S!A&amp;B", "G1")) + R"(<x14:sparklineGroup type="column"/>)"));
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].type, "line");
  EXPECT_EQ(groups[0].color, "#376092");
  EXPECT_EQ(groups[0].negative_color, std::nullopt);
  ASSERT_EQ(groups[0].cells.size(), 2u);
  EXPECT_EQ(groups[0].cells[0].cell, "B2");
  EXPECT_EQ(groups[0].cells[0].source_ref, "Sheet1!A2:F2");
  EXPECT_EQ(groups[0].cells[1].source_ref, "Sheet1!A1:A3");
  EXPECT_EQ(groups[1].type, "column");
  EXPECT_EQ(groups[1].color, "#A7FF00");
  EXPECT_EQ(groups[2].type, "stacked");
  EXPECT_EQ(groups[2].color, std::nullopt);
  // The group whose sparklines all lack a cell or a source is not reported.
  EXPECT_EQ(groups[3].type, "line");
  EXPECT_EQ(groups[3].cells[0].source_ref, "S!A&B");
}

TEST(Sparklines, UriCaseOtherExtensionsAndLimits) {
  const auto lower =
      read(sheet(group("", line("S!A1:B1", "A1")), "{05c60535-1f16-4fd2-b633-f4f36f0b64e0}"));
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_TRUE(
      read(sheet(group("", line("S!A1:B1", "A1")), "{00000000-0000-0000-0000-000000000000}"))
          .empty());
  EXPECT_TRUE(read("<worksheet><sheetViews/></worksheet>").empty());

  std::string many;
  for (int i = 0; i < 600; ++i) many += line("S!A1:B1", "A" + std::to_string(i + 1));
  std::string groups = group("", many);
  for (int i = 0; i < 119; ++i) groups += group("", line("S!A1:B1", "C1"));
  const auto limited = read(sheet(groups));
  ASSERT_EQ(limited.size(), 100u);
  EXPECT_EQ(limited[0].cells.size(), 500u);
  EXPECT_EQ(limited[0].cells.back().cell, "A500");
}

TEST(Sparklines, MalformedSkeletonsFail) {
  EXPECT_FALSE(read_sheet_extensions("<worksheet><extLst></ext></worksheet>").has_value());
  EXPECT_FALSE(read_sheet_extensions(sheet(group(R"(type="a&nope;")", ""))).has_value());
  EXPECT_FALSE(read_sheet_extensions(sheet(group("", line("S!A&#xFFFFFFF;", "A1")))).has_value());
}

TEST(Sparklines, ReferencesAreResolvedOnlyInsideASparkline) {
  const auto outside = read(sheet(group("", "&#xFFFFFFF;" + line("S!A1", "A1"))));
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].cells[0].source_ref, "S!A1");
  // Inside one, also between its source and its cell, a bad reference fails the read.
  EXPECT_FALSE(
      read_sheet_extensions(sheet(group("",
                                        "<x14:sparkline><xm:f>S!A1</xm:f>&#xFFFFFFF;<xm:sqref>A1"
                                        "</xm:sqref></x14:sparkline>")))
          .has_value());
}

TEST(Sparklines, RgbForms) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"FF376092", "#376092"},  {"376092", "#376092"},        {"\t376092 ", "#376092"},
      {"a7ff00", "#A7FF00"},    {"12345", std::nullopt},      {"1234567", std::nullopt},
      {"GG0000", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_sparkline_rgb(in), out) << in.value_or("-");
}

}  // namespace
}  // namespace xlsx_engine
