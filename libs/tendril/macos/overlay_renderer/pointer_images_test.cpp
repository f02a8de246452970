#include "tendril/macos/overlay_renderer/pointer_images.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tendril/macos/overlay_renderer/overlay_test_fixture.hpp"

namespace tendril::macos::overlay_renderer {
namespace {

struct Png {
  std::string name;
  int width = 16, height = 16;
  std::string colour = "#ff0000ff";
  std::size_t bytes = 0;  // padded to exactly this many with a text chunk; 0: as Pillow writes
};

class PointerImageTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3 with Pillow");
  }

  // The files written by Pillow into the test's folder.
  void pillow(const std::vector<Png>& files) {
    json specs = json::array();
    for (const auto& f : files)
      specs.push_back({(dir_ / f.name).string(), f.width, f.height, f.colour, f.bytes});
    dir_.write("specs.json", specs.dump());
    const auto made = pelto::test::run_command("/usr/bin/python3 - '" +
                                               (dir_ / "specs.json").string() + R"(' <<'PY' 2>&1
import io, json, sys
from PIL import Image
from PIL.PngImagePlugin import PngInfo
for path, w, h, colour, total in json.load(open(sys.argv[1])):
    def save(info=None):
        out = io.BytesIO()
        Image.new("RGBA", (w, h), colour).save(out, "PNG", pnginfo=info)
        return out.getvalue()
    data = save()
    if total:
        info = PngInfo()
        info.add_text("pad", "x" * (total - len(data) - 16))
        data = save(info)
        assert len(data) == total, (path, len(data))
    open(path, "wb").write(data)
PY
)");
    ASSERT_EQ(made.status, 0) << made.out;
  }

  // The pointer as the frame after a one-point run shows it.
  json shown(std::uint8_t flags = 0) {
    EXPECT_TRUE(run({{500, 400, 0}}, params(flags)));
    return tick()["pointer"];
  }
  static std::uint64_t reads(const json& pointer) {
    return pointer["image"]["reads"].get<std::uint64_t>();
  }

  // Rewrites the file in place (same inode) and puts its modification time back.
  void replace_keeping_identity(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
      std::ofstream out(path, std::ios::binary | std::ios::in);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
  }
  // A new modification time, as touch gives.
  void touch(const std::string& name) {
    const auto path = dir_ / name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(PointerImageTest, OnlyRegularPngFilesWithinTheSizeLimitsAreShown) {
  pillow({{"max.png", 1024, 1024},
          {"wide.png", 1025, 1},
          {"tall.png", 1, 1025},
          {"limit.png", 16, 16, "#ff0000ff", 2'097'152},
          {"over.png", 16, 16, "#ff0000ff", 2'097'153}});
  dir_.write("empty.png", "");
  std::filesystem::create_directory(dir_ / "folder.png");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"max.png", true},     {"wide.png", false}, {"tall.png", false},
      {"limit.png", true},   {"over.png", false}, {"empty.png", false},
      {"folder.png", false}, {"fifo.png", false}, {"missing.png", false}};
  for (const auto& [name, loads] : cases) {
    ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / name).c_str(), 0, 0));
    const json p = shown();
    EXPECT_EQ(p["arrow"], !loads) << name;
    EXPECT_EQ(p["image"]["shown"].is_null(), !loads) << name;
  }
}

TEST_F(PointerImageTest, AFileIsReadAgainOnlyWhenItsIdentityChanges) {
  pillow({{"red.png", 16, 16, "#ff0000ff", 200}, {"blue.png", 16, 16, "#0000ffff", 200}});
  const std::string blue = dir_.read("blue.png");
  ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / "red.png").c_str(), 0, 0));
  json p = shown();
  EXPECT_EQ(p["image"]["shown"]["centre"], "#ff0000ff");
  const auto first = reads(p);
  EXPECT_EQ(reads(shown()), first);  // the same identity: not read again

  replace_keeping_identity("red.png", blue);
  p = shown();
  EXPECT_EQ(p["image"]["shown"]["centre"], "#ff0000ff");
  EXPECT_EQ(reads(p), first);

  touch("red.png");
  p = shown();
  EXPECT_EQ(p["image"]["shown"]["centre"], "#0000ffff");
  EXPECT_EQ(reads(p), first + 1);
}

