// Workbooks written by other programs (openpyxl, LibreOffice) are read and
// compared with what openpyxl reports for the same file.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/colour/theme.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/parts/number_formats.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/parts/workbook_part.hpp"

namespace xlsx_engine {
namespace {

using nlohmann::json;
using pelto::test::TempDir;

constexpr const char* kPython = "/usr/bin/python3";

// Makes the openpyxl workbook ("make PATH") or reports every cell of a
// workbook as openpyxl reads it ("report PATH"), with the raw style and
// shared-string indexes of the sheet XML beside it.
constexpr std::string_view kTool = R"PY(
import json, sys, zipfile, xml.etree.ElementTree as ET

def make(path):
    from openpyxl import Workbook
    from openpyxl.styles import Font, PatternFill, GradientFill, Border, Side, Alignment, Protection
    wb = Workbook()
    ws = wb.active
    ws["A1"] = "Bold & big"
    ws["A1"].font = Font(name="Arial", size=14, bold=True, italic=True, underline="double", strike=True, color="FF112233")
    ws["B1"] = "  keeps spaces  "
    ws["B1"].fill = PatternFill("solid", fgColor="FFFF0000")
    ws["C1"] = "gray"
    ws["C1"].fill = PatternFill("gray125", fgColor="FFFF0000", bgColor="FF0000FF")
    ws["D1"] = "line\nbreak"
    ws["D1"].alignment = Alignment(horizontal="center", vertical="top", wrap_text=True, text_rotation=90, indent=2)
    ws["E1"] = 0.25
    ws["E1"].number_format = "0.00%"
    ws["F1"] = 3.5
    ws["F1"].number_format = "#,##0.000"
    ws["G1"] = "bordered"
    ws["G1"].border = Border(left=Side("thin", color="FF00FF00"), bottom=Side("double"), diagonal=Side("dashed", color="FF0000FF"), diagonalUp=True)
    ws["H1"] = "unlocked"
    ws["H1"].protection = Protection(locked=False, hidden=True)
    ws["I1"] = 44000
    ws["I1"].number_format = "mm-dd-yy"
    ws["J1"] = "\u6f22\u5b57 & <tags>"
    ws["J1"].font = Font(vertAlign="superscript", color="FF00AA00")
    ws["K1"] = "gradient"
    ws["K1"].fill = GradientFill(stop=("FF000000", "FFFFFFFF"))
    ws["L1"] = 7
    ws["L1"].number_format = "0.00E+00"
    wb.save(path)

def colour(c):
    if c is None or c.type != "rgb" or not isinstance(c.rgb, str):
        return None
    return "#" + c.rgb[-6:].upper()

def average(a, b):
    x = [int(a[i:i + 2], 16) for i in (1, 3, 5)]
    y = [int(b[i:i + 2], 16) for i in (1, 3, 5)]
    return "#" + "".join("%02X" % ((p + q) // 2) for p, q in zip(x, y))

def report(path):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    ws = wb.worksheets[0]
    raw = {}
    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
    for c in root.iter(ns + "c"):
        v = c.find(ns + "v")
        raw[c.get("r")] = (int(c.get("s", "0")), c.get("t"), v.text if v is not None else None)
    cells = []
    for row in ws.iter_rows():
        for cell in row:
            if cell.coordinate not in raw:
                continue
            s, t, v = raw[cell.coordinate]
            f = cell.font
            fill = cell.fill
            expected_fill = "skip"
            if fill.tagname == "patternFill":
                fg, bg = colour(fill.fgColor), colour(fill.bgColor)
                if fill.patternType in (None, "none"):
                    expected_fill = None
                elif fill.patternType == "solid":
                    expected_fill = fg if fg else "skip"
                elif fg and bg:
                    expected_fill = average(fg, bg)
            elif fill.tagname == "gradientFill":
                stops = sorted(fill.stop, key=lambda st: st.position)
                cs = [colour(st.color) for st in stops]
                if cs and all(cs):
                    expected_fill = average(cs[0], cs[-1])
            borders = {}
            for side in ("left", "right", "top", "bottom", "diagonal"):
                sd = getattr(cell.border, side)
                if sd is not None and sd.style not in (None, "none"):
                    borders[side] = {"style": sd.style, "color": colour(sd.color)}
            al = cell.alignment
            cells.append({
                "ref": cell.coordinate, "s": s,
                "sst": int(v) if t == "s" else None,
                "value": cell.value if isinstance(cell.value, str) else None,
                "bold": bool(f.b), "italic": bool(f.i), "strike": bool(f.strike),
                "underline": f.u not in (None, "none"),
                "size": float(f.sz) if f.sz is not None else None,
                "name": f.name, "scheme": f.scheme,
                "vertAlign": f.vertAlign if f.vertAlign in ("superscript", "subscript") else None,
                "fontColor": colour(f.color),
                "fontTheme": f.color.theme if f.color is not None and f.color.type == "theme" else None,
                "fill": expected_fill,
                "borders": borders,
                "diagonalUp": bool(cell.border.diagonalUp), "diagonalDown": bool(cell.border.diagonalDown),
                "horizontal": al.horizontal, "vertical": al.vertical,
                "wrap": bool(al.wrap_text), "shrink": bool(al.shrink_to_fit),
                "rotation": int(al.text_rotation or 0), "indent": int(al.indent or 0),
                "numberFormat": cell.number_format,
                "numFmtId": cell._style.numFmtId,
                "locked": bool(cell.protection.locked), "hidden": bool(cell.protection.hidden),
            })
    print(json.dumps({"cells": cells, "sheets": wb.sheetnames}))

if sys.argv[1] == "make":
    make(sys.argv[2])
else:
    report(sys.argv[2])
)PY";

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) ran.out.append(buffer, n);
  ran.status = pclose(pipe);
  return ran;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool have_openpyxl() {
  return std::filesystem::exists(kPython) &&
         run(std::string(kPython) + " -c 'import openpyxl' 2>/dev/null").status == 0;
}

std::optional<std::string> opt_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Built-in ids whose code the engine gives differently from openpyxl on purpose.
const std::set<std::uint32_t> kDeliberateCodes = {14, 20, 21, 22, 37, 38, 39, 40, 44, 47};

struct ReadBook {
  SharedStringTable strings;
  WorkbookStyles styles;
  std::optional<ThemeFonts> theme_fonts;
  WorkbookPart workbook;
};

ReadBook read_book(const std::filesystem::path& path) {
  ReadBook book;
  auto archive = Archive::open(path);
  EXPECT_TRUE(archive) << path;
  if (!archive) return book;
  auto palette = read_theme_colors(*archive);
  EXPECT_TRUE(palette) << palette.error().message;
  ThemePalette colours = palette ? *palette : ThemePalette{};
  EXPECT_TRUE(read_indexed_colors(*archive, colours));
  auto fonts = read_theme_fonts(*archive);
  EXPECT_TRUE(fonts);
  if (fonts) book.theme_fonts = *fonts;
  StylesOptions options;
  options.theme_fonts = book.theme_fonts;
  auto styles = read_styles(*archive, colours, options);
  EXPECT_TRUE(styles) << styles.error().message;
  if (styles) book.styles = std::move(*styles);
  auto strings = read_shared_strings(*archive, colours);
  EXPECT_TRUE(strings) << strings.error().message;
  if (strings) book.strings = std::move(*strings);
  auto workbook = read_workbook_xml(*archive);
  EXPECT_TRUE(workbook) << workbook.error().message;
  if (workbook) book.workbook = std::move(*workbook);
  EXPECT_TRUE(read_workbook_rels(*archive));
  return book;
}

// Every cell's style (and string, when shared) against openpyxl's report.
void compare_with_report(const ReadBook& book, const json& report) {
  ASSERT_EQ(book.workbook.sheets.size(), report["sheets"].size());
  for (std::size_t i = 0; i < book.workbook.sheets.size(); ++i) {
    EXPECT_EQ(book.workbook.sheets[i].name, report["sheets"][i].get<std::string>());
  }
  ASSERT_FALSE(report["cells"].empty());
  for (const auto& cell : report["cells"]) {
    const std::string ref = cell["ref"];
    SCOPED_TRACE(ref);
    const auto s = cell["s"].get<std::size_t>();
    ASSERT_LT(s, book.styles.styles.size());
    const CellStyle& style = book.styles.styles[s];
    if (!cell["sst"].is_null()) {
      const auto index = cell["sst"].get<std::size_t>();
      ASSERT_LT(index, book.strings.size());
      EXPECT_EQ(book.strings[index].text, cell["value"].get<std::string>());
    }
    EXPECT_EQ(style.bold, cell["bold"].get<bool>());
    EXPECT_EQ(style.italic, cell["italic"].get<bool>());
    EXPECT_EQ(style.strikethrough, cell["strike"].get<bool>());
    EXPECT_EQ(style.underline, cell["underline"].get<bool>());
    if (cell["size"].is_null()) {
      EXPECT_FALSE(style.font_size);
    } else {
      EXPECT_EQ(style.font_size, cell["size"].get<double>());
    }
    const auto scheme = opt_text(cell["scheme"]);
    EXPECT_EQ(style.font_scheme, scheme);
    if (scheme && book.theme_fonts) {
      EXPECT_EQ(style.font_family,
                *scheme == "major" ? book.theme_fonts->major : book.theme_fonts->minor);
    } else {
      EXPECT_EQ(style.font_family, opt_text(cell["name"]));
    }
    EXPECT_EQ(style.vert_align, opt_text(cell["vertAlign"]));
    if (!cell["fontColor"].is_null()) {
      EXPECT_EQ(style.font_color, opt_text(cell["fontColor"]));
    }
    if (!cell["fontTheme"].is_null()) {
      EXPECT_EQ(style.font_color_theme, cell["fontTheme"].get<std::uint64_t>());
    }
    if (!cell["fill"].is_string() || cell["fill"] != "skip") {
      EXPECT_EQ(style.fill_color, opt_text(cell["fill"]));
    }
    const auto& borders = cell["borders"];
    const std::pair<const char*, const std::optional<CellBorder>*> sides[] = {
        {"left", &style.border_left},
        {"right", &style.border_right},
        {"top", &style.border_top},
        {"bottom", &style.border_bottom},
        {"diagonal", &style.border_diagonal}};
    for (const auto& [name, side] : sides) {
      SCOPED_TRACE(name);
      if (!borders.contains(name)) {
        EXPECT_FALSE(*side);
        continue;
      }
      ASSERT_TRUE(*side);
      EXPECT_EQ((*side)->style, borders[name]["style"].get<std::string>());
      if (!borders[name]["color"].is_null()) {
        EXPECT_EQ((*side)->color, opt_text(borders[name]["color"]));
      }
    }
    EXPECT_EQ(style.diagonal_up, cell["diagonalUp"].get<bool>());
    EXPECT_EQ(style.diagonal_down, cell["diagonalDown"].get<bool>());
    EXPECT_EQ(style.horizontal_alignment, opt_text(cell["horizontal"]));
    EXPECT_EQ(style.vertical_alignment, opt_text(cell["vertical"]));
    EXPECT_EQ(style.wrap_text, cell["wrap"].get<bool>());
    EXPECT_EQ(style.shrink_to_fit, cell["shrink"].get<bool>());
    EXPECT_EQ(style.text_rotation.value_or(0), cell["rotation"].get<std::uint32_t>());
    EXPECT_EQ(style.indent.value_or(0), cell["indent"].get<std::uint32_t>());
    const auto id = cell["numFmtId"].get<std::uint32_t>();
    if (id >= 164 || !kDeliberateCodes.contains(id)) {
      EXPECT_EQ(style.number_format, cell["numberFormat"].get<std::string>()) << id;
    } else {
      EXPECT_EQ(style.number_format, builtin_number_format(id, "zh", std::nullopt)) << id;
    }
    EXPECT_EQ(style.locked == std::optional<bool>(false), !cell["locked"].get<bool>());
    EXPECT_EQ(style.hidden == std::optional<bool>(true), cell["hidden"].get<bool>());
  }
}

json report_of(const TempDir& dir, const std::filesystem::path& book) {
  const Ran ran =
      run(std::string(kPython) + " " + quoted(dir / "tool.py") + " report " + quoted(book));
  EXPECT_EQ(ran.status, 0) << ran.out;
  return json::parse(ran.out, nullptr, false);
}

TEST(RealWorkbooks, OpenpyxlWorkbookMatchesOpenpyxl) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  TempDir dir;
  dir.write("tool.py", kTool);
  const auto book = dir / "openpyxl.xlsx";
  const Ran made =
      run(std::string(kPython) + " " + quoted(dir / "tool.py") + " make " + quoted(book));
  ASSERT_EQ(made.status, 0) << made.out;
  const json report = report_of(dir, book);
  ASSERT_FALSE(report.is_discarded());
  const ReadBook read = read_book(book);
  compare_with_report(read, report);
  EXPECT_EQ(read.styles.normal_font_name, "Calibri");
  EXPECT_EQ(report["cells"].size(), 12u);
}

constexpr std::string_view kFlatOds = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:percentage-style style:name="N1"><number:number number:decimal-places="2" number:min-integer-digits="1"/><number:text>%</number:text></number:percentage-style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
  <style:style style:name="ce1" style:family="table-cell"><style:text-properties fo:font-weight="bold" fo:font-style="italic" fo:color="#112233" fo:font-size="14pt" fo:font-family="Arial" style:text-underline-style="solid" style:text-underline-width="auto" style:text-underline-color="font-color"/></style:style>
  <style:style style:name="ce2" style:family="table-cell"><style:table-cell-properties fo:background-color="#ff0000" fo:border-left="0.74pt solid #00ff00" fo:border-bottom="0.74pt solid #0000ff" fo:wrap-option="wrap" style:vertical-align="top"/><style:paragraph-properties fo:text-align="center"/></style:style>
  <style:style style:name="ce3" style:family="table-cell" style:data-style-name="N1"/>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  <table:table table:name="Sheet1">
   <table:table-row>
    <table:table-cell office:value-type="string" table:style-name="ce1"><text:p>Bold &amp; big</text:p></table:table-cell>
    <table:table-cell office:value-type="string" table:style-name="ce2"><text:p>Red fill</text:p></table:table-cell>
    <table:table-cell office:value-type="percentage" office:value="0.25" table:style-name="ce3"><text:p>25.00%</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>plain <text:span text:style-name="T1">Bold</text:span> tail</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>漢字 and  spaces </text:p></table:table-cell>
   </table:table-row>
  </table:table>
  <table:table table:name="Second &amp; last"><table:table-row><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p></table:table-cell></table:table-row></table:table>
 </office:spreadsheet></office:body>
</office:document>
)";

