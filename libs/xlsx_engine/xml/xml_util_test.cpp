#include "xlsx_engine/xml/xml_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xlsx_engine {
namespace {

TEST(XmlTextRules, DecodeCellText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb\rc", "a\r\nb\rc"},   {"_x0041__x0042_", "AB"},
      {"_X0041_", "_X0041_"},       {"_x41_", "_x41_"},
      {"_xD83D_", "_xD83D_"},       {"_xD83D__x0041_", "_xD83D_A"},
      {"_x00e9_", "\xc3\xa9"},      {"A_x000D__x000A_B", "A\r\nB"},
      {"A_x000D_B", "A\rB"},        {"_x0041", "_x0041"},
      {"_x005F_x0041_", "_x0041_"}, {"x_x0000_y", std::string("x\0y", 3)},
      {"plain text", "plain text"}, {"__x0041_", "_A"},
      {"_x004G_", "_x004G_"},
  };
  for (const auto& [in, want] : cases) {
    std::string text = in;
    decode_cell_text(text);
    EXPECT_EQ(text, want) << in;
  }
}

TEST(XmlTextRules, TrimAndLineEndings) {
  EXPECT_EQ(trim_xml_text(" a b \n", false), "a b");
  EXPECT_EQ(trim_xml_text(" a b \n", true), " a b \n");
  EXPECT_EQ(trim_xml_text("\t\r\n", false), "");
  EXPECT_EQ(trim_xml_text("\xc2\xa0"
                          "a\f",
                          false),
            "\xc2\xa0"
            "a\f");
  // Pieces of one text: a pair cut between two counts once, a CR at the end is carried.
  const std::vector<std::pair<std::vector<std::string>, std::string>> pieces = {
      {{"no carriage returns\n"}, "no carriage returns\n"},
      {{"\r\r\n\n"}, "\n\n\n"},
      {{"a\r", "\nb"}, "a\nb"},
      {{"a\r", "", "\nb"}, "a\nb"},
      {{"a\r", "\r", "\n\n"}, "a\n\n\n"},
      {{"\n", "\r"}, "\n\n"},
  };
  for (const auto& [in, want] : pieces) {
    std::string out;
    bool after_cr = false;
    for (const auto& piece : in) append_xml_text(out, piece, after_cr);
    EXPECT_EQ(out, want) << testing::PrintToString(in);
  }
}

