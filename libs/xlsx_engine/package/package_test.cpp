#include "xlsx_engine/package/package.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/entry_stream.hpp"
#include "xlsx_engine/package/external_links.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/package/part_stream.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;

// A package written by libzip, entries in the given order.
std::filesystem::path write_zip(const TempDir& dir, const std::string& file,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
  auto path = dir / file;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

std::string raw_deflate_zeros(std::size_t count) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::string out;
  unsigned char buf[1 << 16];
  std::size_t left = count;
  do {
    std::size_t n = std::min(left, zeros.size());
    left -= n;
    s.next_in = zeros.data();
    s.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      deflate(&s, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - s.avail_out);
    } while (s.avail_out == 0);
  } while (left > 0);
  deflateEnd(&s);
  return out;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

struct RawEntry {
  std::string name;
  std::string data;  // as stored (raw deflate when method is 8)
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t declared_size = 0;  // what the headers claim
};

// A package whose headers say whatever the entry claims, however the data
// really inflates.
std::filesystem::path write_raw_zip(const TempDir& dir, const std::string& file,
                                    const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    auto offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& h, bool central_header) {
      put32(h, central_header ? 0x02014b50 : 0x04034b50);
      if (central_header) put16(h, 20);
      put16(h, 20);
      put16(h, 0x0800);
      put16(h, e.method);
      put16(h, 0);
      put16(h, 0x21);
      put32(h, e.crc);
      put32(h, static_cast<std::uint32_t>(e.data.size()));
      put32(h, e.declared_size);
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, 0);
      if (central_header) {
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put32(h, 0);
        put32(h, offset);
      }
      h += e.name;
    };
    header(out, false);
    out += e.data;
    header(central, true);
  }
  auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return dir.write(file, out);
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

Archive open_archive(const std::filesystem::path& path) {
  auto a = Archive::open(path);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
  return std::move(*a);
}

std::string entry_text(Archive& archive, std::string_view name) {
  auto entry = open_entry_by_name(archive, name);
  if (!entry) return "<" + entry.error().message + ">";
  std::string out;
  auto n = inflate_entry_bounded(*entry, entry->declared_size(), 1 << 20, out);
  EXPECT_TRUE(n.has_value());
  return out;
}

TEST(PackagePaths, NormalizeZipPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/xl//./media/../media/image1.png", "xl/media/image1.png"},
      {"xl\\worksheets\\", "xl/worksheets/"},
      {"", ""},
      {"\\", ""},
      {"a/../../b", std::nullopt},
      {"../b", std::nullopt},
      {"xl/", "xl/"},
      {"xl/.", "xl"},
      {"Xl/Média/A.PNG", "Xl/Média/A.PNG"},
      {std::string("xl/a\0b", 6), std::nullopt},
      {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_zip_path(in), want) << in;
}

