// Tables and pivot tables of workbooks written by openpyxl (the pivot parts
// added to its package) read as openpyxl reads them in the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/session/open.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

constexpr std::string_view kTool = R"PY(
import json, sys, zipfile, shutil

def make(d):
    from openpyxl import Workbook
    from openpyxl.worksheet.table import Table, TableStyleInfo
    wb = Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["Item", "Qty", "Price"])
    for r in range(2, 11):
        ws.append(["i%d" % r, r, r * 1.5])
    t = Table(displayName="Stock", ref="A1:C10")
    t.tableStyleInfo = TableStyleInfo(name="TableStyleMedium9", showFirstColumn=True,
                                      showLastColumn=False, showRowStripes=True, showColumnStripes=False)
    t._initialise_columns()
    t.autoFilter.add_filter_column(0, ["i2", "i3"])
    ws.add_table(t)
    t2 = Table(displayName="Totals", ref="E1:F5000", totalsRowCount=1)
    t2.tableStyleInfo = TableStyleInfo(name="TableStyleLight15", showRowStripes=False, showColumnStripes=True)
    t2._initialise_columns()
    ws["E1"] = "K"; ws["F1"] = "V"
    ws.add_table(t2)
    s2 = wb.create_sheet("Other")
    s2["A1"] = "x"
    t3 = Table(displayName="Bare", ref="B2:B4", headerRowCount=0)
    t3._initialise_columns()
    s2.add_table(t3)
    wb.save(d + "/tables.xlsx")

def report_tables(path):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    out = []
    for ws in wb.worksheets:
        tables = []
        for t in ws.tables.values():
            si = t.tableStyleInfo
            filt = bool(t.autoFilter and any(fc.filters or fc.customFilters or fc.top10 or fc.dynamicFilter or fc.colorFilter or fc.iconFilter for fc in t.autoFilter.filterColumn))
            tables.append({"name": t.displayName or t.name, "ref": t.ref,
                           "header": 1 if t.headerRowCount is None else t.headerRowCount,
                           "totals": t.totalsRowCount or 0,
                           "style": si.name if si else None,
                           "rowStripes": bool(si and si.showRowStripes),
                           "columnStripes": bool(si and si.showColumnStripes),
                           "columns": [c.name for c in t.tableColumns if c.name is not None],
                           "filter": filt})
        out.append(tables)
    print(json.dumps(out))


NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

