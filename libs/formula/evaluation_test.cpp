#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "formula/workbook.hpp"

namespace formula {
namespace {

// A small sheet: A1:A5 numbers, B1:B5 texts, C1 TRUE, C2 an error, D1:D3 a lookup table.
class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = wb_.add_sheet("Data");
    wb_.add_sheet("Other");
    const double nums[] = {3, 1, 4, 1, 5};
    const char* texts[] = {"apple", "Banana", "cherry", "apple pie", ""};
    for (int i = 0; i < 5; ++i) {
      wb_.set_value(s_, i, 0, nums[i]);
      if (texts[i][0]) wb_.set_value(s_, i, 1, std::string(texts[i]));
    }
    wb_.set_value(s_, 0, 2, true);
    wb_.set_value(s_, 1, 2, ErrorCode::NA);
    wb_.set_value(s_, 0, 3, 10.0);
    wb_.set_value(s_, 1, 3, 20.0);
    wb_.set_value(s_, 2, 3, 30.0);
    wb_.set_value(s_, 0, 4, std::string("ten"));
    wb_.set_value(s_, 1, 4, std::string("twenty"));
    wb_.set_value(s_, 2, 4, std::string("thirty"));
    wb_.set_value(1, 0, 0, 7.0);
    ASSERT_TRUE(wb_.define_name("Rate", "0.5"));
    ASSERT_TRUE(wb_.define_name("Nums", "Data!$A$1:$A$5"));
  }

  Value calc(const std::string& text, FormulaMode mode = FormulaMode::Single) {
    auto ok = wb_.set_formula(s_, 99, 9, text, mode);
    EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error());
    wb_.recalculate();
    return wb_.value(s_, 99, 9);
  }

  Workbook wb_;
  int s_ = 0;
};

void expect_value(const Value& got, const Value& want, const std::string& text) {
  if (want.is_number() && got.is_number()) {
    EXPECT_NEAR(got.number(), want.number(), 1e-9 * std::max(1.0, std::fabs(want.number())))
        << text;
  } else {
    EXPECT_EQ(display_text(got), display_text(want)) << text;
    EXPECT_EQ(got.kind(), want.kind()) << text;
  }
}

TEST_F(Evaluation, OperatorsFollowPrecedenceAndCoercion) {
  const std::pair<const char*, Value> cases[] = {
      {"-2^2", 4.0},
      {"2^3^2", 64.0},
      {"1-2-3", -4.0},
      {"\"a\"&1+2", "a3"},
      {"2*3%", 0.06},
      {"\"3\"+1", 4.0},
      {"\"1,000\"+1", 1001.0},
      {"\"abc\"+1", ErrorCode::Value},
      {"TRUE+TRUE", 2.0},
      {"Z50+1", 1.0},
      {"Z50&\"x\"", "x"},
      {"1/0", ErrorCode::Div0},
      {"0^0", ErrorCode::Num},
      {"#N/A+1/0", ErrorCode::NA},
      {"\"a\"=\"A\"", true},
      {"\"a\"<\"b\"", true},
      {"1<\"a\"", true},
      {"\"z\"<TRUE", true},
      {"Z50=0", true},
      {"Z50=\"\"", true},
      {"1/3&\"\"", "0.333333333333333"},
      {"SUM(A1:A3 A2:A5)", 5.0},
      {"SUM((A1,A5))", 8.0},
      {"A1:A2 C1:C2", ErrorCode::Null},
      {"Rate*4", 2.0},
      {"SUM(Nums)", 14.0},
      {"Other!A1*2", 14.0},
      {"SUM(Data:Other!A1)", 10.0},
      {"NoSuchName", ErrorCode::Name},
      {"NOSUCHFN(1)", ErrorCode::Name},
      {"[1]Sheet1!A1", ErrorCode::Ref},
      {"@A1:A5", ErrorCode::Value},
  };
  for (const auto& [text, want] : cases) expect_value(calc(text), want, text);
}

