// Our conversions beside LibreOffice's own conversion of the same files,
// both read back with openpyxl and compared cell by cell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xlsx_engine/convert/xlsb_test_book.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"

namespace xlsx_engine {
namespace {

using nlohmann::json;
using pelto::test::TempDir;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSoffice = "/usr/bin/soffice";

// "make DIR" writes the sources; "compare OURS THEIRS" prints the differences
// between two xlsx files as openpyxl reads them, values and formulas apart.
constexpr std::string_view kTool = R"PY(
import datetime, json, sys

FODS_HEAD = '''<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet>'''

FODS_BODY = '''
<table:table table:name="Edge">
 <table:table-row>
  <table:table-cell office:value-type="string"><text:p><text:s text:c="2"/>lead and  inner<text:s/></text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>line one</text:p><text:p>line two<text:line-break/>three</text:p></table:table-cell>
  <table:table-cell office:value-type="time" office:time-value="PT10H30M00S"><text:p>10:30:00</text:p></table:table-cell>
  <table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0"><text:p>#DIV/0!</text:p></table:table-cell>
  <table:table-cell table:number-columns-spanned="2" table:number-rows-spanned="1" office:value-type="float" office:value="5"><text:p>5</text:p></table:table-cell>
  <table:covered-table-cell/>
  <table:table-cell office:value-type="percentage" office:value="0.125"><text:p>12.5%</text:p></table:table-cell>
  <table:table-cell office:value-type="date" office:date-value="2024-02-29T18:00:00"><text:p>x</text:p></table:table-cell>
  <table:table-cell table:formula="of:=SUM([.E1:.F1])*2" office:value-type="float" office:value="10"><text:p>10</text:p></table:table-cell>
 </table:table-row>
 <table:table-row table:number-rows-repeated="1048574"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>
 <table:table-row><table:table-cell office:value-type="string"><text:p>last row</text:p></table:table-cell></table:table-row>
</table:table>
<table:table table:name="Other sheet">
 <table:table-row>
  <table:table-cell office:value-type="boolean" office:boolean-value="false"><text:p>FALSE</text:p></table:table-cell>
  <table:table-cell table:formula="of:=[$Edge.$E$1]+[$'Other sheet'.A1]" office:value-type="float" office:value="5"><text:p>5</text:p></table:table-cell>
  <table:table-cell office:value-type="string" table:number-columns-repeated="3"><text:p>rep</text:p></table:table-cell>
 </table:table-row>
</table:table>'''

SML = '''<?xml version="1.0"?>
<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet" xmlns:x="urn:schemas-microsoft-com:office:excel">
 <Worksheet ss:Name="Data">
  <Table>
   <Column ss:Width="90"/>
   <Row ss:Height="24">
    <Cell><Data ss:Type="String">Name &amp; "quotes"</Data></Cell>
    <Cell><Data ss:Type="Number">3.25</Data></Cell>
    <Cell ss:Formula="=RC[-1]*2"><Data ss:Type="Number">6.5</Data></Cell>
    <Cell><Data ss:Type="Boolean">1</Data></Cell>
    <Cell><Data ss:Type="DateTime">2024-03-01T00:00:00.000</Data></Cell>
   </Row>
   <Row>
    <Cell ss:MergeAcross="1"><Data ss:Type="String">\u00e9t\u00e9 \u6f22\u5b57</Data></Cell>
    <Cell ss:Index="4" ss:Formula="=SUM(R1C2:R1C3)"><Data ss:Type="Number">9.75</Data></Cell>
    <Cell><Data ss:Type="Error">#N/A</Data></Cell>
   </Row>
   <Row ss:Index="4"><Cell ss:Index="3"><Data ss:Type="Number">-1e-3</Data></Cell></Row>
  </Table>
 </Worksheet>
 <Worksheet ss:Name="Second"><Table><Row><Cell ss:Formula="=Data!R1C2+1"><Data ss:Type="Number">4.25</Data></Cell></Row></Table></Worksheet>
</Workbook>
'''

def make(d):
    from openpyxl import Workbook
    wb = Workbook()
    ws = wb.active
    ws.title = "Values"
    ws["A1"] = 'He said "hi" & left'
    ws["B1"] = "\u6f22\u5b57 \u00e9\u00e8 \u0416"
    ws["C1"] = 42
    ws["D1"] = -0.5
    ws["E1"] = True
    ws["F1"] = datetime.datetime(2024, 3, 1, 6, 0)
    ws["G1"] = datetime.date(1999, 12, 31)
    ws["H1"] = 0.25
    ws["H1"].number_format = "0.00%"
    ws["A2"] = "=C1*2"
    ws["B2"] = "=SUM(C1:D1)"
    ws["C2"] = '=IF(C1>0,"pos;itive","neg")'
    ws["D2"] = "=Second!A1+1"
    ws["E2"] = "=1/0"
    ws["A4"] = 1e15
    ws2 = wb.create_sheet("Second")
    ws2["A1"] = 7
    ws2["B3"] = "=A1*3"
    wb.create_sheet("Empty")
    wb.save(d + "/book.xlsx")
    with open(d + "/edge.fods", "w", encoding="utf-8") as f:
        f.write(FODS_HEAD + FODS_BODY + "</office:spreadsheet></office:body></office:document>")
    with open(d + "/sml.xml", "w", encoding="utf-8") as f:
        f.write(SML)

def make_styled(d):
    from openpyxl import Workbook
    from openpyxl.styles import Font, PatternFill, Border, Side, Alignment, Protection
    wb = Workbook()
    ws = wb.active
    ws.title = "Styled"
    ws["A1"] = "Bold é 漢"
    ws["A1"].font = Font(name="Arial", size=14, bold=True, italic=True, color="FFFF0000")
    ws["B1"] = 1234.5
    ws["B1"].number_format = "#,##0.00"
    ws["C1"] = datetime.date(2024, 2, 29)
    ws["C1"].number_format = "yyyy-mm-dd"
    ws["D1"] = "filled"
    ws["D1"].fill = PatternFill("solid", fgColor="FFFFFF00")
    ws["E1"] = "boxed"
    ws["E1"].border = Border(left=Side("thin"), bottom=Side("double"))
    ws["F1"] = "wrapped text"
    ws["F1"].alignment = Alignment(horizontal="center", vertical="top", wrap_text=True)
    ws["G1"] = "free"
    ws["G1"].protection = Protection(locked=False)
    ws["A2"] = "merged"
    ws.merge_cells("A2:C3")
    ws["D2"] = False
    ws["E2"] = "=1/0"
    ws["A5"] = 3
    ws["B5"] = 4
    ws["C5"] = "=A5*B5+SUM(A5:B5)-MAX(A5,B5)"
    ws["D5"] = '=IF(A5>2,"big ""x""","small")'
    ws["E5"] = "=ROUND(PI(),2)&TEXT(A5,\"0.0\")"
    ws["F5"] = "=Other!A1*2"
    ws["G5"] = "=SUM(Other!A1:A3)"
    ws["H5"] = "=AVERAGE($A$5:B5)"
    ws["I5"] = "=-A5^2%"
    ws["J5"] = "=COUNTIF(A5:B5,\">3\")"
    ws["K5"] = "=CHOOSE(2,A5,B5)"
    ws["L5"] = "=VLOOKUP(3,A5:B5,2,FALSE)"
    ws["M5"] = "=A:A"
    ws["M5"] = "=SUM(Other!A:A)"
    from openpyxl.drawing.image import Image
    from PIL import Image as PILImage
    PILImage.new("RGB", (40, 30), (200, 30, 30)).save(d + "/red.png")
    PILImage.new("RGB", (50, 20), (30, 30, 200)).save(d + "/blue.jpg", quality=90)
    ws.add_image(Image(d + "/red.png"), "H2")
    ws.add_image(Image(d + "/blue.jpg"), "B8")
    ws.column_dimensions["A"].width = 20
    ws.row_dimensions[5].height = 30
    o = wb.create_sheet("Other")
    for i in range(1, 4):
        o.cell(row=i, column=1, value=i * 10)
    wb.save(d + "/styled.xlsx")

def styles(path):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        sheet = {"merged": sorted(str(r) for r in ws.merged_cells.ranges), "cells": {},
                 "widths": {k: round(v.width, 1) for k, v in ws.column_dimensions.items() if v.customWidth},
                 "heights": {str(k): v.height for k, v in ws.row_dimensions.items() if v.customHeight}}
        for (r, k), c in sorted(ws._cells.items()):
            if c.value is None:
                continue
            f = c.font
            sheet["cells"][c.coordinate] = {
                "font": [f.name, f.sz, bool(f.b), bool(f.i), f.color.rgb if f.color is not None and f.color.type == "rgb" else None],
                "fill": [c.fill.fill_type, c.fill.fgColor.rgb if c.fill.fill_type else None],
                "border": [c.border.left.style, c.border.bottom.style],
                "numfmt": c.number_format,
                # General and bottom are the defaults, written out by LibreOffice and left out by us.
                "align": [c.alignment.horizontal or "general", c.alignment.vertical or "bottom",
                          bool(c.alignment.wrap_text)],
                "locked": c.protection.locked,
            }
        out[ws.title] = sheet
    return out

def make_xlsxwriter(d):
    import xlsxwriter
    wb = xlsxwriter.Workbook(d + "/writer.xlsx")
    ws = wb.add_worksheet("Calc")
    for r, (a, b) in enumerate([(1, 4), (2, 5), (3, 6)]):
        ws.write_number(r, 0, a)
        ws.write_number(r, 1, b)
    ws.write_array_formula("C1:C1", "{=SUM(A1:A3*B1:B3)}")
    wb.define_name("Total", "=Calc!$A$1:$A$3")
    ws.write_formula("C2", "=SUM(Total)*2", None, 12)
    ws.write_formula("C3", "=IFERROR(1/0,\"none\")", None, "none")
    ws.write_formula("C4", "=-A1+B2%", None, -0.95)
    ws.write_formula("C5", "=CONCATENATE(\"a\",\"é漢\")", None, "aé漢")
    ws.write_formula("C6", "=INDEX(A1:B3,2,2)", None, 5)
    ws.write_formula("C7", "=AND(TRUE,NOT(FALSE))", None, True)
    ws.write_formula("C8", "=SUMPRODUCT((A1:A3>1)*B1:B3)", None, 11)
    ws.write_string(9, 0, "été Ж 漢字 \"q\"")
    ws.write_boolean(9, 1, True)
    wb.close()

def xlrd_compare(xls, ours):
    import xlrd
    from openpyxl import load_workbook
    from openpyxl.utils import get_column_letter
    book = xlrd.open_workbook(xls, formatting_info=True)
    wb = load_workbook(ours)
    borders = {0: None, 1: "thin", 2: "medium", 3: "dashed", 4: "dotted", 5: "thick", 6: "double", 7: "hair"}
    hor = {0: "general", 1: "left", 2: "center", 3: "right", 4: "fill", 5: "justify"}
    ver = {0: "top", 1: "center", 2: "bottom", 3: "justify"}
    def rgb(index):
        c = book.colour_map.get(index)
        return None if c is None else "FF%02X%02X%02X" % c
    diffs = []
    for sh in book.sheets():
        ws = wb[sh.name]
        for r in range(sh.nrows):
            for c in range(sh.ncols):
                if sh.cell_type(r, c) in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                xf = book.xf_list[sh.cell_xf_index(r, c)]
                font = book.font_list[xf.font_index]
                cell = ws.cell(row=r + 1, column=c + 1)
                want = {
                    # The weight says bold; the option bit xlrd reports as bold is not set by every writer.
                    "font": [font.name, font.height / 20, font.weight >= 700, bool(font.italic), rgb(font.colour_index)],
                    "border": [borders.get(xf.border.left_line_style), borders.get(xf.border.bottom_line_style)],
                    "align": [hor.get(xf.alignment.hor_align), ver.get(xf.alignment.vert_align), bool(xf.alignment.text_wrapped)],
                    "locked": bool(xf.protection.cell_locked),
                    "fill": rgb(xf.background.pattern_colour_index) if xf.background.fill_pattern == 1 else None,
                }
                f = cell.font
                got = {
                    "font": [f.name, f.sz, bool(f.b), bool(f.i), f.color.rgb if f.color is not None and f.color.type == "rgb" else None],
                    "border": [cell.border.left.style, cell.border.bottom.style],
                    "align": [cell.alignment.horizontal or "general", cell.alignment.vertical or "bottom", bool(cell.alignment.wrap_text)],
                    "locked": bool(cell.protection.locked),
                    "fill": cell.fill.fgColor.rgb if cell.fill.fill_type == "solid" else None,
                }
                if xf.format_key >= 164:
                    want["numfmt"] = book.format_map[xf.format_key].format_str
                    got["numfmt"] = cell.number_format
                for k in want:
                    if want[k] != got[k]:
                        diffs.append([sh.name, cell.coordinate, k, got[k], want[k]])
        # One COLINFO record serves all its columns; records reaching past column 99 are not carried.
        last_of = {}
        for c, info in sh.colinfo_map.items():
            last_of[id(info)] = max(last_of.get(id(info), c), c)
        for c, info in sh.colinfo_map.items():
            if last_of[id(info)] > 99:
                continue
            dim = ws.column_dimensions[get_column_letter(c + 1)]
            if round(dim.width or 0, 2) != round(info.width / 256, 2):
                diffs.append([sh.name, "width", c, dim.width, info.width / 256])
        for r, info in sh.rowinfo_map.items():
            if not info.height_mismatch:  # bit 6: a height set by hand
                continue
            dim = ws.row_dimensions[r + 1]
            if dim.height != info.height / 20:
                diffs.append([sh.name, "height", r, dim.height, info.height / 20])
    print(json.dumps(diffs))

def pictures(path):
    from openpyxl import load_workbook
    import hashlib
    wb = load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        out[ws.title] = sorted([img.anchor._from.col, img.anchor._from.row,
                                hashlib.sha256(img._data()).hexdigest()] for img in ws._images)
    return out

def compare_styles(ours, theirs):
    a, b = styles(ours), styles(theirs)
    diffs = []
    # Anchors as LibreOffice places them; bytes as the source pictures (LibreOffice re-encodes
    # the JPEG on its way out, we copy it).
    import hashlib, os
    pa, pb = pictures(ours), pictures(theirs)
    folder = os.path.dirname(os.path.dirname(ours))
    sources = {hashlib.sha256(open(os.path.join(folder, n), "rb").read()).hexdigest()
               for n in ("red.png", "blue.jpg")}
    for sheet in pb:
        if [p[:2] for p in pa.get(sheet, [])] != [p[:2] for p in pb[sheet]]:
            diffs.append(["picture anchors", sheet, pa.get(sheet), pb[sheet]])
        for p in pa.get(sheet, []):
            if p[2] not in sources:
                diffs.append(["picture bytes", sheet, p])
    if sum(len(v) for v in pa.values()) != 2:
        diffs.append(["picture count", pa])
    for sheet in b:
        sa, sb = a.get(sheet, {}), b[sheet]
        for key in ("merged", "widths"):
            if sa.get(key) != sb[key]:
                diffs.append([sheet, key, sa.get(key), sb[key]])
        # LibreOffice gives every row its height; we write the custom ones, which must agree.
        for row, height in sa.get("heights", {}).items():
            if sb["heights"].get(row) != height:
                diffs.append([sheet, "height " + row, height, sb["heights"].get(row)])
        for row, height in sb["heights"].items():
            if height != 15.0 and row not in sa.get("heights", {}):
                diffs.append([sheet, "height " + row, None, height])
        for ref, style in sb["cells"].items():
            mine = sa.get("cells", {}).get(ref)
            for k in style:
                if mine is None or mine[k] != style[k]:
                    diffs.append([sheet, ref + ":" + k, mine and mine[k], style[k]])
    print(json.dumps(diffs))

def cells(path, data_only):
    from openpyxl import load_workbook
    wb = load_workbook(path, data_only=data_only)
    out = {}
    for ws in wb.worksheets:
        sheet = {}
        # The stored cells only: a dimension reaching row 1,048,576 must not be walked.
        for (r, k), c in sorted(ws._cells.items()):
                v = c.value
                if v is None or v == "":
                    continue
                if isinstance(v, datetime.datetime):
                    v = "dt:" + v.isoformat()
                elif isinstance(v, datetime.date):
                    v = "dt:" + v.isoformat() + "T00:00:00"
                elif isinstance(v, datetime.time):
                    v = "time:" + v.isoformat()
                elif isinstance(v, datetime.timedelta):
                    v = "time:" + str(v.total_seconds())
                elif isinstance(v, bool):
                    v = "bool:" + str(v)
                elif isinstance(v, (int, float)):
                    v = round(float(v), 9)
                else:
                    v = str(v)
                sheet[c.coordinate] = v
        out[ws.title] = sheet
    return out

def spell(f):
    if not isinstance(f, str) or not f.startswith("="):
        return None
    f = f.replace("_xlfn.", "").replace(" ", "").upper()
    return f.replace("TRUE()", "TRUE").replace("FALSE()", "FALSE")

def compare(ours, theirs):
    ov, tv = cells(ours, True), cells(theirs, True)
    of, tf = cells(ours, False), cells(theirs, False)
    report = {"sheets": [list(ov), list(tv)], "values": [], "formulas": []}
    for sheet in tv:
        a, b = ov.get(sheet, {}), tv[sheet]
        for ref in sorted(set(a) | set(b)):
            if a.get(ref) != b.get(ref):
                report["values"].append([sheet, ref, a.get(ref), b.get(ref)])
        fa, fb = of.get(sheet, {}), tf[sheet]
        for ref in sorted(set(fa) | set(fb)):
            sa, sb = spell(fa.get(ref)), spell(fb.get(ref))
            if sa != sb:
                report["formulas"].append([sheet, ref, fa.get(ref), fb.get(ref)])
    print(json.dumps(report))

if sys.argv[1] == "make":
    make(sys.argv[2])
elif sys.argv[1] == "make_styled":
    make_styled(sys.argv[2])
elif sys.argv[1] == "make_xlsxwriter":
    make_xlsxwriter(sys.argv[2])
elif sys.argv[1] == "xlrd":
    xlrd_compare(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "styles":
    compare_styles(sys.argv[2], sys.argv[3])
else:
    compare(sys.argv[2], sys.argv[3])
)PY";

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The tool's "compare" report of two xlsx files; discarded when it printed no JSON.
json compare_report(const std::filesystem::path& tool, const std::filesystem::path& ours,
                    const std::filesystem::path& theirs) {
  return json::parse(run(std::string(kPython) + " " + quoted(tool) + " compare " + quoted(ours) +
                         " " + quoted(theirs)),
                     nullptr, false);
}

bool have_openpyxl() {
  return std::filesystem::exists(kPython) &&
         std::system((std::string(kPython) + " -c 'import openpyxl' 2>/dev/null").c_str()) == 0;
}

TEST(PeerConversion, AgreesWithLibreOfficeCellByCell) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  PELTO_REQUIRE_PEER(std::filesystem::exists(kSoffice), "LibreOffice");
  TempDir dir;
  const auto tool = dir.write("tool.py", kTool);
  run(std::string(kPython) + " " + quoted(tool) + " make " + quoted(dir.path()));
  std::filesystem::create_directories(dir / "home");
  // Its own HOME and profile, so parallel runs and the user's settings never meet.
  const std::string soffice = "HOME=" + quoted(dir / "home") + " " + kSoffice +
                              " --headless --norestore -env:UserInstallation=file://" +
                              (dir / "profile").string();
  // LibreOffice writes the ods sources, then converts them and the XML spreadsheet itself.
  const auto made = run(soffice + " --convert-to ods --outdir " + quoted(dir / "ods") + " " +
                        quoted(dir / "book.xlsx") + " " + quoted(dir / "edge.fods") + " 2>&1");
  std::filesystem::copy_file(dir / "sml.xml", dir / "ods" / "sml.xml");
  const auto converted =
      run(soffice + " --convert-to xlsx --outdir " + quoted(dir / "lo") + " " +
          quoted(dir / "ods" / "book.ods") + " " + quoted(dir / "ods" / "edge.ods") + " " +
          quoted(dir / "ods" / "sml.xml") + " 2>&1");

