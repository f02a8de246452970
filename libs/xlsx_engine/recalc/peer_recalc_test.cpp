// recalc_cells against LibreOffice: workbooks it recalculated audit clean, and
// edits typed through recalc_cells give the values LibreOffice computes with the
// same inputs written into the file.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/peers.hpp"
#include "xlsx_engine/recalc/test_books.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_recalc;
using nlohmann::json;

constexpr const char* kScript = R"PY(
import json, os, subprocess, sys
from openpyxl import Workbook, load_workbook
d = sys.argv[1]
spec = json.load(open(os.path.join(d, "spec.json")))

def book(name, inputs, formulas):
    wb = Workbook()
    data = wb.active
    data.title = "Data"
    for ref, v in inputs.items():
        data[ref] = v
    calc = wb.create_sheet("Calc")
    for i, f in enumerate(formulas):
        calc.cell(row=i + 1, column=1, value="=" + f)
    wb.save(os.path.join(d, name))

book("corpus.xlsx", spec["inputs"], spec["corpus"])

# Linked workbooks: source.xlsx, a LibreOffice book linking to it (written as flat ODS and
# converted, so LibreOffice writes the link parts), and the same formulas pointed at an
# in-workbook copy of the source sheet.
src = Workbook()
s1 = src.active
s1.title = "Sheet1"
for ref, v in spec["source"].items():
    s1[ref] = v
src.save(os.path.join(d, "source.xlsx"))
copy = Workbook()
calc = copy.active
calc.title = "Calc"
s2 = copy.create_sheet("Src")
for ref, v in spec["source"].items():
    s2[ref] = v
for i, f in enumerate(spec["linked"]):
    calc.cell(row=i + 1, column=1, value="=" + f[1])
copy.save(os.path.join(d, "copy.xlsx"))
url = "file://" + d
rows = "".join('<table:table-row><table:table-cell table:formula="of:=%s"/></table:table-row>'
               % f[0].replace("URL", url).replace("&", "&amp;").replace('"', "&quot;")
               for f in spec["linked"])
open(os.path.join(d, "linked.fods"), "w").write(
    '<?xml version="1.0" encoding="UTF-8"?><office:document '
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3" '
    'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body>'
    '<office:spreadsheet><table:table table:name="Calc">' + rows +
    '</table:table></office:spreadsheet></office:body></office:document>')
book("model.xlsx", spec["inputs"], spec["model"])
book("edited.xlsx", spec["edited"], spec["model"])
out = os.path.join(d, "out")
os.makedirs(out, exist_ok=True)
subprocess.run(["/usr/bin/soffice", "--headless", "--norestore",
                "-env:UserInstallation=file://" + d + "/profile", "--convert-to", "xlsx",
                "--outdir", out] + [os.path.join(d, n) for n in
                ("corpus.xlsx", "model.xlsx", "edited.xlsx", "copy.xlsx", "linked.fods")],
               check=True, capture_output=True, timeout=240, env=dict(os.environ, HOME=d))
def values(name, count):
    back = load_workbook(os.path.join(out, name), data_only=True)["Calc"]
    return [back.cell(row=i + 1, column=1).value for i in range(count)]
print(json.dumps({"edited": values("edited.xlsx", len(spec["model"])),
                  "copy": values("copy.xlsx", len(spec["linked"]))}))
)PY";

const json kInputs = {{"A1", 3},  {"A2", 4.5},     {"A3", "text"}, {"A4", -2},
                      {"A5", 10}, {"B1", "apple"}, {"B2", "pear"}, {"B3", "fig"},
                      {"C1", 1},  {"C2", 2},       {"C3", 3}};
const json kEdited = {{"A1", 10}, {"A2", 2.25},    {"A3", "other"}, {"A4", 7},
                      {"A5", 10}, {"B1", "apple"}, {"B2", "pear"},  {"B3", "fig"},
                      {"C1", 1},  {"C2", 2},       {"C3", 3}};
