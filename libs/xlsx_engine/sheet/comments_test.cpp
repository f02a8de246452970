#include "xlsx_engine/sheet/comments.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_workbook;
using testing_package::open_package;
using testing_package::write_package;

constexpr const char* kThreadedType =
    "http://schemas.microsoft.com/office/2017/10/relationships/threadedComment";
constexpr const char* kPersonType =
    "http://schemas.microsoft.com/office/2017/10/relationships/person";

const std::string kLegacy =
    R"(<comments xmlns="m"><authors><author>tc={1}</author><author>Ann</author></authors><commentList>)"
    R"(<comment ref="B2:C4" authorId="0"><text><t>[Threaded comment] root</t></text></comment>)"
    R"(<comment ref="C3" authorId="1"><text><r><t>plain </t></r><r><t>note</t></r></text></comment>)"
    R"(<comment ref="D4" authorId="0"><text><t>x</t></text></comment>)"
    R"(<comment ref="E5" authorId="0"><text><t>x</t></text></comment>)"
    R"(<comment ref="AA1" authorId="9"><text><t>far</t></text></comment>)"
    R"(</commentList></comments>)";

const std::string kThreads =
    R"(<ThreadedComments xmlns="t">)"
    R"(<threadedComment ref="B2:C4" dT="2024-01-01T10:00:00" personId="{P1}" id="{1}"><text>root</text></threadedComment>)"
    R"(<threadedComment ref="B2:C4" personId="{P2}" id="{2}" parentId="{1}"><text>first reply</text></threadedComment>)"
    R"(<threadedComment ref="B2:C4" personId="{P1}" id="{9}"><text>second root, dropped</text></threadedComment>)"
    R"(<threadedComment ref="B2:C4" personId="{P2}" id="{3}" parentId="{1}"><text>second reply</text></threadedComment>)"
    R"(<threadedComment ref="D4" personId="{P9}" id="{4}" parentId="{0}" done="1"><text>reply first</text></threadedComment>)"
    R"(<threadedComment ref="E5" personId="{P2}" id="{5}" done="true"><text>done word</text></threadedComment>)"
    R"(<threadedComment ref="G7" personId="{P2}" id="{6}"><text>no legacy comment</text></threadedComment>)"
    R"(</ThreadedComments>)";

const std::string kPersons =
    R"(<personList xmlns="p"><person displayName="Old" id="{P1}"/><person displayName="Ann Lee" id="{P1}"/>)"
    R"(<person displayName="Bo" id="{P2}"/><person id="{P3}"/></personList>)";

std::string vml(const std::string& shapes) {
  return R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:x="urn:schemas-microsoft-com:office:excel">)" +
         shapes + "</xml>";
}

std::string note(const std::string& inner, const std::string& row, const std::string& column,
                 const std::string& type = "Note") {
  return R"(<v:shape type="#_x0000_t202">)" + inner + R"(<x:ClientData ObjectType=")" + type +
         R"("><x:Row>)" + row + "</x:Row><x:Column>" + column +
         "</x:Column></x:ClientData></v:shape>";
}

const std::string kVml = vml(
    note(R"(<v:fill type="frame" o:relid="rId1"/><v:imagedata o:relid="rId2"/>)", "1", "1") +
    note(R"(<v:fill type="gradient" o:relid="rId1"/><v:imagedata o:relid="rId2"/>)", " 2 ", "2") +
    note(R"(<v:imagedata o:relid="rId3"/>)", "3", "3") +
    note(R"(<v:imagedata o:relid="rId1"/>)", "4", "4", "Button") +
    note(R"(<v:imagedata o:relid="rId1"/>)", "-1", "4") +
    note(R"(<v:imagedata r:id="rId1" xmlns:r="r"/>)", "0", "26"));

Entries sheet_with_comments(const std::string& legacy, const std::string& threads,
                            const std::string& vml_text) {
  Entries e = {
      {"xl/worksheets/sheet1.xml", worksheet("<sheetData/>")},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       relationships({{"rId1", "vmlDrawing", "../drawings/vmlDrawing1.vml"},
                      {"rId2", "comments", "../comments1.xml"},
                      {"rId3", kThreadedType, "../threadedComments/threadedComment1.xml"}})},
      {"xl/comments1.xml", legacy},
      {"xl/threadedComments/threadedComment1.xml", threads},
      {"xl/_rels/workbook.xml.rels", relationships({{"rId9", kPersonType, "people/p.xml"}})},
      {"xl/people/p.xml", kPersons},
      {"xl/drawings/vmlDrawing1.vml", vml_text},
      {"xl/drawings/_rels/vmlDrawing1.vml.rels",
       relationships({{"rId1", "image", "../media/image1.png"},
                      {"rId2", "image", "../media/image2.jpeg"},
                      {"rId3", "image", "../media/notes.txt"}})},
  };
  return e;
}

