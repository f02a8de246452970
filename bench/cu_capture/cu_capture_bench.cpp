// Timed from outside with hyperfine beside Pillow doing the same work:
//   prepare <dir>          renders a 2880 x 1800 display as padded BGRA rows (capture.bgra), a
//                          1280 x 800 screenshot of it (shot.jpg) and 150 element boxes
//   capture <dir> [n]      the capture to RGBA, scaled to 1280 x 800 and encoded at 75, n times
//   annotate <dir> [n]     3 secure fields redacted, then 150 boxes annotated, n times
// Pillow reads the same files, so both sides start from bytes on disk.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "node_runtime/domains/computer_use/observe/annotation.hpp"
#include "node_runtime/domains/computer_use/observe/redaction.hpp"
#include "node_runtime/domains/computer_use/observe/screen_capture.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/displays_adapter.hpp"

namespace {

namespace cu = pelto::node_runtime::computer_use;
namespace pd = pelto::desktop;
using nlohmann::json;

constexpr std::uint32_t kWidth = 2880, kHeight = 1800, kRowBytes = kWidth * 4 + 64;

pd::Scene scene() {
  pd::Scene s;
  s.displays.push_back({1, {0, 0, 1440, 900}, 2.0, true});
  s.windows.push_back({7, "Notes", 0, "Untitled", {120, 90, 700, 520}, 0, true, 0xf4f4f4, {}, {}});
  s.windows.push_back({8, "Mail", 0, "Inbox", {600, 300, 760, 540}, 0, true, 0xdde4ee, {}, {}});
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The file's padded rows served as the display's image.
class FileDisplay final : public pd::DisplayServices {
 public:
  explicit FileDisplay(std::string bgra) {
    auto b = std::make_shared<pd::DisplayImageBody>();
    b->width = kWidth;
    b->height = kHeight;
    b->bytes_per_row = kRowBytes;
    b->pixels = std::move(bgra);
    body_ = std::move(b);
  }
  pd::DisplayId main_display_id() override { return 1; }
  pd::CgError active_display_list(std::uint32_t, std::vector<pd::DisplayId>& out) override {
    out = {1};
    return pd::kCGErrorSuccess;
  }
  pd::Rect display_bounds(pd::DisplayId) override { return {0, 0, 1440, 900}; }
  std::size_t display_pixels_wide(pd::DisplayId) override { return 1440; }
  std::size_t display_pixels_high(pd::DisplayId) override { return 900; }
  std::size_t display_mode_pixel_width(pd::DisplayId) override { return kWidth; }
  pd::DisplayImageRef display_create_image(pd::DisplayId) override { return {alive_, body_}; }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> alive_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<const pd::DisplayImageBody> body_;
};

json boxes() {
  json elements = json::array();
  for (int i = 0; i < 150; ++i) {
    const double x = 20 + (i % 15) * 82, y = 30 + (i / 15) * 74;
    elements.push_back({{"bounds", {{"x", x}, {"y", y}, {"width", 64}, {"height", 40}}},
                        {"source", i % 3 == 0 ? "ocr" : "accessibility"}});
  }
  return elements;
}

const std::vector<cu::ScreenRect> kFields = {
    {300, 200, 520, 224}, {300, 260, 520, 284}, {700, 500, 900, 530}};

// The adapter whose display pixels are the file's; the display outlives it.
cu::testing::DisplaysAdapter adapter_over(FileDisplay& display) {
  return {pd::SimulatedDesktop::parse("{}").value(),
          std::shared_ptr<pd::DisplayServices>(std::shared_ptr<pd::DisplayServices>(), &display)};
}

int prepare(const std::string& dir) {
  // The renderer pads its rows as the window server does.
  auto image = pd::capture_display(scene(), scene().displays[0]);
  if (image.width != kWidth || image.height != kHeight || image.bytes_per_row != kRowBytes) {
    return 1;
  }
  std::ofstream(dir + "/capture.bgra", std::ios::binary) << image.bgra;
  FileDisplay display(std::move(image.bgra));
  auto shot = cu::capture_display(adapter_over(display), {0, {75, 1280, 1'150'000}});
  if (!shot || shot->width != 1280 || shot->height != 800) return 1;
  std::ofstream(dir + "/shot.jpg", std::ios::binary) << shot->jpeg;
  std::ofstream(dir + "/boxes.json") << boxes().dump();
  json fields = json::array();
  for (const auto& f : kFields) fields.push_back({f.left, f.top, f.right, f.bottom});
  std::ofstream(dir + "/fields.json") << fields.dump();
  return 0;
}

int capture(const std::string& dir, int runs) {
  FileDisplay display(read_file(dir + "/capture.bgra"));
  const auto adapter = adapter_over(display);
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto shot = cu::capture_display(adapter, {0, {75, 1280, 1'150'000}});
    if (!shot || shot->width != 1280 || shot->height != 800) return 1;
    bytes += shot->jpeg.size();
  }
  std::printf("%zu\n", bytes);
  return 0;
}

int annotate(const std::string& dir, int runs) {
  const std::string jpeg = read_file(dir + "/shot.jpg");
  const json elements = json::parse(read_file(dir + "/boxes.json"));
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto redacted = cu::redact_screenshot(jpeg, kFields);
    if (!redacted) return 1;
    auto annotated = cu::annotate_screenshot(*redacted, elements);
    if (annotated.element_count != 150) return 1;
    bytes += annotated.jpeg.size();
  }
  std::printf("%zu\n", bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[1] : "";
  const int runs = argc >= 4 ? std::atoi(argv[3]) : 1;
  if (mode == "prepare") return prepare(argv[2]);
  if (mode == "capture") return capture(argv[2], runs);
  if (mode == "annotate") return annotate(argv[2], runs);
  std::fprintf(stderr, "usage: bench_cu_capture prepare|capture|annotate DIR [RUNS]\n");
  return 2;
}
