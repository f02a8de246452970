#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/desktop/capture.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/image_codec.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/desktop/processes.hpp"
#include "platform/desktop/scene.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

std::uint32_t pixel_at(const CapturedImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.bgra.data()) +
                  std::size_t{y} * image.bytes_per_row + std::size_t{x} * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(Pasteboard, WritesMoveTheChangeCountAndReplaceTheItems) {
  auto board = std::make_shared<Pasteboard>();
  auto clipboard = open_clipboard(board);
  ASSERT_TRUE(clipboard.has_value());
  EXPECT_EQ(clipboard->get_text().error().code, DesktopError::Code::Unavailable);
  ASSERT_TRUE(clipboard->set_text("hello"));
  EXPECT_EQ(board->change_count(), 1);
  EXPECT_EQ(clipboard->get_text().value(), "hello");

  const RgbaImage image{3, 2,
                        std::string("\x01\x02\x03\xff\x04\x05\x06\x80\x07\x08\x09\x00"
                                    "\x0a\x0b\x0c\xff\x0d\x0e\x0f\xff\x10\x11\x12\xff",
                                    24)};
  ASSERT_TRUE(clipboard->set_image(image));
  EXPECT_EQ(board->change_count(), 2);
  EXPECT_EQ(clipboard->get_text().error().code, DesktopError::Code::Unavailable);
  auto back = clipboard->get_image();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->pixels, image.pixels);

  board->clear_contents();
  board->set_data(kPasteboardPng, "\x89PNG\r\n\x1a\n broken");
  EXPECT_EQ(clipboard->get_image().error().code, DesktopError::Code::Malformed);
}

// An item read from a pipe (spliced into a store) or from a file (read through a buffer), into
// a store another instance then reads and into memory; past the limit nothing changes.
TEST(Pasteboard, AnItemIsTakenFromADescriptorAndAStoreHandsOutItsBytesInPlace) {
  pelto::test::TempDir dir;
  const auto input = [&](bool pipe, std::string_view bytes) {
    if (!pipe) {
      return files::UniqueFd(::open(dir.write("input", bytes).c_str(), O_RDONLY | O_CLOEXEC));
    }
    auto ends = files::make_pipe();
    EXPECT_EQ(files::write_fully(ends->write.get(), bytes), 0);
    return std::move(ends->read);
  };
  const std::vector<PasteboardItem> size_item{{"pelto.image-size", "3 2"}};
  for (const bool stored : {true, false}) {
    for (const bool pipe : {true, false}) {
      const std::string name =
          std::string(stored ? "store" : "memory") + (pipe ? ", pipe" : ", file");
      std::filesystem::remove_all(dir / "board");
      std::filesystem::create_directory(dir / "board");
      auto board = stored ? Pasteboard(dir / "board") : Pasteboard();
      board.set_data(kPasteboardText, "old");
      auto done =
          board.replace_contents_from(kPasteboardPng, input(pipe, "image").get(), 5, size_item);
      ASSERT_TRUE(done) << name << ": " << done.error().message;
      EXPECT_EQ(*done, 1) << name;
      const auto items =
          std::vector<PasteboardItem>{{std::string(kPasteboardPng), "image"}, size_item[0]};
      EXPECT_EQ(board.items(), items) << name;

      auto longer =
          board.replace_contents_from(kPasteboardText, input(pipe, "123456").get(), 5, {});
      ASSERT_FALSE(longer) << name;
      EXPECT_EQ(longer.error().code, DesktopError::Code::TooLarge) << name;
      EXPECT_EQ(board.change_count(), 1) << name;
      EXPECT_EQ(board.items(), items) << name;
      if (!stored) {
        EXPECT_FALSE(board.stored_data(kPasteboardPng)) << name;
        continue;
      }
      EXPECT_EQ(Pasteboard(dir / "board").items(), items) << name;
      // The range still reads the bytes once a later change has replaced the store.
      auto range = board.stored_data(kPasteboardPng);
      ASSERT_TRUE(range) << name;
      board.replace_contents({{std::string(kPasteboardPng), "later"}});
      std::string bytes(range->size, '\0');
      EXPECT_EQ(
          ::pread(range->file.get(), bytes.data(), bytes.size(), static_cast<off_t>(range->offset)),
          5)
          << name;
      EXPECT_EQ(bytes, "image") << name;
      EXPECT_FALSE(board.stored_data(kPasteboardText)) << name;
      EXPECT_EQ(board.stored_data(kPasteboardPng)->size, 5u) << name;
    }
  }
}

