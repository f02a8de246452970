// The engine beside LibreOffice: a corpus of operator expressions over every kind of operand and
// of calls of each function with edge arguments, written into a workbook by openpyxl,
// recalculated by LibreOffice headless and read back with openpyxl (data_only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "formula/input/cell_input.hpp"
#include "formula/result_cases.hpp"
#include "formula/workbook.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace formula {
namespace {

// Data!A1:E6 as both engines see it.
const nlohmann::json kData = nlohmann::json::parse(R"JSON([
  ["A1", 3], ["A2", 1], ["A3", 4], ["A4", 1], ["A5", 5], ["A6", -2.5],
  ["B1", "apple"], ["B2", "Banana"], ["B3", "cherry"], ["B4", "apple pie"], ["B6", "3"],
  ["C1", true], ["C2", false], ["C3", "=1/0"], ["C4", "=NA()"],
  ["D1", 10], ["D2", 20], ["D3", 30], ["E1", "ten"], ["E2", "twenty"], ["E3", "thirty"],
  ["J1", "Tree"], ["K1", "Height"], ["L1", "Yield"],
  ["J2", "Apple"], ["K2", 18], ["L2", 14], ["J3", "Pear"], ["K3", 12], ["L3", 10],
  ["J4", "Cherry"], ["K4", 13], ["L4", 9], ["J5", "Apple"], ["K5", 14], ["L5", 10],
  ["J6", "Pear"], ["K6", 9], ["L6", 8], ["J7", "Apple"], ["K7", 8], ["L7", 6],
  ["N1", "Tree"], ["O1", "Height"], ["N2", "Apple"], ["O2", ">10"],
  ["N4", "Tree"], ["N5", "Apple"], ["N6", "Pear"],
  ["P1", "Height"], ["Q1", "Height"], ["P2", ">10"], ["Q2", "<16"], ["P3", "<9"],
  ["R1", "Tree"], ["R2", "P*"], ["S1", "Tree"], ["S2", "Cherry"], ["T1", "Yield"], ["T2", ">=10"],
  ["U1", -1000], ["U2", 300], ["U3", 400], ["U4", 500],
  ["V1", 45292], ["V2", 45474], ["V3", 45658], ["V4", 45839]
])JSON");

// Data!W1:W40 with number formats, protection and alignment, as [cell, value, format code, locked,
// horizontal alignment], for CELL.
const nlohmann::json kStyled = nlohmann::json::parse(R"JSON([
  ["W1", 5, null, null, null], ["W2", 1.5, "0", null, null], ["W3", 1.5, "0.00", null, null],
  ["W4", 1234.5, "#,##0", null, null], ["W5", 1234.5, "#,##0.00", null, null],
  ["W6", -5, "$#,##0_);($#,##0)", null, null], ["W7", -5, "$#,##0_);[Red]($#,##0)", null, null],
  ["W8", -5, "$#,##0.00_);($#,##0.00)", null, null],
  ["W9", -5, "$#,##0.00_);[Red]($#,##0.00)", null, null], ["W10", 0.5, "0%", null, null],
  ["W11", 0.5, "0.00%", null, null], ["W12", 12345, "0.00E+00", null, null],
  ["W13", 1.25, "# ?/?", null, null], ["W14", 1.25, "# ??/??", null, null],
  ["W15", 45000, "m/d/yy", null, null], ["W16", 45000, "m/d/yy h:mm", null, null],
  ["W17", 45000, "mm/dd/yy", null, null], ["W18", 45000, "d-mmm-yy", null, null],
  ["W19", 45000, "dd-mmm-yy", null, null], ["W20", 45000, "d-mmm", null, null],
  ["W21", 45000, "mmm-yy", null, null], ["W22", 45000, "mm/dd", null, null],
  ["W23", 0.5, "h:mm AM/PM", null, null], ["W24", 0.5, "h:mm:ss AM/PM", null, null],
  ["W25", 0.5, "h:mm", null, null], ["W26", 0.5, "h:mm:ss", null, null],
  ["W27", -5, "0;[Red]-0", null, null], ["W28", -5, "0.0;(0.0)", null, null],
  ["W29", 5, "(0)", null, null], ["W30", 5, "@", null, null], ["W31", -5, "[Blue]0;[Red]0", null, null],
  ["W32", 5, "0.000", null, null], ["W33", 5, "#,##0.0", null, null], ["W35", 5, "0.0E+0", null, null],
  ["W37", -5, "#,##0;[Red]-#,##0", null, null], ["W38", 5, "0.00;[Red]0.00", null, null],
  ["X1", "text", null, false, null], ["X2", "text", null, true, null], ["X3", "left", null, null, "left"],
  ["X4", "right", null, null, "right"], ["X5", "center", null, null, "center"],
  ["X6", "fill", null, null, "fill"], ["X7", 7, null, null, "right"], ["X8", "just", null, null, "justify"]
])JSON");

// Where LibreOffice departs from the spreadsheet rules this engine follows; each was reviewed.
// It has no boolean type (TRUE is the number 1, so TRUE&"" is "1" and TRUE=1), gives 1 for 0^0,
// and when an operand is an error and the other a text that is no number, it gives the error.
bool reviewed_operator(const std::string& a, const std::string& op, const std::string& b) {
  const bool text_or_compare = op == "&" || op == "=" || op == "<>" || op[0] == '<' || op[0] == '>';
  if (text_or_compare && (a == "TRUE" || b == "TRUE")) return true;
  auto zero = [](const std::string& x) { return x == "0" || x == "F9"; };
  if (op == "^" && zero(a) && zero(b)) return true;
  auto nonnumeric = [](const std::string& x) { return x == "\"abc\"" || x == "\"\""; };
  if (op != "&" && !text_or_compare && nonnumeric(a) && b == "C3") return true;
  return false;
}

// Calls where LibreOffice gives another error code (or a value) than the published behaviour:
// #VALUE! for SQRT(-1), LN(0), LOG base 1, QUOTIENT and FLOOR by 0, CEILING's sign mismatch,
// SMALL past the end, RANK of a missing number, a VLOOKUP column or INDEX row past the table,
// OFFSET off the sheet, negative DATE years and TIME, and WEEKDAY type 4 (the rules: #NUM!,
// #DIV/0!, #N/A, #REF!); a real cube root of -8 and 9 for MROUND(10,-3) (#NUM!); text
// arguments of SUM (counted); booleans in COUNT's ranges (not numbers); "ß" upper-cased to "ẞ"
// (left as it is); FIND of an empty text (its start); CHAR(0) and CODE("") (#VALUE!); no
// 1900-02-29 (serial 60); year 10000 and YEAR(-1) (#NUM!); TEXT of a boolean (TRUE);
// DOLLAR of a negative number ("-$1,234.6" where en-US writes "($1,234.6)"); NUMBERVALUE of ""
// and of group separators after the first digit (0 and 12.3 where it gives #VALUE!).
const std::set<std::string> kReviewed = {
    "SQRT(-1)",
    "POWER(-8,1/3)",
    "POWER(0,-1)",
    "LN(0)",
    "LOG(1,1)",
    "SUM(A1:A6,\"2\",TRUE)",
    "QUOTIENT(7,0)",
    "CEILING(2.5,-1)",
    "FLOOR(2.5,0)",
    "MROUND(10,-3)",
    "COUNT(A1:C6,1,\"2\",\"x\")",
    "SMALL(A1:A6,7)",
    "RANK(9,A1:A6)",
    "UPPER(\"straße\")",
    "CONCATENATE(\"a\",1,TRUE)",
    "CONCATENATE(A6,C1)",
    "FIND(\"\",\"abc\",2)",
    "CHAR(0)",
    "CODE(\"\")",
    "VLOOKUP(20,D1:E3,3,FALSE)",
    "INDEX(D1:E3,4,1)",
    "SUM(OFFSET(A1,-1,0))",
    "DATE(1900,2,29)",
    "DATE(10000,1,1)",
    "DATE(-1,1,1)",
    "TIME(0,0,-1)",
    "YEAR(-1)",
    "WEEKDAY(45351,4)",
    "TEXT(C1,\"0\")",
    "DOLLAR(-1234.567,1)",
    "_xlfn.NUMBERVALUE(\"1,2.3\")",
    "_xlfn.NUMBERVALUE(\"\")",
};

// The second function set: LibreOffice's #VALUE! for an argument out of the domain where the
// rules give #NUM! (ACOSH, ACOTH, ATANH, BASE, DECIMAL, COMBIN, FACT, GCD, SQRTPI, MINVERSE of a
// singular matrix, the base conversions, BITAND of a negative, IMREAL of a non-number, IMDIV by 0,
// WEEKNUM type 3, YEARFRAC basis 5) and #N/A (CONVERT between unknown or unlike units, SUMXMY2 of
// unequal sizes); its 0 for ATAN2(0,0) and COMBINA(0,0) (#DIV/0! and 1), #NUM! for COT(0)
// (#DIV/0!); no negative ARABIC numerals; FACTDOUBLE(-1) (1); SUMSQ of a numeric text (counted);
// booleans as numbers (AGGREGATE over a range holding them, TYPE(TRUE)); UNICHAR(0) (#VALUE!);
// BITAND of a fraction and BITLSHIFT past 2^48 (#NUM!); older CONVERT constants for the pound
// and the atmosphere; DAYS360 from the end of February to the end of February (30 to 30);
// DGET with several matching rows (#NUM!).
const std::set<std::string> kReviewedExtra = {
    "ACOSH(0.5)",
    "_xlfn.ACOTH(0.5)",
    "ATAN2(0,0)",
    "ATANH(1)",
    "_xlfn.COT(0)",
    "_xlfn.BASE(-1,2)",
    "_xlfn.BASE(10,37)",
    "_xlfn.DECIMAL(\"12\",2)",
    "_xlfn.ARABIC(\"-XIV\")",
    "COMBIN(2,8)",
    "_xlfn.COMBINA(0,0)",
    "FACT(-1)",
    "FACT(171)",
    "FACTDOUBLE(-1)",
    "GCD(-1)",
    "SQRTPI(-1)",
    "SUMSQ(3,\"4\")",
    "SUMXMY2(A1:A3,D1:D2)",
    "MINVERSE({1,2;2,4})",
    "_xlfn.AGGREGATE(9,6,A1:C6)",
    "_xlfn.AGGREGATE(1,6,A1:C6)",
    "BIN2DEC(2)",
    "DEC2BIN(512)",
    "DEC2BIN(5,1)",
    "HEX2DEC(\"G\")",
    "_xlfn.BITAND(-1,1)",
    "_xlfn.BITAND(1.5,1)",
    "_xlfn.BITLSHIFT(1,60)",
    "CONVERT(1,\"lbm\",\"kg\")",
    "CONVERT(1,\"m\",\"sec\")",
    "CONVERT(1,\"xyz\",\"m\")",
    "CONVERT(1,\"kByte\",\"bit\")",
    "CONVERT(1,\"atm\",\"Pa\")",
    "IMREAL(\"abc\")",
    "IMDIV(\"1\",\"0\")",
    "TYPE(TRUE)",
    "_xlfn.UNICHAR(0)",
    "DAYS360(DATE(2023,2,28),DATE(2024,2,29))",
    "WEEKNUM(DATE(2024,3,15),3)",
    "YEARFRAC(1,2,5)",
    "DATEDIF(DATE(2024,3,10),DATE(2020,1,15),\"Y\")",
    "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"X\")",
    "DGET(J1:L7,\"Yield\",N1:O2)",
    "DGET(J1:L7,\"Yield\",T1:T2)",
};

