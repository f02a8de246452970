#include "xlsx_engine/archive_ops/archive_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using testing_package::write_lying_package;
using testing_package::write_package;

std::string run_python(const pelto::test::TempDir& dir, const std::string& script) {
  const auto path = dir.write("script.py", script);
  std::string out;
  const std::string cmd = "/usr/bin/python3 " + path.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

class ArchiveOps : public pelto::test::TempDirTest {};

TEST_F(ArchiveOps, ManifestMatchesPythonZipfile) {
  PELTO_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  const auto package = temp_ / "dup.xlsx";
  // Python's zipfile writes duplicate names and directory entries, which
  // libzip refuses to create.
  const auto script = R"PY(
import json, sys, warnings, zipfile
warnings.simplefilter("ignore")
path = sys.argv[1] if len(sys.argv) > 1 else ")PY" +
                      package.string() + R"PY("
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("xl/workbook.xml", "<workbook>" + "first " * 50 + "</workbook>")
    z.writestr("docProps/app.xml", "<a/>")
    z.writestr(zipfile.ZipInfo("xl/"), "")
    z.writestr("_rels/.rels", "<r/>", compress_type=zipfile.ZIP_STORED)
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("xl/workbook.xml", "<second/>")
    z.writestr("Zeta.bin", bytes(range(256)) * 10)
    z.writestr("alpha.xml", "<x>" + "y" * 5000 + "</x>")
seen, out = set(), []
for info in zipfile.ZipFile(path).infolist():
    if info.filename in seen or info.filename.endswith("/"):
        seen.add(info.filename); continue
    seen.add(info.filename)
    out.append({"name": info.filename, "crc32": info.CRC,
                "compressedSize": info.compress_size, "uncompressedSize": info.file_size})
out.sort(key=lambda e: e["name"].encode())
print(json.dumps(out))
)PY";
  const auto expected = nlohmann::json::parse(run_python(temp_, script));
  auto manifest = handle_archive_manifest(package.string());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  ASSERT_EQ(manifest->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].dump());
    EXPECT_EQ((*manifest)[i].name, expected[i]["name"].get<std::string>());
    EXPECT_EQ((*manifest)[i].crc32, expected[i]["crc32"]);
    EXPECT_EQ((*manifest)[i].compressed_size, expected[i]["compressedSize"]);
    EXPECT_EQ((*manifest)[i].uncompressed_size, expected[i]["uncompressedSize"]);
  }
  EXPECT_EQ((*manifest)[0].name, "Zeta.bin");
  EXPECT_EQ((*manifest)[1].name, "[Content_Types].xml");
  EXPECT_EQ((*manifest)[2].name, "_rels/.rels");

  // The entry listed is the first of the two with that name.
  ASSERT_TRUE(fs::create_directory(temp_ / "out"));
  auto read = handle_read_entries(package.string(), {"xl/workbook.xml"}, (temp_ / "out").string());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(temp_.read("out/entry-0.bin").starts_with("<workbook>first"));
}