TEST_F(PointerImageTest, AFailedImageFallsBackToTheArrowAndIsNotReadAgainUntilItChanges) {
  pillow({{"good.png", 16, 16, "#00ff00ff", 200}});
  const std::string good = dir_.read("good.png");
  std::string broken = good;
  broken[1] = 'X';  // no PNG signature, same size
  dir_.write("cursor.png", broken);
  ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / "cursor.png").c_str(), 0, 0));
  json p = shown();
  EXPECT_TRUE(p["arrow"]);
  const auto first = reads(p);
  EXPECT_EQ(reads(shown()), first);

  replace_keeping_identity("cursor.png", good);
  p = shown();
  EXPECT_TRUE(p["arrow"]);
  EXPECT_EQ(reads(p), first);

  touch("cursor.png");
  p = shown();
  EXPECT_FALSE(p["arrow"]);
  EXPECT_EQ(p["image"]["shown"]["centre"], "#00ff00ff");
  EXPECT_EQ(reads(p), first + 1);
}

TEST_F(PointerImageTest, TheImageIsFittedAroundItsClampedHotspotInsideThePointerWindow) {
  pillow({{"small.png", 40, 40}, {"square.png", 64, 64}});
  // A hotspot beyond the right edge and above the top is put on the top-right corner.
  ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / "small.png").c_str(), 100, -5));
  json image = shown()["image"]["shown"];
  EXPECT_EQ(image["anchor"], json::array({1, 1}));
  EXPECT_EQ(image["size"], json::array({40, 40}));
  EXPECT_EQ(image["pixels"], json::array({80, 80}));  // the display's backing scale of 2

  // At size 4 the image would reach 256 points right of the tip, where 152 are left.
  const TendrilCursorStyle large{1, 1, 1, 0.07, 0.07, 0.09, 0.26, 0.6, 1.0, 4.0};
  tendril_cursor_overlay_style(&large);
  ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / "square.png").c_str(), 0, 0));
  const json p = shown();
  EXPECT_EQ(p["scale"], 4);
  EXPECT_EQ(p["image"]["shown"]["size"], json::array({152, 152}));
  EXPECT_EQ(p["image"]["shown"]["pixels"], json::array({304, 304}));
  EXPECT_EQ(p["image"]["shown"]["anchor"], json::array({0, 1}));
}

TEST_F(PointerImageTest, SlotsAreZeroAndOneAndANullPathClearsOne) {
  pillow({{"a.png"}});
  EXPECT_FALSE(tendril_cursor_overlay_image(2, (dir_ / "a.png").c_str(), 0, 0));
  EXPECT_FALSE(tendril_cursor_overlay_image(-1, (dir_ / "a.png").c_str(), 0, 0));
  EXPECT_FALSE(tendril_cursor_overlay_image(0, "/tmp/\xff.png", 0, 0));
  ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / "a.png").c_str(), 0, 0));
  EXPECT_FALSE(shown()["arrow"]);
  EXPECT_TRUE(tendril_cursor_overlay_image(0, nullptr, 0, 0));
  EXPECT_TRUE(shown()["arrow"]);
}

TEST_F(PointerImageTest, ThePointingSlotShowsAtTheLastPointAndTheArrowSlotReturnsLater) {
  pillow({{"arrow.png", 16, 16, "#ff0000ff"}, {"hand.png", 16, 16, "#0000ffff"}});
  ASSERT_TRUE(tendril_cursor_overlay_image(0, (dir_ / "arrow.png").c_str(), 0, 0));
  ASSERT_TRUE(tendril_cursor_overlay_image(1, (dir_ / "hand.png").c_str(), 0, 0));
  const std::vector<TendrilCursorPoint> path{{100, 100, 0}, {300, 300, 0}, {300, 300, 1}};
  ASSERT_TRUE(run(path, params(kTendrilCursorPointAtEnd | kTendrilCursorReleaseAfter)));
  auto log = frames();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["pointer"]["image"]["shown"]["slot"], 0);
  EXPECT_EQ(log[1]["pointer"]["image"]["shown"]["slot"], 1);
  EXPECT_EQ(log[1]["pointer"]["image"]["shown"]["centre"], "#0000ffff");
  advance(0.349);
  EXPECT_EQ(tick()["pointer"]["image"]["selected"], 1);
  advance(0.001);
  EXPECT_EQ(tick()["pointer"]["image"]["selected"], 0);

  // A selection during the delay (here the next run's, which changes nothing) cancels it.
  ASSERT_TRUE(run(path, params(kTendrilCursorPointAtEnd | kTendrilCursorReleaseAfter)));
  ASSERT_TRUE(run(path, params(kTendrilCursorPointAtEnd)));
  advance(1);
  EXPECT_EQ(tick()["pointer"]["image"]["selected"], 1);
  // Flag 0x20 starts the next run from slot 0.
  ASSERT_TRUE(run({{50, 50, 0}, {60, 60, 0}}, params(kTendrilCursorArrowFirst)));
  EXPECT_EQ(last_frame()["pointer"]["image"]["shown"]["slot"], 0);
}

}  // namespace
}  // namespace tendril::macos::overlay_renderer