  // What openpyxl sees differently in our package, with the reason.
  const std::map<std::string, std::string> known_values{
      // The ods stores TRUE() as the number 1; LibreOffice recalculates it into a boolean.
      {"Values!E1", "boolean formula result"},
      // LibreOffice's XML spreadsheet import drops boolean and error data and leaves
      // DateTime data as a plain number; we keep them as booleans, errors and dates.
      {"Data!D1", "boolean"},
      {"Data!E1", "date"},
      {"Data!E2", "error"},
  };
  const std::map<std::string, std::string> known_formulas{};

  for (const char* name : {"book", "edge", "sml"}) {
    const auto source =
        dir / "ods" / (std::string(name) + (name == std::string("sml") ? ".xml" : ".ods"));
    ASSERT_TRUE(std::filesystem::exists(source)) << made;
    const auto theirs = dir / "lo" / (std::string(name) + ".xlsx");
    ASSERT_TRUE(std::filesystem::exists(theirs)) << converted;
    const auto ours = dir / "ours" / (std::string(name) + ".xlsx");
    std::filesystem::create_directories(ours.parent_path());
    auto result = convert_workbook(source, ours);
    ASSERT_TRUE(result) << name << ": " << result.error().message;

    const auto report = compare_report(tool, ours, theirs);
    ASSERT_FALSE(report.is_discarded()) << name;
    EXPECT_EQ(report["sheets"][0], report["sheets"][1]) << name;
    for (const auto& d : report["values"]) {
      const std::string at = d[0].get<std::string>() + "!" + d[1].get<std::string>();
      EXPECT_TRUE(known_values.contains(at)) << name << " value " << d.dump();
    }
    for (const auto& d : report["formulas"]) {
      const std::string at = d[0].get<std::string>() + "!" + d[1].get<std::string>();
      EXPECT_TRUE(known_formulas.contains(at)) << name << " formula " << d.dump();
    }
  }
  // LibreOffice opens our packages too.
  const auto reopened =
      run(soffice + " --convert-to ods --outdir " + quoted(dir / "back") + " " +
          quoted(dir / "ours" / "book.xlsx") + " " + quoted(dir / "ours" / "edge.xlsx") + " " +
          quoted(dir / "ours" / "sml.xlsx") + " 2>&1");
  for (const char* name : {"book.ods", "edge.ods", "sml.ods"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / "back" / name)) << name << ": " << reopened;
  }
}

