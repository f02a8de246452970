#include "xlsx_engine/formula/shared_formulas.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/refs/area_ref.hpp"

namespace xlsx_engine {
namespace {

using Cells = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(CellRefs, RangesAndSqref) {
  EXPECT_EQ(parse_range_ref("$A$1:$B$2"), (CellRange{0, 1, 0, 1}));
  EXPECT_EQ(parse_range_ref("C3"), (CellRange{2, 2, 2, 2}));
  EXPECT_EQ(parse_range_ref("B2:A1"), std::nullopt);
  EXPECT_EQ(parse_range_ref("A2:B1"), std::nullopt);
  EXPECT_EQ(parse_range_ref("A1:B2:C3"), std::nullopt);
  EXPECT_EQ(parse_range_ref("Sheet1!A1"), std::nullopt);
  EXPECT_EQ(parse_sqref("A1:B2 \t  C3"), (std::vector<CellRange>{{0, 1, 0, 1}, {2, 2, 2, 2}}));
  EXPECT_EQ(parse_sqref("A1 bogus C3"), (std::vector<CellRange>{{0, 0, 0, 0}, {2, 2, 2, 2}}));
  EXPECT_EQ(parse_sqref("A1\xE2\x80\x83"
                        "B2"),
            (std::vector<CellRange>{{0, 0, 0, 0}, {1, 1, 1, 1}}));
  EXPECT_TRUE(parse_sqref("   ").empty());

  EXPECT_EQ(column_letters_to_number("zzz"), 18'278);
  EXPECT_EQ(column_letters_to_number("AAAA"), std::nullopt);
  EXPECT_EQ(column_number_to_letters(16'384), "XFD");
  EXPECT_EQ(column_number_to_letters(27), "AA");
  EXPECT_EQ(column_number_to_letters(0), "");
  EXPECT_EQ(shift_column_token("$C", -5), "$C");
  EXPECT_EQ(shift_column_token("XFD", 1), std::nullopt);
  EXPECT_EQ(parse_row_token("0"), std::nullopt);
}

TEST(SharedFormulas, TranslationExamples) {
  struct Case {
    std::string formula;
    std::int64_t d_row, d_col;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"SUM(A1:A3)*$C$1+'My Sheet'!D4&\"A1\"", 2, 1, "SUM(B3:B5)*$C$1+'My Sheet'!E6&\"A1\""},
      {"SUM(A:A)", 0, 1, "SUM(B:B)"},
      // Pushed off the sheet: no text rather than the unshifted range.
      {"SUM(A:A)", 0, -1, std::nullopt},
      {"SUM(1:1)", -1, 0, std::nullopt},
      {"SUM($A:$B)", 0, -1, "SUM($A:$B)"},
      {"SUM(2:3)", 1, 0, "SUM(3:4)"},
      {"A1", -1, 0, std::nullopt},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"_xlfn.CONCAT(A1,\"x\")", 0, 1, "_xlfn.CONCAT(B1,\"x\")"},
      {"a1", 1, 0, "A2"},
      {"$XFE$1", 1, 0, std::nullopt},
      {"'it''s A1'!B2", 1, 1, "'it''s A1'!C3"},
      {"\"unclosed A1", 1, 1, "\"unclosed A1"},
      {"Table1[[#This Row],[A1]]+A1", 1, 0, "Table1[[#This Row],[A1]]+A2"},
      {"Table1[it'[s A1]+B1", 0, 1, "Table1[it'[s A1]+C1"},
      {"[1]Sheet1!A1", 1, 0, "[1]Sheet1!A2"},
      {"TRUE+ABCD1+Sheet1!A1", 0, 1, "TRUE+ABCD1+Sheet1!B1"},
      {"A0+1", 1, 0, std::nullopt},
      {"XFD1", 0, 1, std::nullopt},
      {"A1048576", 1, 0, std::nullopt},
      {"\xC3\xA9t\xC3\xA9+A1", 1, 0, "\xC3\xA9t\xC3\xA9+A2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(translate_formula(c.formula, c.d_row, c.d_col), c.expected);
  }
}

// A group's formula is read once: whether it moves to a member is a test of the offset alone,
// exactly where its references stay on the sheet.
TEST(SharedFormulas, TemplateMovesExactlyWhereItsReferencesStayOnTheSheet) {
  const SharedFormulaTemplate f("B2+$C$3+SUM(A:B)+SUM(2:3)");
  const struct {
    std::int64_t d_row, d_col;
    bool moves;
  } cases[] = {
      {-1, 0, true},    {-1, -1, false},    {-2, 0, false},
      {0, -1, false},   {1048573, 0, true}, {1048574, 0, false},
      {0, 16382, true}, {0, 16383, false},  {-(1LL << 62), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.d_row << "," << c.d_col);
    EXPECT_EQ(f.moves(c.d_row, c.d_col), c.moves);
    EXPECT_EQ(f.moved(c.d_row, c.d_col).has_value(), c.moves);
    EXPECT_EQ(f.moved(c.d_row, c.d_col), translate_formula(f.text(), c.d_row, c.d_col));
  }
  EXPECT_EQ(f.moved(1, 1), "C3+$C$3+SUM(B:C)+SUM(3:4)");
  EXPECT_FALSE(SharedFormulaTemplate("A0+B1").moves(0, 0));
  EXPECT_TRUE(SharedFormulaTemplate("PI()").moves(INT64_MAX, INT64_MIN));
}

TEST(SharedFormulas, GroupsAreDenseOrListTheirCells) {
  SharedFormulaMap groups;
  // Anchor C1 over C1:C3, members C2 and C3: dense.
  register_shared_group(groups, 0, CellRange{0, 2, 2, 2}, "A1+B1", 0, 2);
  EXPECT_EQ(expand_shared_formulas(groups, 0, 1, 2), "A2+B2");
  EXPECT_EQ(expand_shared_formulas(groups, 0, 2, 2), "A3+B3");
  // A second anchor for si 0 is ignored.
  register_shared_group(groups, 0, CellRange{5, 6, 0, 0}, "Z9", 5, 0);
  // ref A1:A10 but only two members: cells.
  register_shared_group(groups, 7, CellRange{0, 9, 0, 0}, "_xlfn.CONCAT(B1)", 0, 0);
  EXPECT_EQ(expand_shared_formulas(groups, 7, 1, 0), "_xlfn.CONCAT(B2)");
  EXPECT_EQ(expand_shared_formulas(groups, 7, 2, 0), "_xlfn.CONCAT(B3)");
  // A member whose translation fails is not recorded; an unknown si gives nothing.
  register_shared_group(groups, 3, std::nullopt, "A2", 1, 1);
  EXPECT_EQ(expand_shared_formulas(groups, 3, 0, 1), "A1");
  EXPECT_EQ(expand_shared_formulas(groups, 3, 0, 0), std::nullopt);
  EXPECT_EQ(expand_shared_formulas(groups, 3, 1, 1), "A2");  // the anchor's own offset
  EXPECT_EQ(expand_shared_formulas(groups, 9, 0, 0), std::nullopt);

  auto records = collect_shared_groups(std::move(groups));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].si, 0u);
  EXPECT_EQ(records[0].formula, "=A1+B1");
  EXPECT_EQ(records[0].range, (CellRange{0, 2, 2, 2}));
  EXPECT_EQ(records[0].cells, std::nullopt);
  EXPECT_EQ(records[1].si, 3u);
  EXPECT_EQ(records[1].cells, (Cells{{0, 1}, {1, 1}}));
  EXPECT_EQ(records[2].si, 7u);
  EXPECT_EQ(records[2].formula, "=CONCAT(B1)");
  EXPECT_EQ(records[2].range, std::nullopt);
  EXPECT_EQ(records[2].cells, (Cells{{1, 0}, {2, 0}}));
}

// Where this engine and openpyxl's Translator part ways on purpose.
struct KnownDifference {
  std::string formula;
  std::string destination;
};

TEST(SharedFormulas, AgreesWithOpenpyxlTranslator) {
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  const std::vector<std::string> formulas = {"A1",
                                             "$A$1",
                                             "A$1",
                                             "$A1",
                                             "SUM(A1:B3)",
                                             "SUM(A:A)",
                                             "SUM($A:B)",
                                             "SUM(1:3)",
                                             "SUM($1:2)",
                                             "A1*2+B2",
                                             "'My Sheet'!D4",
                                             "Sheet1!A1",
                                             "\"A1\"&B1",
                                             "LOG10(A1)",
                                             "_xlfn.CONCAT(A1,\"x\")",
                                             "IF(A1>0,B1,C1)",
                                             "VLOOKUP(A1,$D$1:$E$10,2,FALSE)",
                                             "a1+b2",
                                             "XFD1",
                                             "A1048576",
                                             "Table1[Col]",
                                             "Table1[[#This Row],[Col]]",
                                             "INDEX(A:C,1,2)",
                                             "SUM(A1:B2 C3)",
                                             "-A1%",
                                             "ZZ10",
                                             "AAA1",
                                             "SUM(A1:A3)*$C$1+'My Sheet'!D4&\"A1\"",
                                             "1.5E+3*A1",
                                             "[1]Sheet1!A1",
                                             "#REF!+A1",
                                             "TRUE+A1",
                                             "SUM(Sheet1:Sheet3!A1)",
                                             "COUNTIF($A$2:$A$9,A2)",
                                             "OFFSET(A1,1,1)",
                                             "A2:A",
                                             "SUM(B:B)-SUM(2:2)",
                                             "'O''Brien'!C3+1",
                                             "ROW()+COLUMN(C7)",
                                             "$XFD$1048576"};
  const std::vector<std::string> destinations = {"C4", "B1", "A2", "B2", "Z100", "A1", "XFD3"};
  pelto::test::TempDir dir;
  const nlohmann::json corpus = {{"formulas", formulas}, {"destinations", destinations}};
  dir.write("corpus.json", corpus.dump());
  const auto script = dir.write("translate.py", R"PY(
import json, sys
from openpyxl.formula.translate import Translator
corpus = json.load(open(sys.argv[1]))
out = []
for f in corpus["formulas"]:
    for d in corpus["destinations"]:
        try:
            r = Translator("=" + f, "B2").translate_formula(d)[1:]
        except Exception:
            r = None
        out.append(r)
print(json.dumps(out))
)PY");
  const std::string cmd =
      "/usr/bin/python3 " + script.string() + " " + (dir / "corpus.json").string();
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    PELTO_REQUIRE_PEER(pclose(p) == 0, "openpyxl");
  }
  const auto theirs = nlohmann::json::parse(text);
  ASSERT_EQ(theirs.size(), formulas.size() * destinations.size());

