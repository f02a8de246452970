#include "xlsx_engine/archive_ops/save_archive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/archive_ops/stream_patch.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using testing_package::write_package;
using namespace testing_workbook;

EngineResult<std::string> patch(const std::string& part, const std::string& program) {
  auto rows = parse_patch_program(program);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::size_t at = 0;
  std::string out;
  // Small reads, so the scanner's searches cross buffer ends.
  const PatchSource source = [&](char* buffer, std::size_t size) -> EngineResult<std::size_t> {
    const std::size_t n = std::min<std::size_t>({size, 7, part.size() - at});
    std::memcpy(buffer, part.data() + at, n);
    at += n;
    return n;
  };
  const PatchSink sink = [&](std::string_view bytes) -> EngineResult<void> {
    out.append(bytes);
    return {};
  };
  if (auto r = stream_patch_worksheet(source, sink, *rows); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

std::string one_cell(int row, int col, const std::string& xml) {
  return fmt::format(R"({{"rows":[{{"row":{},"cells":[{{"col":{},"xml":{}}}]}}]}})", row, col,
                     nlohmann::json(xml).dump());
}

TEST(StreamPatch, RowsAndCellsAreInsertedOrReplacedAndTheRestCopied) {
  const struct {
    const char* label;
    std::string part;
    std::string program;
    std::string expected;
  } cases[] = {
      {"self-closing sheetData", "<worksheet><sheetData/></worksheet>",
       one_cell(2, 1, "<c><v>1</v></c>"),
       R"(<worksheet><sheetData><row r="2"><c r="A2"><v>1</v></c></row></sheetData></worksheet>)"},
      {"self-closing row keeps its spans", R"(<sheetData><row r="3" spans="1:2"/></sheetData>)",
       one_cell(3, 2, "<c><v>9</v></c>"),
       R"(<sheetData><row r="3" spans="1:2"><c r="B3"><v>9</v></c></row></sheetData>)"},
      {"insertion after white space",
       "<sheetData>\n  <row r=\"1\"><c r=\"A1\"/></row>\n  <row r=\"5\"/>\n</sheetData>",
       one_cell(3, 1, "<c><v>3</v></c>"),
       "<sheetData>\n  <row r=\"1\"><c r=\"A1\"/></row>\n  <row r=\"3\"><c "
       "r=\"A3\"><v>3</v></c></row><row r=\"5\"/>\n</sheetData>"},
      {"after the last row", R"(<sheetData><row r="1"/></sheetData>)",
       one_cell(9, 1, "<c><v>1</v></c>"),
       R"(<sheetData><row r="1"/><row r="9"><c r="A9"><v>1</v></c></row></sheetData>)"},
      {"replacement keeps the other cells and the text between",
       R"(<sheetData><row r="2"><c r="A2" s="1"><v>1</v></c> <c r="B2" s="4" t="s"><v>0</v></c><c r="C2"/></row></sheetData>)",
       one_cell(2, 2, R"(<c r="B2"><v>7</v></c>)"),
       R"(<sheetData><row r="2"><c r="A2" s="1"><v>1</v></c> <c r="B2"><v>7</v></c><c r="C2"/></row></sheetData>)"},
      {"rows and cells without r",
       R"(<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row></sheetData>)",
       one_cell(1, 2, "<c><v>5</v></c>"),
       R"(<sheetData><row><c><v>1</v></c><c r="B1"><v>5</v></c></row><row><c><v>3</v></c></row></sheetData>)"},
      {"lower-case and $ r count as the next column",
       R"(<sheetData><row r="1"><c r="b1"><v>1</v></c><c r="$C$1"><v>2</v></c></row></sheetData>)",
       one_cell(1, 2, "<c><v>5</v></c>"),
       R"(<sheetData><row r="1"><c r="b1"><v>1</v></c><c r="B1"><v>5</v></c></row></sheetData>)"},
      {"prefixed sheet",
       R"(<x:worksheet><x:sheetData><x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>)",
       one_cell(2, 1, "<c><v>2</v></c>"),
       R"(<x:worksheet><x:sheetData><x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row><x:row r="2"><x:c r="A2"><x:v>2</x:v></x:c></x:row></x:sheetData></x:worksheet>)"},
      {"a comment between rows",
       R"(<sheetData><row r="1"/><!-- <row r="2"/> --><row r="4"/></sheetData>)",
       one_cell(3, 1, "<c/>"),
       R"(<sheetData><row r="1"/><!-- <row r="2"/> --><row r="3"><c r="A3"/></row><row r="4"/></sheetData>)"},
      {"an empty program", "<a><sheetData><row r=\"1\"><c r=\"A1\"/></row></sheetData><b/></a>",
       R"({"rows":[]})", "<a><sheetData><row r=\"1\"><c r=\"A1\"/></row></sheetData><b/></a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = patch(c.part, c.program);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
  }
}

// Replacing the first cell of a shared formula group writes the group's other cells with the
// formulas they read from it, moved to each, unless the new cell starts the group again.
TEST(StreamPatch, AReplacedGroupStartLeavesItsCellsTheirFormulas) {
  const std::string column =
      R"(<sheetData><row r="1"><c r="B1"><f t="shared" ref="B1:B4" si="0">A1*2</f><v>2</v></c></row>)"
      R"(<row r="2"><c r="A2"><v>2</v></c><c r="B2"><f t="shared" si="0"/><v>4</v></c></row>)"
      R"(<row r="3"><c r="B3" s="1"><f t="shared" si="0" ca="1"></f><v>6</v></c></row>)"
      R"(<row r="4"><c r="B4"><f t="shared" si="0"/><v>8</v></c></row>)"
      R"(<row r="5"><c r="B5"><f t="shared" si="0"/><v>10</v></c></row></sheetData>)";
  const struct {
    const char* label;
    std::string part;
    std::string program;
    std::string expected;
  } cases[] = {
      // Row 2 is copied whole but for its member, row 3 is patched around its member, and row 5
      // lies past the group's range.
      {"down a column", column,
       R"({"rows":[{"row":1,"cells":[{"col":2,"xml":"<c><v>9</v></c>"}]},)"
       R"({"row":3,"cells":[{"col":1,"xml":"<c><v>3</v></c>"}]}]})",
       R"(<sheetData><row r="1"><c r="B1"><v>9</v></c></row>)"
       R"(<row r="2"><c r="A2"><v>2</v></c><c r="B2"><f>A2*2</f><v>4</v></c></row>)"
       R"(<row r="3"><c r="A3"><v>3</v></c><c r="B3" s="1"><f ca="1">A3*2</f><v>6</v></c></row>)"
       R"(<row r="4"><c r="B4"><f>A4*2</f><v>8</v></c></row>)"
       R"(<row r="5"><c r="B5"><f t="shared" si="0"/><v>10</v></c></row></sheetData>)"},
      {"the group started again", column,
       one_cell(1, 2, R"(<c><f t="shared" ref="B1:B4" si="0">A1*3</f></c>)"),
       R"(<sheetData><row r="1"><c r="B1"><f t="shared" ref="B1:B4" si="0">A1*3</f></c></row>)" +
           column.substr(column.find("<row r=\"2\">"))},
      // Across a block in a prefixed sheet, with text to escape; a member whose reference would
      // leave the sheet gets no formula, as readers give it, and one with a text of its own
      // keeps that.
      {"across a block",
       R"(<x:sheetData><x:row r="1"><x:c r="A1"><x:f t="shared" ref="A1:B2" si="7">$C1&amp;D$1&amp;"&lt;"</x:f></x:c>)"
       R"(<x:c r="B1"><x:f t="shared" si="7"/></x:c></x:row><x:row r="2"><x:c r="A2"><x:f t="shared" si="7"/></x:c>)"
       R"(<x:c r="B2"><x:f t="shared" si="7">1+1</x:f></x:c></x:row>)"
       R"(<x:row r="3"><x:c r="A3"><x:f t="shared" ref="A3:A4" si="8">A1048576</x:f></x:c></x:row>)"
       R"(<x:row r="4"><x:c r="A4"><x:f t="shared" si="8"/><x:v>5</x:v></x:c></x:row></x:sheetData>)",
       R"({"rows":[{"row":1,"cells":[{"col":1,"xml":"<c/>"}]},{"row":3,"cells":[{"col":1,"xml":"<c/>"}]}]})",
       R"(<x:sheetData><x:row r="1"><x:c r="A1"/><x:c r="B1"><x:f>$C1&amp;E$1&amp;"&lt;"</x:f></x:c></x:row>)"
       R"(<x:row r="2"><x:c r="A2"><x:f>$C2&amp;D$1&amp;"&lt;"</x:f></x:c><x:c r="B2"><x:f>1+1</x:f></x:c></x:row>)"
       R"(<x:row r="3"><x:c r="A3"/></x:row><x:row r="4"><x:c r="A4"><x:v>5</x:v></x:c></x:row></x:sheetData>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = patch(c.part, c.program);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, c.expected);
  }
}

// A cell inside an array formula's range is written only with the array's first cell.
TEST(StreamPatch, AnEditInsideAnArrayFormulaIsRefused) {
  const std::string part =
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="E1"><f t="array" ref="E1:F3">A1:B3*2</f><v>2</v></c></row>)"
      R"(<row r="2"><c r="E2"><v>4</v></c></row><row r="3"><c r="F3"><v>6</v></c></row></sheetData>)";
  const auto message = [](const char* cell) {
    return fmt::format(
        "Cell {} lies inside the array formula of E1:F3, which is changed only as a whole, "
        "through its first cell E1.",
        cell);
  };
  const struct {
    const char* label;
    std::string program;
    std::string refused;  // empty: accepted
  } cases[] = {
      {"below the first cell's row, which is copied", one_cell(2, 5, "<c/>"), message("E2")},
      {"beside the first cell", one_cell(1, 6, "<c/>"), message("F1")},
      {"in a later row, the first cell's row patched",
       R"({"rows":[{"row":1,"cells":[{"col":1,"xml":"<c/>"}]},{"row":3,"cells":[{"col":6,"xml":"<c/>"}]}]})",
       message("F3")},
      {"with the first cell replaced",
       R"({"rows":[{"row":1,"cells":[{"col":5,"xml":"<c><v>0</v></c>"}]},{"row":3,"cells":[{"col":6,"xml":"<c/>"}]}]})",
       ""},
      {"outside the range", one_cell(4, 5, "<c/>"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = patch(part, c.program);
    if (c.refused.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().message;
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, EngineError::Kind::InvalidRequest);
      EXPECT_EQ(out.error().message, c.refused);
    }
  }
}

TEST(StreamPatch, BadProgramsAndPartsAreRefusedWithTheirTexts) {
  const std::string sheet = R"(<sheetData><row r="1"><c r="A1"/></row></sheetData>)";
  const std::string long_prefix(54, 'p');
  const struct {
    std::string part;
    std::string program;
    std::string message;
  } cases[] = {
      {sheet, R"({"rows":[{"cells":[]}]})", "Bad patch program: missing field `row`"},
      {sheet,
       R"({"rows":[{"row":2,"cells":[{"col":1,"xml":"<c/>"}]},{"row":2,"cells":[{"col":1,"xml":"<c/>"}]}]})",
       "Patch rows must be 1-based and strictly ascending."},
      {sheet, R"({"rows":[{"row":0,"cells":[{"col":1,"xml":"<c/>"}]}]})",
       "Patch rows must be 1-based and strictly ascending."},
      {sheet, R"({"rows":[{"row":1,"cells":[{"col":1,"xml":"<c/>"}]},{"row":2,"cells":[]}]})",
       "A patch row must carry at least one cell."},
      {sheet, R"([[[1,[[2,"<c/>"],[2,"<c/>"]]]]])",
       "Patch cells must be 1-based and strictly ascending within their row."},
      {sheet, one_cell(1, 1, ""), "A patch cell's XML must be non-empty and bounded."},
      {sheet, one_cell(1, 1, "<c/><c/>"), "A patch cell's XML must be one well-formed c element."},
      {sheet, one_cell(1, 1, "<c/></sheetData>"),
       "A patch cell's XML must be one well-formed c element."},
      {sheet, one_cell(1, 1, "<x:c/>"), "A patch cell's XML must be one well-formed c element."},
      {sheet, one_cell(1, 1, R"(<c r="B1"/>)"),
       "A patch cell's r attribute must name its cell (A1)."},
      {"<worksheet><" + long_prefix + ":sheetData></" + long_prefix + ":sheetData></worksheet>",
       one_cell(1, 1, "<c/>"), "Worksheet part has no sheetData element."},
      {R"(<sheetData><row r="1"><c r="A1"/></row><extLst/><row r="3"/></sheetData>)",
       one_cell(2, 1, "<c/>"),
       "Worksheet sheetData holds an element other than rows where patch rows belong."},
      {R"(<sheetData><row r="1"><c r="A1"/>)", one_cell(1, 1, "<c/>"),
       "Worksheet part ended inside an element."},
      {R"(<sheetData><row r="1"><c r="A1"/>)", one_cell(2, 1, "<c/>"),
       "Worksheet part ended inside a row."},
      {R"(<sheetData><row r="1"/>)", one_cell(2, 1, "<c/>"),
       "Worksheet part ended inside sheetData."},
      {"<sheetData><row r=\"1\" a=\"" + std::string(1'048'577, 'x') + "\"/></sheetData>",
       one_cell(1, 1, "<c/>"), "A worksheet row exceeds the streaming patch bound."},
      {R"(<sheetData><row r="1"><c r="A1" </row></sheetData>)", one_cell(1, 2, "<c/>"),
       "Unterminated cell tag."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = patch(c.part, c.program);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, EngineError::Kind::InvalidRequest);
    EXPECT_TRUE(out.error().message.starts_with(c.message)) << out.error().message;
  }
}

std::pair<int, std::string> run(const std::string& command) {
  return testing_package::run_command(command);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool temp_files_in(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) return true;
  }
  return false;
}

class SaveArchive : public pelto::test::TempDirTest {
 protected:
  fs::path book(const std::string& file = "book.xlsx") {
    return write_package(
        temp_, file,
        workbook_entries({TestSheet{"S",
                                    worksheet(R"(<sheetData><row r="1"><c r="A1"><v>1</v></c>)"
                                              R"(<c r="B1" t="inlineStr"><is><t>kept</t></is></c>)"
                                              R"(</row><row r="3"><c r="A3"><v>3</v></c></row>)"
                                              R"(</sheetData>)"),
                                    {},
                                    {}}}));
  }

  EngineResult<SaveArchiveResult> save(const fs::path& from, const fs::path& to,
                                       std::function<void(SaveArchiveCommand&)> adjust = {}) {
    SaveArchiveCommand command;
    command.source_path = from.string();
    command.target_path = to.string();
    if (adjust) adjust(command);
    return handle_save_archive(registry_, command);
  }

  SessionRegistry registry_;
};

TEST_F(SaveArchive, NoEditsCopiesTheCompressedBytesInOrder) {
  const auto source = book();
  auto saved = save(source, temp_ / "copy.xlsx");
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  const auto fields = [](const std::vector<ManifestEntry>& entries) {
    std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t>> out;
    for (const auto& e : entries) {
      out.emplace_back(e.name, e.crc32, e.compressed_size, e.uncompressed_size);
    }
    return out;
  };
  EXPECT_EQ(fields(saved->after_entries), fields(saved->before_entries));
  const std::string check = R"PY(
import sys, zipfile
def raw(path):
    out = []
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        for i in z.infolist():
            f.seek(i.header_offset + 26)
            n = int.from_bytes(f.read(2), "little"); m = int.from_bytes(f.read(2), "little")
            f.seek(i.header_offset + 30 + n + m)
            out.append((i.filename, i.CRC, i.compress_type, f.read(i.compress_size)))
    return out
a, b = raw(sys.argv[1]), raw(sys.argv[2])
print("same" if a == b and len(a) > 0 else "differ")
)PY";
  const auto script = temp_.write("raw.py", check);
  const auto [status, out] = run("/usr/bin/python3 '" + script.string() + "' '" + source.string() +
                                 "' '" + (temp_ / "copy.xlsx").string() + "'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "same\n");
  EXPECT_EQ(run("unzip -tq '" + (temp_ / "copy.xlsx").string() + "' >/dev/null 2>&1").first, 0);
}

TEST_F(SaveArchive, PatchedReplacedRemovedAndAddedEntriesAreReadByOthers) {
  const auto made = temp_.write("make.py", R"PY(
import sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws["A1"] = 1
ws["B1"] = "kept"
ws["A3"] = 3
wb.save(sys.argv[1])
)PY");
  const auto source = temp_ / "openpyxl.xlsx";
  ASSERT_EQ(run("/usr/bin/python3 '" + made.string() + "' '" + source.string() + "'").first, 0);
  const auto program = temp_.write(
      "patch.json",
      R"({"rows":[{"row":1,"cells":[{"col":1,"xml":"<c><v>42</v></c>"}]},)"
      R"({"row":2,"cells":[{"col":3,"xml":"<c t=\"inlineStr\"><is><t>new</t></is></c>"}]}]})");
  const auto added = temp_.write("added.txt", "hello");
  auto saved = save(source, temp_ / "out.xlsx", [&](SaveArchiveCommand& c) {
    c.stream_patches = {{"xl/worksheets/sheet1.xml", program.string()}};
    c.additions = {{"docProps/extra.txt", added.string()}};
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->after_entries.size(), saved->before_entries.size() + 1);
  const auto script = temp_.write("read.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    z.testzip()
    sheet = z.read("xl/worksheets/sheet1.xml").decode()
    print(z.read("docProps/extra.txt").decode(), "<v>42</v>" in sheet, "<t>new</t>" in sheet, "kept" in sheet)
)PY");
  const auto [status, out] =
      run("/usr/bin/python3 '" + script.string() + "' '" + (temp_ / "out.xlsx").string() + "'");
  EXPECT_EQ(out, "hello True True True\n");
  EXPECT_EQ(run("unzip -tq '" + (temp_ / "out.xlsx").string() + "' >/dev/null 2>&1").first, 0);

  PELTO_REQUIRE_PEER(fs::exists("/usr/bin/soffice"), "LibreOffice");
  fs::create_directories(temp_ / "home");
  const auto converted =
      run("HOME='" + (temp_ / "home").string() +
          "' /usr/bin/soffice --headless --norestore -env:UserInstallation=file://" +
          (temp_ / "profile").string() + " --convert-to csv --outdir '" + (temp_ / "csv").string() +
          "' '" + (temp_ / "out.xlsx").string() + "' 2>&1");
  EXPECT_EQ(slurp(temp_ / "csv" / "out.csv"), "42,kept,\n,,new\n3,,\n") << converted.second;
}