TEST(PeerConversion, XlsAgreesWithLibreOffice) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  PELTO_REQUIRE_PEER(std::filesystem::exists(kSoffice), "LibreOffice");
  TempDir dir;
  const auto tool = dir.write("tool.py", kTool);
  run(std::string(kPython) + " " + quoted(tool) + " make_styled " + quoted(dir.path()));
  run(std::string(kPython) + " " + quoted(tool) + " make_xlsxwriter " + quoted(dir.path()));
  std::filesystem::create_directories(dir / "home");
  const std::string soffice = "HOME=" + quoted(dir / "home") + " " + kSoffice +
                              " --headless --norestore -env:UserInstallation=file://" +
                              (dir / "profile").string();
  const auto made = run(soffice + " --convert-to xls --outdir " + quoted(dir / "xls") + " " +
                        quoted(dir / "styled.xlsx") + " " + quoted(dir / "writer.xlsx") + " 2>&1");
  const auto source = dir / "xls" / "styled.xls";
  ASSERT_TRUE(std::filesystem::exists(source)) << made;
  const auto converted = run(soffice + " --convert-to xlsx --outdir " + quoted(dir / "lo") + " " +
                             quoted(source) + " " + quoted(dir / "xls" / "writer.xls") + " 2>&1");
  const auto theirs = dir / "lo" / "styled.xlsx";
  ASSERT_TRUE(std::filesystem::exists(theirs)) << converted;
  const auto ours = dir / "ours" / "styled.xlsx";
  std::filesystem::create_directories(ours.parent_path());
  auto result = convert_workbook(source, ours);
  ASSERT_TRUE(result) << result.error().message;

  const auto report = compare_report(tool, ours, theirs);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["sheets"][0], report["sheets"][1]);
  EXPECT_TRUE(report["values"].empty()) << report["values"].dump();
  EXPECT_TRUE(report["formulas"].empty()) << report["formulas"].dump();
  const auto style_report = json::parse(run(std::string(kPython) + " " + quoted(tool) + " styles " +
                                            quoted(ours) + " " + quoted(theirs)),
                                        nullptr, false);
  ASSERT_FALSE(style_report.is_discarded());
  EXPECT_TRUE(style_report.empty()) << style_report.dump();

  // The records themselves as xlrd reads them: XF, FONT, FORMAT, PALETTE, COLINFO and ROW.
  const auto xlrd_report = json::parse(run(std::string(kPython) + " " + quoted(tool) + " xlrd " +
                                           quoted(source) + " " + quoted(ours)),
                                       nullptr, false);
  if (std::system((std::string(kPython) + " -c 'import xlrd' 2>/dev/null").c_str()) == 0 ||
      pelto::test::peers_required()) {
    ASSERT_FALSE(xlrd_report.is_discarded());
    EXPECT_TRUE(xlrd_report.empty()) << xlrd_report.dump();
  }

  // A workbook written by xlsxwriter: array formulas, names, newer functions, operators.
  const auto writer_ours = dir / "ours" / "writer.xlsx";
  auto writer = convert_workbook(dir / "xls" / "writer.xls", writer_ours);
  ASSERT_TRUE(writer) << writer.error().message;
  const auto writer_report = compare_report(tool, writer_ours, dir / "lo" / "writer.xlsx");
  ASSERT_FALSE(writer_report.is_discarded());
  // The xls LibreOffice writes holds 0 as the cached result of the two text formulas (xlrd
  // reads 0 as well); its own conversion recalculates them.
  for (const auto& d : writer_report["values"]) {
    const auto at = d[1].get<std::string>();
    EXPECT_TRUE(at == "C3" || at == "C5") << d.dump();
  }
  EXPECT_TRUE(writer_report["formulas"].empty()) << writer_report["formulas"].dump();
}