  // openpyxl moves references past column XFD and row 1,048,576; this engine
  // gives such a member no formula.
  const std::vector<KnownDifference> known = {{"'My Sheet'!D4", "XFD3"},
                                              {"IF(A1>0,B1,C1)", "XFD3"},
                                              {"XFD1", "C4"},
                                              {"XFD1", "Z100"},
                                              {"A1048576", "C4"},
                                              {"A1048576", "Z100"},
                                              {"A1048576", "XFD3"},
                                              {"INDEX(A:C,1,2)", "XFD3"},
                                              {"SUM(A1:B2 C3)", "XFD3"},
                                              {"ZZ10", "XFD3"},
                                              {"AAA1", "XFD3"},
                                              {"SUM(A1:A3)*$C$1+'My Sheet'!D4&\"A1\"", "XFD3"},
                                              {"'O''Brien'!C3+1", "XFD3"},
                                              {"ROW()+COLUMN(C7)", "XFD3"}};
  std::size_t i = 0;
  std::vector<std::string> differences;
  for (const auto& f : formulas) {
    for (const auto& d : destinations) {
      const auto dest = parse_cell_ref(d).value();
      const auto ours = translate_formula(f, static_cast<std::int64_t>(dest.row) - 1,
                                          static_cast<std::int64_t>(dest.column) - 1);
      const std::optional<std::string> expected =
          theirs[i].is_null() ? std::nullopt
                              : std::optional<std::string>(theirs[i].get<std::string>());
      ++i;
      if (ours == expected) continue;
      const bool is_known = std::any_of(known.begin(), known.end(), [&](const KnownDifference& k) {
        return k.formula == f && k.destination == d;
      });
      if (!is_known) {
        differences.push_back(f + " @" + d + ": ours " + ours.value_or("<none>") + ", openpyxl " +
                              expected.value_or("<none>"));
      }
    }
  }
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);
}