// The statistical and financial set: LibreOffice's #VALUE! for an argument out of the domain where
// the rules give #NUM!, #N/A or #DIV/0! (GEOMEAN of a negative, CORREL of unequal sizes, FISHER(1),
// PERMUT, GAMMA of a negative whole number, GAMMALN(0), a zero standard deviation, NORM.INV(1),
// POISSON and BINOM.DIST out of range, CHISQ with degrees of freedom below 1, TDIST of a negative,
// percentiles and quartiles out of range, PERCENTRANK outside the data, MODE without repeats,
// TRIMMEAN(…,1), PROB whose probabilities do not add up to 1, XIRR without a sign change,
// DOLLARFR by 0); #DIV/0! for STANDARDIZE with a zero deviation (#NUM!); 0 for EXPON.DIST of a
// negative x and for EFFECT(0,…) (#NUM!); #VALUE! for POISSON.DIST(0,0,TRUE) (1); #N/A for RATE
// and IRR without a solution (#NUM!); its Newton residue 6.1E-11 for a RATE whose solution is 0;
// #VALUE! for T.TEST's tails 3, F.TEST of a constant sample, CHISQ.TEST of unequal shapes, GROWTH
// of a negative y, DISC with settlement after maturity or basis 5 (#NUM!, #DIV/0!, #N/A here), and
// for a paired T.TEST of a column and a row of one length (computed here); a T-bill priced more
// than a year before maturity (#NUM! here); TBILLEQ past 182 days by the simple formula (the
// bond-equivalent yield of a bill longer than half a year here).
const std::set<std::string> kReviewedStats = {
    "GEOMEAN(A1:A6)",
    "CORREL(A1:A3,D1:D2)",
    "STANDARDIZE(5,3,0)",
    "FISHER(1)",
    "PERMUT(3,10)",
    "_xlfn.GAMMA(-2)",
    "GAMMALN(0)",
    "_xlfn.NORM.DIST(1,0,0,TRUE)",
    "_xlfn.NORM.INV(1,0,1)",
    "_xlfn.EXPON.DIST(-1,10,TRUE)",
    "_xlfn.POISSON.DIST(0,0,TRUE)",
    "POISSON(-1,5,TRUE)",
    "_xlfn.BINOM.DIST(11,10,0.5,TRUE)",
    "_xlfn.CHISQ.DIST(1,0.5,TRUE)",
    "TDIST(-1,2,1)",
    "_xlfn.PERCENTILE.EXC(A1:A6,0.01)",
    "PERCENTILE(A1:A6,2)",
    "QUARTILE(A1:A6,5)",
    "PERCENTRANK(A1:A6,10)",
    "_xlfn.MODE.SNGL(1,2,3)",
    "TRIMMEAN(A1:A6,1)",
    "PROB({1,2,3},{0.2,0.3,0.4},2)",
    "RATE(10,-100,1000)",
    "RATE(10,100,1000)",
    "IRR({-1,-2})",
    "XIRR({1,2},{45292,45300})",
    "EFFECT(0,4)",
    "DOLLARFR(1.125,0)",
    "_xlfn.T.TEST(A1:A6,{1,2,3,4,5,6},2,1)",
    "TTEST(A1:A5,D1:D3,3,2)",
    "FTEST({1,2,3},{1,1,1})",
    "CHITEST({1,2},{1,2,3})",
    "GROWTH({1;-2;3},{1;2;3},4)",
    "DISC(DATE(2024,6,15),DATE(2024,1,25),97,100)",
    "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100,5)",
    "TBILLEQ(DATE(2024,1,1),DATE(2024,11,1),0.05)",
    "TBILLPRICE(DATE(2024,3,31),DATE(2025,6,1),0.09)",
};

// Coupon bonds and amortisation: LibreOffice's #VALUE! for a settlement on or after maturity or
// before issue or the last coupon, a salvage above the cost, a purchase after the first period, a
// zero rate, a frequency other than 1, 2 or 4, basis 5, a negative yield, a zero price or coupon
// (#NUM! here); its 2638 coupons for a bond from 1900 to 9999 (#NUM! here, the earlier coupon date
// falling before the calendar's start); its #VALUE! for a YIELD whose price lies above every
// positive yield's or under every price with accrued interest subtracted (the negative or large
// yield that gives the price here). Its ACCRINT takes no first interest date into account: it
// counts issue to settlement as one year fraction, where the coupon periods through the first
// interest date count here (each period's accrued days over its length, a period of 184 days on
// the actual basis, and 30/360 days period by period).
const std::set<std::string> kReviewedBonds = {
    "COUPNUM(DATE(2024,1,1),DATE(2024,1,1),2)",
    "COUPNUM(DATE(2024,1,1),DATE(2025,1,1),3)",
    "COUPDAYS(DATE(2024,1,1),DATE(2025,1,1),2,5)",
    "COUPNUM(1,2958465,1)",
    "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,-0.01,100,2)",
    "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,0,100,2)",
    "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,300,100,2)",
    "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,1E-300,100,2)",
    "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,3)",
    "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,2,1),0.1,1000,2)",
    "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,5,1),0.1,1000,2,1)",
    "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2025,5,1),0.1,1000,2,0)",
    "ACCRINTM(DATE(2024,6,15),DATE(2024,4,1),0.1)",
    "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,0)",
    "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),3000,1,0.15)",
    "AMORLINC(2400,DATE(2025,8,19),DATE(2024,12,31),300,1,0.15)",
    "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0)",
    "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2024,3,15),0.0375,0.0405,100,2)",
    "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,3)",
};

// Where LibreOffice's numbers are not the exact ones: MOD once x/d has more than 15 digits (0
// where the remainders are 4, 6 and 2) and a remainder that rounds onto the divisor (#VALUE!,
// where the double below 3 is the nearest one in [0, 3)); a RATE whose iteration stops 4E-12 from
// the root (mpmath's root is ours to the last digit); and 0.5 for the median of a beta
// distribution whose mass is all below the smallest double (its distribution is 1 at 0.5).
const std::set<std::string> kReviewedDigits = {
    "MOD(1E+16,7)",  "MOD(2^60,10)",       "MOD(-1E+17,3)",
    "MOD(-1E-20,3)", "RATE(48,-200,8000)", "_xlfn.BETA.INV(0.5,1E-300,1E+300)",
};

// CELL and INFO where LibreOffice departs from the published table: F0 for General (G); codes
// only for its own built-in date formats (G for the others, D1 for m/d/yy and mm/dd/yy where the
// table gives D4); "()" and parentheses 1 for parentheses around negative numbers (the table's are
// around positive or all numbers); a NUL prefix for a number (""); width 7 for the default column
// (8); the file's path (none is given out here); and 1 for numfile, the open documents (the
// worksheets, 2).
const std::set<std::string> kReviewedCell = {
    "CELL(\"format\",W1)",      "CELL(\"format\",W6)",       "CELL(\"parentheses\",W6)",
    "CELL(\"format\",W7)",      "CELL(\"parentheses\",W7)",  "CELL(\"format\",W8)",
    "CELL(\"parentheses\",W8)", "CELL(\"format\",W9)",       "CELL(\"parentheses\",W9)",
    "CELL(\"format\",W15)",     "CELL(\"format\",W16)",      "CELL(\"format\",W17)",
    "CELL(\"format\",W18)",     "CELL(\"format\",W19)",      "CELL(\"format\",W20)",
    "CELL(\"format\",W21)",     "CELL(\"format\",W22)",      "CELL(\"format\",W23)",
    "CELL(\"format\",W24)",     "CELL(\"format\",W25)",      "CELL(\"format\",W26)",
    "CELL(\"format\",W28)",     "CELL(\"parentheses\",W28)", "CELL(\"prefix\",X7)",
    "CELL(\"width\",W1)",       "CELL(\"filename\",W1)",     "INFO(\"numfile\")",
};

struct Case {
  std::string formula;
  bool reviewed = false;  // may differ
  bool listed = false;    // named in kReviewed: must still differ
};