TEST(PeerConversion, XlsbAgreesWithLibreOffice) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  PELTO_REQUIRE_PEER(std::filesystem::exists(kSoffice), "LibreOffice");
  TempDir dir;
  const auto tool = dir.write("tool.py", kTool);
  std::filesystem::create_directories(dir / "home");
  const std::string soffice = "HOME=" + quoted(dir / "home") + " " + kSoffice +
                              " --headless --norestore -env:UserInstallation=file://" +
                              (dir / "profile").string();
  const auto fixtures = std::filesystem::path(PELTO_SOURCE_DIR) / "tests/fixtures/xlsb";
  // Names, 3-D references, array constants, shared and array formulas, from records built here.
  const auto linked = xlsb_test_book::write_linked_book(dir, "linked.xlsb");
  const auto converted =
      run(soffice + " --convert-to xlsx --outdir " + quoted(dir / "lo") + " " +
          quoted(fixtures / "sheetjs_values.xlsb") + " " + quoted(fixtures / "sheetjs_1904.xlsb") +
          " " + quoted(fixtures / "sheetjs_formulas.xlsb") + " " + quoted(linked) + " 2>&1");
  for (const char* name : {"sheetjs_values", "sheetjs_1904", "sheetjs_formulas"}) {
    const auto theirs = dir / "lo" / (std::string(name) + ".xlsx");
    ASSERT_TRUE(std::filesystem::exists(theirs)) << converted;
    const auto ours = dir / (std::string(name) + ".xlsx");
    auto result = convert_workbook(fixtures / (std::string(name) + ".xlsb"), ours);
    ASSERT_TRUE(result) << result.error().message;
    const auto report = compare_report(tool, ours, theirs);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["sheets"][0], report["sheets"][1]);
    // The formula cells' cached values are 0; LibreOffice recalculates them.
    for (const auto& d : report["values"]) {
      EXPECT_EQ(std::string(name), "sheetjs_formulas") << d.dump();
    }
    // LibreOffice writes boolean and error constants as the formulas TRUE(), FALSE() and #DIV/0!.
    for (const auto& d : report["formulas"]) {
      EXPECT_TRUE(d[2].is_string() && !d[2].get<std::string>().starts_with("=")) << d.dump();
    }
  }

  const auto theirs = dir / "lo" / "linked.xlsx";
  ASSERT_TRUE(std::filesystem::exists(theirs)) << converted;
  const auto ours = dir / "linked.xlsx";
  auto result = convert_workbook(linked, ours);
  ASSERT_TRUE(result) << result.error().message;
  const auto report = compare_report(tool, ours, theirs);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["sheets"][0], report["sheets"][1]);
  // Every other cell agrees, the shared and array formulas and the relative 3-D references of a
  // shared formula included. LibreOffice keeps the name Rate but not its definition from these
  // records, so A2 reads #NAME? there and A4 and D4 follow it; the other workbook's reference
  // is #REF! there and dropped here; it writes the array constant's TRUE as 1, and quotes only
  // the second sheet of a sheet range ('Data:Second sheet'! here, as Excel writes it).
  std::set<std::string> values, formulas;
  for (const auto& d : report["values"]) values.insert(d[1].get<std::string>());
  for (const auto& d : report["formulas"]) formulas.insert(d[1].get<std::string>());
  EXPECT_EQ(values, (std::set<std::string>{"A2", "A4", "D2", "D4"})) << report.dump();
  EXPECT_EQ(formulas, (std::set<std::string>{"A2", "C2", "D2", "E2"})) << report.dump();
  for (const auto& d : report["formulas"]) {
    if (d[1] == "C2") {
      EXPECT_EQ(d[3], "='Second sheet'!A1+SUM(Data:'Second sheet'!B1:C1)");
    } else if (d[1] == "E2") {
      EXPECT_EQ(d[3], "=COUNTA({1,-2.5;\"a\",1})");
    }
  }
}

