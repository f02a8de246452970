#include "xlsx_engine/parts/shared_strings.hpp"

#include <gtest/gtest.h>

#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;
using testing_package::open_package;

std::string sst(std::string_view items) {
  return std::string(
             R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)") +
         std::string(items) + "</sst>";
}

SharedStringTable read(std::string_view items, const ThemePalette& palette = {}) {
  auto table = read_shared_strings_text(sst(items), palette);
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().message);
  return table ? *table : SharedStringTable{};
}

RichRun run_of(std::string_view property_elements) {
  // The properties go through a real run, so the reader's dispatch is covered too.
  auto table = read(std::string("<si><r><rPr>") + std::string(property_elements) +
                    "</rPr><t>x</t></r><r><t>y</t></r></si>");
  EXPECT_EQ(table.size(), 1u);
  if (table.empty() || !table[0].rich) return {};
  return table[0].rich->front();
}

TEST(RunProperty, FlagsSizesAndAlignments) {
  EXPECT_TRUE(run_of("<u val=\"double\"/>").underline);
  EXPECT_FALSE(run_of("<u val=\"none\"/>").underline);
  EXPECT_TRUE(run_of("<u/>").underline);
  EXPECT_FALSE(run_of("<b val=\"0\"/>").bold);
  EXPECT_FALSE(run_of("<b val=\"false\"/>").bold);
  EXPECT_TRUE(run_of("<b/>").bold);
  EXPECT_TRUE(run_of("<i val=\"yes\"/>").italic);
  EXPECT_TRUE(run_of("<strike/>").strikethrough);
  EXPECT_EQ(run_of("<sz val=\"11.5\"/>").size, 11.5);
  // A later unreadable size replaces the earlier one with none.
  EXPECT_EQ(run_of("<sz val=\"11.5\"/><sz val=\"big\"/>").size, std::nullopt);
  EXPECT_EQ(run_of("<sz val=\" 11\"/>").size, std::nullopt);
  EXPECT_EQ(run_of("<vertAlign val=\"baseline\"/>").vert_align, std::nullopt);
  EXPECT_EQ(run_of("<vertAlign val=\"superscript\"/>").vert_align, "superscript");
  EXPECT_EQ(run_of("<rFont val=\"Arial\"/>").family, "Arial");
  EXPECT_EQ(run_of("<rFont val=\"Arial\"/><rFont/>").family, std::nullopt);
  EXPECT_EQ(run_of("<color rgb=\"FF112233\"/>").color, "#112233");
  EXPECT_EQ(run_of("<color rgb=\"zz\"/>").color, std::nullopt);
  // Names are matched exactly after the prefix; B is not b.
  EXPECT_FALSE(run_of("<B/>").bold);
  EXPECT_TRUE(run_of("<x:b/>").bold);
}

TEST(RunProperty, ThemeColourGoesThroughThePalette) {
  ThemePalette palette;
  palette.colors = {{{255, 255, 255}},    {{0, 0, 0}}, {{1, 1, 1}},    {{2, 2, 2}},
                    {{0x44, 0x72, 0xC4}}, {{5, 5, 5}}, {{6, 6, 6}},    {{7, 7, 7}},
                    {{8, 8, 8}},          {{9, 9, 9}}, {{10, 10, 10}}, {{11, 11, 11}}};
  auto table = read(R"(<si><r><rPr><color theme="4"/></rPr><t>x</t></r></si>)", palette);
  ASSERT_EQ(table.size(), 1u);
  ASSERT_TRUE(table[0].rich);
  EXPECT_EQ(table[0].rich->front().color, "#4472C4");
}

TEST(RunProperty, MalformedAttributeFails) {
  for (std::string_view element : {R"(<b x="1" x="2" val="0"/>)", R"(<sz val="&bogus;"/>)"}) {
    auto table = read_shared_strings_text(
        sst(std::string("<si><r><rPr>") + std::string(element) + "</rPr><t>x</t></r></si>"), {});
    ASSERT_FALSE(table) << element;
    EXPECT_EQ(table.error().kind, EngineError::Kind::Workbook);
  }
}

struct SstCase {
  std::string items;
  std::vector<std::string> texts;
};