const std::vector<std::string> kCorpus = {"SUM(Data!A1:A5)",
                                          "AVERAGE(Data!A1:A5)",
                                          "MAX(Data!A1:A5)",
                                          "MIN(Data!A1:A5)",
                                          "COUNT(Data!A1:A5)",
                                          "COUNTA(Data!A1:B3)",
                                          "ROUND(Data!A2/7,3)",
                                          "INT(-Data!A2)",
                                          "MOD(Data!A5,3)",
                                          "ABS(Data!A4)",
                                          "SQRT(Data!A5)",
                                          "POWER(2,10)",
                                          "LEN(Data!B1)",
                                          "UPPER(Data!B2)",
                                          "LEFT(Data!B1,3)",
                                          "MID(Data!B1,2,2)",
                                          "CONCATENATE(Data!B1,\"-\",Data!A1)",
                                          "SUBSTITUTE(Data!B1,\"p\",\"P\")",
                                          "FIND(\"p\",Data!B1)",
                                          "IF(Data!A1>2,\"big\",\"small\")",
                                          "VLOOKUP(2,Data!C1:C3,1,FALSE)",
                                          "INDEX(Data!B1:B3,MATCH(3,Data!C1:C3,0))",
                                          "DATE(2024,2,29)",
                                          "YEAR(DATE(2024,2,29))",
                                          "EDATE(DATE(2024,1,31),1)",
                                          "TEXT(Data!A2,\"0.00\")",
                                          "SUMIF(Data!A1:A5,\">0\")",
                                          "COUNTIF(Data!B1:B3,\"*e*\")",
                                          "SUMPRODUCT(Data!C1:C3,Data!C1:C3)",
                                          "MEDIAN(Data!A1:A5)",
                                          "LARGE(Data!A1:A5,2)",
                                          "PMT(0.05/12,60,10000)",
                                          "FV(0.04,10,-100)",
                                          "NPV(0.1,100,200,300)",
                                          "STDEV(Data!C1:C3)",
                                          "ROUNDUP(Data!A2,0)",
                                          "CEILING(2.5,1)",
                                          "EXP(1)",
                                          "LN(10)",
                                          "PI()",
                                          "REPT(\"ab\",3)",
                                          "PROPER(\"hello world\")",
                                          "CHOOSE(2,\"a\",\"b\",\"c\")",
                                          "IFERROR(1/0,\"e\")",
                                          "1/0",
                                          "TRUNC(-Data!A2)",
                                          "Data!A1*Data!A2-Data!A4"};
// Linked formulas: as LibreOffice writes them in OpenDocument (URL: the test folder's file URL)
// and as the same formula on an in-workbook copy "Src" of the source sheet.
const json kSource = {{"A1", 15},      {"B1", 20},     {"A2", 30},   {"B2", 40.5},
                      {"C1", "=A1*2"}, {"D1", "=1/0"}, {"D2", "say"}};
const std::vector<std::pair<std::string, std::string>> kLinked = {
    {"['URL/source.xlsx'#$Sheet1.A1]*2", "Src!A1*2"},
    {"SUM(['URL/source.xlsx'#$Sheet1.A1:.B2])", "SUM(Src!A1:B2)"},
    {"INDEX(['URL/source.xlsx'#$Sheet1.A1:.B2];2;2)", "INDEX(Src!A1:B2,2,2)"},
    {"['URL/source.xlsx'#$Sheet1.C1]+1", "Src!C1+1"},
    {"['URL/source.xlsx'#$Sheet1.D2]&\"!\"", "Src!D2&\"!\""},
    {"SUM(['URL/source.xlsx'#$Sheet1.A1:.A2])*3", "SUM(Src!A1:A2)*3"},
    {"['URL/source.xlsx'#$Sheet1.D1]", ""},
    {"['URL/missing.xlsx'#$Sheet1.A1]", ""},
    {"SUM(['URL/source.xlsx'#$Sheet1.A1:.Z3000])", ""}};
constexpr std::size_t kComparedLinks = 6;  // the rest keep their cached values

const std::vector<std::string> kModel = {"Data!A1*Data!A2+SUM(Data!A1:A2)",
                                         "IF(Data!A1>Data!A2,\"big\",\"small\")",
                                         "ROUND(Data!A1/7,4)",
                                         "TEXT(Data!A1,\"0.00\")",
                                         "Data!A3&Data!A1",
                                         "AVERAGE(Data!A1:A4)",
                                         "SUMIF(Data!A1:A5,\">2\")",
                                         "MAX(Data!A1:A5)-MIN(Data!A1:A5)"};

class PeerRecalcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(pelto::test::kSofficePath)) return;
    if (pelto::test::run_command("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null").status != 0)
      return;
    dir_ = new pelto::test::TempDir;
    dir_->write("spec.json", json{{"inputs", kInputs},
                                  {"edited", kEdited},
                                  {"corpus", kCorpus},
                                  {"model", kModel},
                                  {"source", kSource},
                                  {"linked", kLinked}}
                                 .dump());
    dir_->write("run.py", kScript);
    auto run = pelto::test::run_command("/usr/bin/python3 '" + (*dir_ / "run.py").string() + "' '" +
                                        dir_->path().string() + "' 2>&1");
    if (run.status == 0)
      peer_values_ = new json(json::parse(run.out));
    else
      failure_ = new std::string(run.out);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete peer_values_;
    delete failure_;
    dir_ = nullptr;
    peer_values_ = nullptr;
    failure_ = nullptr;
  }
  void SetUp() override {
    PELTO_REQUIRE_PEER(dir_ != nullptr, "LibreOffice with openpyxl");
    ASSERT_EQ(failure_, nullptr) << *failure_;
  }

  static inline pelto::test::TempDir* dir_ = nullptr;
  static inline json* peer_values_ = nullptr;
  static inline std::string* failure_ = nullptr;
  RecalcEngine engine_;
};