// make PATH: an ods of date cells as LibreOffice stores them, a time of day as a date on
// 1899-12-30 among them; openpyxl PATH: each cell's value and number format as openpyxl reads
// them; fods PATH: each cell of a flat ods LibreOffice wrote as its value type and serial, counted
// from 1899-12-30 as LibreOffice counts.
constexpr std::string_view kTimesTool = R"PY(
import datetime, json, re, sys, zipfile

CELLS = ["1899-12-30T06:30:00", "1900-01-01", "1900-02-28T12:00:00", "1900-03-01", "1899-12-29", "1800-01-22T18:00:00", "1601-01-01T08:15:00"]

def make(path):
    rows = "".join('<table:table-row><table:table-cell office:value-type="date" office:date-value="%s"><text:p>%s</text:p></table:table-cell></table:table-row>' % (c, c) for c in CELLS)
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3">'
               '<office:body><office:spreadsheet><table:table table:name="Times">%s</table:table></office:spreadsheet></office:body></office:document-content>' % rows)
    manifest = ('<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">'
                '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
                '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet", zipfile.ZIP_STORED)
        z.writestr("content.xml", content, zipfile.ZIP_DEFLATED)
        z.writestr("META-INF/manifest.xml", manifest, zipfile.ZIP_DEFLATED)

def openpyxl(path):
    from openpyxl import load_workbook
    from openpyxl.styles.numbers import is_date_format
    ws = load_workbook(path).active
    out = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                out[c.coordinate] = [type(c.value).__name__, c.value.isoformat() if hasattr(c.value, "isoformat") else c.value, c.number_format]
    print(json.dumps(out))

def fods(path):
    text = open(path, encoding="utf-8").read()
    body = text[text.index("<table:table "):]
    out = {}
    r = 0
    for row in re.findall(r"<table:table-row[^>]*?(?:/>|>.*?</table:table-row>)", body, re.S):
        r += 1
        m = re.search(r"<table:table-cell[^>]*office:value-type=\"(\w+)\"[^>]*>", row)
        if not m:
            continue
        tag = m.group(0)
        kind = m.group(1)
        if kind == "date":
            v = re.search(r'office:date-value="([^"]+)"', tag).group(1)
            serial = (datetime.datetime.fromisoformat(v) - datetime.datetime(1899, 12, 30)).total_seconds() / 86400
        elif kind == "time":
            h, mi, s = re.fullmatch(r"PT(\d+)H(\d+)M([\d.]+)S", re.search(r'office:time-value="([^"]+)"', tag).group(1)).groups()
            serial = (int(h) * 3600 + int(mi) * 60 + float(s)) / 86400
        else:
            serial = float(re.search(r'office:value="([^"]+)"', tag).group(1))
        out["A%d" % r] = [kind, round(serial, 9)]
    print(json.dumps(out))

{"make": make, "openpyxl": openpyxl, "fods": fods}[sys.argv[1]](sys.argv[2])
)PY";