TEST(PackagePaths, ResolveRelationshipTarget) {
  struct Case {
    std::string source, target, want;  // want: the path or the error message
  };
  const std::string unsafe = "OOXML relationship target is malformed or unsafe.";
  const std::string escapes = "OOXML relationship escapes the package.";
  const std::vector<Case> cases = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/media/image1.png", "xl/media/image1.png"},
      {"xl/drawings/drawing1.xml", "../media/a%20b.png#x", "xl/media/a b.png"},
      {"xl/workbook.xml", "../../x.xml", escapes},
      {"xl/workbook.xml", "%2e%2e/%2e%2e/x", escapes},
      {"xl/workbook.xml", "%zz", "OOXML relationship target is malformed."},
      {"xl/workbook.xml", "a%2", "OOXML relationship target is malformed."},
      {"xl/workbook.xml", "%FF", "OOXML relationship target is not valid UTF-8."},
      {"xl/workbook.xml", "https://example.com/a.xlsx", unsafe},
      {"xl/workbook.xml", "file:///etc/passwd", unsafe},
      {"xl/workbook.xml", "C:/Windows/win.ini", unsafe},
      {"xl/workbook.xml", "c:\\x.xml", unsafe},
      {"xl/workbook.xml", "mailto:a@b", unsafe},
      {"xl/workbook.xml", "//server/share/a.xml", unsafe},
      {"xl/workbook.xml", "\\\\server\\share", unsafe},
      {"xl/workbook.xml", "#sheet1!A1", unsafe},
      {"xl/workbook.xml", "", unsafe},
      {"xl/workbook.xml", "a%00b", unsafe},
      {"xl/workbook.xml", "/", unsafe},
      {"xl/workbook.xml", "../xl/..", unsafe},
      {"xl/workbook.xml", "media/..", "xl"},
      {"xl/workbook.xml", " worksheets/sheet1.xml \n", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "\xe3\x80\x80worksheets/sheet1.xml\xc2\xa0", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "dir/a:b.xml", "xl/dir/a:b.xml"},
      {"xl/workbook.xml", "worksheets\\sheet2.xml", "xl/worksheets/sheet2.xml"},
      {"xl\\worksheets\\sheet1.xml", "../drawings/d.xml", "xl/drawings/d.xml"},
      {"workbook.xml", "x.xml", "x.xml"},
      {"xl/workbook.xml", "./a/./b//c.xml", "xl/a/b/c.xml"},
      {"xl/workbook.xml", "a+b.xml", "xl/a+b.xml"},
  };
  for (const auto& c : cases) {
    auto r = resolve_relationship_target(c.source, c.target);
    std::string got = r ? *r : r.error().message;
    EXPECT_EQ(got, c.want) << c.source << " -> " << c.target;
    if (!r) {
      EXPECT_EQ(r.error().kind, EngineError::Kind::Workbook);
    }
  }
}

TEST(PackagePaths, RelationshipsPartPathAndMediaTypes) {
  EXPECT_EQ(relationships_part_path("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(relationships_part_path("xl/worksheets/sheet1.xml"),
            "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_EQ(relationships_part_path("workbook.xml"), "_rels/workbook.xml.rels");
  EXPECT_EQ(relationships_part_path(""), std::nullopt);
  EXPECT_EQ(relationships_part_path("xl/.."), std::nullopt);
  EXPECT_EQ(relationships_part_path("xl\\workbook.xml"), "_rels/xl/workbook.xml.rels");

  const std::vector<std::pair<std::string, std::optional<std::string_view>>> media = {
      {"xl/media/image1.PNG", "image/png"},
      {"xl/media/image1.jpeg", "image/jpeg"},
      {"a.JpG", "image/jpeg"},
      {"x/y.svg", "image/svg+xml"},
      {"x/y.emz", "image/x-emz"},
      {"x/y.png;foo", "image/png"},
      {"x/.png", std::nullopt},
      {"x/png", std::nullopt},
      {"x/y.tiff", std::nullopt},
      {"x.png/y", std::nullopt},
      {"..", std::nullopt},
      {"x/y.", std::nullopt},
      {"x/y.\xff", std::nullopt},
      {"a.b.WMF", "image/x-wmf"},
      {"xl/media/image1.gif/", "image/gif"},
  };
  for (const auto& [path, want] : media) EXPECT_EQ(media_type_for_path(path), want) << path;
}

TEST(PackageLookup, FallbackFindsCaseSeparatorAndPercentVariants) {
  TempDir dir;
  auto path = write_zip(dir, "p.xlsx",
                        {{"XL/Worksheets/Sheet1.xml", "sheet"},
                         {"xl\\media\\image1.png", "png"},
                         {"xl/media/a b.png", "space"},
                         {"A/Case.xml", "first"},
                         {"a/case.XML", "second"}});
  auto archive = open_archive(path);
  EXPECT_EQ(entry_text(archive, "xl/worksheets/sheet1.xml"), "sheet");
  EXPECT_EQ(entry_text(archive, "xl/media/image1.png"), "png");
  EXPECT_EQ(entry_text(archive, "xl/media/a%20b.png"), "space");
  EXPECT_EQ(entry_text(archive, "/xl/./worksheets/../worksheets/SHEET1.xml"), "sheet");
  EXPECT_EQ(entry_text(archive, "a/CASE.xml"), "first");
  EXPECT_EQ(entry_text(archive, "a/case.XML"), "second");  // the exact name wins
  EXPECT_EQ(entry_text(archive, "xl/missing.xml"), "<No such file>");

  auto text = read_entry_to_string(archive, "xl/missing.xml");
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
  auto required = read_required_entry(archive, "xl/missing.xml");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), EngineError::workbook("Workbook is missing xl/missing.xml."));
  EXPECT_EQ(read_required_entry(archive, "XL/WORKSHEETS/SHEET1.XML"), "sheet");
}