std::vector<Case> corpus() {
  std::vector<Case> out;
  const char* operands[] = {"1",  "-2.5", "\"3\"", "\"abc\"", "\"\"", "TRUE",
                            "F9", "B1",   "C3",    "A6",      "0"};
  const char* ops[] = {"+", "-", "*", "/", "^", "&", "=", "<>", "<", "<=", ">", ">="};
  for (const char* a : operands)
    for (const char* op : ops)
      for (const char* b : operands)
        out.push_back({std::string(a) + op + b, reviewed_operator(a, op, b)});
  const char* calls[] = {
      "ABS(-2)",
      "ABS(B1)",
      "INT(-1.5)",
      "INT(2.9999999999999996)",
      "MOD(-3,2)",
      "MOD(3,-2)",
      "MOD(3,0)",
      "MOD(5.5,1.5)",
      "MOD(1E+15,7)",
      "MOD(1E+16,7)",
      "MOD(2^60,10)",
      "MOD(-1E+17,3)",
      "MOD(-1E-20,3)",
      "MOD(-7,2.5)",
      "COMBIN(1E+10,5E+9)",
      "COMBIN(4E+9,2E+9)",
      "_xlfn.COMBINA(2E+9,2E+9)",
      "COMBIN(1000,500)",
      "COMBIN(1030,515)",
      "COMBIN(60,30)",
      "_xlfn.GAMMA.INV(0.5,0.01,1)",
      "_xlfn.GAMMA.INV(0.01,0.1,1)",
      "_xlfn.BETA.INV(0.5,0.01,100)",
      "_xlfn.BETA.INV(0.5,1E-300,1E+300)",
      "_xlfn.GAMMA.DIST(_xlfn.GAMMA.INV(0.5,0.01,1),0.01,1,TRUE)",
      "ROUND(2.675,2)",
      "ROUND(-2.5,0)",
      "ROUND(1234.5678,-2)",
      "ROUND(0.285,2)",
      "ROUNDUP(1.21,1)",
      "ROUNDUP(-1.21,1)",
      "ROUNDDOWN(-1.29,1)",
      "TRUNC(-1.57,1)",
      "TRUNC(8.9)",
      "SIGN(-0.1)",
      "SIGN(0)",
      "SQRT(-1)",
      "SQRT(2)",
      "POWER(2,0.5)",
      "POWER(-8,1/3)",
      "POWER(0,-1)",
      "EXP(1)",
      "EXP(1000)",
      "LN(0)",
      "LN(10)",
      "LOG(8,2)",
      "LOG(100)",
      "LOG(1,1)",
      "LOG10(0.001)",
      "PI()",
      "PRODUCT(A1:A6)",
      "PRODUCT(B1:B3)",
      "SUM(A1:B6)",
      "SUM(A1:A6,\"2\",TRUE)",
      "SUM(C1:C3)",
      "SUM(B6)",
      "SUMIF(A1:A6,\">2\")",
      "SUMIF(B1:B6,\"apple*\",A1:A6)",
      "SUMIF(B1:B6,\"?anana\",A1:A6)",
      "SUMIF(A1:A6,1,D1:D6)",
      "SUMIF(B1:B6,\"<>apple\",A1:A6)",
      "SUMIF(A1:A6,\"<=1\",D1)",
      "SUMIFS(A1:A6,B1:B6,\"<>apple\",A1:A6,\">=1\")",
      "SUMIFS(A1:A6,B1:B6,\"*\")",
      "SUMPRODUCT(A1:A3,D1:D3)",
      "SUMPRODUCT(A1:A3,D1:D2)",
      "SUMPRODUCT((A1:A6>1)*A1:A6)",
      "SUMPRODUCT(B1:B3)",
      "QUOTIENT(-7,2)",
      "QUOTIENT(7,0)",
      "CEILING(2.5,1)",
      "CEILING(-2.5,-2)",
      "CEILING(-2.5,2)",
      "CEILING(2.5,-1)",
      "FLOOR(-2.5,-2)",
      "FLOOR(2.5,0)",
      "FLOOR(7,2)",
      "MROUND(10,3)",
      "MROUND(10,-3)",
      "MROUND(-10,-3)",
      "AVERAGE(A1:A6)",
      "AVERAGEA(A1:C2)",
      "AVERAGE(B1:B3)",
      "AVERAGEIF(A1:A6,\"<4\")",
      "AVERAGEIF(B1:B6,\"a*\",A1:A6)",
      "AVERAGEIFS(A1:A6,A1:A6,\">1\",A1:A6,\"<5\")",
      "COUNT(A1:C6,1,\"2\",\"x\")",
      "COUNTA(A1:C6)",
      "COUNTBLANK(A1:B6)",
      "COUNTIF(A1:A6,1)",
      "COUNTIF(B1:B7,\"\")",
      "COUNTIF(B1:B6,\"~*\")",
      "COUNTIF(B1:B6,\"<c\")",
      "COUNTIF(A1:A6,\">=1\")",
      "COUNTIF(A1:A6,\"3\")",
      "COUNTIFS(A1:A6,\">1\",B1:B6,\"*e*\")",
      "COUNTIF(C1:C4,\"#N/A\")",
      "COUNTIF(C1:C2,TRUE)",
      "MAX(A1:A6)",
      "MAX(B1:B3)",
      "MIN(A1:A6)",
      "MAXA(B1:C1)",
      "MINA(A1:C6)",
      "MAX(C3:C4)",
      "_xlfn.MAXIFS(A1:A6,B1:B6,\"apple*\")",
      "_xlfn.MINIFS(A1:A6,A1:A6,\">1\")",
      "MEDIAN(A1:A6)",
      "MEDIAN(1,2,3,4)",
      "LARGE(A1:A6,2)",
      "SMALL(A1:A6,7)",
      "SMALL(A1:A6,1)",
      "RANK(4,A1:A6)",
      "_xlfn.RANK.EQ(1,A1:A6,1)",
      "RANK(9,A1:A6)",
      "SUBTOTAL(9,A1:A6)",
      "SUBTOTAL(3,A1:B6)",
      "SUBTOTAL(1,A1:A6)",
      "SUBTOTAL(7,A1:A6)",
      "SUBTOTAL(109,A1:A6)",
      "IF(A1>2,\"big\",\"small\")",
      "IF(FALSE,1)",
      "IF(TRUE,,1)",
      "IF(C3,1,2)",
      "IF(\"TRUE\",1,2)",
      "_xlfn.IFS(A1>5,1,A1>2,2)",
      "_xlfn.IFS(FALSE,1)",
      "IFERROR(1/0,\"x\")",
      "IFERROR(C4,C3)",
      "_xlfn.IFNA(C4,0)",
      "_xlfn.IFNA(C3,0)",
      "AND(A1:A6)",
      "AND(B1:B3)",
      "AND(TRUE,0)",
      "OR(FALSE,0)",
      "OR(C1:C2)",
      "_xlfn.XOR(TRUE,TRUE,TRUE)",
      "NOT(0)",
      "NOT(\"a\")",
      "TRUE()",
      "FALSE()",
      "_xlfn.SWITCH(2,1,\"a\",2,\"b\",\"c\")",
      "_xlfn.SWITCH(9,1,\"a\")",
      "_xlfn.SWITCH(9,1,\"a\",\"z\")",
      "CHOOSE(2,\"a\",\"b\")",
      "CHOOSE(3,\"a\",\"b\")",
      "CHOOSE(1.9,\"a\",\"b\")",
      "SUM(CHOOSE(2,A1:A2,A3:A4))",
      "LEN(\"héllo\")",
      "LEN(A6)",
      "LEFT(\"héllo\",2)",
      "LEFT(\"abc\",-1)",
      "LEFT(\"abc\")",
      "RIGHT(\"abc\",5)",
      "MID(\"abcdef\",3,2)",
      "MID(\"abc\",0,1)",
      "MID(\"abc\",5,1)",
      "UPPER(\"straße\")",
      "LOWER(\"ÀB\")",
      "PROPER(\"hello wORLD-x 2nd\")",
      "TRIM(\"  a   b  \")",
      "CONCATENATE(\"a\",1,TRUE)",
      "CONCATENATE(A6,C1)",
      "_xlfn.CONCAT(B1:B3,1)",
      "_xlfn.TEXTJOIN(\"-\",TRUE,B1:B6)",
      "_xlfn.TEXTJOIN(\",\",FALSE,B4:B5)",
      "SUBSTITUTE(\"aaa\",\"a\",\"b\",2)",
      "SUBSTITUTE(\"aaa\",\"a\",\"bb\")",
      "SUBSTITUTE(\"abc\",\"\",\"x\")",
      "REPLACE(\"abcdef\",2,3,\"X\")",
      "REPLACE(\"abc\",9,1,\"X\")",
      "FIND(\"B\",\"abcB\")",
      "FIND(\"z\",\"abc\")",
      "FIND(\"\",\"abc\",2)",
      "SEARCH(\"b?\",\"aBcd\")",
      "SEARCH(\"c*\",\"abcd\",2)",
      "SEARCH(\"~*\",\"a*b\")",
      "REPT(\"ab\",3)",
      "REPT(\"x\",0)",
      "REPT(\"x\",-1)",
      "EXACT(\"a\",\"A\")",
      "EXACT(1,\"1\")",
      "T(1)",
      "T(\"x\")",
      "CHAR(65)",
      "CHAR(0)",
      "CODE(\"A\")",
      "CODE(\"\")",
      "VLOOKUP(20,D1:E3,2,FALSE)",
      "VLOOKUP(25,D1:E3,2)",
      "VLOOKUP(5,D1:E3,2)",
      "VLOOKUP(20,D1:E3,3,FALSE)",
      "VLOOKUP(\"APPLE\",B1:B6,1,FALSE)",
      "VLOOKUP(\"b*\",B1:B6,1,FALSE)",
      "HLOOKUP(\"cherry\",B3:B3,1,FALSE)",
      "HLOOKUP(10,D1:E3,2,FALSE)",
      "INDEX(D1:E3,2,2)",
      "INDEX(D1:E3,4,1)",
      "SUM(INDEX(D1:E3,0,1))",
      "INDEX({1,2,3},2)",
      "INDEX(D1:D3,2)",
      "MATCH(4,A1:A6,0)",
      "MATCH(\"ch*\",B1:B6,0)",
      "MATCH(25,D1:D3)",
      "MATCH(25,{30,20,10},-1)",
      "MATCH(5,D1:D3)",
      "INDEX(E1:E3,MATCH(30,D1:D3,0))",
      "LOOKUP(22,D1:D3,E1:E3)",
      "LOOKUP(15,D1:E3)",
      "LOOKUP(1,D1:D3)",
      "ROW(C7)",
      "ROWS(A1:C4)",
      "COLUMN(D1)",
      "COLUMNS(A1:C4)",
      "ROWS({1,2;3,4})",
      "SUM(OFFSET(A1,1,0,2,1))",
      "OFFSET(A1,2,3)",
      "SUM(OFFSET(A1,-1,0))",
      "INDIRECT(\"A3\")",
      "INDIRECT(\"R3C1\",FALSE)+1",
      "SUM(INDIRECT(\"A1:A3\"))",
      "DATE(2024,2,29)",
      "DATE(1900,2,29)",
      "DATE(1900,3,1)",
      "DATE(2024,13,1)",
      "DATE(2024,1,0)",
      "DATE(99,1,1)",
      "DATE(10000,1,1)",
      "DATE(-1,1,1)",
      "TIME(12,30,0)",
      "TIME(25,0,0)",
      "TIME(0,0,-1)",
      "YEAR(45351)",
      "MONTH(45351)",
      "DAY(45351)",
      "MONTH(61)",
      "DAY(\"2024-03-05\")",
      "YEAR(-1)",
      "YEAR(\"x\")",
      "HOUR(0.75)",
      "HOUR(1.999999)",
      "MINUTE(TIME(1,59,59))",
      "SECOND(TIME(1,2,3))",
      "SECOND(0.000011574)",
      "WEEKDAY(45351)",
      "WEEKDAY(45351,2)",
      "WEEKDAY(45351,3)",
      "WEEKDAY(45351,11)",
      "WEEKDAY(45351,16)",
      "WEEKDAY(45351,4)",
      "WEEKDAY(100)",
      "EDATE(DATE(2024,1,31),1)",
      "EDATE(DATE(2024,3,31),-1)",
      "EOMONTH(DATE(2024,1,15),1)",
      "EOMONTH(DATE(2024,1,15),-13)",
      "_xlfn.DAYS(DATE(2024,3,1),DATE(2024,2,1))",
      "_xlfn.DAYS(\"2024-03-01\",\"2024-02-01\")",
      "ISBLANK(F9)",
      "ISBLANK(B5)",
      "ISNUMBER(A1)",
      "ISNUMBER(B6)",
      "ISTEXT(B1)",
      "ISERROR(C3)",
      "ISERR(C4)",
      "ISERR(C3)",
      "ISNA(C4)",
      "ISLOGICAL(C1)",
      "NA()",
      "N(TRUE)",
      "N(\"7\")",
      "N(A6)",
      "TEXT(1234.5,\"#,##0.00\")",
      "TEXT(\"3\",\"0.0\")",
      "TEXT(B1,\"0\")",
      "TEXT(C1,\"0\")",
      "VALUE(\"1,234.5\")",
      "VALUE(\"50%\")",
      "VALUE(\"$12\")",
      "VALUE(\"abc\")",
      "VALUE(\"2024-02-29\")",
      "VALUE(\"13:30\")",
      "VALUE(\"(3)\")",
      "DATEVALUE(\"2024-02-29\")",
      "DATEVALUE(\"2/29/2024\")",
      "DATEVALUE(\"29-Feb-2024\")",
      "DATEVALUE(\"Feb 29, 2024\")",
      "DATEVALUE(\"2/30/2024\")",
      "DATEVALUE(\"2024-02-29 13:30\")",
      "DATEVALUE(45351)",
      "TIMEVALUE(\"13:30\")",
      "TIMEVALUE(\"1:30 PM\")",
      "TIMEVALUE(\"13:30:15\")",
      "TIMEVALUE(\"2024-02-29 06:00\")",
      "TIMEVALUE(\"25:00\")",
      "FIXED(1234.567)",
      "FIXED(1234.567,1,TRUE)",
      "FIXED(-1234.567,-2)",
      "FIXED(0.5,0)",
      "DOLLAR(1234.567)",
      "DOLLAR(-1234.567,1)",
      "DOLLAR(0.125,2)",
      "_xlfn.NUMBERVALUE(\"1.234,5\",\",\",\".\")",
      "_xlfn.NUMBERVALUE(\" 12 %\")",
      "_xlfn.NUMBERVALUE(\"1,2.3\")",
      "_xlfn.NUMBERVALUE(\"\")",
      "_xlfn.NUMBERVALUE(\"1.2.3\")",
      "ACOS(0.5)",
      "ACOS(2)",
      "ACOSH(1)",
      "ACOSH(0.5)",
      "_xlfn.ACOT(2)",
      "_xlfn.ACOTH(2)",
      "_xlfn.ACOTH(0.5)",
      "ASIN(-1)",
      "ASINH(-2)",
      "ATAN(1)",
      "ATAN2(1,1)",
      "ATAN2(0,0)",
      "ATAN2(-1,0)",
      "ATANH(0.5)",
      "ATANH(1)",
      "COS(PI())",
      "COSH(1)",
      "_xlfn.COT(1)",
      "_xlfn.COT(0)",
      "_xlfn.COTH(1)",
      "_xlfn.CSC(1)",
      "_xlfn.CSCH(1)",
      "_xlfn.SEC(1)",
      "_xlfn.SECH(1)",
      "SIN(1)",
      "SINH(1)",
      "TAN(1)",
      "TANH(1)",
      "DEGREES(PI())",
      "RADIANS(180)",
      "_xlfn.BASE(255,16)",
      "_xlfn.BASE(5,2,8)",
      "_xlfn.BASE(-1,2)",
      "_xlfn.BASE(10,37)",
      "_xlfn.DECIMAL(\"FF\",16)",
      "_xlfn.DECIMAL(\"zz\",36)",
      "_xlfn.DECIMAL(\"12\",2)",
      "_xlfn.ARABIC(\"MCMXCIV\")",
      "_xlfn.ARABIC(\"-XIV\")",
      "_xlfn.ARABIC(\"ABC\")",
      "ROMAN(1994)",
      "ROMAN(0)",
      "ROMAN(4000)",
      "_xlfn.CEILING.MATH(-5.5)",
      "_xlfn.CEILING.MATH(-5.5,2,1)",
      "_xlfn.CEILING.MATH(6.7,-2)",
      "_xlfn.CEILING.PRECISE(-4.3)",
      "_xlfn.CEILING.PRECISE(4.3,-2)",
      "ISO.CEILING(4.3,2)",
      "_xlfn.FLOOR.MATH(-5.5)",
      "_xlfn.FLOOR.MATH(-5.5,2,1)",
      "_xlfn.FLOOR.MATH(5.5,2)",
      "_xlfn.FLOOR.PRECISE(-4.3)",
      "_xlfn.FLOOR.PRECISE(4.3,2)",
      "EVEN(1.5)",
      "EVEN(-1)",
      "EVEN(0)",
      "ODD(1.5)",
      "ODD(-2)",
      "ODD(0)",
      "COMBIN(8,2)",
      "COMBIN(2,8)",
      "COMBIN(60,30)",
      "_xlfn.COMBINA(4,3)",
      "_xlfn.COMBINA(0,0)",
      "FACT(5)",
      "FACT(-1)",
      "FACT(170)",
      "FACT(171)",
      "FACT(2.9)",
      "FACTDOUBLE(7)",
      "FACTDOUBLE(6)",
      "FACTDOUBLE(-1)",
      "GCD(24,36)",
      "GCD(A1:A5)",
      "GCD(-1)",
      "GCD(0,0)",
      "LCM(4,6)",
      "LCM(A1:A5)",
      "LCM(0,5)",
      "MULTINOMIAL(2,3,4)",
      "SQRTPI(1)",
      "SQRTPI(-1)",
      "SERIESSUM(2,1,2,A1:A3)",
      "SUMSQ(A1:A6)",
      "SUMSQ(3,\"4\")",
      "SUMX2MY2(A1:A3,D1:D3)",
      "SUMX2PY2(A1:A3,D1:D3)",
      "SUMXMY2(A1:A3,D1:D3)",
      "SUMXMY2(A1:A3,D1:D2)",
      "MDETERM({1,2;3,4})",
      "MDETERM({1,2;2,4})",
      "MDETERM({1,2,3})",
      "INDEX(MINVERSE({1,2;3,4}),1,1)",
      "INDEX(MINVERSE({1,2;3,4}),2,2)",
      "MINVERSE({1,2;2,4})",
      "INDEX(MMULT({1,2;3,4},{5;6}),2,1)",
      "MMULT({1,2},{1,2})",
      "SUM(_xlfn.MUNIT(3))",
      "_xlfn.AGGREGATE(9,6,A1:C6)",
      "_xlfn.AGGREGATE(1,6,A1:C6)",
      "_xlfn.AGGREGATE(4,6,A1:C6)",
      "_xlfn.AGGREGATE(14,6,A1:A6,2)",
      "_xlfn.AGGREGATE(15,6,A1:A6,1)",
      "_xlfn.AGGREGATE(12,6,A1:A6)",
      "_xlfn.AGGREGATE(16,6,A1:A6,0.3)",
      "_xlfn.AGGREGATE(9,0,A1:C6)",
      "_xlfn.AGGREGATE(3,6,A1:C6)",
      "BIN2DEC(1010)",
      "BIN2DEC(\"1111111111\")",
      "BIN2DEC(2)",
      "BIN2HEX(1010,4)",
      "BIN2OCT(\"1111111111\")",
      "DEC2BIN(10)",
      "DEC2BIN(-1)",
      "DEC2BIN(512)",
      "DEC2BIN(5,8)",
      "DEC2BIN(5,1)",
      "DEC2HEX(255)",
      "DEC2HEX(-1)",
      "DEC2HEX(255,4)",
      "DEC2OCT(64)",
      "DEC2OCT(-64)",
      "HEX2BIN(\"F\")",
      "HEX2BIN(\"FFFFFFFFFF\")",
      "HEX2DEC(\"FF\")",
      "HEX2DEC(\"FFFFFFFFFF\")",
      "HEX2DEC(\"G\")",
      "HEX2OCT(\"FF\")",
      "OCT2BIN(7)",
      "OCT2DEC(777)",
      "OCT2DEC(\"7777777777\")",
      "OCT2HEX(777)",
      "_xlfn.BITAND(12,10)",
      "_xlfn.BITOR(12,10)",
      "_xlfn.BITXOR(12,10)",
      "_xlfn.BITAND(-1,1)",
      "_xlfn.BITAND(1.5,1)",
      "_xlfn.BITLSHIFT(1,10)",
      "_xlfn.BITRSHIFT(1024,3)",
      "_xlfn.BITLSHIFT(1,60)",
      "DELTA(1,1)",
      "DELTA(1)",
      "GESTEP(5,4)",
      "GESTEP(-1)",
      "ERF(0.5)",
      "ERF(0,1)",
      "ERF(-1)",
      "_xlfn.ERF.PRECISE(0.3)",
      "ERFC(0.5)",
      "_xlfn.ERFC.PRECISE(-1)",
      "CONVERT(1,\"mi\",\"km\")",
      "CONVERT(100,\"C\",\"F\")",
      "CONVERT(32,\"F\",\"K\")",
      "CONVERT(1,\"lbm\",\"kg\")",
      "CONVERT(1,\"gal\",\"l\")",
      "CONVERT(1,\"hr\",\"sec\")",
      "CONVERT(1,\"m\",\"sec\")",
      "CONVERT(1,\"xyz\",\"m\")",
      "CONVERT(1,\"kByte\",\"bit\")",
      "CONVERT(1,\"atm\",\"Pa\")",
      "CONVERT(1,\"km2\",\"m2\")",
      "COMPLEX(3,4)",
      "COMPLEX(0,1)",
      "COMPLEX(3,-1,\"j\")",
      "COMPLEX(0,0)",
      "COMPLEX(1,1,\"k\")",
      "IMABS(\"3+4i\")",
      "IMAGINARY(\"3-4i\")",
      "IMAGINARY(\"i\")",
      "IMREAL(\"-2.5+i\")",
      "IMREAL(\"abc\")",
      "IMSUM(\"1+i\",\"2-3i\")",
      "IMSUB(\"1+i\",\"2-3i\")",
      "IMPRODUCT(\"1+i\",\"1-i\")",
      "IMDIV(\"1+i\",\"1-i\")",
      "IMDIV(\"1\",\"0\")",
      "IMSUM(3,\"i\")",
      "ERROR.TYPE(C3)",
      "ERROR.TYPE(C4)",
      "ERROR.TYPE(1)",
      "ISEVEN(2.5)",
      "ISEVEN(-3)",
      "ISODD(3)",
      "ISODD(\"x\")",
      "_xlfn.ISFORMULA(C3)",
      "_xlfn.ISFORMULA(A1)",
      "ISNONTEXT(B1)",
      "ISNONTEXT(F9)",
      "ISREF(A1)",
      "ISREF(1)",
      "ISREF(A1:B2)",
      "_xlfn.SHEET()",
      "_xlfn.SHEETS()",
      "TYPE(1)",
      "TYPE(\"a\")",
      "TYPE(TRUE)",
      "TYPE(C3)",
      "TYPE({1,2})",
      "TYPE(F9)",
      "CELL(\"row\",B7)",
      "CELL(\"col\",C1)",
      "CELL(\"address\",B7)",
      "CELL(\"contents\",B1)",
      "CELL(\"type\",B1)",
      "CELL(\"type\",F9)",
      "CELL(\"type\",A1)",
      "CELL(\"address\",'Other Sheet'!B5)",
      "CELL(\"address\",Data!B5)",
      "CELL(\"address\",'Other Sheet'!B5:C7)",
      "CELL(\"protect\",X1)",
      "CELL(\"protect\",X2)",
      "CELL(\"protect\",W1)",
      "CELL(\"prefix\",X3)",
      "CELL(\"prefix\",X4)",
      "CELL(\"prefix\",X5)",
      "CELL(\"prefix\",X6)",
      "CELL(\"prefix\",X7)",
      "CELL(\"prefix\",X8)",
      "CELL(\"prefix\",X1)",
      "CELL(\"width\",W1)",
      "CELL(\"filename\",W1)",
      "INFO(\"numfile\")",
      "INFO(\"recalc\")",
      "CLEAN(CHAR(7)&\"ab\"&CHAR(10))",
      "_xlfn.UNICHAR(8364)",
      "_xlfn.UNICHAR(0)",
      "_xlfn.UNICODE(\"€\")",
      "_xlfn.UNICODE(\"\")",
      "LEFTB(\"abc\",2)",
      "RIGHTB(\"abc\",2)",
      "MIDB(\"abcdef\",2,3)",
      "LENB(\"abc\")",
      "FINDB(\"c\",\"abc\")",
      "SEARCHB(\"C\",\"abc\")",
      "REPLACEB(\"abc\",2,1,\"X\")",
      "ASC(\"abc\")",
      "_xlfn.ENCODEURL(\"a b&c/é\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"Y\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"M\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"D\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"MD\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"YM\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"YD\")",
      "DATEDIF(DATE(2024,3,10),DATE(2020,1,15),\"Y\")",
      "DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"X\")",
      "DAYS360(DATE(2024,1,31),DATE(2024,3,31))",
      "DAYS360(DATE(2024,1,31),DATE(2024,3,31),TRUE)",
      "DAYS360(DATE(2024,2,29),DATE(2024,3,31))",
      "DAYS360(DATE(2023,2,28),DATE(2024,2,29))",
      "_xlfn.ISOWEEKNUM(DATE(2021,1,3))",
      "_xlfn.ISOWEEKNUM(DATE(2020,12,31))",
      "_xlfn.ISOWEEKNUM(DATE(2024,12,30))",
      "WEEKNUM(DATE(2024,1,6))",
      "WEEKNUM(DATE(2024,1,7))",
      "WEEKNUM(DATE(2024,1,7),2)",
      "WEEKNUM(DATE(2024,3,15),21)",
      "WEEKNUM(DATE(2024,3,15),15)",
      "WEEKNUM(DATE(2024,3,15),3)",
      "WORKDAY(DATE(2024,3,1),5)",
      "WORKDAY(DATE(2024,3,1),-5)",
      "WORKDAY(DATE(2024,3,1),5,DATE(2024,3,4))",
      "WORKDAY.INTL(DATE(2024,3,1),5,7)",
      "WORKDAY.INTL(DATE(2024,3,1),5,\"0000111\")",
      "WORKDAY.INTL(DATE(2024,3,1),5,11)",
      "NETWORKDAYS(DATE(2024,3,1),DATE(2024,3,31))",
      "NETWORKDAYS(DATE(2024,3,31),DATE(2024,3,1))",
      "NETWORKDAYS(DATE(2024,3,1),DATE(2024,3,31),DATE(2024,3,4))",
      "NETWORKDAYS.INTL(DATE(2024,3,1),DATE(2024,3,31),11)",
      "NETWORKDAYS.INTL(DATE(2024,3,1),DATE(2024,3,31),\"1010101\")",
      "YEARFRAC(DATE(2024,1,15),DATE(2024,7,15))",
      "YEARFRAC(DATE(2024,1,15),DATE(2024,7,15),1)",
      "YEARFRAC(DATE(2023,1,15),DATE(2024,7,15),1)",
      "YEARFRAC(DATE(2024,1,31),DATE(2024,3,31),0)",
      "YEARFRAC(DATE(2024,1,15),DATE(2024,7,15),2)",
      "YEARFRAC(DATE(2024,1,15),DATE(2024,7,15),3)",
      "YEARFRAC(DATE(2024,1,31),DATE(2024,3,31),4)",
      "YEARFRAC(1,2,5)",
      "YEARFRAC(DATE(2024,2,29),DATE(2025,2,28),1)",
      "YEARFRAC(DATE(2024,3,1),DATE(2024,5,1),1)",
      "DSUM(J1:L7,\"Yield\",N1:O2)",
      "DSUM(J1:L7,3,N4:N6)",
      "DAVERAGE(J1:L7,\"Yield\",P1:Q3)",
      "DCOUNT(J1:L7,\"Height\",P1:Q3)",
      "DCOUNT(J1:L7,,R1:R2)",
      "DCOUNTA(J1:L7,\"Tree\",R1:R2)",
      "DGET(J1:L7,\"Yield\",S1:S2)",
      "DGET(J1:L7,\"Yield\",N1:O2)",
      "DGET(J1:L7,\"Yield\",T1:T2)",
      "DMAX(J1:L7,\"Height\",N4:N6)",
      "DMIN(J1:L7,\"Height\",N4:N6)",
      "DPRODUCT(J1:L7,\"Yield\",R1:R2)",
      "DSTDEV(J1:L7,\"Yield\",N4:N6)",
      "DSTDEVP(J1:L7,\"Yield\",N4:N6)",
      "DVAR(J1:L7,\"Height\",T1:T2)",
      "DVARP(J1:L7,\"Height\",T1:T2)",
      "DSUM(J1:L7,\"Nope\",N1:O2)",
      "DSUM(J1:L7,\"Yield\",S1:S1)",
      "DAVERAGE(J1:L7,\"Yield\",S1:S2)",
      "DSUM(J1:L7,2,P1:P3)",
      "AVEDEV(A1:A6)",
      "DEVSQ(A1:A6)",
      "GEOMEAN(A1:A5)",
      "GEOMEAN(A1:A6)",
      "HARMEAN(A1:A5)",
      "KURT(A1:A6)",
      "KURT(1,2,3)",
      "SKEW(A1:A6)",
      "_xlfn.SKEW.P(A1:A6)",
      "STDEV(A1:A6)",
      "_xlfn.STDEV.S(A1:A6)",
      "_xlfn.STDEV.P(A1:A6)",
      "STDEVP(A1:A6)",
      "STDEVA(A1:C2)",
      "STDEVPA(A1:C2)",
      "STDEV(1)",
      "VAR(A1:A6)",
      "_xlfn.VAR.S(A1:A6)",
      "_xlfn.VAR.P(A1:A6)",
      "VARP(A1:A6)",
      "VARA(A1:C2)",
      "VARPA(A1:C2)",
      "CORREL(A1:A3,D1:D3)",
      "PEARSON(A1:A3,D1:D3)",
      "RSQ(A1:A3,D1:D3)",
      "SLOPE(D1:D3,A1:A3)",
      "INTERCEPT(D1:D3,A1:A3)",
      "STEYX(D1:D3,A1:A3)",
      "COVAR(A1:A3,D1:D3)",
      "_xlfn.COVARIANCE.P(A1:A3,D1:D3)",
      "_xlfn.COVARIANCE.S(A1:A3,D1:D3)",
      "CORREL(A1:A3,D1:D2)",
      "CORREL({1,1},{2,3})",
      "FORECAST(5,D1:D3,A1:A3)",
      "_xlfn.FORECAST.LINEAR(5,D1:D3,A1:A3)",
      "STANDARDIZE(5,3,2)",
      "STANDARDIZE(5,3,0)",
      "FISHER(0.5)",
      "FISHER(1)",
      "FISHERINV(0.5)",
      "PERMUT(10,3)",
      "PERMUT(3,10)",
      "_xlfn.PERMUTATIONA(3,2)",
      "_xlfn.GAMMA(5.5)",
      "_xlfn.GAMMA(-2)",
      "_xlfn.GAMMA(-2.5)",
      "GAMMALN(10)",
      "GAMMALN(0)",
      "_xlfn.GAMMALN.PRECISE(0.5)",
      "_xlfn.PHI(0.5)",
      "_xlfn.GAUSS(1.5)",
      "_xlfn.NORM.DIST(1,0,1,TRUE)",
      "_xlfn.NORM.DIST(1,0,1,FALSE)",
      "NORMDIST(42,40,1.5,TRUE)",
      "_xlfn.NORM.DIST(1,0,0,TRUE)",
      "_xlfn.NORM.INV(0.9,10,2)",
      "NORMINV(0.001,0,1)",
      "_xlfn.NORM.INV(1,0,1)",
      "_xlfn.NORM.S.DIST(-2,TRUE)",
      "_xlfn.NORM.S.DIST(0,FALSE)",
      "NORMSDIST(3)",
      "_xlfn.NORM.S.INV(0.975)",
      "NORMSINV(1E-10)",
      "NORMSINV(0.999999)",
      "_xlfn.LOGNORM.DIST(4,3.5,1.2,TRUE)",
      "_xlfn.LOGNORM.DIST(4,3.5,1.2,FALSE)",
      "LOGNORMDIST(4,3.5,1.2)",
      "_xlfn.LOGNORM.INV(0.039,3.5,1.2)",
      "LOGINV(0.5,0,1)",
      "_xlfn.EXPON.DIST(0.2,10,TRUE)",
      "EXPONDIST(0.2,10,FALSE)",
      "_xlfn.EXPON.DIST(-1,10,TRUE)",
      "POISSON(2,5,FALSE)",
      "POISSON(2,5,TRUE)",
      "_xlfn.POISSON.DIST(0,0,TRUE)",
      "POISSON(-1,5,TRUE)",
      "_xlfn.BINOM.DIST(6,10,0.5,FALSE)",
      "BINOMDIST(6,10,0.5,TRUE)",
      "_xlfn.BINOM.DIST(11,10,0.5,TRUE)",
      "_xlfn.BINOM.INV(6,0.5,0.75)",
      "CRITBINOM(100,0.3,0.01)",
      "_xlfn.NEGBINOM.DIST(10,5,0.25,FALSE)",
      "_xlfn.NEGBINOM.DIST(10,5,0.25,TRUE)",
      "NEGBINOMDIST(10,5,0.25)",
      "_xlfn.HYPGEOM.DIST(1,4,8,20,TRUE)",
      "_xlfn.HYPGEOM.DIST(1,4,8,20,FALSE)",
      "HYPGEOMDIST(1,4,8,20)",
      "WEIBULL(105,20,100,TRUE)",
      "_xlfn.WEIBULL.DIST(105,20,100,FALSE)",
      "_xlfn.GAMMA.DIST(10.00001131,9,2,FALSE)",
      "_xlfn.GAMMA.DIST(10.00001131,9,2,TRUE)",
      "GAMMADIST(5,0.5,2,TRUE)",
      "_xlfn.GAMMA.INV(0.068094,9,2)",
      "GAMMAINV(0.5,0.5,1)",
      "_xlfn.BETA.DIST(2,8,10,TRUE,1,3)",
      "_xlfn.BETA.DIST(2,8,10,FALSE,1,3)",
      "BETADIST(0.3,2,3)",
      "_xlfn.BETA.INV(0.685470581,8,10,1,3)",
      "BETAINV(0.5,2,3)",
      "_xlfn.CHISQ.DIST(0.5,1,TRUE)",
      "_xlfn.CHISQ.DIST(2,3,FALSE)",
      "_xlfn.CHISQ.DIST.RT(18.307,10)",
      "CHIDIST(3,2)",
      "_xlfn.CHISQ.INV(0.93,1)",
      "_xlfn.CHISQ.INV.RT(0.05,10)",
      "CHIINV(0.5,3)",
      "_xlfn.CHISQ.DIST(1,0.5,TRUE)",
      "_xlfn.T.DIST(60,1,TRUE)",
      "_xlfn.T.DIST(8,3,FALSE)",
      "_xlfn.T.DIST.2T(1.96,60)",
      "_xlfn.T.DIST.RT(1.96,60)",
      "TDIST(1.96,60,2)",
      "TDIST(1.96,60,1)",
      "TDIST(-1,2,1)",
      "_xlfn.T.INV(0.75,2)",
      "_xlfn.T.INV.2T(0.05,10)",
      "TINV(0.5,1)",
      "_xlfn.F.DIST(15.2069,6,4,TRUE)",
      "_xlfn.F.DIST(15.2069,6,4,FALSE)",
      "_xlfn.F.DIST.RT(15.2069,6,4)",
      "FDIST(2,5,10)",
      "_xlfn.F.INV(0.01,6,4)",
      "_xlfn.F.INV.RT(0.01,6,4)",
      "FINV(0.5,3,7)",
      "CONFIDENCE(0.05,2.5,50)",
      "_xlfn.CONFIDENCE.NORM(0.05,2.5,50)",
      "_xlfn.CONFIDENCE.T(0.05,1,50)",
      "_xlfn.CONFIDENCE.T(0.05,1,1)",
      "PERCENTILE(A1:A6,0.3)",
      "_xlfn.PERCENTILE.INC(A1:A6,1)",
      "_xlfn.PERCENTILE.EXC(A1:A6,0.3)",
      "_xlfn.PERCENTILE.EXC(A1:A6,0.01)",
      "PERCENTILE(A1:A6,2)",
      "QUARTILE(A1:A6,1)",
      "_xlfn.QUARTILE.INC(A1:A6,3)",
      "_xlfn.QUARTILE.EXC(A1:A6,1)",
      "QUARTILE(A1:A6,5)",
      "PERCENTRANK(A1:A6,3)",
      "PERCENTRANK(A1:A6,2)",
      "_xlfn.PERCENTRANK.INC(A1:A6,4,2)",
      "_xlfn.PERCENTRANK.EXC(A1:A6,3)",
      "PERCENTRANK(A1:A6,10)",
      "_xlfn.RANK.AVG(1,A1:A6)",
      "_xlfn.RANK.AVG(3,A1:A6,1)",
      "MODE(A1:A6)",
      "_xlfn.MODE.SNGL(1,2,3)",
      "SUM(_xlfn.MODE.MULT(1,1,2,2,3))",
      "TRIMMEAN(A1:A6,0.4)",
      "TRIMMEAN(A1:A6,1)",
      "PROB({1,2,3},{0.2,0.3,0.5},2)",
      "PROB({1,2,3},{0.2,0.3,0.5},1,2)",
      "PROB({1,2,3},{0.2,0.3,0.4},2)",
      "SUM(FREQUENCY(A1:A6,{1,3}))",
      "INDEX(FREQUENCY(A1:A6,{3,1}),1,1)",
      "INDEX(FREQUENCY(A1:A6,{1,3}),3,1)",
      "_xlfn.Z.TEST(A1:A6,2)",
      "ZTEST(A1:A6,2,1)",
      "FV(0.06/12,10,-200,-500,1)",
      "FV(0,10,-200)",
      "PV(0.08/12,240,500)",
      "PV(0,10,-100)",
      "PMT(0.08/12,10,10000)",
      "PMT(0,10,1000)",
      "PMT(0.1,0,1000)",
      "NPER(0.12/12,-100,-1000,10000,1)",
      "NPER(0,-100,1000)",
      "NPER(0.1,-10,1000)",
      "RATE(48,-200,8000)",
      "RATE(10,-100,1000)",
      "RATE(10,100,1000)",
      "IPMT(0.1/12,1,36,8000)",
      "IPMT(0.1,3,3,8000)",
      "IPMT(0.1,2,3,8000,0,1)",
      "PPMT(0.1/12,1,24,2000)",
      "PPMT(0.1,2,3,8000,0,1)",
      "CUMIPMT(0.09/12,360,125000,13,24,0)",
      "CUMPRINC(0.09/12,360,125000,1,1,0)",
      "CUMIPMT(0.09/12,360,125000,1,1,1)",
      "ISPMT(0.1/12,1,36,8000000)",
      "NPV(0.1,-10000,3000,4200,6800)",
      "NPV(0.1,A1:A6)",
      "IRR(U1:U4)",
      "IRR({-1,-2})",
      "IRR({-70000,12000,15000,18000,21000,26000})",
      "MIRR({-120000,39000,30000,21000,37000,46000},0.1,0.12)",
      "XNPV(0.09,U1:U4,V1:V4)",
      "XIRR(U1:U4,V1:V4)",
      "XIRR({1,2},{45292,45300})",
      "SLN(30000,7500,10)",
      "SYD(30000,7500,10,10)",
      "DB(1000000,100000,6,1,7)",
      "DB(1000000,100000,6,7,7)",
      "DDB(2400,300,10,1)",
      "DDB(2400,300,10,10)",
      "DDB(2400,300,10,2,1.5)",
      "VDB(2400,300,10,0,1)",
      "VDB(2400,300,3650,0,1)",
      "VDB(2400,300,10,6,10)",
      "VDB(2400,300,10,0,0.875,1.5)",
      "VDB(2400,300,10,3,9,2,TRUE)",
      "EFFECT(0.0525,4)",
      "EFFECT(0,4)",
      "NOMINAL(0.053543,4)",
      "_xlfn.RRI(96,10000,11000)",
      "_xlfn.PDURATION(0.025,2000,2200)",
      "FVSCHEDULE(1,{0.09,0.11,0.1})",
      "DOLLARDE(1.02,16)",
      "DOLLARDE(1.1,32)",
      "DOLLARFR(1.125,16)",
      "DOLLARFR(1.125,0)",
      "_xlfn.T.TEST(A1:A6,{1,2,3,4,5,6},2,1)",
      "TTEST(A1:A5,D1:D3,2,2)",
      "_xlfn.T.TEST(A1:A5,D1:D3,1,3)",
      "_xlfn.T.TEST(A1:A6,A1:A6,2,1)",
      "TTEST(A1:A5,D1:D3,3,2)",
      "_xlfn.F.TEST(A1:A6,D1:D3)",
      "FTEST({1,2,3},{1,1,1})",
      "_xlfn.CHISQ.TEST({58,35;11,25;10,23},{45.35,47.65;17.56,18.44;16.09,16.91})",
      "CHITEST({1,2,3},{1,2,2})",
      "CHITEST({1,2},{1,2,3})",
      "INDEX(LINEST(D1:D3,A1:A3),1,1)",
      "INDEX(LINEST(D1:D3,A1:A3),1,2)",
      "INDEX(LINEST(D1:D3,A1:A3,TRUE,TRUE),3,1)",
      "INDEX(LINEST({1;3;5;8},{1;2;3;4},TRUE,TRUE),2,1)",
      "INDEX(LINEST({1;3;5;8},{1;2;3;4},TRUE,TRUE),3,2)",
      "INDEX(LINEST({1;3;5;8},{1;2;3;4},TRUE,TRUE),4,1)",
      "INDEX(LINEST({1;3;5;8},{1;2;3;4},TRUE,TRUE),5,2)",
      "INDEX(LINEST({1;3;5;8},{1;2;3;4},FALSE),1,1)",
      "INDEX(LINEST({1,3,5,8},{1,2,3,4}),1,1)",
      "INDEX(LINEST({1;2;4;7;9},{1,2;2,1;3,5;4,2;5,5}),1,1)",
      "INDEX(LINEST({1;2;4;7;9},{1,2;2,1;3,5;4,2;5,5}),1,2)",
      "INDEX(LINEST({1;2;4;7;9},{1,2;2,1;3,5;4,2;5,5}),1,3)",
      "INDEX(LOGEST({2;4;8;17},{1;2;3;4}),1,1)",
      "INDEX(LOGEST({2;4;8;17},{1;2;3;4}),1,2)",
      "TREND(D1:D3,A1:A3,5)",
      "INDEX(TREND({1;3;5},{1;2;3},{4;5}),2,1)",
      "GROWTH({2;4;8},{1;2;3},4)",
      "SUM(TREND({1;3;5}))",
      "LINEST({1;-2;3},{1;2;3})",
      "GROWTH({1;-2;3},{1;2;3},4)",
      "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100,1)",
      "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100)",
      "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100,2)",
      "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100,3)",
      "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100,4)",
      "DISC(DATE(2024,6,15),DATE(2024,1,25),97,100)",
      "DISC(DATE(2024,1,25),DATE(2024,6,15),97.975,100,5)",
      "INTRATE(DATE(2024,2,15),DATE(2024,5,15),1000000,1014420,2)",
      "RECEIVED(DATE(2024,2,15),DATE(2024,5,15),1000000,0.0575,2)",
      "PRICEDISC(DATE(2024,2,16),DATE(2024,3,1),0.0525,100,2)",
      "YIELDDISC(DATE(2024,2,16),DATE(2024,3,1),99.795,100,2)",
      "TBILLPRICE(DATE(2024,3,31),DATE(2024,6,1),0.09)",
      "TBILLYIELD(DATE(2024,3,31),DATE(2024,6,1),98.45)",
      "TBILLEQ(DATE(2024,3,31),DATE(2024,6,1),0.0914)",
      "TBILLEQ(DATE(2024,1,1),DATE(2024,11,1),0.05)",
      "TBILLPRICE(DATE(2024,3,31),DATE(2025,6,1),0.09)",
      "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2023,10,15),0.0375,0.0405,100,2,0)",
      "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,2,0)",
      "ODDLPRICE(DATE(2024,2,29),DATE(2024,12,31),DATE(2023,12,31),0.05,0.06,100,1,0)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,0)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,0)",
      "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2023,10,15),0.0375,0.0405,100,2,1)",
      "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,2,1)",
      "ODDLPRICE(DATE(2024,2,29),DATE(2024,12,31),DATE(2023,12,31),0.05,0.06,100,1,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,1)",
      "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2023,10,15),0.0375,0.0405,100,2,2)",
      "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,2,2)",
      "ODDLPRICE(DATE(2024,2,29),DATE(2024,12,31),DATE(2023,12,31),0.05,0.06,100,1,2)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,2)",
      "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2023,10,15),0.0375,0.0405,100,2,3)",
      "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,2,3)",
      "ODDLPRICE(DATE(2024,2,29),DATE(2024,12,31),DATE(2023,12,31),0.05,0.06,100,1,3)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,3)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,3)",
      "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2023,10,15),0.0375,0.0405,100,2,4)",
      "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,2,4)",
      "ODDLPRICE(DATE(2024,2,29),DATE(2024,12,31),DATE(2023,12,31),0.05,0.06,100,1,4)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,4)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0.15,4)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,0,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,0,0.15,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,2,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,2,0.15,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,5,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,5,0.15,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,6,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,6,0.15,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,7,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,7,0.15,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,8,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,8,0.15,1)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,50,0.15,1)",
      "AMORDEGRC(2400,DATE(2024,8,19),DATE(2024,12,31),300,50,0.15,1)",
      "AMORDEGRC(10000,DATE(2023,3,1),DATE(2023,12,31),500,3,0.5,0)",
      "AMORDEGRC(10000,DATE(2023,3,1),DATE(2023,12,31),500,3,0.25,0)",
      "AMORDEGRC(10000,DATE(2023,3,1),DATE(2023,12,31),500,3,0.2,0)",
      "AMORDEGRC(10000,DATE(2023,3,1),DATE(2023,12,31),500,3,0.17,0)",
      "AMORDEGRC(10000,DATE(2023,3,1),DATE(2023,12,31),500,3,0.1,0)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),3000,1,0.15)",
      "AMORLINC(2400,DATE(2025,8,19),DATE(2024,12,31),300,1,0.15)",
      "AMORLINC(2400,DATE(2024,8,19),DATE(2024,12,31),300,1,0)",
      "ODDLPRICE(DATE(2024,2,7),DATE(2024,6,15),DATE(2024,3,15),0.0375,0.0405,100,2)",
      "ODDLYIELD(DATE(2024,4,20),DATE(2024,6,15),DATE(2023,12,24),0.0375,99.875,100,3)",
      "COUPDAYBS(DATE(2024,1,25),DATE(2028,11,15),2,0)",
      "COUPDAYS(DATE(2024,1,25),DATE(2028,11,15),2,0)",
      "COUPDAYSNC(DATE(2024,1,25),DATE(2028,11,15),2,0)",
      "COUPNCD(DATE(2024,1,25),DATE(2028,11,15),2,0)",
      "COUPNUM(DATE(2024,1,25),DATE(2028,11,15),2,0)",
      "COUPPCD(DATE(2024,1,25),DATE(2028,11,15),2,0)",
      "COUPDAYBS(DATE(2024,2,29),DATE(2030,8,31),4,0)",
      "COUPDAYS(DATE(2024,2,29),DATE(2030,8,31),4,0)",
      "COUPDAYSNC(DATE(2024,2,29),DATE(2030,8,31),4,0)",
      "COUPNCD(DATE(2024,2,29),DATE(2030,8,31),4,0)",
      "COUPNUM(DATE(2024,2,29),DATE(2030,8,31),4,0)",
      "COUPPCD(DATE(2024,2,29),DATE(2030,8,31),4,0)",
      "COUPDAYBS(DATE(2023,12,31),DATE(2026,2,28),1,0)",
      "COUPDAYS(DATE(2023,12,31),DATE(2026,2,28),1,0)",
      "COUPDAYSNC(DATE(2023,12,31),DATE(2026,2,28),1,0)",
      "COUPNCD(DATE(2023,12,31),DATE(2026,2,28),1,0)",
      "COUPNUM(DATE(2023,12,31),DATE(2026,2,28),1,0)",
      "COUPPCD(DATE(2023,12,31),DATE(2026,2,28),1,0)",
      "COUPDAYBS(DATE(2024,3,1),DATE(2024,8,31),2,0)",
      "COUPDAYS(DATE(2024,3,1),DATE(2024,8,31),2,0)",
      "COUPDAYSNC(DATE(2024,3,1),DATE(2024,8,31),2,0)",
      "COUPNCD(DATE(2024,3,1),DATE(2024,8,31),2,0)",
      "COUPNUM(DATE(2024,3,1),DATE(2024,8,31),2,0)",
      "COUPPCD(DATE(2024,3,1),DATE(2024,8,31),2,0)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,0.065,100,2,0)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,95.04287,100,2,0)",
      "PRICE(DATE(2024,2,29),DATE(2024,8,31),0.05,0.06,100,4,0)",
      "YIELD(DATE(2024,6,10),DATE(2024,8,31),0.05,99.8,100,4,0)",
      "DURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,0)",
      "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,0)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,5,1),0.1,1000,2,0)",
      "ACCRINTM(DATE(2024,4,1),DATE(2024,6,15),0.1,1000,0)",
      "PRICEMAT(DATE(2024,2,15),DATE(2024,4,13),DATE(2023,11,11),0.061,0.061,0)",
      "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,100.0123,0)",
      "COUPDAYBS(DATE(2024,1,25),DATE(2028,11,15),2,1)",
      "COUPDAYS(DATE(2024,1,25),DATE(2028,11,15),2,1)",
      "COUPDAYSNC(DATE(2024,1,25),DATE(2028,11,15),2,1)",
      "COUPNCD(DATE(2024,1,25),DATE(2028,11,15),2,1)",
      "COUPNUM(DATE(2024,1,25),DATE(2028,11,15),2,1)",
      "COUPPCD(DATE(2024,1,25),DATE(2028,11,15),2,1)",
      "COUPDAYBS(DATE(2024,2,29),DATE(2030,8,31),4,1)",
      "COUPDAYS(DATE(2024,2,29),DATE(2030,8,31),4,1)",
      "COUPDAYSNC(DATE(2024,2,29),DATE(2030,8,31),4,1)",
      "COUPNCD(DATE(2024,2,29),DATE(2030,8,31),4,1)",
      "COUPNUM(DATE(2024,2,29),DATE(2030,8,31),4,1)",
      "COUPPCD(DATE(2024,2,29),DATE(2030,8,31),4,1)",
      "COUPDAYBS(DATE(2023,12,31),DATE(2026,2,28),1,1)",
      "COUPDAYS(DATE(2023,12,31),DATE(2026,2,28),1,1)",
      "COUPDAYSNC(DATE(2023,12,31),DATE(2026,2,28),1,1)",
      "COUPNCD(DATE(2023,12,31),DATE(2026,2,28),1,1)",
      "COUPNUM(DATE(2023,12,31),DATE(2026,2,28),1,1)",
      "COUPPCD(DATE(2023,12,31),DATE(2026,2,28),1,1)",
      "COUPDAYBS(DATE(2024,3,1),DATE(2024,8,31),2,1)",
      "COUPDAYS(DATE(2024,3,1),DATE(2024,8,31),2,1)",
      "COUPDAYSNC(DATE(2024,3,1),DATE(2024,8,31),2,1)",
      "COUPNCD(DATE(2024,3,1),DATE(2024,8,31),2,1)",
      "COUPNUM(DATE(2024,3,1),DATE(2024,8,31),2,1)",
      "COUPPCD(DATE(2024,3,1),DATE(2024,8,31),2,1)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,0.065,100,2,1)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,95.04287,100,2,1)",
      "PRICE(DATE(2024,2,29),DATE(2024,8,31),0.05,0.06,100,4,1)",
      "YIELD(DATE(2024,6,10),DATE(2024,8,31),0.05,99.8,100,4,1)",
      "DURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,1)",
      "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,1)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,5,1),0.1,1000,2,1)",
      "ACCRINTM(DATE(2024,4,1),DATE(2024,6,15),0.1,1000,1)",
      "PRICEMAT(DATE(2024,2,15),DATE(2024,4,13),DATE(2023,11,11),0.061,0.061,1)",
      "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,100.0123,1)",
      "COUPDAYBS(DATE(2024,1,25),DATE(2028,11,15),2,2)",
      "COUPDAYS(DATE(2024,1,25),DATE(2028,11,15),2,2)",
      "COUPDAYSNC(DATE(2024,1,25),DATE(2028,11,15),2,2)",
      "COUPNCD(DATE(2024,1,25),DATE(2028,11,15),2,2)",
      "COUPNUM(DATE(2024,1,25),DATE(2028,11,15),2,2)",
      "COUPPCD(DATE(2024,1,25),DATE(2028,11,15),2,2)",
      "COUPDAYBS(DATE(2024,2,29),DATE(2030,8,31),4,2)",
      "COUPDAYS(DATE(2024,2,29),DATE(2030,8,31),4,2)",
      "COUPDAYSNC(DATE(2024,2,29),DATE(2030,8,31),4,2)",
      "COUPNCD(DATE(2024,2,29),DATE(2030,8,31),4,2)",
      "COUPNUM(DATE(2024,2,29),DATE(2030,8,31),4,2)",
      "COUPPCD(DATE(2024,2,29),DATE(2030,8,31),4,2)",
      "COUPDAYBS(DATE(2023,12,31),DATE(2026,2,28),1,2)",
      "COUPDAYS(DATE(2023,12,31),DATE(2026,2,28),1,2)",
      "COUPDAYSNC(DATE(2023,12,31),DATE(2026,2,28),1,2)",
      "COUPNCD(DATE(2023,12,31),DATE(2026,2,28),1,2)",
      "COUPNUM(DATE(2023,12,31),DATE(2026,2,28),1,2)",
      "COUPPCD(DATE(2023,12,31),DATE(2026,2,28),1,2)",
      "COUPDAYBS(DATE(2024,3,1),DATE(2024,8,31),2,2)",
      "COUPDAYS(DATE(2024,3,1),DATE(2024,8,31),2,2)",
      "COUPDAYSNC(DATE(2024,3,1),DATE(2024,8,31),2,2)",
      "COUPNCD(DATE(2024,3,1),DATE(2024,8,31),2,2)",
      "COUPNUM(DATE(2024,3,1),DATE(2024,8,31),2,2)",
      "COUPPCD(DATE(2024,3,1),DATE(2024,8,31),2,2)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,0.065,100,2,2)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,95.04287,100,2,2)",
      "PRICE(DATE(2024,2,29),DATE(2024,8,31),0.05,0.06,100,4,2)",
      "YIELD(DATE(2024,6,10),DATE(2024,8,31),0.05,99.8,100,4,2)",
      "DURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,2)",
      "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,2)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,5,1),0.1,1000,2,2)",
      "ACCRINTM(DATE(2024,4,1),DATE(2024,6,15),0.1,1000,2)",
      "PRICEMAT(DATE(2024,2,15),DATE(2024,4,13),DATE(2023,11,11),0.061,0.061,2)",
      "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,100.0123,2)",
      "COUPDAYBS(DATE(2024,1,25),DATE(2028,11,15),2,3)",
      "COUPDAYS(DATE(2024,1,25),DATE(2028,11,15),2,3)",
      "COUPDAYSNC(DATE(2024,1,25),DATE(2028,11,15),2,3)",
      "COUPNCD(DATE(2024,1,25),DATE(2028,11,15),2,3)",
      "COUPNUM(DATE(2024,1,25),DATE(2028,11,15),2,3)",
      "COUPPCD(DATE(2024,1,25),DATE(2028,11,15),2,3)",
      "COUPDAYBS(DATE(2024,2,29),DATE(2030,8,31),4,3)",
      "COUPDAYS(DATE(2024,2,29),DATE(2030,8,31),4,3)",
      "COUPDAYSNC(DATE(2024,2,29),DATE(2030,8,31),4,3)",
      "COUPNCD(DATE(2024,2,29),DATE(2030,8,31),4,3)",
      "COUPNUM(DATE(2024,2,29),DATE(2030,8,31),4,3)",
      "COUPPCD(DATE(2024,2,29),DATE(2030,8,31),4,3)",
      "COUPDAYBS(DATE(2023,12,31),DATE(2026,2,28),1,3)",
      "COUPDAYS(DATE(2023,12,31),DATE(2026,2,28),1,3)",
      "COUPDAYSNC(DATE(2023,12,31),DATE(2026,2,28),1,3)",
      "COUPNCD(DATE(2023,12,31),DATE(2026,2,28),1,3)",
      "COUPNUM(DATE(2023,12,31),DATE(2026,2,28),1,3)",
      "COUPPCD(DATE(2023,12,31),DATE(2026,2,28),1,3)",
      "COUPDAYBS(DATE(2024,3,1),DATE(2024,8,31),2,3)",
      "COUPDAYS(DATE(2024,3,1),DATE(2024,8,31),2,3)",
      "COUPDAYSNC(DATE(2024,3,1),DATE(2024,8,31),2,3)",
      "COUPNCD(DATE(2024,3,1),DATE(2024,8,31),2,3)",
      "COUPNUM(DATE(2024,3,1),DATE(2024,8,31),2,3)",
      "COUPPCD(DATE(2024,3,1),DATE(2024,8,31),2,3)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,0.065,100,2,3)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,95.04287,100,2,3)",
      "PRICE(DATE(2024,2,29),DATE(2024,8,31),0.05,0.06,100,4,3)",
      "YIELD(DATE(2024,6,10),DATE(2024,8,31),0.05,99.8,100,4,3)",
      "DURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,3)",
      "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,3)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,5,1),0.1,1000,2,3)",
      "ACCRINTM(DATE(2024,4,1),DATE(2024,6,15),0.1,1000,3)",
      "PRICEMAT(DATE(2024,2,15),DATE(2024,4,13),DATE(2023,11,11),0.061,0.061,3)",
      "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,100.0123,3)",
      "COUPDAYBS(DATE(2024,1,25),DATE(2028,11,15),2,4)",
      "COUPDAYS(DATE(2024,1,25),DATE(2028,11,15),2,4)",
      "COUPDAYSNC(DATE(2024,1,25),DATE(2028,11,15),2,4)",
      "COUPNCD(DATE(2024,1,25),DATE(2028,11,15),2,4)",
      "COUPNUM(DATE(2024,1,25),DATE(2028,11,15),2,4)",
      "COUPPCD(DATE(2024,1,25),DATE(2028,11,15),2,4)",
      "COUPDAYBS(DATE(2024,2,29),DATE(2030,8,31),4,4)",
      "COUPDAYS(DATE(2024,2,29),DATE(2030,8,31),4,4)",
      "COUPDAYSNC(DATE(2024,2,29),DATE(2030,8,31),4,4)",
      "COUPNCD(DATE(2024,2,29),DATE(2030,8,31),4,4)",
      "COUPNUM(DATE(2024,2,29),DATE(2030,8,31),4,4)",
      "COUPPCD(DATE(2024,2,29),DATE(2030,8,31),4,4)",
      "COUPDAYBS(DATE(2023,12,31),DATE(2026,2,28),1,4)",
      "COUPDAYS(DATE(2023,12,31),DATE(2026,2,28),1,4)",
      "COUPDAYSNC(DATE(2023,12,31),DATE(2026,2,28),1,4)",
      "COUPNCD(DATE(2023,12,31),DATE(2026,2,28),1,4)",
      "COUPNUM(DATE(2023,12,31),DATE(2026,2,28),1,4)",
      "COUPPCD(DATE(2023,12,31),DATE(2026,2,28),1,4)",
      "COUPDAYBS(DATE(2024,3,1),DATE(2024,8,31),2,4)",
      "COUPDAYS(DATE(2024,3,1),DATE(2024,8,31),2,4)",
      "COUPDAYSNC(DATE(2024,3,1),DATE(2024,8,31),2,4)",
      "COUPNCD(DATE(2024,3,1),DATE(2024,8,31),2,4)",
      "COUPNUM(DATE(2024,3,1),DATE(2024,8,31),2,4)",
      "COUPPCD(DATE(2024,3,1),DATE(2024,8,31),2,4)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,0.065,100,2,4)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,95.04287,100,2,4)",
      "PRICE(DATE(2024,2,29),DATE(2024,8,31),0.05,0.06,100,4,4)",
      "YIELD(DATE(2024,6,10),DATE(2024,8,31),0.05,99.8,100,4,4)",
      "DURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,4)",
      "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,2,4)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,5,1),0.1,1000,2,4)",
      "ACCRINTM(DATE(2024,4,1),DATE(2024,6,15),0.1,1000,4)",
      "PRICEMAT(DATE(2024,2,15),DATE(2024,4,13),DATE(2023,11,11),0.061,0.061,4)",
      "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,100.0123,4)",
      "COUPNUM(DATE(2024,1,1),DATE(2024,1,1),2)",
      "COUPNUM(DATE(2024,1,1),DATE(2025,1,1),3)",
      "COUPDAYS(DATE(2024,1,1),DATE(2025,1,1),2,5)",
      "COUPPCD(DATE(2024,11,15),DATE(2025,2,15),1)",
      "COUPNCD(DATE(2024,2,15),DATE(2034,2,15),4)",
      "COUPNUM(1,2958465,1)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0.0575,-0.01,100,2)",
      "PRICE(DATE(2024,2,15),DATE(2031,11,15),0,0,100,2)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,0,100,2)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,300,100,2)",
      "YIELD(DATE(2024,2,15),DATE(2031,11,15),0.0575,1E-300,100,2)",
      "DURATION(DATE(2024,1,1),DATE(2032,1,1),0,0,1)",
      "MDURATION(DATE(2024,1,1),DATE(2032,1,1),0.08,0.09,3)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2024,2,1),0.1,1000,2)",
      "ACCRINT(DATE(2024,3,1),DATE(2024,8,31),DATE(2025,5,1),0.1,1000,2,0)",
      "ACCRINTM(DATE(2024,4,1),DATE(2024,6,15),0.1)",
      "ACCRINTM(DATE(2024,6,15),DATE(2024,4,1),0.1)",
      "PRICEMAT(DATE(2024,2,15),DATE(2024,4,13),DATE(2024,3,11),0.061,0.061)",
      "YIELDMAT(DATE(2024,3,15),DATE(2024,11,3),DATE(2023,11,8),0.0625,0)",
  };
  for (int r = 1; r <= 38; ++r) {
    if (r == 34 || r == 36) continue;
    for (const char* info : {"format", "color", "parentheses"}) {
      const std::string c = std::string("CELL(\"") + info + "\",W" + std::to_string(r) + ")";
      const bool listed = kReviewedCell.contains(c);
      out.push_back({c, listed, listed});
    }
  }
  for (const char* c : calls) {
    bool listed = kReviewed.contains(c) || kReviewedExtra.contains(c) ||
                  kReviewedDigits.contains(c) || kReviewedCell.contains(c) ||
                  kReviewedStats.contains(c) || kReviewedBonds.contains(c);
    out.push_back({c, listed, listed});
  }
  return out;
}