// A save that replaces the first cell of a shared formula group leaves the other cells their
// formulas, as openpyxl and LibreOffice read them; one that edits inside an array formula is
// refused before the target is written.
TEST_F(SaveArchive, ReplacingAGroupsFirstCellKeepsTheOthersFormulas) {
  PELTO_REQUIRE_PEER(run("/usr/bin/python3 -c 'import openpyxl' 2>&1").first == 0,
                     "python3 with openpyxl");
  PELTO_REQUIRE_PEER(fs::exists(pelto::test::kSofficePath), "LibreOffice");
  // make PATH: column B one shared formula group, C1:C3 an array formula; read XLSX FODS: column
  // B's formulas as openpyxl reads them from the package and LibreOffice from its flat ods.
  const auto tool = temp_.write("tool.py", R"PY(
import json, sys, zipfile, xml.etree.ElementTree as ET
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
def make(path):
    rows = ""
    for r in range(1, 7):
        f = '<f t="shared" ref="B1:B6" si="0">A1*2+$A$1</f>' if r == 1 else '<f t="shared" si="0"/>'
        rows += '<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d">%s<v>%d</v></c>' % (r, r, r, r, f, 2 * r + 1)
        if r == 1:
            rows += '<c r="C1"><f t="array" ref="C1:C3">A1:A3*10</f><v>10</v></c>'
        elif r <= 3:
            rows += '<c r="C%d"><v>%d</v></c>' % (r, 10 * r)
        rows += '</row>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8"?><workbook %s><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % NS)
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", '<?xml version="1.0" encoding="UTF-8"?><worksheet %s><sheetData>%s</sheetData></worksheet>' % (NS, rows))
def read(xlsx, fods):
    from openpyxl import load_workbook
    ws = load_workbook(xlsx).active
    theirs = {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.column == 2}
    t = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"
    lo = {}
    for r, row in enumerate(ET.parse(fods).getroot().iter(t + "table-row"), 1):
        col = 0
        for cell in row:
            col += int(cell.get(t + "number-columns-repeated", "1"))
            if col == 2:
                lo["B%d" % r] = cell.get(t + "formula")
    print(json.dumps({"openpyxl": theirs, "libreoffice": lo}))
make(sys.argv[2]) if sys.argv[1] == "make" else read(sys.argv[2], sys.argv[3])
)PY");
  const auto source = temp_ / "groups.xlsx";
  ASSERT_EQ(run("/usr/bin/python3 '" + tool.string() + "' make '" + source.string() + "'").first,
            0);
  const auto sheet = "xl/worksheets/sheet1.xml";

  const auto refused = temp_.write("array.json", one_cell(2, 3, "<c><v>0</v></c>"));
  auto edit = save(source, temp_ / "refused.xlsx",
                   [&](SaveArchiveCommand& c) { c.stream_patches = {{sheet, refused.string()}}; });
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().kind, EngineError::Kind::InvalidRequest);
  EXPECT_EQ(edit.error().message,
            "Cell C2 lies inside the array formula of C1:C3, which is changed only as a whole, "
            "through its first cell C1.");
  EXPECT_FALSE(fs::exists(temp_ / "refused.xlsx"));
  EXPECT_FALSE(temp_files_in(temp_.path()));

  const auto program = temp_.write("anchor.json", one_cell(1, 2, "<c><v>100</v></c>"));
  auto saved = save(source, temp_ / "out.xlsx",
                    [&](SaveArchiveCommand& c) { c.stream_patches = {{sheet, program.string()}}; });
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  const auto converted =
      pelto::test::libreoffice_convert(temp_.path(), "fods", temp_ / "lo", {temp_ / "out.xlsx"});
  ASSERT_TRUE(fs::exists(temp_ / "lo" / "out.fods")) << converted.out;
  const auto [status, out] =
      run("/usr/bin/python3 '" + tool.string() + "' read '" + (temp_ / "out.xlsx").string() +
          "' '" + (temp_ / "lo" / "out.fods").string() + "'");
  ASSERT_EQ(status, 0) << out;
  nlohmann::json openpyxl = {{"B1", 100}}, libreoffice = {{"B1", nullptr}};
  for (int r = 2; r <= 6; ++r) {
    openpyxl[fmt::format("B{}", r)] = fmt::format("=A{}*2+$A$1", r);
    libreoffice[fmt::format("B{}", r)] = fmt::format("of:=[.A{}]*2+[.$A$1]", r);
  }
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false),
            nlohmann::json({{"openpyxl", openpyxl}, {"libreoffice", libreoffice}}));
}

