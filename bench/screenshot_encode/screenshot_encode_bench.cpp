// Timed from outside with hyperfine beside Pillow encoding the same pixels:
//   prepare <dir>   renders a 5120 x 2880 capture (BGRA, padded rows) and its RGBA pixels
//   one <dir>       the capture to RGBA and PNG, as the region selection does for one display
//   pair <dir>      two such captures, each encoded on a thread of its own
// Pillow reads the RGBA file; ours reads the BGRA one (each display's on its own thread), so
// both start from bytes on disk.

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/screenshot/monitor_capture.hpp"
#include "platform/desktop/scene/capture.hpp"

namespace {

namespace ps = pelto::app::screenshot;
namespace pd = pelto::desktop;

constexpr std::uint32_t kWidth = 5120, kHeight = 2880, kRowBytes = kWidth * 4 + 64;

pd::Scene scene_of(std::size_t displays) {
  pd::Scene scene;
  for (std::size_t i = 0; i < displays; ++i) {
    scene.displays.push_back(
        {static_cast<std::uint32_t>(i + 1), {2560.0 * i, 0, 2560, 1440}, 2.0, i == 0});
  }
  scene.windows.push_back(
      {7, "Notes", 0, "Untitled", {200, 120, 1400, 900}, 0, true, 0x3366cc, {}, {}});
  scene.windows.push_back(
      {8, "Mail", 0, "Inbox", {900, 400, 1300, 800}, 0, true, 0xcc6633, {}, {}});
  return scene;
}

std::string read_file(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
  }
  return bytes;
}

int prepare(const std::string& dir) {
  const auto scene = scene_of(1);
  auto image = pd::capture_display(scene, scene.displays[0]);
  if (image.width != kWidth || image.height != kHeight) return 1;
  // Padded rows, as the window server hands captures over.
  std::string padded(std::size_t{kRowBytes} * kHeight, '\0');
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    padded.replace(std::size_t{y} * kRowBytes, std::size_t{kWidth} * 4,
                   image.bgra.data() + std::size_t{y} * image.bytes_per_row,
                   std::size_t{kWidth} * 4);
  }
  std::ofstream(dir + "/capture.bgra", std::ios::binary) << padded;
  image.bytes_per_row = kRowBytes;
  image.bgra = std::move(padded);
  std::ofstream(dir + "/capture.rgba", std::ios::binary) << pd::to_rgba(image).pixels;
  return 0;
}

int encode(const std::string& dir, std::size_t displays) {
  // The inputs are read side by side, so the figure is the conversion and encoding rather
  // than the bench's own file reading.
  std::vector<pd::CapturedImage> captures(displays);
  {
    std::vector<std::thread> readers;
    for (auto& capture : captures) {
      readers.emplace_back([&capture, &dir] {
        capture = {kWidth, kHeight, kRowBytes, read_file(dir + "/capture.bgra")};
      });
    }
    for (auto& reader : readers) reader.join();
  }
  for (const auto& capture : captures) {
    if (capture.bgra.size() != std::size_t{kRowBytes} * kHeight) return 1;
  }
  auto monitors = ps::capture_all_monitors(
      scene_of(displays),
      [&](const pd::Display& d) -> std::expected<pd::CapturedImage, std::string> {
        return std::move(captures[d.id - 1]);
      });
  if (!monitors || monitors->size() != displays) return 1;
  std::size_t bytes = 0;
  for (const auto& m : *monitors) bytes += m->png ? m->png->size() : 0;
  std::printf("%zu\n", bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "prepare") return prepare(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "one") return encode(argv[2], 1);
  if (argc >= 3 && std::string(argv[1]) == "pair") return encode(argv[2], 2);
  std::fprintf(stderr, "usage: bench_screenshot_encode prepare|one|pair DIR\n");
  return 2;
}
