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