// Formulas built at random from the pieces shared formulas are made of:
// references near the sheet's edges with and without "$", whole columns and
// rows, sheet names plain and quoted, strings, structured and external
// references, names, numbers, errors, operators and function calls.
class FormulaGenerator {
 public:
  explicit FormulaGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string formula() { return expression(3); }

  std::pair<std::int64_t, std::int64_t> cell() { return {row(), column()}; }

  // A destination near the origin, sometimes far from it, always on the sheet.
  std::pair<std::int64_t, std::int64_t> destination(std::pair<std::int64_t, std::int64_t> origin) {
    const auto move = [&](std::int64_t at, std::int64_t limit) {
      const std::int64_t delta = pick(4) == 0 ? between(-limit, limit) : between(-3, 3);
      return std::clamp<std::int64_t>(at + delta, 1, limit);
    };
    return {move(origin.first, kSheetRows), move(origin.second, kSheetColumns)};
  }

 private:
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(between(0, n - 1)); }
  template <typename T>
  const T& any(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  std::int64_t row() {
    static const std::vector<std::int64_t> edges = {1, 2, 3, 10, 1'048'575, 1'048'576};
    switch (pick(3)) {
      case 0:
        return any(edges);
      case 1:
        return between(1, 100);
      default:
        return between(1, kSheetRows);
    }
  }
  std::int64_t column() {
    static const std::vector<std::int64_t> edges = {1, 2, 26, 27, 702, 703, 16'383, 16'384};
    switch (pick(3)) {
      case 0:
        return any(edges);
      case 1:
        return between(1, 30);
      default:
        return between(1, kSheetColumns);
    }
  }
  std::string mark() { return pick(3) == 0 ? "$" : ""; }
  std::string letters() {
    auto text = column_number_to_letters(column());
    if (pick(10) == 0) {
      for (auto& c : text) c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
  std::string cell_ref() { return mark() + letters() + mark() + std::to_string(row()); }
  std::string sheet() {
    static const std::vector<std::string> sheets = {"Sheet1!", "'My Sheet'!", "'O''Brien'!",
                                                    "Data2!", "[1]Sheet1!"};
    return pick(3) == 0 ? any(sheets) : "";
  }
  std::string reference() {
    switch (pick(6)) {
      case 0:
      case 1:
        return sheet() + cell_ref();
      case 2:
        return sheet() + cell_ref() + ":" + cell_ref();
      case 3:
        return sheet() + mark() + letters() + ":" + mark() + letters();
      case 4:
        return sheet() + mark() + std::to_string(row()) + ":" + mark() + std::to_string(row());
      default:
        return cell_ref() + " " + cell_ref() + ":" + cell_ref();  // intersection
    }
  }
  std::string literal() {
    static const std::vector<std::string> literals = {"42",
                                                      "1.5",
                                                      "1.5E+3",
                                                      "0.25",
                                                      "\"A1\"",
                                                      "\"it\"\"s B2\"",
                                                      "TRUE",
                                                      "FALSE",
                                                      "#REF!",
                                                      "#N/A",
                                                      "Rate",
                                                      "my_name",
                                                      "ABCD1",
                                                      "Tax_2024",
                                                      "Table1[Col]",
                                                      "Table1[[#This Row],[A1]]",
                                                      "Table1[[Col1]:[Col2]]",
                                                      "Sales[@Amount]"};
    return any(literals);
  }
  std::string expression(int depth) {
    const std::size_t choice = depth <= 0 ? pick(2) : pick(7);
    switch (choice) {
      case 0:
        return reference();
      case 1:
        return pick(3) == 0 ? literal() : reference();
      case 2: {
        static const std::vector<std::string> ops = {"+", "-", "*", "/", "&", "^", "=", "<>", "<="};
        return expression(depth - 1) + any(ops) + expression(depth - 1);
      }
      case 3:
        return "-" + expression(depth - 1);
      case 4:
        return "(" + expression(depth - 1) + ")" + (pick(4) == 0 ? "%" : "");
      default: {
        static const std::vector<std::string> functions = {
            "SUM", "IF", "LOG10", "_xlfn.CONCAT", "INDEX", "VLOOKUP", "ROW", "OFFSET", "ATAN2"};
        std::string call = any(functions) + "(";
        const std::size_t args = pick(3) + 1;
        for (std::size_t i = 0; i < args; ++i) {
          if (i) call += ",";
          call += expression(depth - 1);
        }
        return call + ")";
      }
    }
  }

  std::mt19937 rng_;
};

bool same_but_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::string cell_name(std::pair<std::int64_t, std::int64_t> cell) {
  return column_number_to_letters(cell.second) + std::to_string(cell.first);
}

// Each generated formula moved from its origin to its destination by this
// engine and by openpyxl's Translator. They may part only where openpyxl
// writes a reference off the sheet (past column XFD or row 1,048,576) and
// this engine gives no formula.
TEST(SharedFormulas, GeneratedCorpusAgreesWithOpenpyxlTranslator) {
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  FormulaGenerator generator(15);
  struct Case {
    std::string formula;
    std::pair<std::int64_t, std::int64_t> origin, destination;
  };
  std::vector<Case> cases;
  nlohmann::json corpus = nlohmann::json::array();
  for (int i = 0; i < 3000; ++i) {
    Case c{generator.formula(), generator.cell(), {}};
    c.destination = generator.destination(c.origin);
    corpus.push_back({c.formula, cell_name(c.origin), cell_name(c.destination)});
    cases.push_back(std::move(c));
  }
  pelto::test::TempDir dir;
  dir.write("corpus.json", corpus.dump());
  const auto script = dir.write("translate.py", R"PY(
import json, re, sys
from openpyxl.formula.tokenizer import Tokenizer, Token
from openpyxl.formula.translate import Translator
from openpyxl.utils import column_index_from_string

CELL = re.compile(r"\$?([A-Za-z]{1,3})\$?([0-9]+)$")
COL = re.compile(r"\$?([A-Za-z]{1,3})$")
ROW = re.compile(r"\$?([0-9]+)$")

def off_sheet(formula):
    for token in Tokenizer(formula).items:
        if token.type != Token.OPERAND or token.subtype != Token.RANGE:
            continue
        for piece in token.value.rsplit("!", 1)[-1].split(":"):
            m = CELL.match(piece)
            if m and (column_index_from_string(m.group(1).upper()) > 16384 or int(m.group(2)) > 1048576):
                return True
            m = COL.match(piece)
            if m and column_index_from_string(m.group(1).upper()) > 16384:
                return True
            m = ROW.match(piece)
            if m and int(m.group(1)) > 1048576:
                return True
    return False

out = []
for formula, origin, destination in json.load(open(sys.argv[1])):
    try:
        moved = Translator("=" + formula, origin).translate_formula(destination)
        out.append([moved[1:], off_sheet(moved)])
    except Exception:
        out.append([None, False])
print(json.dumps(out))
)PY");
  const std::string cmd =
      "/usr/bin/python3 " + script.string() + " " + (dir / "corpus.json").string() + " 2>&1";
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
  ASSERT_EQ(theirs.size(), cases.size());

  std::size_t agreed = 0, off_sheet = 0, case_only = 0;
  std::vector<std::string> unexplained;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto ours = translate_formula(c.formula, c.destination.first - c.origin.first,
                                        c.destination.second - c.origin.second);
    const auto& result = theirs[i][0];
    const std::optional<std::string> expected =
        result.is_null() ? std::nullopt : std::optional<std::string>(result.get<std::string>());
    if (ours == expected) {
      ++agreed;
    } else if (!ours && theirs[i][1].get<bool>()) {
      ++off_sheet;
    } else if (ours && expected && same_but_case(*ours, *expected)) {
      ++case_only;
    } else {
      unexplained.push_back(c.formula + " " + cell_name(c.origin) + "->" +
                            cell_name(c.destination) + ": ours " + ours.value_or("<none>") +
                            ", openpyxl " + expected.value_or("<none>"));
    }
  }
  EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " unexplained:\n"
                                   << ::testing::PrintToString(unexplained);
  // Most of the corpus moves without touching an edge.
  EXPECT_GT(agreed, cases.size() * 3 / 4);
  RecordProperty("agreed", static_cast<int>(agreed));
  RecordProperty("offSheet", static_cast<int>(off_sheet));
  RecordProperty("caseOnly", static_cast<int>(case_only));
}

}  // namespace
}  // namespace xlsx_engine