TEST(XmlTextRules, NormalizeFormulaText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_xlfn.CONCAT(A1,B1)", "CONCAT(A1,B1)"},
      {"_xlfn._xlws.SORT(A1:A5)", "SORT(A1:A5)"},
      {"_xlfn.STDEV.S(A1:A3)", "STDEV.S(A1:A3)"},
      {"_xlfn.IFS(A1>0,1)", "IFS(A1>0,1)"},
      {"\"_xlfn.X(\"&_xlfn.X(1)", "\"_xlfn.X(\"&X(1)"},
      {"'_xlfn.Sheet'!A1+_xlfn.Y(2)", "'_xlfn.Sheet'!A1+Y(2)"},
      {"\"a\"\"_xlfn.X(\"", "\"a\"\"_xlfn.X(\""},
      {"\"open _xlfn.X(", "\"open _xlfn.X("},
      {"_xlfn.X", "_xlfn.X"},
      {"_xlfn.(1)", "_xlfn.(1)"},
      {"_xlfn._xlfn.X(1)", "_xlfn.X(1)"},
      {"SUM(_xlfn._xlws.FILTER(A:A,B:B))", "SUM(FILTER(A:A,B:B))"},
      {"_XLFN.CONCAT(1)", "_XLFN.CONCAT(1)"},
      {"_xlfn.A(1)+_XLFN.B(2)", "A(1)+B(2)"},
      {"_xlws.SORT(x)", "SORT(x)"},
      {"Ä_xlfn.X(1)", "Ä_xlfn.X(1)"},
      {"1+_xlfn.X (1)", "1+_xlfn.X (1)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_formula_text(in), want) << in;
}

TEST(XmlTextRules, NameRunsAndUtf16Truncation) {
  EXPECT_EQ(scan_name_run("Sheet1!A1", 0), 6u);
  EXPECT_EQ(scan_name_run("$A$1:B2", 0), 4u);
  EXPECT_EQ(scan_name_run("(x)", 0), 0u);
  EXPECT_EQ(scan_name_run("a\\b_c.d e", 0), 7u);
  EXPECT_EQ(scan_name_run("\xe8\xa1\xa8\xe6\xa0\xbc\xe2\x85\xa0 x", 0),
            9u);  // CJK and Roman numeral
  EXPECT_EQ(scan_name_run("a\xe2\x80\x83"
                          "b",
                          0),
            1u);  // em space ends it
  EXPECT_EQ(scan_name_run("xy", 1), 2u);

  std::string s = "ab\xf0\x9f\x98\x80";
  truncate_utf16_units(s, 3);
  EXPECT_EQ(s, "ab");
  s = "ab\xf0\x9f\x98\x80";
  truncate_utf16_units(s, 4);
  EXPECT_EQ(s, "ab\xf0\x9f\x98\x80");
  s = "\xf0\x9f\x98\x80x";
  truncate_utf16_units(s, 1);
  EXPECT_EQ(s, "");
  s = "\xc3\xa9t\xc3\xa9";
  truncate_utf16_units(s, 2);
  EXPECT_EQ(s, "\xc3\xa9t");
}

TEST(XmlTextRules, AttributeValueRules) {
  using O = std::optional<std::string>;
  EXPECT_TRUE(attr_flag(O("true")));
  EXPECT_TRUE(attr_flag(O("1")));
  EXPECT_FALSE(attr_flag(O("TRUE")));
  EXPECT_FALSE(attr_flag(std::nullopt));
  EXPECT_TRUE(attr_off_flag(O("0")));
  EXPECT_TRUE(attr_off_flag(O("false")));
  EXPECT_FALSE(attr_off_flag(O("no")));
  EXPECT_FALSE(attr_off_flag(std::nullopt));
  EXPECT_EQ(attr_optional_flag(O("0")), false);
  EXPECT_EQ(attr_optional_flag(O("yes")), true);
  EXPECT_EQ(attr_optional_flag(std::nullopt), std::nullopt);
  EXPECT_EQ(attr_unsigned(O("+12")), 12u);
  EXPECT_EQ(attr_unsigned(O("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(attr_unsigned(O("18446744073709551616")), std::nullopt);
  for (const char* bad : {"", "+", "-", "-1", "1 ", "++1", "1e3"})
    EXPECT_EQ(attr_unsigned(O(bad)), std::nullopt) << bad;
  EXPECT_EQ(attr_unsigned32(O("4294967295")), 4294967295u);
  EXPECT_EQ(attr_unsigned32(O("4294967296")), std::nullopt);
  EXPECT_EQ(attr_signed(O("-42")), -42);
  EXPECT_EQ(attr_signed(O("+7")), 7);
  EXPECT_EQ(attr_signed(O("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(attr_signed(O("9223372036854775808")), 0);
  EXPECT_EQ(attr_signed(O("1.5")), 0);
  EXPECT_EQ(attr_signed(O("-")), 0);
  EXPECT_EQ(attr_signed(std::nullopt), 0);
}

TEST(XmlTextRules, TreeAccessors) {
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string("<r><!--c-->text<a><color v='1'/></a><x:color n='+12' m='12 ' e='' "
                      "big='18446744073709551616' z='007'/></r>"));
  auto r = doc.child("r");
  auto color = find_child_element(r, "color");
  ASSERT_TRUE(color);
  EXPECT_STREQ(color.name(), "x:color");
  EXPECT_FALSE(find_child_element(r.child("a"), "v"));
  EXPECT_FALSE(find_child_element(r, "missing"));
  EXPECT_EQ(parse_attr_usize(color, "n"), 12u);
  EXPECT_EQ(parse_attr_usize(color, "m"), std::nullopt);
  EXPECT_EQ(parse_attr_usize(color, "e"), std::nullopt);
  EXPECT_EQ(parse_attr_usize(color, "big"), std::nullopt);
  EXPECT_EQ(parse_attr_usize(color, "z"), 7u);
  EXPECT_EQ(parse_attr_usize(color, "absent"), std::nullopt);
}

TEST(XmlTextRules, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii that is longer than eight bytes"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80"));
  for (const char* bad :
       {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\xbc", "abc\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace xlsx_engine