TEST_F(Evaluation, ImplicitIntersectionInLegacyFormulas) {
  ASSERT_TRUE(wb_.set_formula(s_, 2, 7, "A1:A5*10", FormulaMode::Single));
  ASSERT_TRUE(wb_.set_formula(s_, 8, 7, "A1:A5*10", FormulaMode::Single));
  ASSERT_TRUE(wb_.set_formula(s_, 3, 8, "SUMPRODUCT(A1:A5*10)", FormulaMode::Single));
  wb_.recalculate();
  EXPECT_EQ(wb_.value(s_, 2, 7), Value(40.0));
  EXPECT_EQ(wb_.value(s_, 8, 7), Value(ErrorCode::Value));
  EXPECT_EQ(wb_.value(s_, 3, 8), Value(140.0));
}

// Lookups that meet an error or a value no cell holds (a range ending in a name that is not
// defined) order it after every scalar instead of reading it as a number, which threw.
TEST_F(Evaluation, LookupsOrderErrorsAfterScalars) {
  for (const char* text : {"LOOKUP(2,C1:C2)", "LOOKUP(,A64:Nope)", "MATCH(#N/A,C1:C2,1)",
                           "XLOOKUP(1,C1:C2,A1:A2,,-1)", "LOOKUP(TRUE,C1:C2)"}) {
    EXPECT_FALSE(calc(text).is_empty()) << text;
  }
}

