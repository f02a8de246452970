// Cells read through the worksheet index equal what openpyxl reads: in a
// workbook openpyxl wrote, in the same workbook after a LibreOffice round trip
// (which adds cached values), and in a package with shared formula groups.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/parts/test_package.hpp"
#include "xlsx_engine/session/open.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSoffice = "/usr/bin/soffice";

// make DIR: the workbook; report PATH: per sheet, every cell openpyxl sees
// with a value or a formula: [row, column, value, formula], dates as serials.
constexpr std::string_view kTool = R"PY(
import datetime, json, sys

def make(d):
    from openpyxl import Workbook
    wb = Workbook()
    ws = wb.active
    ws.title = "Data"
    words = ["alpha", "beta", "gamma delta", "  padded  ", "tab\there", "line\nbreak", "\u00e9t\u00e9"]
    for r in range(1, 601):
        ws.cell(row=r, column=1, value=r)
        ws.cell(row=r, column=2, value=words[r % len(words)])
        ws.cell(row=r, column=3, value=r / 7.0)
        ws.cell(row=r, column=4, value=datetime.datetime(2020, 1, 1) + datetime.timedelta(days=r, hours=r % 24))
        if r % 3 == 0:
            ws.cell(row=r, column=5, value=(r % 2 == 0))
        ws.cell(row=r, column=6, value="=A%d*2+C%d" % (r, r))
        if r % 50 == 0:
            ws.cell(row=r, column=8, value="#N/A")
            ws.cell(row=r, column=9, value=-1.5e-7 * r)
    ws["J1"] = "=SUM(A1:A600)"
    ws["K2"] = '=IF(A2>1,"big","small")'
    second = wb.create_sheet("Second")
    for r in range(1, 40):
        second.cell(row=r, column=r % 5 + 1, value=r * 1000000007)
    wb.save(d + "/book.xlsx")
    shared(d + "/shared.xlsx")

# A package with shared formula groups, one down a column and one across a
# block, with absolute and relative references.
def shared(path):
    import zipfile
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
    rows = []
    for r in range(1, 21):
        cells = '<c r="A%d"><v>%d</v></c>' % (r, r)
        if r == 1:
            cells += '<c r="B1"><f t="shared" ref="B1:B20" si="0">A1*2+$A$1</f><v>3</v></c>'
        else:
            cells += '<c r="B%d"><f t="shared" si="0"/><v>%d</v></c>' % (r, 2 * r + 1)
        if r <= 3:
            for col in "CD":
                if r == 1 and col == "C":
                    cells += '<c r="C1"><f t="shared" ref="C1:D3" si="1">SUM($A1:A$2)</f><v>3</v></c>'
                else:
                    cells += '<c r="%s%d"><f t="shared" si="1"/></c>' % (col, r)
        rows.append('<row r="%d">%s</row>' % (r, cells))
    sheet = '<?xml version="1.0" encoding="UTF-8"?><worksheet %s><sheetData>%s</sheetData></worksheet>' % (ns, "".join(rows))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8"?><workbook %s><sheets><sheet name="Shared" sheetId="1" r:id="rId1"/></sheets></workbook>' % ns)
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", sheet)

def plain(v):
    if isinstance(v, datetime.datetime) or isinstance(v, datetime.date):
        from openpyxl.utils.datetime import to_excel
        return {"date": to_excel(v)}
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    return float(v)

def report(path):
    from openpyxl import load_workbook
    values = load_workbook(path, data_only=True)
    formulas = load_workbook(path)
    out = []
    for ws_v, ws_f in zip(values.worksheets, formulas.worksheets):
        cells = []
        for row in ws_f.iter_rows():
            for cell in row:
                f = cell.value
                formula = None
                if isinstance(f, str) and cell.data_type == "f":
                    formula = f
                elif hasattr(f, "text"):
                    formula = f.text
                v = ws_v.cell(row=cell.row, column=cell.column).value
                if v is None and formula is None:
                    continue
                cells.append([cell.row - 1, cell.column - 1, plain(v), formula])
        out.append(cells)
    print(json.dumps(out))

