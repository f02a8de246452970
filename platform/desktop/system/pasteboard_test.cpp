#include "platform/desktop/system/pasteboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/desktop/system/clipboard.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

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

}  // namespace
}  // namespace pelto::desktop
