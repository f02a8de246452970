// Workbooks written by openpyxl and by LibreOffice (from csv, ods and xls
// inputs) open as sessions whose sheets, extents, defined names and comments
// are what openpyxl reads in the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/session/open.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSoffice = "/usr/bin/soffice";

// make DIR: the openpyxl workbook and a csv file; ods PATH: a small ods
// package; report PATH: what openpyxl reads of a workbook.
constexpr std::string_view kTool = R"PY(
import json, sys

def make(d):
    from openpyxl import Workbook
    from openpyxl.comments import Comment
    from openpyxl.workbook.defined_name import DefinedName
    wb = Workbook()
    ws = wb.active
    ws.title = "Data & more"
    for r in range(1, 21):
        for c in range(1, 6):
            ws.cell(row=r, column=c, value=r * c)
    ws["B3"].comment = Comment("Check this value", "Ann")
    ws["E20"].comment = Comment("Last\ncell", "Bo")
    ws.freeze_panes = "B2"
    ws.print_area = "A1:D20"
    s2 = wb.create_sheet("\u6f22\u5b57")
    s2["C7"] = "text"
    s2["A1"].comment = Comment("first", "Cy")
    s3 = wb.create_sheet("Hidden")
    s3.sheet_state = "hidden"
    s3["A1"] = 1
    wb.defined_names.append(DefinedName("Rate", attr_text="'Data & more'!$B$1"))
    wb.defined_names.append(DefinedName("Local", attr_text="Hidden!$A$1", localSheetId=2))
    wb.save(d + "/book.xlsx")
    with open(d + "/data.csv", "w") as f:
        f.write("name,value\nalpha,1\nbeta,2\ngamma,3\n")

def report(path):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    sheets = []
    for ws in wb.worksheets:
        comments = []
        for row in ws.iter_rows():
            for cell in row:
                if cell.comment is not None:
                    comments.append([cell.row - 1, cell.column - 1, cell.comment.author or "", cell.comment.text])
        sheets.append({"name": ws.title, "rows": ws.max_row, "columns": ws.max_column, "comments": comments})
    names = []
    for dn in wb.defined_names.definedName:
        if dn.hidden or dn.name.startswith("_xlnm"):
            continue
        names.append([dn.name, dn.attr_text, dn.localSheetId])
    print(json.dumps({"sheets": sheets, "names": names}))


def make_ods(path):
    import zipfile
    content = """<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.2">
<office:body><office:spreadsheet>
<table:table table:name="Plan">
<table:table-row><table:table-cell office:value-type="string"><text:p>Item</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="4"><text:p>4</text:p>
<office:annotation><dc:creator>Dee</dc:creator><text:p>from ods</text:p></office:annotation></table:table-cell></table:table-row>
<table:table-row><table:table-cell/><table:table-cell/><table:table-cell office:value-type="float" office:value="9"><text:p>9</text:p></table:table-cell></table:table-row>
</table:table>
<table:table table:name="Second"><table:table-row><table:table-cell office:value-type="string"><text:p>x</text:p></table:table-cell></table:table-row></table:table>
<table:named-expressions><table:named-range table:name="Area" table:base-cell-address="$Plan.$A$1" table:cell-range-address="$Plan.$A$1:.$B$2"/></table:named-expressions>
</office:spreadsheet></office:body></office:document-content>"""
    manifest = """<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">
<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>
<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
</manifest:manifest>"""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("META-INF/manifest.xml", manifest, zipfile.ZIP_DEFLATED)
        z.writestr("content.xml", content, zipfile.ZIP_DEFLATED)

if __name__ == "__main__":
    {"make": make, "report": report, "ods": make_ods}[sys.argv[1]](sys.argv[2])
)PY";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

using CommentRow = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string>;
using NameRow = std::tuple<std::string, std::string, std::optional<std::uint64_t>>;

