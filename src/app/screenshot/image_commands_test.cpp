#include "app/screenshot/image_commands.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "common/encoding/encoding.hpp"
#include "common/files/faulty_env.hpp"
#include "platform/desktop/system/clipboard.hpp"
#include "platform/desktop/system/image_codec.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::screenshot {
namespace {

namespace fw = pelto::framework;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fw::Headers save_headers(std::string_view path) {
  return {{"X-Save-Path", encoding::base64_encode(path)}, {"X-Request-Id", "r1"}};
}

const fw::InvokeBody kJsonBody{std::in_place_index<0>};  // a JSON body (null)

std::string error_of(const framework::Result<>& r) { return r ? "<ok>" : r.error().message; }

TEST(RawImageBody, ChecksHeaderThenBodyKindThenEmptiness) {
  struct Case {
    fw::Headers headers;
    fw::InvokeBody body;
    std::string error;
  };
  const std::vector<Case> cases{
      {{}, std::string("png"), "missing X-Request-Id header"},
      {{{"X-Request-Id", "r\x7F"}}, std::string("png"), "missing X-Request-Id header"},
      {{{"X-Request-Id", "r\xC3\xA9"}}, std::string("png"), "missing X-Request-Id header"},
      {{{"X-Request-Id", "r"}}, kJsonBody, "expected raw binary IPC body"},
      {{{"X-Request-Id", "r"}}, std::string(), "Empty image payload"},
      {{}, kJsonBody, "missing X-Request-Id header"},
  };
  for (const auto& c : cases) {
    auto r = read_raw_image_body(c.headers, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto ok = read_raw_image_body({{"x-request-id", "a\tb c"}}, std::string("\0\1", 2));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->request_id, "a\tb c");
  EXPECT_EQ(ok->bytes, std::string("\0\1", 2));
}

class SaveScreenshot : public pelto::test::TempDirTest {};

TEST_F(SaveScreenshot, ChecksRunInOrderWithTheirTexts) {
  const std::string body = "PNGBYTES";
  const auto target = (temp_path() / "shot.png").string();
  struct Case {
    fw::Headers headers;
    fw::InvokeBody body;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"X-Request-Id", "r"}}, body, "missing X-Save-Path header"},
      {{{"X-Save-Path", "a\x80"}, {"X-Request-Id", "r"}}, body, "missing X-Save-Path header"},
      {{{"X-Save-Path", "%%%"}, {"X-Request-Id", "r"}}, kJsonBody, "invalid X-Save-Path: "},
      {{{"X-Save-Path", encoding::base64_encode("/tmp/\xFF")}}, body, "path utf8: "},
      {{{"X-Save-Path", encoding::base64_encode(" \t\n ")}}, body, "Save path is empty"},
      {{{"X-Save-Path", encoding::base64_encode(target)}}, body, "missing X-Request-Id header"},
      {save_headers(target), kJsonBody, "expected raw binary IPC body"},
      {save_headers(target), std::string(), "Empty image payload"},
  };
  for (const auto& c : cases) {
    auto err = error_of(save_screenshot_to_path(c.headers, c.body));
    EXPECT_TRUE(err.starts_with(c.error)) << err << " / " << c.error;
  }
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SaveScreenshot, WritesTheBodyAndReplacesAnExistingFileOrLink) {
  const auto target = temp_path() / "shot.png";
  std::string bytes("\x89PNG\0\1\2", 7);
  ASSERT_EQ(error_of(save_screenshot_to_path(save_headers(target.string()), bytes)), "<ok>");
  EXPECT_EQ(read_file(target), bytes);

  // A link at the target is replaced by the file; what it pointed to stays as it was.
  const auto elsewhere = temp_path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep";
  const auto link = temp_path() / "link.png";
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(error_of(save_screenshot_file(link, "new")), "<ok>");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(elsewhere), "keep");
}

TEST_F(SaveScreenshot, RefusesFoldersAndMissingParentsAndKeepsTheOldFileOnFailure) {
  EXPECT_EQ(error_of(save_screenshot_file(temp_path() / "missing" / "a.png", "x")),
            "Failed to save screenshot: No such file or directory");
  fs::create_directory(temp_path() / "dir");
  EXPECT_EQ(error_of(save_screenshot_file(temp_path() / "dir", "x")),
            "Failed to save screenshot: Is a directory");

  const auto target = temp_path() / "old.png";
  std::ofstream(target, std::ios::binary) << "old contents";
  files::FaultyEnv env;
  env.fail(files::Call::Write, ENOSPC);
  EXPECT_EQ(error_of(save_screenshot_file(target, "new contents", env)),
            "Failed to save screenshot: No space left on device");
  EXPECT_EQ(read_file(target), "old contents");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(temp_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 2u);  // old.png and dir
}