if __name__ == "__main__":
    {"make": make, "report": report}[sys.argv[1]](sys.argv[2])
)PY";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::pair<int, std::string> run(const std::string& command) {
  return testing_package::run_command(command);
}

bool have_openpyxl() {
  return fs::exists(kPython) && run(std::string(kPython) + " -c 'import openpyxl' 2>&1").first == 0;
}

json our_value(const std::optional<CellValue>& value) {
  if (!value) return nullptr;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  if (const auto* number = std::get_if<double>(&*value)) return *number;
  return std::get<bool>(*value);
}

void compare_with_openpyxl(const pelto::test::TempDir& dir, const fs::path& book) {
  SCOPED_TRACE(book.string());
  const auto [status, out] =
      run(std::string(kPython) + " " + quoted(dir / "tool.py") + " report " + quoted(book));
  ASSERT_EQ(status, 0) << out;
  const auto report = json::parse(out);

  SessionRegistry registry;
  OpenCommand command;
  command.path = book.string();
  auto opened = handle_open(registry, command, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_EQ(opened->sheets.size(), report.size());
  for (std::size_t s = 0; s < opened->sheets.size(); ++s) {
    const auto& sheet = opened->sheets[s];
    SCOPED_TRACE(sheet.name);
    ReadRangeCommand read{opened->session_id, sheet.id,
                          CellRange{0, sheet.row_count - 1, 0, sheet.column_count - 1}};
    EngineResult<ReadRangeResult> result;
    ASSERT_TRUE(pelto::test::eventually(
        [&] {
          result = handle_read_range(registry, read);
          return !result || result->indexing_complete;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::map<std::pair<std::uint64_t, std::uint64_t>, const CellRecord*> ours;
    for (const auto& cell : result->cells) {
      if (cell.value || cell.formula) ours[{cell.row, cell.column}] = &cell;
    }
    ASSERT_EQ(ours.size(), report[s].size());
    for (const auto& theirs : report[s]) {
      const std::pair key{theirs[0].get<std::uint64_t>(), theirs[1].get<std::uint64_t>()};
      SCOPED_TRACE(theirs.dump());
      auto it = ours.find(key);
      ASSERT_NE(it, ours.end());
      const json mine = our_value(it->second->value);
      if (theirs[2].is_object()) {
        ASSERT_TRUE(mine.is_number());
        EXPECT_NEAR(mine.get<double>(), theirs[2]["date"].get<double>(), 1e-6);
      } else {
        EXPECT_EQ(mine, theirs[2]);
      }
      EXPECT_EQ(it->second->formula ? json(*it->second->formula) : json(nullptr), theirs[3]);
    }
  }
  ASSERT_TRUE(handle_close(registry, opened->session_id).has_value());
}

TEST(IndexRealWorkbooks, CellsEqualOpenpyxlsBeforeAndAfterALibreOfficeRoundTrip) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  pelto::test::TempDir dir;
  dir.write("tool.py", kTool);
  ASSERT_EQ(run(std::string(kPython) + " " + quoted(dir / "tool.py") + " make " +
                quoted(dir.path()) + " 2>&1")
                .first,
            0);
  compare_with_openpyxl(dir, dir / "book.xlsx");
  compare_with_openpyxl(dir, dir / "shared.xlsx");

  PELTO_REQUIRE_PEER(fs::exists(kSoffice), "LibreOffice");
  fs::create_directories(dir / "home");
  const auto converted = run("HOME=" + quoted(dir / "home") + " " + kSoffice +
                             " --headless --norestore -env:UserInstallation=file://" +
                             (dir / "profile").string() + " --convert-to xlsx --outdir " +
                             quoted(dir / "out") + " " + quoted(dir / "book.xlsx") + " 2>&1");
  ASSERT_TRUE(fs::exists(dir / "out" / "book.xlsx")) << converted.second;
  compare_with_openpyxl(dir, dir / "out" / "book.xlsx");
}

}  // namespace
}  // namespace xlsx_engine