TEST_F(SaveArchive, EditChecksRunInOrderBeforeAnythingIsWritten) {
  const auto source = book();
  const auto content = temp_.write("c.txt", "x");
  const struct {
    std::function<void(SaveArchiveCommand&)> adjust;
    std::string message;
  } cases[] = {
      {[&](SaveArchiveCommand& c) {
         c.replacements = {{"xl/workbook.xml", content.string()}};
         c.removals = {"xl/workbook.xml"};
       },
       "Entry xl/workbook.xml appears in more than one edit set."},
      {[&](SaveArchiveCommand& c) { c.removals = {"xl\\workbook.xml"}; },
       "Entry xl\\workbook.xml has an unsafe archive path."},
      {[&](SaveArchiveCommand& c) { c.removals = {"xl/./workbook.xml"}; },
       "Entry xl/./workbook.xml has an unsafe archive path."},
      {[&](SaveArchiveCommand& c) { c.replacements = {{"XL/workbook.xml", content.string()}}; },
       "Cannot replace missing entry XL/workbook.xml."},
      {[&](SaveArchiveCommand& c) { c.removals = {"nope.xml"}; },
       "Cannot remove missing entry nope.xml."},
      {[&](SaveArchiveCommand& c) { c.additions = {{"xl/workbook.xml", content.string()}}; },
       "Cannot add entry xl/workbook.xml \xE2\x80\x94 it already exists."},
      {[&](SaveArchiveCommand& c) { c.stream_patches = {{"nope.xml", content.string()}}; },
       "Cannot stream-patch missing entry nope.xml."},
  };
  for (const auto& c : cases) {
    auto refused = save(source, temp_ / "never.xlsx", c.adjust);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error(), EngineError::invalid_request(c.message));
  }
  EXPECT_FALSE(fs::exists(temp_ / "never.xlsx"));
}