def add_pivot(path):
    cache = ('<pivotCacheDefinition %s refreshOnLoad="1" recordCount="0"><cacheSource type="worksheet">'
             '<worksheetSource ref="A1:C10" sheet="Data"/></cacheSource><cacheFields count="3">'
             '<cacheField name="Item" numFmtId="0"><sharedItems/></cacheField>'
             '<cacheField name="Qty" numFmtId="0"><sharedItems/></cacheField>'
             '<cacheField name="Price" numFmtId="0"><sharedItems/></cacheField>'
             '</cacheFields></pivotCacheDefinition>') % NS
    pivot = ('<pivotTableDefinition %s name="P1" cacheId="5" dataCaption="Values" rowGrandTotals="0">'
             '<location ref="$C$3:$E$9" firstHeaderRow="1" firstDataRow="2" firstDataCol="1"/>'
             '<pivotFields count="3"><pivotField axis="axisRow" showAll="0"/><pivotField axis="axisRow" outline="0" showAll="0"/>'
             '<pivotField dataField="1" showAll="0"/></pivotFields>'
             '<rowFields count="2"><field x="0"/><field x="1"/></rowFields>'
             '<rowItems count="3"><i/><i r="1"/><i t="grand"/></rowItems>'
             '<dataFields count="1"><dataField name="Sum" fld="2"/></dataFields>'
             '<pivotTableStyleInfo name="PivotStyleLight16" showRowHeaders="1" showColHeaders="1" showRowStripes="0" showColStripes="1" showLastColumn="1"/>'
             '</pivotTableDefinition>') % NS
    src = zipfile.ZipFile(path)
    items = {n: src.read(n) for n in src.namelist()}
    src.close()
    def rels(entries):
        return ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
                "".join('<Relationship Id="%s" Type="%s%s" Target="%s"/>' % e for e in entries) +
                '</Relationships>').encode()
    items["xl/pivotCache/pivotCacheDefinition1.xml"] = cache.encode()
    items["xl/pivotTables/pivotTable1.xml"] = pivot.encode()
    items["xl/pivotTables/_rels/pivotTable1.xml.rels"] = rels([("rId1", REL, "pivotCacheDefinition", "../pivotCache/pivotCacheDefinition1.xml")])
    items["xl/worksheets/_rels/sheet2.xml.rels"] = items["xl/worksheets/_rels/sheet2.xml.rels"].replace(
        b"</Relationships>", ('<Relationship Id="rIdP" Type="%spivotTable" Target="/xl/pivotTables/pivotTable1.xml"/></Relationships>' % REL).encode())
    items["xl/_rels/workbook.xml.rels"] = items["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>", ('<Relationship Id="rIdC" Type="%spivotCacheDefinition" Target="pivotCache/pivotCacheDefinition1.xml"/></Relationships>' % REL).encode())
    wb = items["xl/workbook.xml"]
    wb = wb.replace(b"<calcPr", b'<pivotCaches><pivotCache xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" cacheId="5" r:id="rIdC"/></pivotCaches><calcPr') if b"<calcPr" in wb else wb.replace(b"</workbook>", b'<pivotCaches><pivotCache xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" cacheId="5" r:id="rIdC"/></pivotCaches></workbook>')
    items["xl/workbook.xml"] = wb
    ct = items["[Content_Types].xml"]
    items["[Content_Types].xml"] = ct.replace(b"</Types>",
        b'<Override PartName="/xl/pivotTables/pivotTable1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.pivotTable+xml"/>'
        b'<Override PartName="/xl/pivotCache/pivotCacheDefinition1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.pivotCacheDefinition+xml"/></Types>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in items.items():
            z.writestr(n, data)

def report_pivots(path):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    out = []
    for ws in wb.worksheets:
        pivots = []
        for p in ws._pivots:
            si = p.pivotTableStyleInfo
            pivots.append({"ref": p.location.ref, "firstDataRow": p.location.firstDataRow,
                           "firstDataCol": p.location.firstDataCol, "rowGrandTotals": bool(p.rowGrandTotals),
                           "style": si.name if si else None, "rowStripes": bool(si and si.showRowStripes),
                           "colStripes": bool(si and si.showColStripes)})
        out.append(pivots)
    print(json.dumps(out))

if __name__ == "__main__":
    {"make": make, "tables": report_tables, "pivot": add_pivot, "pivots": report_pivots}[sys.argv[1]](sys.argv[2])
)PY";

class OpenpyxlSheetReaders : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(
        pelto::test::run_command(std::string(kPython) + " -c 'import openpyxl' 2>&1").status == 0,
        "python3 with openpyxl");
    temp_.write("tool.py", kTool);
  }
  json tool(const std::string& verb, const fs::path& arg) {
    const auto ran =
        pelto::test::run_command(std::string(kPython) + " '" + (temp_ / "tool.py").string() + "' " +
                                 verb + " '" + arg.string() + "'");
    EXPECT_EQ(ran.status, 0) << ran.out;
    return ran.out.empty() ? json() : json::parse(ran.out);
  }
  EngineResult<OpenResult> open(const fs::path& path) {
    OpenCommand command;
    command.path = path.string();
    return handle_open(registry_, command, nullptr);
  }
  SessionRegistry registry_;
};