struct Cell {
  int row, col;
};
Cell a1(const std::string& name) {
  int col = 0;
  std::size_t i = 0;
  while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i])))
    col = col * 26 + (name[i++] - 'A' + 1);
  return {std::stoi(name.substr(i)) - 1, col - 1};
}

// Runs a Python script with the directory as its argument; its output (both streams) in `out`.
int run_python(const std::filesystem::path& script, const std::filesystem::path& dir,
               std::string& out) {
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + dir.string() + " 2>&1";
  int status = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
  }
  return status;
}

// Writes `formulas` into column H of a sheet holding `data` (kData unless given) with openpyxl,
// has LibreOffice recalculate and save it, and reads each result back as [openpyxl type, value].
std::optional<nlohmann::json> libreoffice_results(const std::vector<std::string>& formulas,
                                                  bool date1904, std::string& failure,
                                                  const nlohmann::json& data = kData) {
  pelto::test::TempDir dir;
  dir.write("corpus.json",
            nlohmann::json{
                {"data", data}, {"styled", kStyled}, {"formulas", formulas}, {"date1904", date1904}}
                .dump());
  const auto script = dir.write("run.py", R"PY(
import json, os, subprocess, sys
from openpyxl import Workbook, load_workbook
from openpyxl.utils.datetime import CALENDAR_MAC_1904
d = sys.argv[1]
spec = json.load(open(os.path.join(d, "corpus.json")))
wb = Workbook()
if spec["date1904"]:
    wb.epoch = CALENDAR_MAC_1904
ws = wb.active
ws.title = "Data"
for name, v in spec["data"]:
    ws[name] = v
from openpyxl.styles import Alignment, Protection
for name, v, code, locked, align in spec["styled"]:
    ws[name] = v
    if code: ws[name].number_format = code
    if locked is not None: ws[name].protection = Protection(locked=locked)
    if align: ws[name].alignment = Alignment(horizontal=align)
wb.create_sheet("Other Sheet")
for i, f in enumerate(spec["formulas"]):
    ws.cell(row=i + 1, column=8, value="=" + f)
wb.save(os.path.join(d, "in.xlsx"))
os.makedirs(os.path.join(d, "out"), exist_ok=True)
subprocess.run(["/usr/bin/soffice", "--headless", "-env:UserInstallation=file://" + d + "/profile",
                "--convert-to", "xlsx", "--outdir", os.path.join(d, "out"),
                os.path.join(d, "in.xlsx")], check=True, capture_output=True, timeout=120)
back = load_workbook(os.path.join(d, "out", "in.xlsx"), data_only=True)["Data"]
out = []
for i in range(len(spec["formulas"])):
    c = back.cell(row=i + 1, column=8)
    v = c.value
    if hasattr(v, "isoformat"):
        v = str(v)
    out.append([c.data_type, v])
print(json.dumps(out))
)PY");
  std::string text;
  const int status = run_python(script, dir.path(), text);
  if (status != 0) {
    failure = text;
    return std::nullopt;
  }
  return nlohmann::json::parse(text);
}