TEST(PackageLookup, ReadFailuresAreIoErrors) {
  TempDir dir;
  std::string good = "hello";
  auto path = write_raw_zip(dir, "r.zip",
                            {{"latin1.xml", "caf\xe9", 0, crc_of("caf\xe9"), 4},
                             {"badcrc.xml", good, 0, crc_of(good) ^ 1, 5},
                             {"longer.xml", "hello!", 0, crc_of("hello!"), 5}});
  auto archive = open_archive(path);
  EXPECT_EQ(read_entry_to_string(archive, "latin1.xml").error(),
            EngineError::io("stream did not contain valid UTF-8"));
  EXPECT_EQ(read_entry_to_string(archive, "badcrc.xml").error(),
            EngineError::io("Invalid checksum"));
  EXPECT_EQ(read_entry_to_string(archive, "longer.xml").error(),
            EngineError::io("File is larger than its declared uncompressed size"));
  // A failure leaves the archive usable.
  EXPECT_EQ(read_entry_to_string(archive, "missing").value(), std::nullopt);
}

TEST(PackageInflate, StreamsAnEntryThroughTheXmlReader) {
  TempDir dir;
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 5000; ++r)
    sheet += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  sheet += "</sheetData></worksheet>";
  auto path = write_zip(dir, "s.xlsx", {{"xl/worksheets/sheet1.xml", sheet}});
  auto archive = open_archive(path);
  auto entry = open_entry_by_name(archive, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(entry);
  XmlReader reader(entry_source(*entry), 4096);
  int rows = 0;
  while (true) {
    auto ev = reader.next();
    ASSERT_TRUE(ev) << ev.error().message;
    if (ev->kind == XmlEventKind::Eof) break;
    if (ev->kind == XmlEventKind::Start && ev->tag().name() == "row") ++rows;
  }
  EXPECT_EQ(rows, 5000);
}

TEST(PackageInflate, BoundsAreExact) {
  TempDir dir;
  auto path = write_raw_zip(dir, "b.zip",
                            {{"ten.bin", "0123456789", 0, crc_of("0123456789"), 10},
                             {"eleven.bin", "0123456789A", 0, crc_of("0123456789A"), 10}});
  auto archive = open_archive(path);
  auto read = [&](std::string_view name, std::uint64_t limit) {
    auto entry = archive.open_exact(name);
    EXPECT_TRUE(entry.has_value());
    std::string buffer = "pre:";
    auto n = inflate_entry_bounded(*entry, entry->declared_size(), limit, buffer);
    return std::make_pair(n, buffer);
  };
  auto [ok, buffer] = read("ten.bin", 100);
  EXPECT_EQ(ok.value(), 10u);
  EXPECT_EQ(buffer, "pre:0123456789");
  const auto past = EngineError::workbook("ZIP entry inflates past the size it declares.");
  EXPECT_EQ(read("eleven.bin", 100).first.error(), past);
  EXPECT_EQ(read("ten.bin", 9).first.error(), past);
  EXPECT_EQ(read("ten.bin", 10).first.value(), 10u);
}

