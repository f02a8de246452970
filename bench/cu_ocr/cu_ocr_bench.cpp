// Text recognition of observation screenshots beside the tesseract command line on the same
// files: 10 distinct rendered 1280 x 800 JPEGs recognised once each through ocr_with_cache
// (a fresh recogniser, so its one model load is counted) against one tesseract run per image
// with the same languages and page segmentation (each run loads its models again). The two
// sides alternate, round by round, and each round's ratio is kept; then one key repeated,
// served from the cache.
//
//   bench_cu_ocr [rounds]        the paired runs and the cached key (default 5 rounds)
//   bench_cu_ocr prepare <dir>   writes shot0.jpg ... shot9.jpg and languages.txt
//   bench_cu_ocr recognise <dir> our side alone, for timing the whole process from outside

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/observe/ocr.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/system/tesseract_recognizer.hpp"

extern char** environ;

namespace {

namespace cu = pelto::node_runtime::computer_use;
namespace pd = pelto::desktop;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 10;
constexpr const char* kTesseract = "/usr/bin/tesseract";

const char* const kWords[] = {"Invoice",  "Customer", "Payment", "Shipping", "Account",
                              "Settings", "Reports",  "Archive", "Profile",  "Calendar",
                              "Messages", "Billing",  "Orders",  "Library",  "Network"};

pd::SceneElement element(double x, double y, const char* role, std::string text, double size) {
  pd::SceneElement e;
  e.frame = {x, y, 260, 28};
  e.role = role;
  (e.role == "AXButton" ? e.title : e.value) = std::move(text);
  e.font_size = size;
  return e;
}

// Two windows of labels, buttons and fields over a backdrop; every image's texts differ.
pd::Scene scene(int n) {
  pd::Scene s;
  s.displays.push_back({1, {0, 0, 1280, 800}, 2.0, true});
  for (int w = 0; w < 2; ++w) {
    pd::SceneWindow window;
    window.number = 10 + w;
    window.owner = w == 0 ? "Books" : "Mail";
    window.title = fmt::format("{} {} overview", kWords[(n + w) % 15], 2020 + n);
    window.bounds = {40.0 + w * 620 + n * 3, 40.0 + w * 60, 580, 620};
    window.color = w == 0 ? 0xf4f4f4 : 0xdde4ee;
    for (int k = 0; k < 9; ++k) {
      const char* role = k % 3 == 0 ? "AXButton" : (k % 3 == 1 ? "AXStaticText" : "AXTextField");
      window.elements.push_back(element(window.bounds.x + 20, window.bounds.y + 50 + k * 60, role,
                                        fmt::format("{} {} of {}", kWords[(n * 3 + k + w) % 15],
                                                    n * 100 + k * 7 + w, kWords[(k + 5) % 15]),
                                        13 + (k % 3)));
    }
    s.windows.push_back(std::move(window));
  }
  pd::SceneWindow backdrop;
  backdrop.number = 1;
  backdrop.owner = "Finder";
  backdrop.bounds = {0, 0, 1280, 800};
  backdrop.color = 0xececec;
  s.windows.push_back(std::move(backdrop));
  return s;
}

std::string observation_jpeg(int n) {
  const pd::Scene s = scene(n);
  auto shot = cu::encode_screenshot_jpeg(pd::to_rgba(pd::capture_display(s, s.displays[0])), {});
  return std::move(shot.value().jpeg);
}

std::string languages() {
  const std::vector<std::string> tags = {"zh-Hans", "zh-Hant", "en-US"};
  return pd::tesseract_languages(tags, pd::default_tessdata()).value_or("eng");
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> prepare(const std::string& dir) {
  std::vector<std::string> files;
  for (int n = 0; n < kImages; ++n) {
    files.push_back(fmt::format("{}/shot{}.jpg", dir, n));
    write(files.back(), observation_jpeg(n));
  }
  write(dir + "/languages.txt", languages() + "\n");
  return files;
}

// Our side: a fresh recogniser and cache, each image recognised once through the awaitable
// that observe awaits. Answers the number of elements read.
std::size_t ours(pelto::async::Runtime& rt, const std::vector<std::string>& jpegs) {
  const cu::OcrServices services{std::make_shared<cu::OcrCache>(),
                                 std::make_shared<pd::TesseractRecognizer>()};
  std::size_t elements = 0;
  for (const std::string& jpeg : jpegs) {
    cu::OcrRequest request;
    request.image = jpeg;
    request.width = 1280;
    request.height = 800;
    auto result = rt.block_on(
        cu::ocr_with_cache(pelto::encoding::sha256_hex(jpeg), std::move(request), services));
    if (result && *result) elements += (*result)->elements.size();
  }
  return elements;
}

// The command line once per image, as a user would run it; waits for each.
bool cli(const std::vector<std::string>& files, const std::string& langs) {
  const std::string psm = std::to_string(pd::kSparseTextSegmentation);
  for (const std::string& file : files) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kTesseract, file, "-", "--psm", psm, "-l", langs};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kTesseract, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || status != 0) return false;
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int paired(int rounds) {
  char dir_template[] = "/tmp/bench_cu_ocr.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  const auto files = prepare(dir);
  std::vector<std::string> jpegs;
  for (const auto& f : files) jpegs.push_back(read(f));
  const std::string langs = languages();
  pelto::async::Runtime rt{2};

  std::vector<double> our_times, cli_times, ratios;
  std::size_t elements = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    elements = ours(rt, jpegs);
    const double a = seconds_since(start);
    start = Clock::now();
    if (!cli(files, langs)) {
      std::fprintf(stderr, "tesseract failed\n");
      return 1;
    }
    const double b = seconds_since(start);
    our_times.push_back(a);
    cli_times.push_back(b);
    ratios.push_back(a / b);
    std::printf("round %d: ours %.3f s, tesseract %.3f s, ratio %.3f\n", r + 1, a, b, a / b);
  }
  std::printf("%d images, %zu elements, languages %s, page segmentation %d\n", kImages, elements,
              langs.c_str(), pd::kSparseTextSegmentation);
  std::printf("median: ours %.3f s, tesseract %.3f s, ratio %.3f\n", median(our_times),
              median(cli_times), median(ratios));