TEST_F(Evaluation, FunctionsOnEdgeArguments) {
  const std::pair<const char*, Value> cases[] = {
      {"ROUND(2.675,2)", 2.68},
      {"ROUND(-2.5,0)", -3.0},
      {"ROUNDUP(1.21,1)", 1.3},
      {"ROUNDDOWN(-1.29,1)", -1.2},
      {"ROUND(1234,-2)", 1200.0},
      {"MOD(-3,2)", 1.0},
      {"MOD(3,0)", ErrorCode::Div0},
      // Exact however many digits the quotient has, and always within [0, d) or (d, 0].
      {"MOD(1E+15,7)", 6.0},
      {"MOD(1E+16,7)", 4.0},
      {"MOD(2^60,10)", 6.0},
      {"MOD(-1E+17,3)", 2.0},
      {"MOD(-7,2.5)", 0.5},
      {"MOD(7,-2.5)", -0.5},
      {"MOD(-1E-20,3)", std::nextafter(3.0, 0.0)},
      {"MOD(1E-20,-3)", std::nextafter(-3.0, 0.0)},
      // In bounded time; past the largest double #NUM!.
      {"COMBIN(1E+10,5E+9)", ErrorCode::Num},
      {"COMBIN(4E+9,2E+9)", ErrorCode::Num},
      {"COMBINA(2E+9,2E+9)", ErrorCode::Num},
      {"COMBIN(1E+300,2)", ErrorCode::Num},
      {"COMBIN(1030,515)", ErrorCode::Num},
      {"COMBIN(1000,500)", 2.702882409454366e+299},
      {"COMBIN(60,30)", 118264581564861424.0},
      {"COMBIN(2^31,1)", 2147483648.0},
      {"COMBINA(1,1E+10)", 1.0},
      {"COMBINA(10,3)", 220.0},
      {"WRAPROWS({1,2},1E+15)", ErrorCode::Num},
      {"DB(10000,1000,1E+12,1E+9)", 0.0},
      {"INT(-1.5)", -2.0},
      {"TRUNC(-1.5)", -1.0},
      {"CEILING(2.5,1)", 3.0},
      {"CEILING(-2.5,2)", -2.0},
      {"CEILING(2.5,-1)", ErrorCode::Num},
      {"FLOOR(-2.5,-2)", -2.0},
      {"FLOOR(2.5,0)", ErrorCode::Div0},
      {"MROUND(10,-3)", ErrorCode::Num},
      {"MROUND(10,3)", 9.0},
      {"QUOTIENT(-7,2)", -3.0},
      {"SQRT(-1)", ErrorCode::Num},
      {"LOG(8,2)", 3.0},
      {"LOG(1,1)", ErrorCode::Div0},
      {"POWER(2,0.5)", std::sqrt(2.0)},
      {"PRODUCT(A1:A5)", 60.0},
      {"SUM(A1:B5)", 14.0},
      {"SUM(A1:C5)", ErrorCode::NA},
      {"SUM(A1:A5,\"2\",TRUE)", 17.0},
      {"SUM(C1:C2)", ErrorCode::NA},
      {"SUMIF(A1:A5,\">2\")", 12.0},
      {"SUMIF(B1:B5,\"apple*\",A1:A5)", 4.0},
      {"SUMIF(B1:B5,\"?anana\",A1:A5)", 1.0},
      {"SUMIFS(A1:A5,B1:B5,\"<>apple\",A1:A5,\">=1\")", 11.0},
      {"SUMPRODUCT(A1:A3,D1:D3)", 170.0},
      {"SUMPRODUCT(A1:A3,D1:D2)", ErrorCode::Value},
      {"AVERAGE(A1:A5)", 2.8},
      {"AVERAGEA(A1:B2)", 1.0},
      {"AVERAGE(B1:B3)", ErrorCode::Div0},
      {"AVERAGEIF(A1:A5,\"<4\")", 5.0 / 3},
      {"AVERAGEIFS(A1:A5,A1:A5,\">1\",A1:A5,\"<5\")", 3.5},
      {"COUNT(A1:C5,1,\"2\",\"x\")", 7.0},
      {"COUNTA(A1:C5)", 11.0},
      {"COUNTBLANK(A1:B5)", 1.0},
      {"COUNTIF(A1:A5,1)", 2.0},
      {"COUNTIF(B1:B6,\"\")", 2.0},
      {"COUNTIF(B1:B5,\"~*\")", 0.0},
      {"COUNTIFS(A1:A5,\">1\",B1:B5,\"*e*\")", 2.0},
      {"COUNTIF(C1:C2,\"#N/A\")", 1.0},
      {"MAX(A1:A5)", 5.0},
      {"MIN(B1:B3)", 0.0},
      {"MAXA(B1:C1)", 1.0},
      {"MAXIFS(A1:A5,B1:B5,\"apple*\")", 3.0},
      {"MINIFS(A1:A5,A1:A5,\">1\")", 3.0},
      {"MEDIAN(A1:A5)", 3.0},
      {"MEDIAN(1,2,3,4)", 2.5},
      {"LARGE(A1:A5,2)", 4.0},
      {"SMALL(A1:A5,6)", ErrorCode::Num},
      {"RANK(4,A1:A5)", 2.0},
      {"RANK.EQ(1,A1:A5,1)", 1.0},
      {"RANK(9,A1:A5)", ErrorCode::NA},
      {"SUBTOTAL(9,A1:A5)", 14.0},
      {"SUBTOTAL(3,A1:B5)", 9.0},
      {"SUBTOTAL(0,A1:A5)", ErrorCode::Value},
      {"IF(A1>2,\"big\",\"small\")", "big"},
      {"IF(FALSE,1)", false},
      {"IF(TRUE,,1)", 0.0},
      {"IF(C2,1,2)", ErrorCode::NA},
      {"IFS(A1>5,1,A1>2,2)", 2.0},
      {"IFS(FALSE,1)", ErrorCode::NA},
      {"IFERROR(1/0,\"x\")", "x"},
      {"IFNA(C2,0)", 0.0},
      {"IFNA(1/0,0)", ErrorCode::Div0},
      {"AND(A1:A5)", true},
      {"AND(B1:B2)", ErrorCode::Value},
      {"OR(FALSE,0)", false},
      {"XOR(TRUE,TRUE,TRUE)", true},
      {"NOT(0)", true},
      {"SWITCH(2,1,\"a\",2,\"b\",\"c\")", "b"},
      {"SWITCH(9,1,\"a\")", ErrorCode::NA},
      {"CHOOSE(2,\"a\",\"b\")", "b"},
      {"CHOOSE(3,\"a\",\"b\")", ErrorCode::Value},
      {"SUM(CHOOSE(2,A1:A2,A3:A4))", 5.0},
      {"LEN(\"héllo\")", 5.0},
      {"LEFT(\"héllo\",2)", "hé"},
      {"RIGHT(\"abc\",5)", "abc"},
      {"MID(\"abcdef\",3,2)", "cd"},
      {"MID(\"abc\",0,1)", ErrorCode::Value},
      {"UPPER(\"straße\")", "STRAßE"},
      {"PROPER(\"hello wORLD-x\")", "Hello World-X"},
      {"TRIM(\"  a   b  \")", "a b"},
      {"CONCATENATE(\"a\",1,TRUE)", "a1TRUE"},
      {"CONCAT(B1:B3)", "appleBananacherry"},
      {"TEXTJOIN(\"-\",TRUE,B1:B5)", "apple-Banana-cherry-apple pie"},
      {"TEXTJOIN(\",\",FALSE,B4:B5)", "apple pie,"},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",2)", "aba"},
      {"SUBSTITUTE(\"aaa\",\"a\",\"bb\")", "bbbbbb"},
      {"REPLACE(\"abcdef\",2,3,\"X\")", "aXef"},
      {"FIND(\"B\",\"abcB\")", 4.0},
      {"FIND(\"z\",\"abc\")", ErrorCode::Value},
      {"SEARCH(\"b?\",\"aBcd\")", 2.0},
      {"SEARCH(\"c*\",\"abcd\",2)", 3.0},
      {"REPT(\"ab\",3)", "ababab"},
      {"REPT(\"x\",40000)", ErrorCode::Value},
      {"EXACT(\"a\",\"A\")", false},
      {"T(1)", ""},
      {"CHAR(65)", "A"},
      {"CHAR(128)", "€"},
      {"CODE(\"€\")", 128.0},
      {"VLOOKUP(20,D1:E3,2,FALSE)", "twenty"},
      {"VLOOKUP(25,D1:E3,2)", "twenty"},
      {"VLOOKUP(5,D1:E3,2)", ErrorCode::NA},
      {"VLOOKUP(20,D1:E3,3,FALSE)", ErrorCode::Ref},
      {"VLOOKUP(\"APPLE\",B1:B5,1,FALSE)", "apple"},
      {"HLOOKUP(\"b*\",B1:B1,1,FALSE)", ErrorCode::NA},
      {"INDEX(D1:E3,2,2)", "twenty"},
      {"INDEX(D1:E3,4,1)", ErrorCode::Ref},
      {"SUM(INDEX(D1:E3,0,1))", 60.0},
      {"INDEX({1,2,3},2)", 2.0},
      {"MATCH(4,A1:A5,0)", 3.0},
      {"MATCH(\"ch*\",B1:B5,0)", 3.0},
      {"MATCH(25,D1:D3)", 2.0},
      {"MATCH(25,{30,20,10},-1)", 1.0},
      {"INDEX(E1:E3,MATCH(30,D1:D3,0))", "thirty"},
      {"LOOKUP(22,D1:D3,E1:E3)", "twenty"},
      {"LOOKUP(15,D1:E3)", "ten"},
      {"ROW()", 100.0},
      {"ROW(C7)", 7.0},
      {"ROWS(A1:C4)", 4.0},
      {"COLUMN(D1)", 4.0},
      {"COLUMNS(A1:C4)", 3.0},
      {"SUM(OFFSET(A1,1,0,2,1))", 5.0},
      {"OFFSET(A1,-1,0)", ErrorCode::Ref},
      {"INDIRECT(\"A3\")", 4.0},
      {"INDIRECT(\"Other!A1\")+1", 8.0},
      {"INDIRECT(\"R3C1\",FALSE)", 4.0},
      {"INDIRECT(\"[other.xlsx]Sheet1!A1\")", ErrorCode::Ref},
      {"DATE(2024,2,29)", 45351.0},
      {"DATE(1900,2,29)", 60.0},
      {"DATE(1900,3,1)", 61.0},
      {"DATE(2024,13,1)", 45658.0},
      {"DATE(10000,1,1)", ErrorCode::Num},
      {"TIME(12,30,0)", 0.5208333333333334},
      {"YEAR(45351)", 2024.0},
      {"MONTH(60)", 2.0},
      {"DAY(60)", 29.0},
      {"DAY(\"2024-03-05\")", 5.0},
      {"HOUR(0.75)", 18.0},
      {"MINUTE(TIME(1,59,59))", 59.0},
      {"SECOND(TIME(1,2,3))", 3.0},
      {"WEEKDAY(45351)", 5.0},
      {"WEEKDAY(45351,2)", 4.0},
      {"WEEKDAY(45351,3)", 3.0},
      {"WEEKDAY(1)", 1.0},
      {"EDATE(DATE(2024,1,31),1)", 45351.0},
      {"EOMONTH(DATE(2024,1,15),1)", 45351.0},
      {"DAYS(DATE(2024,3,1),DATE(2024,2,1))", 29.0},
      {"YEAR(-1)", ErrorCode::Num},
      {"ISBLANK(Z1)", true},
      {"ISBLANK(B5)", true},
      {"ISNUMBER(A1)", true},
      {"ISTEXT(B1)", true},
      {"ISERROR(C2)", true},
      {"ISERR(C2)", false},
      {"ISNA(C2)", true},
      {"ISLOGICAL(C1)", true},
      {"NA()", ErrorCode::NA},
      {"N(TRUE)", 1.0},
      {"N(\"7\")", 0.0},
      {"ABS(-2)", 2.0},
      {"SIGN(-0.1)", -1.0},
      {"EXP(0)", 1.0},
      {"LN(0)", ErrorCode::Num},
      {"LOG10(1000)", 3.0},
      {"PI()", 3.141592653589793},
      // Nine-place fractions in bounded time, one value or a thousand.
      {"TEXT(3.14159265358979,\"# ?????????"
       "/?????????\")",
       Value("3    192583/1360120  ")},
      {"ROWS(TEXT(SEQUENCE(1000)/7+PI(),\"# ?????????"
       "/?????????\"))",
       1000.0},
  };
  for (const auto& [text, want] : cases) expect_value(calc(text), want, text);
  // The remainders exactly: the nearest doubles inside the interval, not the divisor.
  EXPECT_EQ(calc("MOD(-1E-20,3)").number(), std::nextafter(3.0, 0.0));
  EXPECT_EQ(calc("MOD(1E+16,7)").number(), 4.0);
}