// The same sheet in this engine, recalculated.
void load_ours(Workbook& wb, const std::vector<std::string>& formulas, bool date1904) {
  wb.add_sheet("Data");
  wb.add_sheet("Other Sheet");
  wb.set_date1904(date1904);
  for (const auto& item : kStyled) {
    auto [row, col] = a1(item[0].get<std::string>());
    if (item[1].is_string())
      wb.set_value(0, row, col, item[1].get<std::string>());
    else
      wb.set_value(0, row, col, item[1].get<double>());
    CellLook look;
    if (item[3].is_boolean()) look.locked = item[3].get<bool>();
    const std::string align = item[4].is_string() ? item[4].get<std::string>() : "";
    look.prefix = align == "right" ? '"' : align == "center" ? '^' : align == "fill" ? '\\' : '\'';
    wb.set_cell_format(0, row, col, item[2].is_string() ? item[2].get<std::string>() : "", look);
  }
  for (const auto& item : kData) {
    auto [row, col] = a1(item[0].get<std::string>());
    const auto& v = item[1];
    if (v.is_string() && v.get<std::string>().starts_with("=")) {
      ASSERT_TRUE(wb.set_formula(0, row, col, v.get<std::string>().substr(1), FormulaMode::Single));
    } else if (v.is_string()) {
      wb.set_value(0, row, col, v.get<std::string>());
    } else if (v.is_boolean()) {
      wb.set_value(0, row, col, v.get<bool>());
    } else {
      wb.set_value(0, row, col, v.get<double>());
    }
  }
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    auto ok = wb.set_formula(0, int(i), 7, formulas[i], FormulaMode::Single);
    ASSERT_TRUE(ok) << formulas[i] << ": " << ok.error();
  }
  wb.recalculate();
}