// A time of day and the days before 1900-03-01 become serials with a time or date format, which
// openpyxl reads back as the source's times and days, and LibreOffice as it reads the source.
TEST(PeerConversion, TimesAndEarlyDatesAreSerialsAsOthersReadThem) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  PELTO_REQUIRE_PEER(std::filesystem::exists(kSoffice), "LibreOffice");
  TempDir dir;
  const auto tool = dir.write("times.py", kTimesTool);
  const auto source = dir / "times.ods";
  run(std::string(kPython) + " " + quoted(tool) + " make " + quoted(source));
  const auto ours = dir / "times_ours.xlsx";
  auto result = convert_workbook(source, ours);
  ASSERT_TRUE(result) << result.error().message;

  const auto read = json::parse(
      run(std::string(kPython) + " " + quoted(tool) + " openpyxl " + quoted(ours)), nullptr, false);
  ASSERT_FALSE(read.is_discarded());
  // openpyxl reads a serial below 1 as a time, and the serials 1 to 59 with the 1900 calendar's
  // 29 February counted, as Excel does.
  const std::map<std::string, json> want{
      {"A1", json::array({"time", "06:30:00", "h:mm:ss"})},
      {"A2", json::array({"datetime", "1900-01-01T00:00:00", "mm-dd-yy"})},
      {"A3", json::array({"datetime", "1900-02-28T12:00:00", "m/d/yy h:mm"})},
      {"A4", json::array({"datetime", "1900-03-01T00:00:00", "mm-dd-yy"})},
      {"A5", json::array({"datetime", "1899-12-29T00:00:00", "mm-dd-yy"})},
      {"A6", json::array({"datetime", "1800-01-22T18:00:00", "m/d/yy h:mm"})},
      {"A7", json::array({"datetime", "1601-01-01T08:15:00", "m/d/yy h:mm"})},
  };
  EXPECT_EQ(read, json(want));

  const auto converted =
      pelto::test::libreoffice_convert(dir.path(), "fods", dir / "lo", {source, ours});
  ASSERT_TRUE(std::filesystem::exists(dir / "lo" / "times_ours.fods")) << converted.out;
  const auto fods = [&](const char* name) {
    return json::parse(
        run(std::string(kPython) + " " + quoted(tool) + " fods " + quoted(dir / "lo" / name)),
        nullptr, false);
  };
  const json theirs = fods("times.fods"), back = fods("times_ours.fods");
  ASSERT_FALSE(theirs.is_discarded());
  ASSERT_FALSE(back.is_discarded());
  ASSERT_EQ(back.size(), want.size()) << back.dump();
  for (const auto& [cell, expected] : want) {
    SCOPED_TRACE(cell);
    // The time comes back as a time, the days as dates.
    EXPECT_EQ(back[cell][0], cell == std::string("A1") ? "time" : "date");
    // LibreOffice counts no 29 February in 1900, so it reads the serials 1 to 59 a day early.
    const double early = cell == std::string("A2") || cell == std::string("A3") ? 1 : 0;
    EXPECT_NEAR(back[cell][1].get<double>(), theirs[cell][1].get<double>() - early, 1e-9);
  }
}

}  // namespace
}  // namespace xlsx_engine