class CopyToClipboard : public ::testing::Test {
 protected:
  static desktop::PasteboardFaults faults(std::optional<std::string> open,
                                          std::optional<std::string> write) {
    desktop::PasteboardFaults f;
    f.open = std::move(open);
    f.write = std::move(write);
    return f;
  }
  std::shared_ptr<desktop::Pasteboard> board_ = std::make_shared<desktop::Pasteboard>();
  fw::Headers headers_{{"X-Request-Id", "r"}};
};

TEST_F(CopyToClipboard, TextRoundTripsAndRefusalsGiveTheirTexts) {
  ASSERT_EQ(error_of(copy_text_to_clipboard("héllo\n", board_)), "<ok>");
  EXPECT_EQ(desktop::Clipboard(board_).get_text().value(), "héllo\n");

  board_->set_faults(faults(std::nullopt, "write refused"));
  EXPECT_EQ(error_of(copy_text_to_clipboard("x", board_)),
            "Failed to write text to clipboard: write refused");
  board_->set_faults(faults("no pasteboard", std::nullopt));
  EXPECT_EQ(error_of(copy_text_to_clipboard("x", board_)),
            "Failed to access clipboard: no pasteboard");
  desktop::RgbaImage pixel{1, 1, std::string("\1\2\3\4", 4)};
  EXPECT_EQ(error_of(copy_image_to_clipboard(headers_, desktop::encode_png(pixel).value(), board_)),
            "Failed to access clipboard: no pasteboard");
  board_->set_faults(faults(std::nullopt, "write refused"));
  EXPECT_EQ(error_of(copy_image_to_clipboard(headers_, desktop::encode_png(pixel).value(), board_)),
            "Failed to write image to clipboard: write refused");
}

TEST_F(CopyToClipboard, PngAndJpegLandAsRgbaOfTheirSize) {
  desktop::RgbaImage image{3, 2, {}};
  for (int i = 0; i < 6; ++i)
    image.pixels += std::string{char(i * 40), char(255 - i), char(i), '\xFF'};
  ASSERT_EQ(error_of(copy_image_to_clipboard(headers_, desktop::encode_png(image).value(), board_)),
            "<ok>");
  auto got = desktop::Clipboard(board_).get_image().value();
  EXPECT_EQ(got.width, 3u);
  EXPECT_EQ(got.pixels, image.pixels);

  pelto::test::TempDir dir;
  const auto jpeg = dir.path() / "photo.jpg";
  auto made = pelto::test::run_command(
      "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (37, 21), (200, 30, 90))"
      ".save('" +
      jpeg.string() + "', 'JPEG')\" 2>&1");
  PELTO_REQUIRE_PEER(made.status == 0, "python3-pil");
  ASSERT_EQ(error_of(copy_image_to_clipboard(headers_, read_file(jpeg), board_)), "<ok>");
  got = desktop::Clipboard(board_).get_image().value();
  EXPECT_EQ(got.width, 37u);
  EXPECT_EQ(got.height, 21u);
  EXPECT_EQ(got.pixels.size(), 37u * 21u * 4u);
}

TEST_F(CopyToClipboard, UndecodableAndHugeImagesAreRefusedBeforeDecoding) {
  EXPECT_TRUE(error_of(copy_image_to_clipboard(headers_, std::string("random bytes here"), board_))
                  .starts_with("Failed to decode PNG for clipboard: "));
  // A PNG header alone that claims 100000 x 100000 pixels.
  desktop::RgbaImage pixel{1, 1, std::string(4, '\0')};
  std::string png = desktop::encode_png(pixel).value();
  auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put_be32(16, 100000);
  put_be32(20, 100000);
  EXPECT_EQ(error_of(copy_image_to_clipboard(headers_, png, board_)),
            "Failed to decode PNG for clipboard: image too large");
  EXPECT_EQ(board_->change_count(), 0);
}

}  // namespace
}  // namespace pelto::app::screenshot
