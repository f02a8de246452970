#include "formula/parser.hpp"

#include <gtest/gtest.h>

#include "formula/test_trees.hpp"

namespace formula {
namespace {

const std::vector<std::string> kSheets = {"Sheet1", "Sheet2", "Sheet3", "It's", "2024"};

TEST(Parser, PrintsBackWhatItRead) {
  const char* cases[] = {
      "1+2*3",
      "-2^2",
      "2^3^2",
      "1-2-3",
      "\"a\"&1+2",
      "\"say \"\"hi\"\"\"",
      "A1:B2 B2:C3",
      "SUM((A1,B1))",
      "$A$1+A$1+$A1",
      "SUM(A:C)",
      "SUM(1:3)",
      "SUM($A:$A)",
      "'It''s'!A1",
      "Sheet1:Sheet3!A1",
      "'2024'!B2",
      "Sheet2!A1:B3",
      "T[Col]",
      "T[#Headers]",
      "T[@Col]",
      "T[[#This Row],[A]:[B]]",
      "[1]Sheet1!A1",
      "'[1]Sheet1'!A1",
      "[1]!Name",
      "{1,2;3,4}",
      "{\"a\",TRUE,#N/A}",
      "@A1:A10",
      "A1#",
      "_xlfn.XLOOKUP(1,A1:A3,B1:B3)",
      "_xlfn._xlws.SORT(A1:A3)",
      "IF(A1,,1)",
      "#DIV/0!",
      "50%",
      "1.5E+20",
      "MyName*2",
      "Sheet2!MyName",
      "TRUE<>FALSE",
      "A1>=B1",
      "(1+2)*3",
  };
  for (const char* text : cases) {
    ParseContext ctx{&kSheets, 0, 4, 4};
    auto f = parse_formula(text, ctx);
    ASSERT_TRUE(f) << text << ": " << f.error().message;
    EXPECT_EQ(print_formula(*f, ctx), text);
  }
}

// What the printer writes reads back as the tree it printed: a space after ":" stays where it
// keeps two parts from reading as one reference, runs of signs and operators of any length,
// array numbers that their usual text would round.
TEST(Parser, PrintedTextReadsBackAsTheSameTree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3: 0", "3: 0"},
      {"SUM(3: 5)", "SUM(3: 5)"},
      {"A1: B2", "A1: B2"},
      {"Sheet2!A1: B2", "Sheet2!A1: B2"},
      {"abc: xyz", "abc: xyz"},
      {"A1:B2:C3", "A1:B2:C3"},
      {"A4:\t4:\t0", "A4: 4: 0"},
      {"INDEX(''!A,2)", "INDEX(''!A,2)"},
      {"'[1]My Sheet'!Total", "'[1]My Sheet'!Total"},
      {"[].!B", "'.'!B"},
      {"(A1):B2", "(A1):B2"},
      {"{0.30000000000000004,1E+300}", "{0.30000000000000004,1E+300}"},
      {std::string(20000, '-') + "1%", std::string(20000, '-') + "1%"},
  };
  std::string sum = "1";
  for (int k = 0; k < 5000; ++k) sum += "+1";
  const ParseContext ctx{&kSheets, 0, 4, 4};
  auto check = [&](const std::string& text, const std::string& printed) {
    auto f = parse_formula(text, ctx);
    ASSERT_TRUE(f) << text << ": " << f.error().message;
    const auto out = print_formula(*f, ctx);
    EXPECT_EQ(out, printed);
    auto again = parse_formula(out, ctx);
    ASSERT_TRUE(again) << out << ": " << again.error().message;
    EXPECT_EQ(test_trees::difference(*f, *again), "") << text;
  };
  for (const auto& [text, printed] : cases) check(text, printed);
  check(sum, sum);
}

TEST(Parser, RelativeReferencesFollowTheCell) {
  ParseContext at_b2{&kSheets, 0, 1, 1};
  auto f = parse_formula("A1+$A$1+A$1", at_b2);
  ASSERT_TRUE(f);
  ParseContext at_c5{&kSheets, 0, 4, 2};
  EXPECT_EQ(print_formula(*f, at_c5), "B4+$A$1+B$1");
  // Moved off the sheet, the reference prints as #REF!.
  ParseContext at_a1{&kSheets, 0, 0, 0};
  EXPECT_EQ(print_formula(*f, at_a1).substr(0, 5), "#REF!");
}

TEST(Parser, MarksExternalUnknownAndVolatile) {
  ParseContext ctx{&kSheets, 0, 0, 0};
  auto ext = parse_formula("[1]Sheet1!A1+1", ctx);
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->external);
  auto unknown = parse_formula("NOSUCHFUNCTION(1)", ctx);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->unknown_function);
  auto vol = parse_formula("1+RAND()", ctx);
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->is_volatile);
  auto xlfn = parse_formula("_xlfn.IFS(TRUE,1)", ctx);
  ASSERT_TRUE(xlfn);
  EXPECT_FALSE(xlfn->unknown_function);
}

TEST(Parser, RejectsMalformedTexts) {
  const char* cases[] = {"(1+2", "1+2)", "SUM(1,2", "A0", "XFE1", "A1048577", "\"open", "1+",
                         "{1,2;3}", "#BOGUS!", "SUM(1;2)", "ROUND(1)", "1 +* 2", "",
                         // A qualified cell cut short by a table after it is no name.
                         "Sheet2!B2:C3[]", "[]!B2:C3[]:[S4S]"};
  for (const char* text : cases) {
    ParseContext ctx{&kSheets, 0, 0, 0};
    auto f = parse_formula(text, ctx);
    EXPECT_FALSE(f) << text;
  }
}

TEST(Parser, StopsAtTheNestingLimit) {
  ParseContext ctx{&kSheets, 0, 0, 0};
  std::string deep(1000, '(');
  deep += "1";
  deep += std::string(1000, ')');
  auto f = parse_formula(deep, ctx);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message.find("nested"), std::string::npos);
  std::string calls;
  for (int i = 0; i < 5000; ++i) calls += "ABS(";
  calls += "1" + std::string(5000, ')');
  EXPECT_FALSE(parse_formula(calls, ctx));
  // A long flat chain is no nesting at all.
  std::string chain = "1";
  for (int i = 0; i < 4000; ++i) chain += "+1";
  EXPECT_TRUE(parse_formula(chain, ctx));
}

TEST(Parser, ReadsReferenceTexts) {
  ParseContext ctx{&kSheets, 1, 9, 9};
  auto a = parse_reference("Sheet3!$B$2:C4", ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Area{2, 2, 1, 1, 3, 2}));
  auto rc = parse_reference("R1C1:R[1]C[-1]", ctx, false);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, (Area{1, 1, 0, 0, 10, 8}));
  EXPECT_FALSE(parse_reference("Nowhere!A1", ctx));
  EXPECT_FALSE(parse_reference("1+1", ctx));
}

}  // namespace
}  // namespace formula