// Within 1e-12 of LibreOffice's number relative to it, so a wrong tiny result is caught; 0 only
// as 0.
bool same_number(double ours, double theirs) {
  return std::fabs(ours - theirs) <= 1e-12 * std::fabs(theirs);
}

bool same_result(const Value& ours, const nlohmann::json& theirs, std::string& want) {
  const auto& kind = theirs[0];
  const auto& v = theirs[1];
  if (kind == "e") {
    want = v.get<std::string>();
    return ours.is_error() && display_text(ours) == want;
  }
  if (kind == "b") {
    want = v.get<bool>() ? "TRUE" : "FALSE";
    return ours.is_bool() && ours.boolean() == v.get<bool>();
  }
  if (kind == "n" && v.is_number()) {
    double x = v.get<double>();
    want = number_text(x);
    return ours.is_number() && same_number(ours.number(), x);
  }
  if (v.is_null()) {
    want = "(empty)";
    return ours.is_empty() || (ours.is_text() && ours.text().empty());
  }
  want = v.is_string() ? v.get<std::string>() : v.dump();
  return ours.is_text() && ours.text() == want;
}

#define REQUIRE_LIBREOFFICE()                                                      \
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3"); \
  PELTO_REQUIRE_PEER(::access("/usr/bin/soffice", X_OK) == 0, "LibreOffice (soffice)")