std::string a1(const CellRange& r) {
  auto cell = [](std::uint64_t row, std::uint64_t column) {
    std::string letters;
    for (std::uint64_t n = column + 1; n > 0; n = (n - 1) / 26) {
      letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    }
    return letters + std::to_string(row + 1);
  };
  return cell(r.start_row, r.start_column) + ":" + cell(r.end_row, r.end_column);
}

TEST_F(OpenpyxlSheetReaders, TablesMatchOpenpyxl) {
  tool("make", temp_.path());
  const auto book = temp_ / "tables.xlsx";
  const json theirs = tool("tables", book);
  auto opened = open(book);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_EQ(opened->sheets.size(), theirs.size());
  for (std::size_t s = 0; s < theirs.size(); ++s) {
    const auto& ours = opened->sheets[s].tables;
    ASSERT_EQ(ours.size(), theirs[s].size());
    for (std::size_t t = 0; t < ours.size(); ++t) {
      const json& want = theirs[s][t];
      SCOPED_TRACE(want.dump());
      EXPECT_EQ(ours[t].name, want["name"].get<std::string>());
      EXPECT_EQ(a1(ours[t].range), want["ref"].get<std::string>());
      EXPECT_EQ(ours[t].header_row_count, want["header"].get<std::uint64_t>());
      EXPECT_EQ(ours[t].totals_row_count, want["totals"].get<std::uint64_t>());
      EXPECT_EQ(ours[t].style_name,
                want["style"].is_null() ? std::nullopt : std::optional<std::string>(want["style"]));
      EXPECT_EQ(ours[t].show_row_stripes, want["rowStripes"].get<bool>());
      EXPECT_EQ(ours[t].show_column_stripes, want["columnStripes"].get<bool>());
      EXPECT_EQ(ours[t].columns, want["columns"].get<std::vector<std::string>>());
      EXPECT_EQ(ours[t].filter_active, want["filter"].get<bool>());
    }
  }
  // The second table reaches row 5,000 of a sheet whose cells end at row 10.
  EXPECT_EQ(opened->sheets[0].row_count, 5000u);
  // Medium9 takes accent 1 of the theme openpyxl writes.
  EXPECT_EQ(opened->sheets[0].tables[0].style.header_fill, "#4F81BD");
}

TEST_F(OpenpyxlSheetReaders, PivotLocationAndStyleMatchOpenpyxl) {
  tool("make", temp_.path());
  const auto book = temp_ / "tables.xlsx";
  tool("pivot", book);
  const json theirs = tool("pivots", book);
  auto opened = open(book);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(opened->sheets[0].pivot_tables.empty());
  ASSERT_EQ(opened->sheets[1].pivot_tables.size(), 1u);
  ASSERT_EQ(theirs[1].size(), 1u);
  const PivotTableInfo& ours = opened->sheets[1].pivot_tables[0];
  const json& want = theirs[1][0];
  EXPECT_EQ(ours.output_ref, want["ref"].get<std::string>());
  EXPECT_EQ(ours.first_data_row, want["firstDataRow"].get<std::uint64_t>());
  EXPECT_EQ(ours.first_data_col, want["firstDataCol"].get<std::uint64_t>());
  EXPECT_EQ(ours.row_grand_totals, want["rowGrandTotals"].get<bool>());
  EXPECT_EQ(ours.styled, !want["style"].get<std::string>().empty());
  EXPECT_EQ(ours.style.stripe_fill.has_value(), want["rowStripes"].get<bool>());
  EXPECT_EQ(ours.style.column_stripe_fill.has_value(), want["colStripes"].get<bool>());
  EXPECT_EQ(ours.path, "xl/pivotTables/pivotTable1.xml");
  EXPECT_EQ(ours.cache_path, "xl/pivotCache/pivotCacheDefinition1.xml");
  EXPECT_EQ(ours.row_kinds, "sdg");
  EXPECT_EQ(opened->sheets[1].pivot_ranges, (std::vector<CellRange>{{2, 8, 2, 4}}));
}

}  // namespace
}  // namespace xlsx_engine