TEST(Comments, ThreadsPersonsAndNotePicturesJoinTheLegacyComments) {
  pelto::test::TempDir dir;
  auto archive = open_package(dir, sheet_with_comments(kLegacy, kThreads, kVml));
  ASSERT_TRUE(archive.has_value());
  auto raw = read_sheet_comments(*archive, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  std::uint64_t counter = 0;
  const auto comments = comment_picture_name(*raw, counter);
  ASSERT_EQ(comments.size(), 5u);

  const CommentInfo& root = comments[0];
  EXPECT_EQ(std::tie(root.row, root.column), std::make_tuple(1u, 1u));
  EXPECT_EQ(root.author, "Ann Lee");
  EXPECT_EQ(root.text, "root\n\nfirst reply\n\nsecond reply");
  ASSERT_TRUE(root.thread.has_value());
  EXPECT_EQ(root.thread->id, "{1}");
  EXPECT_EQ(root.thread->d_t, "2024-01-01T10:00:00");
  EXPECT_FALSE(root.thread->done);
  ASSERT_EQ(root.thread->replies.size(), 2u);
  EXPECT_EQ(root.thread->replies[0].author, "Bo");
  EXPECT_EQ(root.thread->replies[1].id, "{3}");
  ASSERT_TRUE(root.image.has_value());
  EXPECT_EQ(root.image->id, "note-picture-1");
  EXPECT_EQ(root.image->path, "xl/media/image1.png");

  const CommentInfo& plain = comments[1];
  EXPECT_EQ(plain.author, "Ann");
  EXPECT_EQ(plain.text, "plain note");
  EXPECT_FALSE(plain.thread.has_value());
  ASSERT_TRUE(plain.image.has_value());  // a fill that is not a frame falls back on imagedata
  EXPECT_EQ(plain.image->id, "note-picture-2");
  EXPECT_EQ(plain.image->path, "xl/media/image2.jpeg");

  // A reply met before any root becomes the thread itself; an unknown person has no name.
  const CommentInfo& orphan = comments[2];
  EXPECT_EQ(orphan.text, "reply first");
  EXPECT_EQ(orphan.author, "");
  EXPECT_TRUE(orphan.thread->done);
  EXPECT_FALSE(orphan.image.has_value());  // a picture without a media type

  EXPECT_FALSE(comments[3].thread->done);  // only "1" is done
  EXPECT_EQ(comments[4].author, "");
  ASSERT_TRUE(comments[4].image.has_value());
  EXPECT_EQ(comments[4].image->id, "note-picture-3");
  EXPECT_EQ(counter, 3u);
}

TEST(Comments, MalformedThreadsFailWhileMalformedVmlOnlyLosesPictures) {
  pelto::test::TempDir dir;
  auto broken_vml = open_package(
      dir, sheet_with_comments(kLegacy, kThreads, "<xml><v:shape><br></xml>"), "a.xlsx");
  ASSERT_TRUE(broken_vml.has_value());
  auto comments = read_sheet_comments(*broken_vml, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(comments.has_value()) << comments.error().message;
  ASSERT_EQ(comments->size(), 5u);
  for (const auto& c : *comments) EXPECT_FALSE(c.note_picture.has_value());

  auto broken_threads = open_package(
      dir, sheet_with_comments(kLegacy, "<ThreadedComments><threadedComment>", kVml), "b.xlsx");
  ASSERT_TRUE(broken_threads.has_value());
  auto failed = read_sheet_comments(*broken_threads, "xl/worksheets/sheet1.xml");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Workbook);
  EXPECT_EQ(
      failed.error().message.rfind("Invalid XML in xl/threadedComments/threadedComment1.xml", 0),
      0u);

  // Without a persons part nobody has a name, and without a threads part only legacy text is read.
  Entries lean = sheet_with_comments(kLegacy, kThreads, kVml);
  std::erase_if(lean, [](const auto& e) {
    return e.first == "xl/people/p.xml" || e.first == "xl/drawings/vmlDrawing1.vml";
  });
  auto lean_archive = open_package(dir, lean, "c.xlsx");
  ASSERT_TRUE(lean_archive.has_value());
  auto unnamed = read_sheet_comments(*lean_archive, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ((*unnamed)[0].author, "");
  EXPECT_EQ((*unnamed)[0].text, "root\n\nfirst reply\n\nsecond reply");
}

// Rewrites the uncompressed size that the local and central headers of one
// entry declare, leaving its data alone.
void declare_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size) {
  std::string zip;
  {
    std::ifstream in(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (std::size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0) {
      put32(at + 22, size);
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 &&
               zip.compare(at + 46, name.size(), name) == 0) {
      put32(at + 24, size);
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
}

TEST(Comments, APartDeclaringGigabytesIsRefusedBeforeItIsInflated) {
  pelto::test::TempDir dir;
  const auto path = write_package(dir, "big.xlsx", sheet_with_comments(kLegacy, kThreads, kVml));
  declare_size(path, "xl/comments1.xml", 0xFFFFFFFEu);
  auto archive = Archive::open(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  auto comments = read_sheet_comments(*archive, "xl/worksheets/sheet1.xml");
  ASSERT_FALSE(comments.has_value());
  EXPECT_EQ(comments.error().message,
            "xl/comments1.xml is 4294967294 bytes uncompressed, above the 67108864 byte metadata "
            "part limit.");
}

}  // namespace
}  // namespace xlsx_engine
