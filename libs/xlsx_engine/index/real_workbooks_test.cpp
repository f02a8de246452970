// Cells read through the worksheet index equal what openpyxl reads: in a
// workbook openpyxl wrote, in the same workbook after a LibreOffice round trip
// (which adds cached values), and in a package with shared formula groups.
// The sheet's rule and layout records equal openpyxl's before and after the
// round trip too.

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
    layout(d + "/layout.xlsx")

def layout(path):
    from openpyxl import Workbook
    from openpyxl.styles import Font
    from openpyxl.styles.differential import DifferentialStyle
    from openpyxl.formatting.rule import Rule
    from openpyxl.worksheet.datavalidation import DataValidation
    from openpyxl.worksheet.pagebreak import Break
    wb = Workbook()
    ws = wb.active
    for r in range(1, 41):
        for c in range(1, 9):
            ws.cell(row=r, column=c, value=r * c)
    ws.merge_cells("A1:B2")
    ws.merge_cells("D5:F5")
    ws["C3"].hyperlink = "https://example.com/page"
    ws["C4"].hyperlink = "#Sheet!A1"
    ws["C4"].hyperlink.location = "Sheet!A1"
    ws["C4"].hyperlink.target = None
    dv = DataValidation(type="whole", operator="between", formula1="1", formula2="10", allow_blank=True)
    dv.add("E1:E10")
    ws.add_data_validation(dv)
    dv2 = DataValidation(type="list", formula1='"a,b,c"', showDropDown=True)
    dv2.add("F1:F3")
    dv2.add("G1")
    ws.add_data_validation(dv2)
    dxf = DifferentialStyle(font=Font(bold=True))
    ws.conditional_formatting.add("A1:A40", Rule(type="cellIs", operator="greaterThan", formula=["20"], dxf=dxf))
    ws.conditional_formatting.add("B1:B40", Rule(type="expression", formula=["MOD(B1,2)=0"], dxf=dxf, stopIfTrue=True))
    ws.protection.sheet = True
    ws.protection.formatCells = False
    ws.protection.password = "secret"
    ws.auto_filter.ref = "A1:H40"
    ws.auto_filter.add_filter_column(1, ["2", "4"])
    ws.row_breaks.append(Break(id=10))
    ws.row_breaks.append(Break(id=20))
    ws.col_breaks.append(Break(id=3))
    ws.page_margins.left = 0.5
    ws.page_margins.top = 1.25
    ws.page_setup.orientation = "landscape"
    ws.page_setup.paperSize = 9
    ws.page_setup.scale = 80
    ws.page_setup.fitToWidth = 1
    ws.page_setup.fitToHeight = 2
    ws.print_options.gridLines = True
    ws.print_options.headings = True
    wb.save(path)

def records(path):
    from openpyxl import load_workbook
    ws = load_workbook(path).worksheets[0]
    def rng(r):
        return [r.min_row - 1, r.max_row - 1, r.min_col - 1, r.max_col - 1]
    links = []
    for row in ws.iter_rows():
        for cell in row:
            h = cell.hyperlink
            if h is not None:
                links.append([cell.row - 1, cell.column - 1, h.target if h.target else "#" + (h.location or "")])
    validations = []
    for dv in ws.data_validations.dataValidation:
        validations.append([dv.type or "none", dv.operator, [f for f in (dv.formula1, dv.formula2) if f is not None],
                            bool(dv.allow_blank), bool(dv.showDropDown), sorted(rng(r) for r in dv.sqref.ranges)])
    rules = []
    for cf in ws.conditional_formatting:
        for rule in cf.rules:
            rules.append([rule.type, rule.priority, rule.dxfId, rule.operator, list(rule.formula), bool(rule.stopIfTrue)])
    p = ws.protection
    columns = [[fc.colId, list(fc.filters.filter) if fc.filters is not None else None] for fc in ws.auto_filter.filterColumn]
    m = ws.page_margins
    s = ws.page_setup
    def num(v):
        return None if v is None else int(v)
    print(json.dumps({
        "merges": sorted(rng(r) for r in ws.merged_cells.ranges),
        "links": sorted(links),
        "validations": validations,
        "rules": sorted(rules, key=lambda r: r[1]),
        "protection": [bool(p.sheet), not bool(p.formatCells), p.password],
        "filter": ws.auto_filter.ref, "columns": columns,
        "rowBreaks": [b.id for b in ws.row_breaks.brk if b.man], "colBreaks": [b.id for b in ws.col_breaks.brk if b.man],
        "margins": [m.left, m.right, m.top, m.bottom, m.header, m.footer],
        "setup": [s.orientation, num(s.paperSize), num(s.scale), num(s.fitToWidth), num(s.fitToHeight)],
        "print": [bool(ws.print_options.gridLines), bool(ws.print_options.headings)],
    }))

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
    {"make": make, "report": report, "records": records}[sys.argv[1]](sys.argv[2])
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

json range_json(const CellRange& r) {
  return json::array({r.start_row, r.end_row, r.start_column, r.end_column});
}