TEST_F(ArchiveOps, ReadEntriesWritesPrivateFilesAndNeverFollowsLinks) {
  const std::string workbook = "<workbook>" + std::string(20000, 'w') + "</workbook>";
  const auto package =
      write_package(temp_, "book.xlsx", {{"xl/workbook.xml", workbook}, {"a.txt", "A"}});
  const auto out = temp_ / "out";
  fs::create_directory(out);
  const auto outside = temp_.write("outside.txt", "untouched");
  fs::create_symlink(outside, out / "entry-0.bin");
  temp_.write("out/entry-1.bin", "old contents that are longer than the entry");

  auto read = handle_read_entries(package.string(), {"xl/workbook.xml", "XL/Workbook.xml", "a.txt"},
                                  out.string());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[1].name, "XL/Workbook.xml");
  EXPECT_EQ((*read)[2].path, (out / "entry-2.bin").string());
  EXPECT_EQ(temp_.read("outside.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(out / "entry-0.bin"));
  EXPECT_EQ(temp_.read("out/entry-0.bin"), workbook);
  EXPECT_EQ(temp_.read("out/entry-1.bin"), workbook);
  EXPECT_EQ(temp_.read("out/entry-2.bin"), "A");
  for (int i = 0; i < 3; ++i) {
    struct stat st{};
    ASSERT_EQ(::lstat((out / ("entry-" + std::to_string(i) + ".bin")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
  EXPECT_EQ(files, 3u);  // no temporary file left beside them

  auto empty = handle_read_entries(package.string(), {}, out.string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ArchiveOps, ReadEntriesRefusals) {
  const auto package = write_package(temp_, "book.xlsx", {{"a.txt", "A"}});
  const auto out = temp_ / "out";
  fs::create_directory(out);
  const auto lying =
      write_lying_package(temp_, "lying.xlsx", "big.xml", std::string(5000, 'z'), 100);
  const auto huge = write_lying_package(temp_, "huge.xlsx", "huge.bin", "tiny", 524'288'001);
  const auto exact = write_lying_package(temp_, "exact.xlsx", "exact.bin", "tiny", 524'288'000);

  struct Case {
    const char* label;
    fs::path package;
    std::vector<std::string> entries;
    std::string output;
    EngineError error;
  };
  const std::vector<Case> cases = {
      {"missing dir",
       package,
       {"a.txt"},
       (temp_ / "nope").string(),
       EngineError::invalid_request("Entry output directory does not exist.")},
      {"file as dir",
       package,
       {"a.txt"},
       (temp_ / "book.xlsx").string(),
       EngineError::invalid_request("Entry output directory does not exist.")},
      {"missing entry",
       package,
       {"a.txt", "xl/none.xml"},
       out.string(),
       EngineError::workbook("Workbook is missing xl/none.xml.")},
      {"past the declared size",
       lying,
       {"big.xml"},
       out.string(),
       EngineError::workbook("ZIP entry inflates past the size it declares.")},
      {"above the limit",
       huge,
       {"huge.bin"},
       out.string(),
       EngineError::workbook("Entry huge.bin is 524288001 bytes uncompressed, above the 524288000 "
                             "byte patch limit.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out);
    fs::create_directory(out);
    auto read = handle_read_entries(c.package.string(), c.entries, c.output);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
    // Nothing partial: only entries finished before the failure are there.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
    EXPECT_EQ(files, c.entries.size() - 1);
  }
  // The limit itself is allowed.
  auto at_limit = handle_read_entries(exact.string(), {"exact.bin"}, out.string());
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(temp_.read("out/entry-0.bin"), "tiny");

  auto not_zip = handle_archive_manifest(temp_.write("plain.txt", "hello world").string());
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().kind, EngineError::Kind::Workbook);
  auto absent = handle_archive_manifest((temp_ / "absent.xlsx").string());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, EngineError::Kind::Io);
}

TEST_F(ArchiveOps, ScanEntriesSearchesCharacterData) {
  // The needle straddles the 1 MiB window edge inside one long run of
  // two-byte characters, so the kept tail starts inside a character.
  std::string long_run;
  while (long_run.size() < kScanWindow - 5) long_run += "\xC3\xA9";
  const std::string edge = "<t>" + long_run + "NEEDLE" + std::string(5000, 'y') + "</t>";
  std::string far;
  for (int i = 0; i < 3; ++i) far += std::string(kScanWindow / 2, 'q') + "<x/>";
  const auto package = write_package(
      temp_, "scan.xlsx",
      {{"grand.xml", "<r><t>Grand Total</t></r>"},
       {"split.xml", "<r><t>To</t><t>tal</t><t>NEE</t><t>DLE</t></r>"},
       {"amp.xml", "<r><t>a&amp;b</t><![CDATA[Total]]></r>"},
       {"edge.xml", "<r>" + edge + "</r>"},
       {"far.xml", "<r>" + far + "<t>" + std::string(kScanWindow + 10, 'z') + "NEEDLE</t></r>"},
       {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}});

  struct Case {
    std::vector<std::string> entries;
    std::string needle;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {{"grand.xml", "split.xml", "amp.xml"}, "Total", {"grand.xml"}},
      {{"amp.xml", "split.xml"}, "a&b", {"amp.xml"}},
      {{"split.xml", "edge.xml", "far.xml"}, "NEEDLE", {"edge.xml", "far.xml"}},
      {{"grand.xml", "GRAND.XML"}, "Grand", {"grand.xml", "GRAND.XML"}},
      {{"grand.xml"}, "total", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    auto found = handle_scan_entries(package.string(), c.entries, c.needle);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, c.found);
  }
  auto image = handle_scan_entries(package.string(), {"grand.xml", "image.png"}, "Total");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, EngineError::Kind::Workbook);
  EXPECT_EQ(handle_scan_entries(package.string(), {"grand.xml"}, "").error(),
            EngineError::invalid_request("Scan needle must not be empty."));
  EXPECT_EQ(handle_scan_entries(package.string(), {"none.xml"}, "x").error(),
            EngineError::workbook("Workbook is missing none.xml."));
  auto broken = write_package(temp_, "broken.xlsx", {{"b.xml", "<a><b></a>"}});
  EXPECT_EQ(handle_scan_entries(broken.string(), {"b.xml"}, "x").error().kind,
            EngineError::Kind::Workbook);
}

// A reader over `doc` that hands out bytes as a package entry does, and the
// text offsets at which it cuts the one run of character data in `doc`.
XmlReader piece_reader(const std::string& doc, std::size_t& at) {
  return XmlReader(
      [&doc, &at](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(capacity, doc.size() - at);
        std::memcpy(buffer, doc.data() + at, n);
        at += n;
        return n;
      },
      kPartReadBuffer);
}

std::vector<std::size_t> text_cuts(const std::string& doc) {
  std::size_t at = 0;
  auto reader = piece_reader(doc, at);
  std::vector<std::size_t> cuts;
  std::size_t offset = 0;
  while (true) {
    auto event = reader.next();
    if (!event || event->kind == XmlEventKind::Eof) break;
    if (event->kind != XmlEventKind::Text) continue;
    offset += event->text.size();
    cuts.push_back(offset);
  }
  return cuts;
}

TEST_F(ArchiveOps, ScanFindsANeedleCutAtTheWindowEdge) {
  // The needle is placed across the first cut the reader makes once the
  // buffer has outgrown the window, so its head is in the piece that makes
  // the buffer be trimmed and its rest arrives after the trim.
  const std::string needle = "NEEDLE";
  for (const std::string filler : {"a", "\xC3\xA9", "\xE2\x82\xAC"}) {
    SCOPED_TRACE(filler.size());
    const std::size_t length = kScanWindow + 64 * 1024;
    const std::string head = "<r><t>";
    const std::string tail = "</t></r>";
    std::string placeholder = head + std::string(length, 'a') + tail;
    const auto cuts = text_cuts(placeholder);
    const auto edge = std::find_if(cuts.begin(), cuts.end(),
                                   [](std::size_t cut) { return cut > kScanWindow + 3; });
    ASSERT_NE(edge, cuts.end());
    std::size_t start = *edge - 3;
    start -= start % filler.size();
    ASSERT_GT(start + needle.size(), *edge);
    std::string text;
    while (text.size() < start) text += filler;
    text += needle;
    while (text.size() + filler.size() <= length) text += filler;
    text.append(length - text.size(), 'a');
    const std::string doc = head + text + tail;
    ASSERT_EQ(text_cuts(doc), cuts);  // same byte counts, same cuts

    std::size_t at = 0;
    auto reader = piece_reader(doc, at);
    auto found = xml_text_contains(reader, needle);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_TRUE(*found);

    const auto package = write_package(temp_, "edge.xlsx", {{"xl/sheet.xml", doc}});
    auto scanned = handle_scan_entries(package.string(), {"xl/sheet.xml"}, needle);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    EXPECT_EQ(*scanned, std::vector<std::string>{"xl/sheet.xml"});
  }

  // Bytes that are not UTF-8 fail the scan also when they were trimmed away
  // before the needle came.
  const std::string bad = "<r><t>\xFF" + std::string(2 * kScanWindow, 'a') + "NEEDLE</t></r>";
  std::size_t at = 0;
  auto reader = piece_reader(bad, at);
  auto found = xml_text_contains(reader, needle);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, EngineError::Kind::Workbook);
}

TEST_F(ArchiveOps, PackageChecksRefuseUnsafeNamesAndTooManyEntries) {
  testing_package::Entries entries;
  for (int i = 0; i < 10'001; ++i) entries.emplace_back("e" + std::to_string(i), "");
  const auto many = write_package(temp_, "many.zip", entries);
  EXPECT_EQ(handle_archive_manifest(many.string()).error(),
            EngineError::workbook("Workbook contains too many ZIP entries."));
  const auto unsafe = write_package(temp_, "unsafe.zip", {{"../up.txt", "x"}});
  EXPECT_EQ(handle_archive_manifest(unsafe.string()).error(),
            EngineError::workbook("Workbook contains an unsafe ZIP path."));
}

}  // namespace
}  // namespace xlsx_engine