TEST_F(Evaluation, VolatileFunctionsStayInRange) {
  for (int i = 0; i < 20; ++i) {
    Value r = calc("RAND()");
    ASSERT_TRUE(r.is_number());
    EXPECT_GE(r.number(), 0.0);
    EXPECT_LT(r.number(), 1.0);
    Value b = calc("RANDBETWEEN(1.5,3)");
    EXPECT_TRUE(b.number() == 2 || b.number() == 3);
  }
  EXPECT_EQ(calc("RANDBETWEEN(3,1)"), Value(ErrorCode::Num));
  EXPECT_GT(calc("TODAY()").number(), 45000.0);
  EXPECT_GE(calc("NOW()-TODAY()").number(), 0.0);
}

TEST_F(Evaluation, DynamicArraysLiftAndSpill) {
  ASSERT_TRUE(wb_.set_formula(s_, 0, 10, "A1:A3*2", FormulaMode::Dynamic));
  ASSERT_TRUE(wb_.set_formula(s_, 0, 11, "SUM(K1#)", FormulaMode::Dynamic));
  ASSERT_TRUE(wb_.set_formula(s_, 0, 12, "IF(A1:A3>2,\"hi\",\"lo\")", FormulaMode::Dynamic));
  ASSERT_TRUE(wb_.set_formula(s_, 0, 14, "{1,2}+{10;20}", FormulaMode::Dynamic));
  ASSERT_TRUE(wb_.set_formula(s_, 5, 10, "ABS({1,2,3}-{1,2})", FormulaMode::Dynamic));
  wb_.recalculate();
  EXPECT_EQ(wb_.value(s_, 2, 10), Value(8.0));
  EXPECT_EQ(wb_.value(s_, 0, 11), Value(16.0));
  EXPECT_EQ(wb_.value(s_, 1, 12), Value("lo"));
  EXPECT_EQ(wb_.value(s_, 2, 12), Value("hi"));
  EXPECT_EQ(wb_.value(s_, 1, 15), Value(22.0));
  EXPECT_EQ(wb_.value(s_, 5, 12), Value(ErrorCode::NA));
  // A one-by-one array is its element (taken out before the array it lives in goes).
  EXPECT_EQ(calc("--{1.5}", FormulaMode::Dynamic), Value(1.5));
  auto area = wb_.spill_area(s_, 0, 10);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->rows(), 3);
}

