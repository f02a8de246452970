// A carriage return written as a character reference or as _x000D_ reaches read_range as a
// carriage return, as openpyxl and LibreOffice read it; only the literal line breaks of the
// part are read as line feeds, as XML itself reads them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/session/open.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// make PATH: the workbook, its texts in shared strings (column A) and inline strings (column B);
// openpyxl PATH: every cell's text as openpyxl reads it (cached values); csv PATH: the cells of a
// CSV file LibreOffice wrote, line breaks inside quoted fields kept.
constexpr std::string_view kTool = R"PY(
import csv, json, sys, zipfile

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
TEXTS = ['a&#13;b', 'c_x000D_d', 'e&#13;&#10;f', 'g\r\nh', 'k\rl']

def make(path):
    items = "".join('<si><t xml:space="preserve">%s</t></si>' % t for t in TEXTS)
    items += '<si><r><t xml:space="preserve">rich&#13;</t></r><r><rPr><b/></rPr><t>run</t></r></si>'
    rows = ""
    for i, t in enumerate(TEXTS):
        rows += ('<row r="%d"><c r="A%d" t="s"><v>%d</v></c><c r="B%d" t="inlineStr"><is>'
                 '<t xml:space="preserve">%s</t></is></c></row>' % (i + 1, i + 1, i, i + 1, t))
    n = len(TEXTS) + 1
    rows += ('<row r="%d"><c r="A%d" t="s"><v>%d</v></c><c r="B%d" t="str">'
             '<f>"x"&amp;CHAR(13)&amp;"y"</f><v>x&#13;y</v></c></row>' % (n, n, n - 1, n))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8"?><workbook %s><sheets><sheet name="Breaks" sheetId="1" r:id="rId1"/></sheets></workbook>' % NS)
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
        z.writestr("xl/sharedStrings.xml", '<?xml version="1.0" encoding="UTF-8"?><sst %s>%s</sst>' % (NS, items))
        z.writestr("xl/worksheets/sheet1.xml", '<?xml version="1.0" encoding="UTF-8"?><worksheet %s><sheetData>%s</sheetData></worksheet>' % (NS, rows))

def openpyxl(path):
    from openpyxl import load_workbook
    ws = load_workbook(path, data_only=True).active
    print(json.dumps({c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}))

def csv_cells(path):
    out = {}
    with open(path, newline="", encoding="utf-8") as f:
        for r, row in enumerate(csv.reader(f)):
            for c, value in enumerate(row):
                if value:
                    out["AB"[c] + str(r + 1)] = value
    print(json.dumps(out))

{"make": make, "openpyxl": openpyxl, "csv": csv_cells}[sys.argv[1]](sys.argv[2])
)PY";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool have_openpyxl() {
  return fs::exists(kPython) &&
         pelto::test::run_command(std::string(kPython) + " -c 'import openpyxl' 2>&1").status == 0;
}

json tool_report(const fs::path& tool, std::string_view verb, const fs::path& path) {
  const auto run = pelto::test::run_command(std::string(kPython) + " " + quoted(tool) + " " +
                                            std::string(verb) + " " + quoted(path));
  EXPECT_EQ(run.status, 0) << run.out;
  return json::parse(run.out, nullptr, false);
}

TEST(CarriageReturns, ReadRangeKeepsThoseOpenpyxlAndLibreOfficeKeep) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  PELTO_REQUIRE_PEER(fs::exists(pelto::test::kSofficePath), "LibreOffice");
  pelto::test::TempDir dir;
  const auto tool = dir.write("tool.py", kTool);
  const auto book = dir / "breaks.xlsx";
  ASSERT_EQ(pelto::test::run_command(std::string(kPython) + " " + quoted(tool) + " make " +
                                     quoted(book) + " 2>&1")
                .status,
            0);

  SessionRegistry registry;
  OpenCommand open;
  open.path = book.string();
  auto opened = handle_open(registry, open, nullptr);
  ASSERT_TRUE(opened) << opened.error().message;
  const auto& sheet = opened->sheets.at(0);
  const ReadRangeCommand read{opened->session_id, sheet.id, CellRange{0, 5, 0, 1}};
  EngineResult<ReadRangeResult> result;
  ASSERT_TRUE(pelto::test::eventually([&] {
    result = handle_read_range(registry, read);
    return !result || result->indexing_complete;
  }));
  ASSERT_TRUE(result) << result.error().message;
  std::map<std::string, std::string> ours;
  for (const auto& cell : result->cells) {
    if (!cell.value) continue;
    const auto* text = std::get_if<std::string>(&*cell.value);
    ASSERT_NE(text, nullptr);
    ours[std::string(1, static_cast<char>('A' + cell.column)) + std::to_string(cell.row + 1)] =
        *text;
  }
  ASSERT_TRUE(handle_close(registry, opened->session_id));

  const json by_openpyxl = tool_report(tool, "openpyxl", book);
  ASSERT_FALSE(by_openpyxl.is_discarded());
  const auto converted = pelto::test::libreoffice_convert(
      dir.path(), "'csv:Text - txt - csv (StarCalc):44,34,76,1'", dir / "lo", {book});
  ASSERT_TRUE(fs::exists(dir / "lo" / "breaks.csv")) << converted.out;
  const json by_libreoffice = tool_report(tool, "csv", dir / "lo" / "breaks.csv");
  ASSERT_FALSE(by_libreoffice.is_discarded());

  // Each cell's text, and which of the two read it so. openpyxl leaves _xHHHH_ escapes as
  // written; LibreOffice makes a text holding a line feed, or a rich text, into lines, and
  // ends each with a line feed.
  struct Case {
    const char* cell;
    std::string text;
    bool openpyxl, libreoffice;
  };
  const Case cases[] = {
      {"A1", "a\rb", true, true},  {"B1", "a\rb", true, true},       {"A2", "c\rd", false, true},
      {"B2", "c\rd", false, true}, {"A3", "e\r\nf", true, false},    {"B3", "e\r\nf", true, false},
      {"A4", "g\nh", true, true},  {"B4", "g\nh", true, true},       {"A5", "k\nl", true, true},
      {"B5", "k\nl", true, true},  {"A6", "rich\rrun", true, false}, {"B6", "x\ry", true, true},
  };
  EXPECT_EQ(ours.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(ours[c.cell], c.text);
    if (c.openpyxl) {
      EXPECT_EQ(by_openpyxl.value(c.cell, ""), c.text);
    }
    if (c.libreoffice) {
      EXPECT_EQ(by_libreoffice.value(c.cell, ""), c.text);
    }
  }
}

}  // namespace
}  // namespace xlsx_engine