TEST(Pasteboard, ItemsKeepTheirTypesInOrderAcrossProcessesSharingTheStore) {
  pelto::test::TempDir dir;
  Pasteboard writer(dir.path()), reader(dir.path());
  const std::vector<PasteboardObject> items = {
      {{{"public.utf8-plain-text", "a"}, {"public.html", "<i>a</i>"}}},
      {{{"public.png", std::string("\0\xff", 2)}}}};
  EXPECT_EQ(writer.prepare_for_new_contents(kPasteboardCurrentHostOnly), 1);
  ASSERT_TRUE(writer.write_objects(items));
  EXPECT_EQ(reader.change_count(), 1);  // a write after the preparation is part of that change
  EXPECT_EQ(reader.objects(), items);
  EXPECT_EQ(reader.object_data(1, "public.png"), std::string("\0\xff", 2));
  EXPECT_EQ(reader.object_data(0, "public.png"), std::nullopt);
  EXPECT_EQ(reader.data("public.html"), "<i>a</i>");  // the flat view still reads every type
  EXPECT_EQ(writer.preparations(), std::vector<std::uint64_t>{1});

  PasteboardFaults faults;
  faults.unreadable_types = {"public.html"};
  faults.refuse_writes = true;
  reader.set_faults(faults);
  EXPECT_EQ(reader.object_data(0, "public.html"), std::nullopt);
  EXPECT_FALSE(reader.write_objects(items));
  EXPECT_EQ(writer.objects(), items);
}

TEST(ImageCodec, DecodesByContentAndRefusesForgedSizesBeforeDecoding) {
  pelto::test::TempDir dir;
  RgbaImage image{16, 8, std::string(16 * 8 * 4, '\x7f')};
  auto png = encode_png(image);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(image_kind(*png), ImageKind::Png);
  EXPECT_EQ(decode_image(*png)->pixels, image.pixels);
  std::string forged = *png;
  forged[16] = forged[17] = forged[20] = forged[21] = '\x7f';  // about 2 G x 2 G pixels
  EXPECT_EQ(decode_image(forged).error(), "image too large");
  EXPECT_EQ(decode_image("GIF89a").error(), "unsupported image format");

  // A JPEG made by the system's own encoder decodes to its size.
  const auto jpeg = dir.path() / "x.jpg";
  if (std::system(("/usr/bin/ffmpeg -v error -f lavfi -i color=c=red:size=40x24 -frames:v 1 -y " +
                   jpeg.string())
                      .c_str()) == 0) {
    std::ifstream in(jpeg, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 40u);
    EXPECT_EQ(decoded->height, 24u);
    EXPECT_GT(static_cast<unsigned char>(decoded->pixels[0]), 200);
  }
}

