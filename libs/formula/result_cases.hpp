#pragma once
// Test-only: formulas with the result each must give, and where that result comes from:
// LibreOffice where it gives the same, the published rule of the function where it does not. The
// formulas read the cells of kResultData on a sheet named Data; the engine's own tests, the
// recalculation tests (through a workbook file) and the LibreOffice peer test share them.

#include <string>
#include <utility>
#include <vector>

#include "formula/value.hpp"

namespace formula::result_cases {

enum class Source { LibreOffice, Rule };

struct ResultCase {
  std::string formula;  // without "="
  Value want;
  Source source;
};

// Data!A1:C6: numbers and the texts that look like them, for the criteria.
inline const std::vector<std::pair<std::string, Value>> kResultData = {
    {"A1", 5.0},  {"A2", "5"},  {"A3", "5.0"}, {"A4", "05"},  {"A5", "abc"},
    {"A6", 6.0},  {"B1", 1.0},  {"B2", 2.0},   {"B3", 4.0},   {"B4", 8.0},
    {"B5", 16.0}, {"B6", 32.0}, {"C1", true},  {"C2", "TRUE"}};

inline const std::vector<ResultCase> kResultCases = {
    // TEXT: what follows the commas that scale by a thousand is shown.
    {"TEXT(1234567,\"0.0,,\"\"M\"\"\")", "1.2M", Source::LibreOffice},
    {"TEXT(1234567,\"#,##0,\"\"K\"\"\")", "1,235K", Source::LibreOffice},
    {"TEXT(1234567,\"#,##0,\\K\")", "1,235K", Source::LibreOffice},
    {"TEXT(1234567,\"0,_)\")", "1235 ", Source::LibreOffice},
    {"TEXT(1234567,\"0,[$\xE2\x82\xAC]\")", "1235\xE2\x82\xAC", Source::LibreOffice},
    {"TEXT(1234567890,\"0,,,\"\"B\"\"\")", "1B", Source::LibreOffice},
    {"TEXT(-1234567,\"0.0,,\"\"M\"\";(0.0,,\"\"M\"\")\")", "(1.2M)", Source::LibreOffice},
    {"TEXT(1234567,\"\"\"K\"\"0,\")", "K1235", Source::LibreOffice},
    // VALUE: a mixed fraction reads as typing it does.
    {"VALUE(\"1 1/2\")", 1.5, Source::LibreOffice},
    {"VALUE(\"0 3/4\")", 0.75, Source::LibreOffice},
    {"VALUE(\"-1 1/2\")", -1.5, Source::LibreOffice},
    {"\"1 1/2\"+0", 1.5, Source::LibreOffice},
    {"VALUE(\"1 1/0\")", ErrorCode::Value, Source::LibreOffice},
    {"VALUE(\" 2 1/4 \")", 2.25, Source::Rule},
    // NETWORKDAYS.INTL: a week of weekend days has no working day; WORKDAY.INTL cannot end.
    {"NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),\"1111111\")", 0.0, Source::LibreOffice},
    {"NETWORKDAYS.INTL(DATE(2024,1,31),DATE(2024,1,1),\"1111111\",DATE(2024,1,2))", 0.0,
     Source::LibreOffice},
    {"NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),\"0000000\")", 31.0, Source::LibreOffice},
    {"WORKDAY.INTL(DATE(2024,1,1),5,\"1111111\")", ErrorCode::Value, Source::LibreOffice},
    // Criteria: one written as a text is equal to a cell holding that text.
    {"COUNTIF(A1:A6,\"5\")", 2.0, Source::LibreOffice},
    {"COUNTIF(A1:A6,\"=5\")", 2.0, Source::LibreOffice},
    {"COUNTIF(A1:A6,\"5.0\")", 2.0, Source::LibreOffice},
    {"COUNTIF(A1:A6,5)", 1.0, Source::LibreOffice},
    {"COUNTIF(A1:A6,\"<>5\")", 4.0, Source::LibreOffice},
    {"COUNTIF(A1:A6,\">4\")", 2.0, Source::LibreOffice},
    {"COUNTIF(C1:C2,\"true\")", 2.0, Source::LibreOffice},
    {"COUNTIFS(A1:A6,\"5\",B1:B6,\">1\")", 1.0, Source::LibreOffice},
    {"SUMIF(A1:A6,\"5\",B1:B6)", 3.0, Source::LibreOffice},
    {"SUMIF(A1:A6,\"<>5\",B1:B6)", 60.0, Source::LibreOffice},
    {"SUMIFS(B1:B6,A1:A6,\"=5\")", 3.0, Source::LibreOffice},
    // ACCRINT: the coupon periods through the first interest date; calc_method FALSE accrues from
    // the first interest date once settlement is past it.
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,2,0)", 35.2777777777778,
     Source::LibreOffice},
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,2,0,FALSE)", 10.2777777777778,
     Source::Rule},
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,2,0,TRUE)", 35.2777777777778,
     Source::Rule},
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2025,3,1),0.05,1000,2,0,FALSE)", 33.3333333333333,
     Source::Rule},
    {"ACCRINT(DATE(2008,3,5),DATE(2008,8,31),DATE(2008,5,1),0.1,1000,2,0,FALSE)", 15.5555555555556,
     Source::Rule},
    {"ACCRINT(DATE(2008,3,1),DATE(2008,8,31),DATE(2008,5,1),0.1,1000,2,0)", 16.6666666666667,
     Source::LibreOffice},
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,2,1)", 35.3260869565217,
     Source::Rule},
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,2,3)", 35.3424657534247,
     Source::LibreOffice},
    {"ACCRINT(DATE(2024,9,15),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,2)", ErrorCode::Num,
     Source::Rule},
    {"ACCRINT(DATE(2024,1,1),DATE(2024,7,1),DATE(2024,9,15),0.05,1000,3)", ErrorCode::Num,
     Source::Rule},
    // CONVERT: the ^2 and ^3 spellings and the units the function defines.
    {"CONVERT(1,\"ft^2\",\"m^2\")", 0.09290304, Source::LibreOffice},
    {"CONVERT(1,\"m^3\",\"ft^3\")", 35.3146667214886, Source::LibreOffice},
    {"CONVERT(1,\"km^2\",\"m2\")", 1e6, Source::LibreOffice},
    {"CONVERT(2,\"cm^3\",\"l\")", 0.002, Source::LibreOffice},
    {"CONVERT(1,\"mi^3\",\"l\")", 4168181825440.58, Source::LibreOffice},
    {"CONVERT(1,\"ang^2\",\"m2\")", 1e-20, Source::LibreOffice},
    {"CONVERT(1,\"Nmi2\",\"m2\")", 3429904.0, Source::LibreOffice},
    {"CONVERT(1,\"cwt\",\"g\")", 45359.237, Source::LibreOffice},
    {"CONVERT(1,\"uk_cwt\",\"lbm\")", 112.0, Source::Rule},
    {"CONVERT(1,\"LTON\",\"g\")", 1016046.9088, Source::LibreOffice},
    {"CONVERT(1,\"parsec\",\"ly\")", 3.26156377716743, Source::Rule},
    {"CONVERT(1,\"bushel\",\"in3\")", 2150.42, Source::Rule},
    {"CONVERT(1,\"GRT\",\"ft3\")", 100.0, Source::Rule},
    {"CONVERT(1,\"MTON\",\"ft3\")", 40.0, Source::Rule},
    {"CONVERT(1,\"Morgen\",\"m2\")", 2500.0, Source::LibreOffice},
    {"CONVERT(1,\"tspm\",\"ml\")", 5.0, Source::LibreOffice},
    {"CONVERT(72,\"Picapt\",\"in\")", 1.0, Source::Rule},
    {"CONVERT(1,\"Pica^2\",\"m2\")", 1.24452160493827e-07, Source::LibreOffice},
    {"CONVERT(1,\"Pibyte\",\"bit\")", 9007199254740992.0, Source::LibreOffice},
    {"CONVERT(1,\"m^1\",\"m\")", ErrorCode::NA, Source::Rule},
    {"CONVERT(1,\"kcwt\",\"g\")", ErrorCode::NA, Source::Rule},
    // ROMAN: the form argument.
    {"ROMAN(499,0)", "CDXCIX", Source::LibreOffice},
    {"ROMAN(499,1)", "LDVLIV", Source::LibreOffice},
    {"ROMAN(499,2)", "XDIX", Source::LibreOffice},
    {"ROMAN(499,3)", "VDIV", Source::LibreOffice},
    {"ROMAN(499,4)", "ID", Source::LibreOffice},
    {"ROMAN(499,TRUE)", "CDXCIX", Source::Rule},
    {"ROMAN(499,FALSE)", "ID", Source::Rule},
    {"ROMAN(1999,2)", "MXMIX", Source::LibreOffice},
    {"ROMAN(3999,4)", "MMMIM", Source::LibreOffice},
    {"ROMAN(995,1)", "LMVL", Source::LibreOffice},
    {"ROMAN(499,1.7)", "LDVLIV", Source::LibreOffice},
    {"ROMAN(499,5)", ErrorCode::Value, Source::LibreOffice},
};

}  // namespace formula::result_cases
