#include <gtest/gtest.h>

#include "formula/workbook.hpp"

namespace formula {
namespace {

// A1:C6: a small table (name, score, group); E1:E6 numbers with a blank and a text.
class DynamicArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_.add_sheet("S");
    const char* names[] = {"ann", "bob", "cy", "dee", "ed", "Ann"};
    const double scores[] = {30, 10, 20, 10, 40, 30};
    const char* groups[] = {"x", "y", "x", "y", "z", "x"};
    for (int r = 0; r < 6; ++r) {
      wb_.set_value(0, r, 0, std::string(names[r]));
      wb_.set_value(0, r, 1, scores[r]);
      wb_.set_value(0, r, 2, std::string(groups[r]));
    }
    wb_.set_value(0, 0, 4, 5.0);
    wb_.set_value(0, 1, 4, 1.0);
    wb_.set_value(0, 3, 4, std::string("t"));
    wb_.set_value(0, 4, 4, 3.0);
    wb_.set_value(0, 5, 4, 1.0);
  }

  // The formula's result at a free cell, spilled area included, as "{a,b;c,d}".
  std::string calc(const std::string& text) {
    auto ok = wb_.set_formula(0, 20, 10, text);
    EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error());
    wb_.recalculate();
    auto area = wb_.spill_area(0, 20, 10);
    if (!area) return show(wb_.value(0, 20, 10));
    std::string out = "{";
    for (int r = area->row1; r <= area->row2; ++r) {
      if (r > area->row1) out += ';';
      for (int c = area->col1; c <= area->col2; ++c) {
        if (c > area->col1) out += ',';
        out += show(wb_.value(0, r, c));
      }
    }
    return out + "}";
  }
  static std::string show(const Value& v) {
    return v.is_text() ? "\"" + v.text() + "\"" : display_text(v);
  }

  Workbook wb_;
};