TEST_F(Evaluation, ArrayFormulaFillsItsBlock) {
  Area block{s_, s_, 0, 20, 3, 20};
  ASSERT_TRUE(wb_.set_array_formula(s_, block, "A1:A3*10"));
  wb_.recalculate();
  EXPECT_EQ(wb_.value(s_, 0, 20), Value(30.0));
  EXPECT_EQ(wb_.value(s_, 2, 20), Value(40.0));
  EXPECT_EQ(wb_.value(s_, 3, 20), Value(ErrorCode::NA));
}

TEST_F(Evaluation, TablesAndStructuredReferences) {
  // A table at G1:H4: headers Item, Qty.
  wb_.set_value(s_, 0, 6, std::string("Item"));
  wb_.set_value(s_, 0, 7, std::string("Qty"));
  for (int i = 1; i <= 3; ++i) {
    wb_.set_value(s_, i, 6, std::string(1, char('a' + i)));
    wb_.set_value(s_, i, 7, double(i * 10));
  }
  ASSERT_TRUE(wb_.add_table({"Sales", s_, Area{s_, s_, 0, 6, 3, 7}, 1, 0, {"Item", "Qty"}}));
  EXPECT_EQ(calc("SUM(Sales[Qty])"), Value(60.0));
  EXPECT_EQ(calc("COUNTA(Sales[#All])"), Value(8.0));
  EXPECT_EQ(calc("INDEX(Sales[#Headers],2)"), Value("Qty"));
  EXPECT_EQ(calc("ROWS(Sales[[Item]:[Qty]])"), Value(3.0));
  EXPECT_EQ(calc("SUM(Sales[Nope])"), Value(ErrorCode::Ref));
  ASSERT_TRUE(wb_.set_formula(s_, 2, 8, "Sales[@Qty]*2", FormulaMode::Single));
  wb_.recalculate();
  EXPECT_EQ(wb_.value(s_, 2, 8), Value(40.0));
}

