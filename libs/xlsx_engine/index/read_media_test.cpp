#include "xlsx_engine/index/read_media.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;
using testing_package::write_package;
using namespace testing_workbook;

// A workbook whose media entries the test names in the session's picture
// tables, as the readers of open would have.
class ReadMedia : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    auto entries = workbook_entries({simple_sheet("S")});
    entries.emplace_back("xl/media/image1.png", std::string("\x89PNG\r\n\x1a\nbytes", 13));
    entries.emplace_back("xl/media/exact.png", std::string(kMediaResponseLimit, 'x'));
    entries.emplace_back("xl/media/over.tiff", std::string(kMediaResponseLimit + 1, 'x'));
    entries.emplace_back("xl/media/image3.tiff", "tiff");
    entries.emplace_back("xl/media/note.jpeg", "jpeg bytes");
    path_ = write_package(temp_, "book.xlsx", entries);
    OpenCommand command;
    command.path = path_.string();
    auto opened = handle_open(registry_, command, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    id_ = opened->session_id;
    session_ = find_session(registry_, id_);
    Visual empty;
    empty.id = "shared-id";  // a visual without pictures does not end the search
    session_->visuals.push_back(empty);
    auto& sheet = session_->sheets[0];
    sheet.cell_images = {CellImageInfo{"cell-image-1", 0, 0, "xl/media/image1.png"},
                         CellImageInfo{"shared-id", 1, 1, "xl/media/image1.png"},
                         CellImageInfo{"exact", 2, 2, "xl/media/exact.png"},
                         CellImageInfo{"over", 3, 3, "xl/media/over.tiff"},
                         CellImageInfo{"tiff", 4, 4, "xl/media/image3.tiff"}};
    CommentInfo comment;
    comment.image = CommentImage{"note-picture-1", "xl/media/note.jpeg"};
    sheet.comments.push_back(comment);
  }

  EngineResult<ReadMediaResult> read(const std::string& id) {
    return handle_read_media(registry_, ReadMediaCommand{id_, id});
  }

  SessionRegistry registry_;
  fs::path path_;
  std::string id_;
  WorkbookSession* session_ = nullptr;
};

TEST_F(ReadMedia, ServesPicturesFromEachPlaceAsBase64) {
  auto cell = read("cell-image-1");
  ASSERT_TRUE(cell.has_value()) << cell.error().message;
  EXPECT_EQ(cell->media_type, "image/png");
  const auto [status, expected] = testing_package::run_command(
      "unzip -p '" + path_.string() + "' xl/media/image1.png | base64 -w0");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cell->base64, expected);
  auto shared = read("shared-id");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->base64, cell->base64);
  auto note = read("note-picture-1");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->media_type, "image/jpeg");
  EXPECT_EQ(note->base64, "anBlZyBieXRlcw==");
  auto exact = read("exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->base64.size(), (kMediaResponseLimit + 2) / 3 * 4);
}

TEST_F(ReadMedia, RefusalsComeInOrder) {
  const struct {
    std::string session;
    std::string id;
    EngineError error;
  } cases[] = {
      {"gone", "cell-image-1", EngineError::invalid_request("Unknown workbook session.")},
      {"", "nope", EngineError::invalid_request("Unknown workbook image.")},
      {"", "over", EngineError::workbook("Embedded image exceeds the media response limit.")},
      {"", "tiff", EngineError::workbook("Unsupported embedded image type.")},
  };
  for (const auto& c : cases) {
    auto r =
        handle_read_media(registry_, ReadMediaCommand{c.session.empty() ? id_ : c.session, c.id});
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ReadMedia, ReadsTheKeptPackageAndRefusesAnEntryThatInflatesPastItsSize) {
  // Another file renamed over the path changes nothing.
  fs::rename(write_package(temp_, "other.xlsx", workbook_entries({simple_sheet("S")})), path_);
  ASSERT_TRUE(read("cell-image-1").has_value());

  const auto lying = testing_package::write_lying_package(
      temp_, "lying.xlsx", "xl/media/image1.png", std::string(4096, 'z'), 100);
  session_->file = *open_package_file(lying.string());
  auto r = read("cell-image-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::workbook("ZIP entry inflates past the size it declares."));
}

TEST(ReadMediaHeaderFooter, APictureIsKnownOnlyOnceItsSheetIsIndexed) {
  pelto::test::TempDir dir;
  TestSheet sheet{
      "S",
      worksheet(
          R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)"
          R"(<headerFooter><oddHeader>&amp;L&amp;G</oddHeader></headerFooter><legacyDrawingHF r:id="rId9"/>)"),
      {{"xl/drawings/vmlDrawingHF1.vml",
        R"(<xml xmlns:v="urn:v" xmlns:o="urn:o"><v:shape id="LH" style="width:96px;height:0.5in"><v:imagedata o:relid="rId1"/></v:shape></xml>)"},
       {"xl/drawings/_rels/vmlDrawingHF1.vml.rels",
        R"(<Relationships><Relationship Id="rId1" Type="t/image" Target="../media/hf.png"/></Relationships>)"},
       {"xl/media/hf.png", "hf png"}},
      R"(<Relationships><Relationship Id="rId9" Type="t/vmlDrawing" Target="../drawings/vmlDrawingHF1.vml"/></Relationships>)"};
  SessionRegistry registry;
  OpenCommand command;
  command.path = write_package(dir, "hf.xlsx", workbook_entries({sheet})).string();
  auto opened = handle_open(registry, command, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const ReadMediaCommand read{opened->session_id, "hf-picture-0-lh"};
  auto before = handle_read_media(registry, read);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), EngineError::invalid_request("Unknown workbook image."));
  EngineResult<ReadRangeResult> range;
  ASSERT_TRUE(pelto::test::eventually([&] {
    range = handle_read_range(
        registry, ReadRangeCommand{opened->session_id, opened->sheets[0].id, {0, 0, 0, 0}});
    return !range || range->indexing_complete;
  }));
  ASSERT_TRUE(range.has_value());
  ASSERT_TRUE(range->page_setup.has_value());
  ASSERT_EQ(range->page_setup->header_footer_pictures.size(), 1u);
  EXPECT_EQ(range->page_setup->odd_header, "&L&G");
  auto after = handle_read_media(registry, read);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->base64, "aGYgcG5n");
  EXPECT_EQ(after->media_type, "image/png");
}

}  // namespace
}  // namespace xlsx_engine