TEST_F(DynamicArrays, LookupsWorkedFromTheirDefinitions) {
  const std::pair<const char*, const char*> cases[] = {
      {"XLOOKUP(\"cy\",A1:A6,B1:B6)", "20"},
      {"XLOOKUP(\"ANN\",A1:A6,B1:B6)", "30"},
      {"XLOOKUP(\"zz\",A1:A6,B1:B6)", "#N/A"},
      {"XLOOKUP(\"zz\",A1:A6,B1:B6,\"none\")", "\"none\""},
      {"XLOOKUP(\"d*\",A1:A6,B1:B6,,2)", "10"},
      {"XLOOKUP(\"d*\",A1:A6,B1:B6)", "#N/A"},
      {"XLOOKUP(10,B1:B6,A1:A6,,0,-1)", "\"dee\""},
      {"XLOOKUP(25,{10,20,30},{\"a\",\"b\",\"c\"},,-1)", "\"b\""},
      {"XLOOKUP(25,{10,20,30},{\"a\",\"b\",\"c\"},,1)", "\"c\""},
      {"XLOOKUP(25,{10,20,30},{\"a\",\"b\",\"c\"},,-1,2)", "\"b\""},
      {"XLOOKUP(25,{30,20,10},{\"a\",\"b\",\"c\"},,1,-2)", "\"a\""},
      {"XLOOKUP(20,{10,20,30},{\"a\",\"b\",\"c\"},,0,2)", "\"b\""},
      {"XLOOKUP(\"bob\",A1:A6,B1:C6)", "{10,\"y\"}"},
      {"SUM(XLOOKUP(\"bob\",A1:A6,B1:B6):B6)", "110"},
      {"XLOOKUP(1,{1,2},{1,2,3})", "#VALUE!"},
      {"XMATCH(20,B1:B6)", "3"},
      {"XMATCH(15,{10,20,30},1)", "2"},
      {"XMATCH(15,{10,20,30},-1)", "1"},
      {"XMATCH(10,B1:B6,0,-1)", "4"},
      {"XMATCH(\"?d\",A1:A6,2)", "5"},
      {"XMATCH(1,A1:B2)", "#VALUE!"},
      {"XMATCH(1,{1},3)", "#VALUE!"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(calc(text), want) << text;
}

TEST_F(DynamicArrays, FilterSortUniqueAndFriends) {
  const std::pair<const char*, const char*> cases[] = {
      {"FILTER(A1:A6,B1:B6>20)", "{\"ann\";\"ed\";\"Ann\"}"},
      {"FILTER(A1:B6,C1:C6=\"y\")", "{\"bob\",10;\"dee\",10}"},
      {"FILTER(A1:A6,B1:B6>99)", "#CALC!"},
      {"FILTER(A1:A6,B1:B6>99,\"-\")", "\"-\""},
      {"FILTER(A1:A6,{1,0})", "#VALUE!"},
      {"FILTER({1,2,3},{TRUE,FALSE,TRUE})", "{1,3}"},
      {"SORT(B1:B6)", "{10;10;20;30;30;40}"},
      {"SORT(A1:B6,2,-1)", "{\"ed\",40;\"ann\",30;\"Ann\",30;\"cy\",20;\"bob\",10;\"dee\",10}"},
      {"SORT(A1:B6,{2,1},{1,-1})",
       "{\"dee\",10;\"bob\",10;\"cy\",20;\"ann\",30;\"Ann\",30;\"ed\",40}"},
      {"SORT({3,1,2},1,1,TRUE)", "{1,2,3}"},
      {"SORT(E1:E6)", "{1;1;3;5;\"t\";0}"},
      {"SORT(B1:B6,3)", "#VALUE!"},
      {"SORTBY(A1:A6,C1:C6,1,B1:B6,-1)", "{\"ann\";\"Ann\";\"cy\";\"bob\";\"dee\";\"ed\"}"},
      {"SORTBY(A1:A6,B1:B3)", "#VALUE!"},
      {"UNIQUE(C1:C6)", "{\"x\";\"y\";\"z\"}"},
      {"UNIQUE(A1:A6)", "{\"ann\";\"bob\";\"cy\";\"dee\";\"ed\"}"},
      {"UNIQUE(C1:C6,,TRUE)", "\"z\""},
      {"UNIQUE({1,1,2},TRUE)", "{1,2}"},
      {"UNIQUE(B1:C6)", "{30,\"x\";10,\"y\";20,\"x\";40,\"z\"}"},
      {"SEQUENCE(2,3,10,-1)", "{10,9,8;7,6,5}"},
      {"SEQUENCE(0)", "#CALC!"},
      {"SEQUENCE(2000000)", "#NUM!"},
      {"SEQUENCE(2,2)", "{1,2;3,4}"},
      {"SEQUENCE(1,3,5)", "{5,6,7}"},
      {"SEQUENCE(1,2,\"x\")", "#VALUE!"},
      {"SEQUENCE(1,2,1/0,\"x\")", "#DIV/0!"},
      {"AND(RANDARRAY(4,3)>=0,RANDARRAY(4,3)<1)", "TRUE"},
      {"RANDARRAY(2,2,\"x\")", "#VALUE!"},
      {"RANDARRAY(2,2,1,\"x\")", "#VALUE!"},
      {"RANDARRAY(2,2,5,1)", "#VALUE!"},
      {"ROWS(RANDARRAY(3,2))", "3"},
      {"AND(RANDARRAY(5,1,1,3,TRUE)>=1,RANDARRAY(5,1,1,3,TRUE)<=3)", "TRUE"},
      {"TRANSPOSE({1,2;3,4})", "{1,3;2,4}"},
      {"CHOOSECOLS(A1:C2,3,-3)", "{\"x\",\"ann\";\"y\",\"bob\"}"},
      {"CHOOSECOLS(A1:C2,4)", "#VALUE!"},
      {"CHOOSEROWS(B1:B6,-1,1)", "{30;30}"},
      {"TAKE(B1:B6,2)", "{30;10}"},
      {"TAKE(B1:B6,-2)", "{40;30}"},
      {"TAKE(A1:C6,1,-1)", "\"x\""},
      {"TAKE(B1:B6,0)", "#CALC!"},
      {"DROP(B1:B6,4)", "{40;30}"},
      {"DROP(A1:C2,1,2)", "\"y\""},
      {"DROP(B1:B6,6)", "#CALC!"},
      {"EXPAND({1,2},2,3,0)", "{1,2,0;0,0,0}"},
      {"EXPAND({1,2},2)", "{1,2;#N/A,#N/A}"},
      {"EXPAND({1,2},1,1)", "#VALUE!"},
      {"HSTACK({1;2},{3})", "{1,3;2,#N/A}"},
      {"VSTACK({1,2},{3})", "{1,2;3,#N/A}"},
      {"TOCOL(E1:E4)", "{5;1;0;\"t\"}"},
      {"TOCOL(E1:E4,1)", "{5;1;\"t\"}"},
      {"TOROW({1,2;3,4},0,TRUE)", "{1,3,2,4}"},
      {"WRAPROWS({1,2,3,4,5},2)", "{1,2;3,4;5,#N/A}"},
      {"WRAPCOLS({1,2,3},2,0)", "{1,3;2,0}"},
      {"WRAPROWS({1,2},0)", "#NUM!"},
      {"LET(x,2,y,x*3,x+y)", "8"},
      {"LET(x,2,LET(x,5,x)+x)", "7"},
      {"LET(r,B1:B6,SUM(r))", "140"},
      {"TEXTBEFORE(\"a-b-c\",\"-\")", "\"a\""},
      {"TEXTBEFORE(\"a-b-c\",\"-\",2)", "\"a-b\""},
      {"TEXTBEFORE(\"a-b-c\",\"-\",-1)", "\"a-b\""},
      {"TEXTBEFORE(\"a-b-c\",\"x\")", "#N/A"},
      {"TEXTBEFORE(\"a-b-c\",\"x\",,,1)", "\"a-b-c\""},
      {"TEXTBEFORE(\"aXbxc\",\"x\",2,1)", "\"aXb\""},
      {"TEXTBEFORE(\"a-b\",\"-\",3,,,\"none\")", "\"none\""},
      {"TEXTAFTER(\"a-b-c\",\"-\")", "\"b-c\""},
      {"TEXTAFTER(\"a-b-c\",\"-\",-1)", "\"c\""},
      {"TEXTAFTER(\"a-b;c\",{\"-\",\";\"},2)", "\"c\""},
      {"TEXTAFTER(\"abc\",\"\")", "\"abc\""},
      {"TEXTSPLIT(\"a,b;c,d\",\",\",\";\")", "{\"a\",\"b\";\"c\",\"d\"}"},
      {"TEXTSPLIT(\"a,,b\",\",\")", "{\"a\",\"\",\"b\"}"},
      {"TEXTSPLIT(\"a,,b\",\",\",,TRUE)", "{\"a\",\"b\"}"},
      {"TEXTSPLIT(\"a,b;c\",\",\",\";\",,,\"-\")", "{\"a\",\"b\";\"c\",\"-\"}"},
      {"TEXTSPLIT(\"a-b_c\",{\"-\",\"_\"})", "{\"a\",\"b\",\"c\"}"},
      {"TEXTSPLIT(\"aXb\",\"x\",,,1)", "{\"a\",\"b\"}"},
      {"VALUETOTEXT(\"a\",1)", "\"\"a\"\""},
      {"VALUETOTEXT(12.5)", "\"12.5\""},
      {"ARRAYTOTEXT({1,\"a\";TRUE,#N/A})", "\"1, a, TRUE, #N/A\""},
      {"ARRAYTOTEXT({1,\"a\";TRUE,#N/A},1)", "\"{1,\"a\";TRUE,#N/A}\""},
      {"ADDRESS(2,3)", "\"$C$2\""},
      {"ADDRESS(2,3,4)", "\"C2\""},
      {"ADDRESS(2,3,2,FALSE)", "\"R2C[3]\""},
      {"ADDRESS(1,1,1,TRUE,\"It's\")", "\"'It''s'!$A$1\""},
      {"AREAS((A1,B2:C3))", "2"},
      {"FORMULATEXT(K22)", "#N/A"},
      {"HYPERLINK(\"https://example.com\",\"site\")", "\"site\""},
      {"GETPIVOTDATA(\"x\",A1)", "#REF!"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(calc(text), want) << text;
  EXPECT_FALSE(wb_.set_formula(0, 21, 10, "LET(x,1)"));
  ASSERT_TRUE(wb_.set_formula(0, 30, 0, "SUM(B1:B6)"));
  EXPECT_EQ(calc("FORMULATEXT(A31)"), "\"=SUM(B1:B6)\"");
}

TEST_F(DynamicArrays, SpillsFollowEditsThroughTheModel) {
  // G1 spills a sorted filter; H1 counts it; editing the data changes the spill's shape.
  ASSERT_TRUE(wb_.set_formula(0, 0, 6, "SORT(FILTER(B1:B6,B1:B6>15),,-1)"));
  ASSERT_TRUE(wb_.set_formula(0, 0, 7, "ROWS(G1#)"));
  ASSERT_TRUE(wb_.set_formula(0, 0, 8, "G4"));
  wb_.recalculate();
  EXPECT_EQ(wb_.value(0, 0, 7), Value(4.0));
  EXPECT_EQ(wb_.value(0, 3, 6), Value(20.0));
  EXPECT_EQ(wb_.value(0, 0, 8), Value(20.0));
  wb_.set_value(0, 2, 1, 5.0);  // cy drops below the filter
  wb_.recalculate_dirty();
  EXPECT_EQ(wb_.value(0, 0, 7), Value(3.0));
  EXPECT_TRUE(wb_.value(0, 3, 6).is_empty());
  EXPECT_EQ(wb_.value(0, 0, 8), Value(0.0));
  // A constant in the way blocks the spill until it goes.
  wb_.set_value(0, 1, 6, std::string("x"));
  wb_.recalculate_dirty();
  EXPECT_EQ(wb_.value(0, 0, 6), Value(ErrorCode::Spill));
  EXPECT_EQ(wb_.value(0, 0, 7), Value(ErrorCode::Spill));
  wb_.set_value(0, 1, 6, Value());
  wb_.recalculate_dirty();
  EXPECT_EQ(wb_.value(0, 0, 6), Value(40.0));
  EXPECT_EQ(wb_.value(0, 0, 7), Value(3.0));
  // The incremental values equal a fresh full recalculation.
  Workbook fresh;
  fresh.add_sheet("S");
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 5; ++c)
      if (!wb_.has_formula(0, r, c)) fresh.set_value(0, r, c, wb_.value(0, r, c));
  for (int c : {6, 7, 8}) ASSERT_TRUE(fresh.set_formula(0, 0, c, *wb_.formula_text(0, 0, c)));
  fresh.recalculate();
  for (int r = 0; r < 6; ++r)
    for (int c = 6; c < 9; ++c)
      EXPECT_EQ(fresh.value(0, r, c), wb_.value(0, r, c)) << r << "," << c;
}

}  // namespace
}  // namespace formula