TEST_F(Evaluation, SharedFormulaGroupsShiftWithTheirCells) {
  auto group = wb_.add_shared_formula(s_, 0, 30, "A1*2");
  ASSERT_TRUE(group);
  for (int r = 1; r < 5; ++r) wb_.set_shared_formula(*group, s_, r, 30);
  wb_.recalculate();
  for (int r = 0; r < 5; ++r)
    EXPECT_EQ(wb_.value(s_, r, 30), Value(wb_.value(s_, r, 0).number() * 2));
  EXPECT_EQ(wb_.formula_text(s_, 4, 30), "A5*2");
}

TEST_F(Evaluation, LimitsGiveErrorsNotCrashes) {
  EXPECT_EQ(calc("REPT(\"a\",32767)&\"b\""), Value(ErrorCode::Value));
  EXPECT_EQ(calc("LEN(REPT(\"a\",32767))"), Value(32767.0));
  EXPECT_EQ(calc("ROWS(A:A)"), Value(double(kMaxRows)));
  EXPECT_EQ(calc("SUM(A:A)"), Value(14.0));
  EXPECT_EQ(calc("COUNTBLANK(E:E)"), Value(double(kMaxRows - 3)));
  EXPECT_EQ(calc("SUM(4:5)"), Value(6.0));
  EXPECT_EQ(calc("SUM(A:J)"), Value(ErrorCode::Value));
}