TEST(LibreOffice, CorpusAgrees) {
  REQUIRE_LIBREOFFICE();
  const auto cases = corpus();
  std::vector<std::string> formulas;
  for (const auto& c : cases) formulas.push_back(c.formula);
  std::string failure;
  auto theirs = libreoffice_results(formulas, false, failure);
  PELTO_REQUIRE_PEER(theirs || failure.find("openpyxl") == std::string::npos, "openpyxl");
  ASSERT_TRUE(theirs) << failure;
  ASSERT_EQ(theirs->size(), formulas.size());
  Workbook wb;
  load_ours(wb, formulas, false);

  std::vector<std::string> differences, stale;
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    std::string want;
    const Value& ours = wb.value(0, int(i), 7);
    bool same = same_result(ours, (*theirs)[i], want);
    if (same && cases[i].listed) stale.push_back(formulas[i]);
    if (!same && !cases[i].reviewed)
      differences.push_back(formulas[i] + ": ours " + display_text(ours) + ", LibreOffice " + want);
  }
  std::string report;
  for (const auto& d : differences) report += d + "\n";
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences:\n" << report;
  // A listed difference that no longer differs means the list is out of date.
  EXPECT_TRUE(stale.empty()) << "agree now: " << nlohmann::json(stale).dump();
}