void compare_with_openpyxl(const pelto::test::TempDir& dir, const fs::path& book) {
  SCOPED_TRACE(book.filename().string());
  const auto [status, out] =
      run(std::string(kPython) + " " + quoted(dir / "tool.py") + " report " + quoted(book));
  ASSERT_EQ(status, 0) << out;
  const auto report = json::parse(out);

  SessionRegistry registry;
  OpenCommand command;
  command.path = book.string();
  auto opened = handle_open(registry, command, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const auto& sheets = opened->sheets;
  ASSERT_EQ(sheets.size(), report["sheets"].size());
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto& theirs = report["sheets"][i];
    SCOPED_TRACE(theirs["name"].get<std::string>());
    EXPECT_EQ(sheets[i].name, theirs["name"].get<std::string>());
    EXPECT_EQ(sheets[i].row_count, theirs["rows"]);
    EXPECT_EQ(sheets[i].column_count, theirs["columns"]);
    std::vector<CommentRow> ours_comments, their_comments;
    for (const auto& c : sheets[i].comments)
      ours_comments.emplace_back(c.row, c.column, c.author, c.text);
    for (const auto& c : theirs["comments"]) {
      their_comments.emplace_back(c[0].get<std::uint64_t>(), c[1].get<std::uint64_t>(),
                                  c[2].get<std::string>(), c[3].get<std::string>());
    }
    std::sort(ours_comments.begin(), ours_comments.end());
    std::sort(their_comments.begin(), their_comments.end());
    EXPECT_EQ(ours_comments, their_comments);
  }
  std::vector<NameRow> ours_names, their_names;
  for (const auto& n : opened->defined_names)
    ours_names.emplace_back(n.name, n.formula, n.sheet_index);
  for (const auto& n : report["names"]) {
    their_names.emplace_back(
        n[0].get<std::string>(), n[1].get<std::string>(),
        n[2].is_null() ? std::nullopt : std::optional<std::uint64_t>(n[2].get<std::uint64_t>()));
  }
  EXPECT_EQ(ours_names, their_names);
  ASSERT_TRUE(handle_close(registry, opened->session_id).has_value());
}

bool have_openpyxl() {
  return fs::exists(kPython) && run(std::string(kPython) + " -c 'import openpyxl' 2>&1").first == 0;
}

TEST(OpenRealWorkbooks, OpenpyxlAndLibreOfficeWorkbooksMatchOpenpyxl) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  pelto::test::TempDir dir;
  dir.write("tool.py", kTool);
  const auto tool = std::string(kPython) + " " + quoted(dir / "tool.py");
  ASSERT_EQ(run(tool + " make " + quoted(dir.path()) + " 2>&1").first, 0);
  compare_with_openpyxl(dir, dir / "book.xlsx");
  {
    SessionRegistry registry;
    OpenCommand command;
    command.path = (dir / "book.xlsx").string();
    auto opened = handle_open(registry, command, nullptr);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->sheets[0].print_area, "'Data & more'!$A$1:$D$20");
    ASSERT_TRUE(opened->sheets[0].freeze.has_value());
    EXPECT_EQ(opened->sheets[0].freeze->frozen_rows, 1u);
    EXPECT_TRUE(opened->sheets[2].hidden);
    EXPECT_TRUE(opened->sheets[2].has_scoped_defined_names);
  }

  PELTO_REQUIRE_PEER(fs::exists(kSoffice), "LibreOffice");
  ASSERT_EQ(run(tool + " ods " + quoted(dir / "plan.ods") + " 2>&1").first, 0);
  fs::copy_file(dir / "book.xlsx", dir / "from_xls.xlsx");
  fs::create_directories(dir / "home");
  // Its own HOME and profile, so parallel runs and the user's settings never meet.
  const auto soffice = "HOME=" + quoted(dir / "home") + " " + kSoffice +
                       " --headless --norestore -env:UserInstallation=file://" +
                       (dir / "profile").string();
  auto to_xls = run(soffice + " --convert-to xls --outdir " + quoted(dir / "xls") + " " +
                    quoted(dir / "from_xls.xlsx") + " 2>&1");
  ASSERT_TRUE(fs::exists(dir / "xls" / "from_xls.xls")) << to_xls.second;
  auto to_xlsx = run(soffice + " --convert-to xlsx --outdir " + quoted(dir / "out") + " " +
                     quoted(dir / "data.csv") + " " + quoted(dir / "plan.ods") + " " +
                     quoted(dir / "xls" / "from_xls.xls") + " 2>&1");
  for (const char* name : {"data.xlsx", "plan.xlsx", "from_xls.xlsx"}) {
    ASSERT_TRUE(fs::exists(dir / "out" / name)) << name << "\n" << to_xlsx.second;
    compare_with_openpyxl(dir, dir / "out" / name);
  }
}

}  // namespace
}  // namespace xlsx_engine