TEST(RealWorkbooks, LibreOfficeWorkbookMatchesOpenpyxl) {
  PELTO_REQUIRE_PEER(have_openpyxl(), "python3 with openpyxl");
  const char* soffice = "/usr/bin/soffice";
  PELTO_REQUIRE_PEER(std::filesystem::exists(soffice), "LibreOffice");
  TempDir dir;
  dir.write("tool.py", kTool);
  dir.write("book.fods", kFlatOds);
  std::filesystem::create_directories(dir / "home");
  // Its own HOME and profile, so parallel runs and the user's settings never meet.
  const Ran converted = run("HOME=" + quoted(dir / "home") + " " + soffice +
                            " --headless --norestore -env:UserInstallation=file://" +
                            (dir / "profile").string() + " --convert-to xlsx --outdir " +
                            quoted(dir / "out") + " " + quoted(dir / "book.fods") + " 2>&1");
  const auto book = dir / "out" / "book.xlsx";
  ASSERT_TRUE(std::filesystem::exists(book)) << converted.out;
  const json report = report_of(dir, book);
  ASSERT_FALSE(report.is_discarded());
  const ReadBook read = read_book(book);
  compare_with_report(read, report);
  EXPECT_EQ(read.workbook.sheets.size(), 2u);

  // The span became a rich entry whose middle run alone is bold.
  bool found = false;
  for (const auto& item : read.strings) {
    if (item.text != "plain Bold tail") continue;
    found = true;
    ASSERT_TRUE(item.rich);
    ASSERT_EQ(item.rich->size(), 3u);
    EXPECT_EQ((*item.rich)[1].text, "Bold");
    EXPECT_TRUE((*item.rich)[1].bold);
    EXPECT_FALSE((*item.rich)[0].bold);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace xlsx_engine