TEST_F(SaveArchive, AFailureLeavesTheOldTargetAndNoTemporaryFile) {
  const auto source = book();
  const auto target = temp_.write("target.xlsx", "old bytes");
  const auto program = temp_.write("p.json", one_cell(1, 1, "<c/>"));
  const std::function<void(SaveArchiveCommand&)> failures[] = {
      [&](SaveArchiveCommand& c) {
        c.stream_patches = {{"xl/worksheets/sheet1.xml", (temp_ / "missing.json").string()}};
      },
      [&](SaveArchiveCommand& c) { c.additions = {{"new.txt", (temp_ / "missing.txt").string()}}; },
      [&](SaveArchiveCommand& c) {
        c.stream_patches = {{"xl/workbook.xml", program.string()}};  // no sheetData
      },
  };
  for (const auto& failure : failures) {
    EXPECT_FALSE(save(source, target, failure).has_value());
    EXPECT_EQ(slurp(target), "old bytes");
    EXPECT_FALSE(temp_files_in(temp_.path()));
  }
  // A file-size limit hit while writing, in a child process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    SessionRegistry registry;
    SaveArchiveCommand c;
    c.source_path = source.string();
    c.target_path = target.string();
    auto r = handle_save_archive(registry, c);
    ::_exit(!r && r.error().kind == EngineError::Kind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(target), "old bytes");
  EXPECT_FALSE(temp_files_in(temp_.path()));
}