TEST(SharedStrings, FixtureTable) {
  const std::vector<SstCase> cases = {
      {R"(<si><t xml:space="preserve"> a </t></si>)", {" a "}},
      {R"(<si><t> a </t></si>)", {"a"}},
      {"<si><t>\t\r\n a\u00A0</t></si>", {"a\u00A0"}},
      {R"(<si><t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh></si>)", {"漢字"}},
      // Literal line breaks are read as XML reads them; a CR written as a reference or escaped
      // stays.
      {"<si><t>a\r\nb\rc</t></si>", {"a\nb\nc"}},
      {R"(<si><t>a_x000D_b&#13;c&#13;&#10;d_x000D__x000A_e</t></si>)", {"a\rb\rc\r\nd\r\ne"}},
      {R"(<si><t>A&amp;B&#x41;&lt;&unknown;</t></si>)", {"A&BA<&unknown;"}},
      {R"(<si><t><![CDATA[<x>]]></t></si>)", {"<x>"}},
      {R"(<si><t>A</t></si><si/><si><t>C</t></si>)", {"A", "", "C"}},
      {R"(<si></si><si><t/></si>)", {"", ""}},
      {R"(<si>stray<t>in</t>also stray</si>)", {"in"}},
      {R"(<x:si xmlns:x="urn:x"><x:t>prefixed</x:t></x:si>)", {"prefixed"}},
  };
  for (const auto& c : cases) {
    auto table = read(c.items);
    ASSERT_EQ(table.size(), c.texts.size()) << c.items;
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].text, c.texts[i]) << c.items;
      EXPECT_FALSE(table[i].rich) << c.items;
    }
  }
}

TEST(SharedStrings, RichRule) {
  auto plain = read("<si><r><t>Hello</t></r></si>");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, "Hello");
  EXPECT_FALSE(plain[0].rich);

  auto bold = read("<si><r><rPr><b/></rPr><t>Hello</t></r></si>");
  ASSERT_TRUE(bold[0].rich);
  ASSERT_EQ(bold[0].rich->size(), 1u);
  EXPECT_TRUE(bold[0].rich->front().bold);
  EXPECT_EQ(bold[0].rich->front().text, "Hello");

  auto two = read("<si><r><t>A</t></r><r><t>B</t></r></si>");
  EXPECT_EQ(two[0].text, "AB");
  ASSERT_TRUE(two[0].rich);
  RichRun a, b;
  a.text = "A";
  b.text = "B";
  EXPECT_EQ(*two[0].rich, (std::vector<RichRun>{a, b}));

  // Text outside runs counts for the entry but not for any run; run texts are decoded.
  auto mixed =
      read(R"(<si><t>lead </t><r><rPr><i/></rPr><t xml:space="preserve">x_x000D_y </t></r></si>)");
  EXPECT_EQ(mixed[0].text, "leadx\ry ");
  ASSERT_TRUE(mixed[0].rich);
  EXPECT_EQ(mixed[0].rich->front().text, "x\ry ");

  // Phonetic runs leave rich entries alone too.
  auto phonetic = read(R"(<si><r><rPr><b/></rPr><t>漢</t></r><rPh><t>かん</t></rPh></si>)");
  EXPECT_EQ(phonetic[0].text, "漢");
  EXPECT_EQ(phonetic[0].rich->size(), 1u);
}

TEST(SharedStrings, MalformedPartFails) {
  for (std::string_view bad :
       {"<si><t>a</x></si>", "<si><t>a</t>", "<si><t a=b>x</t></si>", "<si><t>&#xD800;</t></si>"}) {
    auto table = read_shared_strings_text(sst(bad), {});
    ASSERT_FALSE(table) << bad;
    EXPECT_EQ(table.error().kind, EngineError::Kind::Workbook) << bad;
    EXPECT_FALSE(table.error().message.empty());
  }
}

TEST(SharedStrings, StreamsThePackagePart) {
  TempDir dir;
  // Large enough to cross many 8 KiB read buffers, with a character split
  // across buffer boundaries somewhere.
  std::string items;
  for (int i = 0; i < 5000; ++i) items += "<si><t>é" + std::to_string(i) + "</t></si>";
  auto archive = open_package(dir, {{"xl/sharedStrings.xml", sst(items)}});
  ASSERT_TRUE(archive);
  auto table = read_shared_strings(*archive, {});
  ASSERT_TRUE(table) << table.error().message;
  ASSERT_EQ(table->size(), 5000u);
  EXPECT_EQ((*table)[0].text, "é0");
  EXPECT_EQ((*table)[4999].text, "é4999");

  auto none = open_package(dir, {{"xl/workbook.xml", "<workbook/>"}}, "numbers.xlsx");
  ASSERT_TRUE(none);
  auto empty = read_shared_strings(*none, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto broken = open_package(dir, {{"xl/sharedStrings.xml", sst("<si><t>x</si>")}}, "broken.xlsx");
  ASSERT_TRUE(broken);
  auto failed = read_shared_strings(*broken, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Workbook);
}

TEST(SharedStrings, EntryInflatingPastItsDeclaredSizeFails) {
  TempDir dir;
  std::string items;
  for (int i = 0; i < 2000; ++i) items += "<si><t>bomb</t></si>";
  auto archive = Archive::open(testing_package::write_lying_package(
      dir, "bomb.xlsx", "xl/sharedStrings.xml", sst(items), 4096));
  ASSERT_TRUE(archive);
  auto table = read_shared_strings(*archive, {});
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().kind, EngineError::Kind::Workbook);
  EXPECT_NE(table.error().message.find("ZIP entry inflates past the size it declares."),
            std::string::npos)
      << table.error().message;
}

}  // namespace
}  // namespace xlsx_engine
