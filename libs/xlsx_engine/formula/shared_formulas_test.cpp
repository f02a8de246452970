#include "xlsx_engine/formula/shared_formulas.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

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
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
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
    if (pclose(p) != 0) GTEST_SKIP() << "openpyxl is not available";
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

}  // namespace
}  // namespace xlsx_engine