TEST_F(SaveArchive, TargetsThroughLinksAndTheSourceItself) {
  const auto source = book();
  const auto real = temp_.write("real.xlsx", "old");
  fs::create_symlink(real, temp_ / "link.xlsx");
  ASSERT_TRUE(save(source, temp_ / "link.xlsx").has_value());
  EXPECT_TRUE(fs::is_symlink(temp_ / "link.xlsx"));
  auto written = Archive::open(real);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->locate("xl/workbook.xml").has_value());

  fs::create_directories(temp_ / "sub");
  fs::create_hard_link(source, temp_ / "hard.xlsx");
  const std::string same = "Save target must differ from the source archive.";
  for (const fs::path& target :
       {fs::path(source), temp_ / "sub" / ".." / "book.xlsx", temp_ / "hard.xlsx"}) {
    auto refused = save(source, target);
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_EQ(refused.error(), EngineError::invalid_request(same));
  }
}

TEST_F(SaveArchive, AFileChangedSinceOpenIsNotOverwritten) {
  const auto a = book("a.xlsx");
  const auto other = book("other.xlsx");
  OpenCommand open;
  open.path = a.string();
  ASSERT_TRUE(handle_open(registry_, open, nullptr).has_value());
  // Two saves onto A through the engine both go through.
  ASSERT_TRUE(save(other, a).has_value());
  ASSERT_TRUE(save(other, a).has_value());
  // Replaced from outside: refused, A left as the outside writer made it.
  const auto outside = temp_.write("outside.xlsx", "outside");
  fs::rename(outside, a);
  auto refused = save(other, a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::io(std::string(kChangedOnDiskMessage)));
  EXPECT_EQ(slurp(a), "outside");
}

}  // namespace
}  // namespace xlsx_engine