TEST(Capture, RendersWindowsOverTheDisplaysAtTheirScale) {
  auto scene = parse_scene(R"({
    "displays": [{"id": 1, "bounds": [0, 0, 200, 100], "scale": 2},
                 {"id": 2, "bounds": [200, 0, 100, 100], "scale": 1, "main": true}],
    "windows": [{"number": 3, "owner": "A", "bounds": [10, 10, 50, 40], "color": "#ff0000"},
                {"number": 4, "owner": "B", "bounds": [0, 0, 100, 100], "color": "#00ff00"}],
    "frontmost": "B"})");
  ASSERT_TRUE(scene.has_value()) << scene.error();
  EXPECT_EQ(scene->main_display()->id, 2u);
  EXPECT_EQ(scene->frontmost_window()->number, 4u);
  auto first = capture_display(*scene, scene->displays[0]);
  EXPECT_EQ(first.width, 400u);
  EXPECT_EQ(first.height, 200u);
  EXPECT_GT(first.bytes_per_row, first.width * 4);
  // The front window covers the one behind it; below the title bar it has its own colour.
  EXPECT_EQ(pixel_at(first, 2 * 30, 2 * 45), 0xff0000u);
  EXPECT_EQ(pixel_at(first, 2 * 80, 2 * 60), 0x00ff00u);
  // Its title bar is a shade darker.
  EXPECT_EQ(pixel_at(first, 2 * 80, 2 * 5), 0x00ef00u);
  auto window = capture_window(*scene, 3);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->width, 100u);
  EXPECT_EQ(window->height, 80u);
  EXPECT_FALSE(capture_window(*scene, 9).has_value());

  EXPECT_FALSE(parse_scene(R"({"displays": [{"id": 1, "bounds": [0, 0]}]})").has_value());
  EXPECT_EQ(default_scene().displays.at(0).bounds, (Rect{0, 0, 1440, 900}));
}

TEST(StandInTools, ScreencaptureWritesTheAskedAreaAndRefusesAMissingDisplay) {
  pelto::test::TempDir dir;
  const std::string tool = std::string(PELTO_DESKTOP_TOOLS_DIR) + "/screencapture";
  const auto out = dir.path() / "shot.png";
  ASSERT_EQ(std::system((tool + " -x -R 0,0,30,20 " + out.string()).c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  auto size = image_dimensions(png);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 60u);  // the default display is at scale 2
  EXPECT_EQ(size->height, 40u);
  const int status = std::system((tool + " -x -D 2 " + out.string() + " 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string ffmpeg = std::string(PELTO_DESKTOP_TOOLS_DIR) + "/ffmpeg";
  const int refused =
      std::system((ffmpeg + " -f x11grab -i :0 " + out.string() + " 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 1);
}

TEST(Processes, StatRecordsAreReadWhateverTheNameHolds) {
  pelto::test::TempDir root;
  root.write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  // Field 22 (start) is 250 ticks after boot; the name holds blanks and a parenthesis.
  root.write("42/stat",
             "42 (we(ird) name) S 7 42 42 0 -1 0 0 0 0 0 30 12 0 0 20 0 1 0 250 8192000 300 0 0\n");
  root.write("42/status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n");
  root.write("42/cmdline", std::string("prog\0--flag\0\xff\0", 14));
  root.write("43/stat", "43 (short) S 1 2\n");
  ProcProcessTable table(root.path());
  auto r = table.read(42, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  const ProcessRecord& p = **r;
  EXPECT_EQ(p.name, "we(ird) name");
  EXPECT_EQ(p.state, 'S');
  EXPECT_EQ(p.ppid, 7);
  EXPECT_EQ(p.uid, 1000u);
  EXPECT_EQ(p.cpu_ticks, 42u);
  EXPECT_EQ(p.virtual_bytes, 8192000u);
  EXPECT_EQ(p.rss_bytes, 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  const auto hz = table.ticks_per_second();
  EXPECT_EQ(p.start.seconds, 1700000000 + static_cast<std::int64_t>(250 / hz));
  EXPECT_EQ(p.args, (std::vector<std::string>{"prog", "--flag", "\xEF\xBF\xBD"}));
  EXPECT_EQ(table.read(43, false).error().code, DesktopError::Code::Malformed);
  EXPECT_EQ(table.read(44, false).value(), std::nullopt);
  // A listing leaves out what it cannot read, so one bad record does not hide the rest.
  auto all = table.list(false);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().pid, 42);

  auto faulty =
      std::make_shared<FaultyProcessTable>(std::make_shared<ProcProcessTable>(root.path()));
  faulty->deny(42);
  EXPECT_EQ(faulty->read(42, false).error().code, DesktopError::Code::PermissionDenied);
  EXPECT_TRUE(faulty->list(false)->empty());
}

}  // namespace
}  // namespace pelto::desktop