// The sheet records read_range returns equal openpyxl's reading of them.
void compare_records_with_openpyxl(const pelto::test::TempDir& dir, const fs::path& book) {
  SCOPED_TRACE(book.string());
  const auto [status, out] =
      run(std::string(kPython) + " " + quoted(dir / "tool.py") + " records " + quoted(book));
  ASSERT_EQ(status, 0) << out;
  const auto theirs = json::parse(out);
  SessionRegistry registry;
  OpenCommand command;
  command.path = book.string();
  auto opened = handle_open(registry, command, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const auto& sheet = opened->sheets[0];
  const ReadRangeCommand read{opened->session_id, sheet.id,
                              CellRange{0, sheet.row_count - 1, 0, sheet.column_count - 1}};
  EngineResult<ReadRangeResult> r;
  ASSERT_TRUE(pelto::test::eventually([&] {
    r = handle_read_range(registry, read);
    return !r || r->indexing_complete;
  }));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  json merges = json::array();
  for (const auto& m : r->merges) merges.push_back(range_json(m));
  std::sort(merges.begin(), merges.end());
  EXPECT_EQ(merges, theirs["merges"]);
  json links = json::array();
  for (const auto& h : r->hyperlinks) links.push_back({h.row, h.column, h.target});
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, theirs["links"]);
  json validations = json::array();
  for (const auto& v : r->data_validations) {
    json ranges = json::array();
    for (const auto& range : v.ranges) ranges.push_back(range_json(range));
    std::sort(ranges.begin(), ranges.end());
    validations.push_back({v.rule_type, v.operator_text ? json(*v.operator_text) : json(nullptr),
                           v.formulas, v.allow_blank, v.suppress_dropdown, ranges});
  }
  EXPECT_EQ(validations, theirs["validations"]);
  json rules = json::array();
  for (const auto& c : r->conditional_rules) {
    rules.push_back({c.rule_type, c.priority, c.dxf_index ? json(*c.dxf_index) : json(nullptr),
                     c.operator_text ? json(*c.operator_text) : json(nullptr), c.formulas,
                     c.stop_if_true});
  }
  std::sort(rules.begin(), rules.end(), [](const json& a, const json& b) { return a[1] < b[1]; });
  EXPECT_EQ(rules, theirs["rules"]);
  ASSERT_TRUE(r->sheet_protection.has_value());
  const auto* legacy = r->sheet_protection->password
                           ? std::get_if<LegacyPassword>(&*r->sheet_protection->password)
                           : nullptr;
  EXPECT_EQ(json({r->sheet_protection->is_protected, r->sheet_protection->allow.format_cells,
                  legacy ? json(legacy->legacy) : json(nullptr)}),
            theirs["protection"]);
  ASSERT_TRUE(r->auto_filter.has_value());
  json columns = json::array();
  for (const auto& c : r->auto_filter_columns) {
    columns.push_back({c.col_id, c.values ? json(*c.values) : json(nullptr)});
  }
  EXPECT_EQ(columns, theirs["columns"]);
  EXPECT_EQ(json(r->row_breaks), theirs["rowBreaks"]);
  EXPECT_EQ(json(r->col_breaks), theirs["colBreaks"]);
  ASSERT_TRUE(r->page_setup.has_value());
  const auto& p = *r->page_setup;
  ASSERT_TRUE(p.margins.has_value());
  EXPECT_EQ(json({p.margins->left, p.margins->right, p.margins->top, p.margins->bottom,
                  p.margins->header, p.margins->footer}),
            theirs["margins"]);
  const auto opt = [](const std::optional<std::uint32_t>& v) {
    return v ? json(*v) : json(nullptr);
  };
  EXPECT_EQ(json({p.orientation ? json(*p.orientation) : json(nullptr), opt(p.paper_size),
                  opt(p.scale), opt(p.fit_to_width), opt(p.fit_to_height)}),
            theirs["setup"]);
  EXPECT_EQ(json({p.print_gridlines, p.print_headings}), theirs["print"]);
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
  compare_records_with_openpyxl(dir, dir / "layout.xlsx");

  PELTO_REQUIRE_PEER(fs::exists(kSoffice), "LibreOffice");
  fs::create_directories(dir / "home");
  const auto converted = run("HOME=" + quoted(dir / "home") + " " + kSoffice +
                             " --headless --norestore -env:UserInstallation=file://" +
                             (dir / "profile").string() + " --convert-to xlsx --outdir " +
                             quoted(dir / "out") + " " + quoted(dir / "book.xlsx") + " 2>&1");
  ASSERT_TRUE(fs::exists(dir / "out" / "book.xlsx")) << converted.second;
  compare_with_openpyxl(dir, dir / "out" / "book.xlsx");
  const auto layout = run("HOME=" + quoted(dir / "home") + " " + kSoffice +
                          " --headless --norestore -env:UserInstallation=file://" +
                          (dir / "profile").string() + " --convert-to xlsx --outdir " +
                          quoted(dir / "out") + " " + quoted(dir / "layout.xlsx") + " 2>&1");
  ASSERT_TRUE(fs::exists(dir / "out" / "layout.xlsx")) << layout.second;
  compare_records_with_openpyxl(dir, dir / "out" / "layout.xlsx");
}

}  // namespace
}  // namespace xlsx_engine
