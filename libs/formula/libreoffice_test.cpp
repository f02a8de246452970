// The engine beside LibreOffice: a corpus of operator expressions over every kind of operand and
// of calls of each function with edge arguments, written into a workbook by openpyxl,
// recalculated by LibreOffice headless and read back with openpyxl (data_only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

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
  ["D1", 10], ["D2", 20], ["D3", 30], ["E1", "ten"], ["E2", "twenty"], ["E3", "thirty"]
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
// 1900-02-29 (serial 60); year 10000 and YEAR(-1) (#NUM!).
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
  };
  for (const char* c : calls) out.push_back({c, kReviewed.contains(c), kReviewed.contains(c)});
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

TEST(LibreOffice, CorpusAgrees) {
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  PELTO_REQUIRE_PEER(::access("/usr/bin/soffice", X_OK) == 0, "LibreOffice (soffice)");
  const auto cases = corpus();
  std::vector<std::string> formulas;
  for (const auto& c : cases) formulas.push_back(c.formula);
  pelto::test::TempDir dir;
  dir.write("corpus.json", nlohmann::json{{"data", kData}, {"formulas", formulas}}.dump());
  const auto script = dir.write("run.py", R"PY(
import json, os, subprocess, sys
from openpyxl import Workbook, load_workbook
d = sys.argv[1]
spec = json.load(open(os.path.join(d, "corpus.json")))
wb = Workbook()
ws = wb.active
ws.title = "Data"
for name, v in spec["data"]:
    ws[name] = v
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
    out.append([c.data_type, c.value])
print(json.dumps(out))
)PY");
  const std::string cmd =
      "/usr/bin/python3 " + script.string() + " " + dir.path().string() + " 2>&1";
  std::string text;
  int status = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    status = pclose(p);
  }
  PELTO_REQUIRE_PEER(status == 0 || text.find("openpyxl") == std::string::npos, "openpyxl");
  ASSERT_EQ(status, 0) << text;
  const auto theirs = nlohmann::json::parse(text);
  ASSERT_EQ(theirs.size(), formulas.size());

  Workbook wb;
  wb.add_sheet("Data");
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

  std::vector<std::string> differences, stale;
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    const Value& ours = wb.value(0, int(i), 7);
    const auto& kind = theirs[i][0];
    const auto& v = theirs[i][1];
    bool same = false;
    std::string want;
    if (kind == "e") {
      want = v.get<std::string>();
      same = ours.is_error() && display_text(ours) == want;
    } else if (kind == "b") {
      want = v.get<bool>() ? "TRUE" : "FALSE";
      same = ours.is_bool() && ours.boolean() == v.get<bool>();
    } else if (kind == "n" && v.is_number()) {
      double x = v.get<double>();
      want = number_text(x);
      same =
          ours.is_number() && std::fabs(ours.number() - x) <= 1e-12 * std::max(1.0, std::fabs(x));
    } else if (v.is_null()) {
      want = "(empty)";
      same = ours.is_empty() || (ours.is_text() && ours.text().empty());
    } else {
      want = v.is_string() ? v.get<std::string>() : v.dump();
      same = ours.is_text() && ours.text() == want;
    }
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

}  // namespace
}  // namespace formula