// Work, array bytes and result bytes are counted as the evaluation goes: past a limit the
// recalculation stops and says which, promptly, and the workbook recalculates afterwards.
TEST_F(Evaluation, ABudgetStopsTheRecalculationAndSaysWhy) {
  struct Case {
    const char* formula;
    EvaluationStop stop;
  } cases[] = {
      // Arrays of 216 MB each before their product's 2.7E+10 multiply-adds.
      {"SUM(MMULT(SEQUENCE(3000,3000),SEQUENCE(3000,3000)))", EvaluationStop::ArrayBytes},
      // 160,000 texts of 30 KB (4.8 GB), or 16.7 million of them.
      {"ROWS(SEQUENCE(10000,16)&REPT(\"a\",30000))", EvaluationStop::ArrayBytes},
      {"ROWS(SEQUENCE(1048576,16)&REPT(\"a\",30000))", EvaluationStop::ArrayBytes},
      {"ROWS(EXPAND(\"x\",1048576,16,REPT(\"a\",30000)))", EvaluationStop::ArrayBytes},
      {"SUM(MMULT(SEQUENCE(500,500),SEQUENCE(500,500)))", EvaluationStop::Work},
      {"VDB(1,0,1E+12,0,1E+12)", EvaluationStop::Work},
  };
  EvaluationLimits limits;
  limits.work = 100'000'000;
  for (const auto& c : cases) {
    ASSERT_TRUE(wb_.set_formula(s_, 99, 9, c.formula));
    auto done = wb_.recalculate(limits);
    ASSERT_FALSE(done) << c.formula;
    EXPECT_EQ(done.error(), c.stop) << c.formula;
  }
  // Within the limits, and after a stop, the same workbook recalculates whole.
  EXPECT_EQ(calc("SUM(MMULT(SEQUENCE(100,100),SEQUENCE(100,100)))"), Value(25088325250000.0));
  EXPECT_EQ(calc("ROWS(UNIQUE(MOD(SEQUENCE(30000),7)))"), Value(7.0));
  EXPECT_EQ(calc("ROWS(SEQUENCE(100,16)&REPT(\"a\",30000))"), Value(100.0));

  // Results written into cells count too: a hundred formulas of 32 KB each.
  for (int r = 0; r < 100; ++r) ASSERT_TRUE(wb_.set_formula(s_, 200 + r, 0, "REPT(\"b\",32000)"));
  limits.result_bytes = 1'000'000;
  auto done = wb_.recalculate(limits);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), EvaluationStop::ResultBytes);
  ASSERT_TRUE(wb_.recalculate());
  EXPECT_EQ(wb_.value(s_, 299, 0).text().size(), 32000u);

  // A cancel flag already set stops it before any formula; the edits it did not get to are
  // recalculated by the next one.
  std::atomic<bool> cancel{true};
  limits = EvaluationLimits{};
  limits.cancel = &cancel;
  EXPECT_EQ(calc("A1*2"), Value(6.0));
  wb_.set_value(s_, 0, 0, 30.0);
  done = wb_.recalculate_dirty(limits);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), EvaluationStop::Cancelled);
  EXPECT_EQ(wb_.value(s_, 99, 9), Value(6.0));
  ASSERT_TRUE(wb_.recalculate_dirty());
  EXPECT_EQ(wb_.value(s_, 99, 9), Value(60.0));
}

// A product over whole rows reads the used cells only, and their visits count as work.
TEST_F(Evaluation, SumproductOfWholeRowsReadsTheUsedCellsWithinTheBudget) {
  EXPECT_EQ(calc("SUMPRODUCT(3:5,3:5)"), Value(942.0));  // 4, 30, 1 and 5 squared
  EXPECT_EQ(calc("SUMPRODUCT(A3:Z5,A3:Z5)"), Value(942.0));
  // 19,998 used rows of 10,000 used columns: 200 million visits past a budget of 100 million.
  wb_.set_value(s_, 19'999, 9'999, 1.0);
  ASSERT_TRUE(wb_.set_formula(s_, 25'000, 0, "SUMPRODUCT(A3:XFD20000)"));
  EvaluationLimits limits;
  limits.work = 100'000'000;
  auto done = wb_.recalculate(limits);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), EvaluationStop::Work);
}

}  // namespace
}  // namespace formula