  // One key again and again: each call after the first is a cache hit.
  const cu::OcrServices services{std::make_shared<cu::OcrCache>(), pd::text_recognizer()};
  cu::OcrRequest request;
  request.image = jpegs[0];
  request.width = 1280;
  request.height = 800;
  const std::string key = pelto::encoding::sha256_hex(jpegs[0]);
  auto first = rt.block_on(cu::ocr_with_cache(key, request, services));
  constexpr int kHits = 2000;
  auto hits = [](cu::OcrServices services, std::string key, cu::OcrRequest request,
                 int count) -> pelto::async::Task<double> {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto op = cu::ocr_with_cache(key, request, services);
      auto hit = co_await std::move(op);
      if (!hit || !*hit) co_return -1;
    }
    co_return seconds_since(start);
  };
  const double hit_seconds = rt.block_on(hits(services, key, request, kHits));
  std::printf("cached key: %.1f us a call (%d calls awaited in one task, %zu elements each)\n",
              hit_seconds * 1e6 / kHits, kHits, first && *first ? (*first)->elements.size() : 0);
  for (const auto& f : files) std::remove(f.c_str());
  std::remove((std::string(dir) + "/languages.txt").c_str());
  rmdir(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc > 2) {
    prepare(argv[2]);
    return 0;
  }
  if (mode == "recognise" && argc > 2) {
    std::vector<std::string> jpegs;
    for (int n = 0; n < kImages; ++n)
      jpegs.push_back(read(fmt::format("{}/shot{}.jpg", argv[2], n)));
    pelto::async::Runtime rt{2};
    std::printf("%zu elements\n", ours(rt, jpegs));
    return 0;
  }
  return paired(mode.empty() ? 5 : std::max(1, std::atoi(mode.c_str())));
}