// The result cases beside LibreOffice: those that name it as their source give its result, and
// those that follow the published rule instead still differ from it.
TEST(LibreOffice, ResultCasesNameTheirSourceRightly) {
  REQUIRE_LIBREOFFICE();
  using namespace result_cases;
  nlohmann::json data = nlohmann::json::array();
  for (const auto& [ref, value] : kResultData) {
    if (value.is_text())
      data.push_back({ref, value.text()});
    else if (value.is_bool())
      data.push_back({ref, value.boolean()});
    else
      data.push_back({ref, value.number()});
  }
  std::vector<std::string> formulas;
  for (const auto& c : kResultCases) formulas.push_back(c.formula);
  std::string failure;
  auto theirs = libreoffice_results(formulas, false, failure, data);
  PELTO_REQUIRE_PEER(theirs || failure.find("openpyxl") == std::string::npos, "openpyxl");
  ASSERT_TRUE(theirs) << failure;
  ASSERT_EQ(theirs->size(), formulas.size());
  for (std::size_t i = 0; i < kResultCases.size(); ++i) {
    std::string want;
    const bool same = same_result(kResultCases[i].want, (*theirs)[i], want);
    if (kResultCases[i].source == Source::LibreOffice)
      EXPECT_TRUE(same) << formulas[i] << ": LibreOffice gives " << want;
    else
      EXPECT_FALSE(same) << formulas[i] << ": LibreOffice agrees, so it is the source";
  }
}

// The number-format renderer through TEXT(value, code): values crossed with codes, in the 1900
// and the 1904 date systems.
const char* const kTextValues[] = {
    "0",        "1234.5678", "-1234.5678", "0.000123",  "123456789", "0.5",     "1/3",   "-0.25",
    "45351.75", "60",        "1.5",        "2958465.5", "-1",        "\"abc\"", "1E+15", "7"};
const char* const kTextCodes[] = {
    "0",
    "0.00",
    "#,##0",
    "#,##0.00",
    "#,##0,",
    "0.0,,",
    "0%",
    "0.00%",
    "0.00E+00",
    "##0.0E+0",
    "# ?/?",
    "?/8",
    "# ?\?/?\?",
    "0;-0;\"zero\";@\"!\"",
    "[>100]\"big\";\"small\"",
    "\"x\"0\"y\"",
    "\\$0",
    "0_)",
    "*-0",
    "@",
    "m/d/yyyy",
    "d-mmm-yy",
    "dddd, mmmm d, yyyy",
    "mmmmm",
    "h:mm AM/PM",
    "h:mm:ss",
    "[h]:mm",
    "[mm]:ss",
    "mm:ss.00",
    "yyyy-mm-dd hh:mm",
    "h A/P",
    "[$€-407] #,##0.00",
    "0.0##",
    "000-0000",
    "#,###",
    "#.#",
    "0.#",
    ".00",
    "?.??",
    "$#,##0.00;[Red]($#,##0.00)",
    "ddd d mmm",
    "General",
    "mmm yy",
    "[s]",
    "0.00;(0.00)",
};

std::string text_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Where LibreOffice's TEXT departs from the published format rules this renderer follows; each
// was reviewed.
bool reviewed_text(const std::string& value, const std::string& code, bool date1904) {
  // It writes A/P in lower case whatever the code's case.
  if (code.find("A/P") != std::string::npos) return true;
  // It drops a decimal point with no digit after it (7 under "0.#" is "7", not "7.").
  static const std::set<std::string> kWhole = {"0",  "0.000123",  "7",    "60",
                                               "-1", "123456789", "1E+15"};
  if ((code == "#.#" || code == "0.#") && kWhole.contains(value)) return true;
  // It has no 1900-02-29, so the 1900 system's serials before 61 show a day earlier.
  static const std::set<std::string> kEarly = {"0", "0.000123", "0.5", "1/3", "1.5", "60", "7"};
  static const std::set<std::string> kDateCodes = {
      "m/d/yyyy",  "d-mmm-yy", "dddd, mmmm d, yyyy", "mmmmm", "yyyy-mm-dd hh:mm",
      "ddd d mmm", "mmm yy"};
  if (!date1904 && kEarly.contains(value) && kDateCodes.contains(code)) return true;
  // It cuts seconds where the rules round them (13:37:37.92 shows 13:37:38).
  if (code == "h:mm:ss" && (value == "1234.5678" || value == "0.000123")) return true;
  // Its General shows all 15 digits; a cell's General shows at most 11 characters.
  if ((code == "General" || code == "@") && (value == "1/3" || value == "1E+15")) return true;
  // It gives "#FMT" for a fraction of a number of 16 digits.
  if (value == "1E+15" && code.find('/') != std::string::npos) return true;
  return false;
}

TEST(LibreOffice, TextFormatsAgree) {
  REQUIRE_LIBREOFFICE();
  std::vector<std::string> formulas;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* v : kTextValues)
    for (const char* c : kTextCodes) {
      formulas.push_back("TEXT(" + std::string(v) + "," + text_literal(c) + ")");
      pairs.emplace_back(v, c);
    }
  for (bool date1904 : {false, true}) {
    std::string failure;
    auto theirs = libreoffice_results(formulas, date1904, failure);
    PELTO_REQUIRE_PEER(theirs || failure.find("openpyxl") == std::string::npos, "openpyxl");
    ASSERT_TRUE(theirs) << failure;
    Workbook wb;
    load_ours(wb, formulas, date1904);
    std::vector<std::string> differences;
    for (std::size_t i = 0; i < formulas.size(); ++i) {
      std::string want;
      const Value& ours = wb.value(0, int(i), 7);
      if (!same_result(ours, (*theirs)[i], want) &&
          !reviewed_text(pairs[i].first, pairs[i].second, date1904))
        differences.push_back(formulas[i] + ": ours [" + display_text(ours) + "], LibreOffice [" +
                              want + "]");
    }
    std::string report;
    for (const auto& d : differences) report += d + "\n";
    EXPECT_TRUE(differences.empty())
        << (date1904 ? "1904: " : "1900: ") << differences.size() << " differences:\n"
        << report;
  }
}

// Typed input beside LibreOffice reading the same texts as typed input (setFormula on a cell of an
// en-US document, through python3-uno). Its API leaves the cell's format at General, so values
// and cell types are compared; the implied formats are checked in input_test.cpp.
TEST(LibreOffice, TypedInputAgrees) {
  REQUIRE_LIBREOFFICE();
  const std::vector<std::string> inputs = {
      "12",          " 12 ",
      "-1.5",        "(3)",
      "1,234",       "1,234.5",
      "1e3",         "50%",
      "12.5%",       "$12",
      "$1,234.56",   "-$5",
      "1 1/2",       "0 3/16",
      "2024-02-29",  "2/29/2024",
      "29-Feb-2024", "Feb 29, 2024",
      "13:30",       "13:30:15",
      "1:30 PM",     "2/29/2024 13:30",
      "true",        "FaLsE",
      "#N/A",        "'123",
      "hello",       "1,2,3",
      "2/30/2024",   "13:60",
      "1 1/0",       "$-",
      "29-Feb",      "=1+1",
      "1.5e-3",      "-12%",
  };
  // LibreOffice has no boolean type (TRUE reads as 1), reads "#N/A" as a text where typing an
  // error literal gives the error, and reads "29-Feb" (a day and a month name) as a text where
  // it is that day of the current year.
  const std::set<std::string> reviewed = {"true", "FaLsE", "#N/A", "29-Feb"};
  pelto::test::TempDir dir;
  dir.write("inputs.json", nlohmann::json(inputs).dump());
  const auto script = dir.write("typed.py", R"PY(import json, os, subprocess, sys, time
import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.lang import Locale
d = sys.argv[1]
inputs = json.load(open(os.path.join(d, "inputs.json")))
pipe = "pelto_typed_%d" % os.getpid()
def start():
    return subprocess.Popen(["/usr/bin/soffice", "--headless", "--invisible", "--norestore",
                             "-env:UserInstallation=file://" + d + "/profile",
                             "--accept=pipe,name=" + pipe + ";urp;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
proc = start()
try:
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    ctx = None
    # A first start on a fresh machine, beside a loaded suite, can take minutes, and an office
    # that ends before it listens (its first start with a new profile may) is started again.
    deadline = time.monotonic() + 200
    starts = 1
    while ctx is None and time.monotonic() < deadline:
        try:
            ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        except Exception:
            if proc.poll() is not None and starts < 3:
                proc = start()
                starts += 1
            time.sleep(0.1)
    if ctx is None:
        sys.exit("LibreOffice did not listen on its pipe within 200 s (%d starts)" % starts)
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    hidden = PropertyValue()
    hidden.Name = "Hidden"
    hidden.Value = True
    doc = desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (hidden,))
    doc.CharLocale = Locale("en", "US", "")
    sheet = doc.Sheets.getByIndex(0)
    formats = doc.getNumberFormats()
    out = []
    for i, text in enumerate(inputs):
        cell = sheet.getCellByPosition(0, i)
        cell.setFormula(text)
        kind = cell.getType().value
        code = formats.getByKey(cell.NumberFormat).FormatString
        out.append([kind, cell.getValue(), cell.getString(), code])
    doc.close(True)
    try:
        desktop.terminate()
    except Exception:
        pass
finally:
    try:
        proc.wait(timeout=30)
    except Exception:
        proc.kill()
print(json.dumps(out))
)PY");
  std::string text;
  const int status = run_python(script, dir.path(), text);
  PELTO_REQUIRE_PEER(status == 0 || text.find("No module named 'uno'") == std::string::npos,
                     "python3-uno");
  ASSERT_EQ(status, 0) << text;
  const auto theirs = nlohmann::json::parse(text);
  ASSERT_EQ(theirs.size(), inputs.size());
  std::vector<std::string> differences;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Workbook wb;
    wb.add_sheet("S");
    ASSERT_TRUE(type_input(wb, 0, 0, 0, inputs[i])) << inputs[i];
    const Value& ours = wb.value(0, 0, 0);
    const std::string kind = theirs[i][0];
    bool same;
    if (kind == "VALUE") {
      double x = theirs[i][1];
      same = ours.is_number() && same_number(ours.number(), x);
    } else if (kind == "TEXT") {
      same = ours.is_text() && ours.text() == theirs[i][2].get<std::string>();
    } else {
      same = kind == "FORMULA" && wb.has_formula(0, 0, 0);
    }
    if (!same && !reviewed.contains(inputs[i]))
      differences.push_back(inputs[i] + ": ours " + display_text(ours) + ", LibreOffice " +
                            theirs[i].dump());
  }
  std::string report;
  for (const auto& d : differences) report += d + "\n";
  EXPECT_TRUE(differences.empty()) << report;
}

}  // namespace
}  // namespace formula