// Inflating ahead on a helper thread hands the reader the same bytes and the
// same faults as reading the entry itself, and stops when dropped early.
TEST(PackageInflate, InflatingAheadKeepsBytesAndFaults) {
  TempDir dir;
  std::string text = "<d>";
  for (int i = 0; text.size() < (3u << 20); ++i) text += "<r n=\"" + std::to_string(i) + "\"/>";
  text += "</d>";
  const auto zeros = raw_deflate_zeros(8u << 20);
  auto path =
      write_raw_zip(dir, "ahead.zip",
                    {{"big.xml", text, 0, crc_of(text), static_cast<std::uint32_t>(text.size())},
                     {"bomb.xml", zeros, 8, 0, 2u << 20}});
  auto archive = open_archive(path);
  {
    auto entry = archive.open_exact("big.xml");
    ASSERT_TRUE(entry.has_value());
    InflateAhead ahead(*entry);
    ASSERT_TRUE(ahead.start());
    std::string got;
    char buffer[7777];
    while (true) {
      auto n = ahead.read(buffer, sizeof buffer);
      ASSERT_TRUE(n.has_value()) << n.error();
      if (*n == 0) break;
      got.append(buffer, *n);
    }
    EXPECT_EQ(got, text);
  }
  {
    auto entry = archive.open_exact("bomb.xml");
    ASSERT_TRUE(entry.has_value());
    auto reader = entry_xml_reader(*entry, true, true);
    auto event = reader.next();
    while (event && event->kind != XmlEventKind::Eof) event = reader.next();
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error().message, "ZIP entry inflates past the size it declares.");
  }
  {
    auto entry = archive.open_exact("big.xml");
    ASSERT_TRUE(entry.has_value());
    InflateAhead ahead(*entry);
    ASSERT_TRUE(ahead.start());
    char buffer[10];
    EXPECT_EQ(ahead.read(buffer, sizeof buffer).value(), 10u);
  }
}

TEST(PackageInflate, ZipBombFailsFastWithBoundedMemory) {
  TempDir dir;
  constexpr std::size_t kReal = 128u << 20;  // what the data really inflates to
  auto data = raw_deflate_zeros(kReal);
  ASSERT_LT(data.size(), 1u << 20);
  auto path = write_raw_zip(dir, "bomb.xlsx", {{"xl/worksheets/sheet1.xml", data, 8, 0, 4096}});
  auto archive = open_archive(path);

  auto started = std::chrono::steady_clock::now();
  auto entry = open_entry_by_name(archive, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->declared_size(), 4096u);
  std::string buffer;
  auto n = inflate_entry_bounded(*entry, entry->declared_size(), 1u << 30, buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "ZIP entry inflates past the size it declares.");
  EXPECT_LE(buffer.size(), 4097u);
  EXPECT_LT(buffer.capacity(), 64u * 1024);

  auto text = read_entry_to_string(archive, "xl/worksheets/sheet1.xml");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "File is larger than its declared uncompressed size");

  // The streaming readers stop at the declared size too.
  auto streamed = open_entry_by_name(archive, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(streamed);
  XmlReader reader(entry_source(*streamed));
  std::expected<XmlEvent, XmlError> ev;
  do {
    ev = reader.next();
  } while (ev && ev->kind != XmlEventKind::Eof);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message, "File is larger than its declared uncompressed size");
  // Inflating all 128 MiB would take far longer than stopping after 4 KiB.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(PackageXml, ParseRefusesDoctypeAndReportsFaults) {
  auto ok = parse_xml_part("<a:root xmlns:a='u'><a:x v='1'/></a:root>", "x.xml");
  ASSERT_TRUE(ok);
  EXPECT_STREQ((*ok)->document_element().name(), "a:root");

  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
      "<lolz>&lol3;</lolz>";
  auto dtd = parse_xml_part(laughs, "theme1.xml");
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error(), EngineError::workbook("Invalid XML in theme1.xml: XML with DTD detected"));

  auto bad = parse_xml_part("<a><b></a>", "xl/styles.xml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid XML in xl/styles.xml: "))
      << bad.error().message;
  EXPECT_NE(bad.error().message.find("at 1:"), std::string::npos) << bad.error().message;
}