TEST_F(PeerRecalcTest, WorkbooksLibreOfficeRecalculatedAuditClean) {
  auto reply = engine_.recalc((*dir_ / "out" / "corpus.xlsx").string(), json::array(),
                              json::array({read("Calc", 0, kCorpus.size() - 1, 0, 0)}), true);
  ASSERT_TRUE(reply["ok"]) << reply;
  // Every formula was evaluated by the engine, none pinned to its cached value.
  ASSERT_EQ(reply["result"]["cells"].size(), kCorpus.size());
  for (const auto& cell : reply["result"]["cells"]) EXPECT_TRUE(cell["isFormula"]) << cell;
  EXPECT_EQ(reply["result"]["stale"], json::array());
  EXPECT_EQ(reply["result"]["staleSpillCells"], json::array());
  EXPECT_EQ(reply["result"]["staleUnrefreshed"], json::array());
}

TEST_F(PeerRecalcTest, TypedEditsGiveTheValuesLibreOfficeComputes) {
  json edits = json::array();
  for (const auto& [ref, value] : kEdited.items()) {
    const int col = ref[0] - 'A', row = ref[1] - '1';
    edits.push_back(
        edit("Data", row, col, value.is_string() ? value.get<std::string>() : value.dump()));
  }
  const auto& want = (*peer_values_)["edited"];
  for (const auto* file : {"model.xlsx", "out/model.xlsx"}) {
    SCOPED_TRACE(file);
    auto reply = engine_.recalc((*dir_ / file).string(), edits,
                                json::array({read("Calc", 0, kModel.size() - 1, 0, 0)}));
    ASSERT_TRUE(reply["ok"]) << reply;
    const auto& cells = reply["result"]["cells"];
    ASSERT_EQ(cells.size(), kModel.size()) << cells;
    for (std::size_t i = 0; i < kModel.size(); ++i) {
      if (want[i].is_number()) {
        ASSERT_TRUE(cells[i].contains("number")) << kModel[i] << " " << cells[i];
        EXPECT_NEAR(cells[i]["number"].get<double>(), want[i].get<double>(),
                    1e-12 * std::max(1.0, std::fabs(want[i].get<double>())))
            << kModel[i];
      } else {
        EXPECT_EQ(cells[i]["formatted"], want[i]) << kModel[i];
      }
    }
  }
}

TEST_F(PeerRecalcTest, LinkedCellsAreRecomputedFromTheSourceWorkbook) {
  const auto book = (*dir_ / "out" / "linked.xlsx").string();
  std::ifstream in(book, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  auto usage = engine_.request({{"command", "read_external_link_usage"}, {"path", book}});
  auto reply = engine_.request({{"command", "update_external_links"}, {"path", book}});
  ASSERT_TRUE(reply["ok"]) << reply;
  std::ifstream again(book, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
  const auto& links = reply["result"]["links"];
  ASSERT_EQ(links.size(), 2u) << links;
  EXPECT_TRUE(links[0]["reachable"]);
  EXPECT_FALSE(links[1]["reachable"]);
  const auto& cells = reply["result"]["cells"];
  ASSERT_EQ(cells.size(), kLinked.size()) << cells;
  const auto& copy = (*peer_values_)["copy"];
  for (std::size_t i = 0; i < kLinked.size(); ++i) {
    SCOPED_TRACE(kLinked[i].first);
    EXPECT_EQ(cells[i]["row"], i);
    EXPECT_NE(cells[i]["formula"].get<std::string>().find('['), std::string::npos);
    if (i < kComparedLinks) {
      if (copy[i].is_number()) {
        EXPECT_NEAR(cells[i]["number"].get<double>(), copy[i].get<double>(), 1e-9);
      } else {
        EXPECT_EQ(cells[i]["formatted"], copy[i]);
      }
      continue;
    }
    // An error in the source, an unreachable link and a range over 65,536 cells keep the
    // value the package cached.
    bool seen = false;
    for (const auto& group : usage["result"]["links"])
      for (const auto& used : group["cells"])
        if (used["row"] == i) {
          seen = true;
          const auto& cached = used["value"];
          if (cached["kind"] == "error" || cached["kind"] == "text") {
            EXPECT_EQ(cells[i]["formatted"], cached["value"]);
          } else if (cached["kind"] == "number") {
            EXPECT_EQ(cells[i]["number"], cached["value"]);
          }
        }
    EXPECT_TRUE(seen);
  }
}

}  // namespace
}  // namespace xlsx_engine