TEST(PackageXml, Relationships) {
  TempDir dir;
  auto path = write_zip(
      dir, "rels.xlsx",
      {{"xl/_rels/workbook.xml.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet2.xml"/>)"
        R"(<Relationship Id="rId2" Target="https://x.test/" TargetMode="External"/>)"
        R"(<Relationship Id="rId3" Type="t/none"/>)"
        R"(<r:Relationship xmlns:r="u" r:Id="rId4" Target="a&amp;b.xml"/>)"
        R"(</Relationships>)"},
       {"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships><Relationship"}});
  auto archive = open_archive(path);
  auto rels = read_part_relationships(archive, "xl/workbook.xml");
  ASSERT_TRUE(rels) << rels.error().message;
  EXPECT_EQ(rels->size(), 3u);
  EXPECT_EQ(rels->at("rId1").target, "worksheets/sheet2.xml");
  EXPECT_EQ(rels->at("rId1").type, "t/worksheet");
  EXPECT_EQ(rels->at("rId2").type, "");
  EXPECT_EQ(rels->at("rId4").target, "a&b.xml");
  EXPECT_EQ(rels->count("rId3"), 0u);

  auto none = read_part_relationships(archive, "xl/styles.xml");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto broken = read_part_relationships(archive, "xl/worksheets/sheet1.xml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().message.starts_with("Invalid XML in xl/worksheets/_rels/sheet1.xml.rels: "))
      << broken.error().message;

  EXPECT_EQ(read_part_relationships(archive, "").error(),
            EngineError::workbook("Relationship source path is invalid."));
}

TEST(PackageXml, SmallTreeReaders) {
  TempDir dir;
  auto path = write_zip(
      dir, "f.xlsx",
      {{"xl/a.xml", "<w><c><f>SUM(A1)</f></c><c><x:f xmlns:x='u'></x:f></c><f>B2</f></w>"},
       {"xl/bad.xml", "<w><f>X</w>"},
       {"xl/b.xml", "<f>C3</f>"}});
  auto archive = open_archive(path);
  EXPECT_EQ(
      collect_part_formula_texts(archive, {"xl/a.xml", "xl/bad.xml", "xl/missing.xml", "xl/b.xml"}),
      (std::vector<std::string>{"SUM(A1)", "B2", "C3"}));

  auto persons = parse_xml_part(
      "<personList><person id='1' displayName='Ann'/><person id='2'/><p:person xmlns:p='u' id='1' "
      "displayName='Bea'/></personList>",
      "persons.xml");
  ASSERT_TRUE(persons);
  auto names = read_person_names(**persons);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names["1"], "Bea");

  auto pivot = parse_xml_part(
      "<p><pivotFields><pivotField outline='0'/><pivotField/><pivotField "
      "outline='1'/></pivotFields>"
      "<rowFields><field x='0'/><field x='+1'/><field x='2'/><field x='9'/><field "
      "x='-1'/><field/></rowFields></p>",
      "pivotTable1.xml");
  ASSERT_TRUE(pivot);
  std::vector<pugi::xml_node> fields;
  for (auto f : (*pivot)->child("p").child("pivotFields").children("pivotField"))
    fields.push_back(f);
  EXPECT_EQ(pivot_row_field_outline_flags((*pivot)->child("p").child("rowFields"), fields),
            (std::vector<bool>{false, true, true, true, true, true}));
}

TEST(PackageLinks, DescribeExternalLinks) {
  TempDir dir;
  auto file = dir.write("linked.xlsx", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(file, dir / "link.xlsx");
  std::vector<ExternalLinkPart> parts = {
      {1, "linked.xlsx", {"S1", "S2"}, file},
      {2, "folder", {}, dir / "folder"},
      {3, "gone.xlsx", {}, dir / "gone.xlsx"},
      {4, "https://x.test/a.xlsx", {}, std::nullopt},
      {5, "link.xlsx", {}, dir / "link.xlsx"},
      {6, "bad", {}, std::filesystem::path("/nowhere/caf\xe9.xlsx")},
  };
  auto infos = describe_external_links(parts);
  ASSERT_EQ(infos.size(), 6u);
  EXPECT_EQ(infos[0].index, 1u);
  EXPECT_EQ(infos[0].raw_target, "linked.xlsx");
  EXPECT_EQ(infos[0].sheet_names, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(infos[0].source, file.string());
  EXPECT_TRUE(infos[0].reachable);
  EXPECT_FALSE(infos[1].reachable);
  EXPECT_FALSE(infos[2].reachable);
  EXPECT_EQ(infos[3].source, std::nullopt);
  EXPECT_FALSE(infos[3].reachable);
  EXPECT_TRUE(infos[4].reachable);
  EXPECT_EQ(infos[5].source, "/nowhere/caf\xef\xbf\xbd.xlsx");
}

}  // namespace
}  // namespace xlsx_engine
