// Text recognition over real captures: rendered scenes and a page that headless Chromium drew,
// read by Tesseract and checked against the renderer's own text boxes and against the line
// boxes the tesseract command line prints for the same JPEG.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/observe/ocr.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/system/tesseract_recognizer.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "platform/webview/webview_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

namespace pd = pelto::desktop;
using nlohmann::json;
using namespace std::chrono_literals;

// The languages the recogniser asks for, as the models installed here give them.
std::string installed_languages() {
  const std::vector<std::string> tags = {"zh-Hans", "zh-Hant", "en-US"};
  return pd::tesseract_languages(tags, pd::default_tessdata()).value_or("eng");
}

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "[" << b.x << ", " << b.y << ", " << b.width << ", " << b.height << "]";
}

double distance(const Box& a, const Box& b) {
  return std::max({std::abs(a.x - b.x), std::abs(a.y - b.y),
                   std::abs(a.x + a.width - b.x - b.width),
                   std::abs(a.y + a.height - b.y - b.height)});
}

Box bounds_of(const json& element) {
  const json& b = element.at("bounds");
  return {b.at("x").get<double>(), b.at("y").get<double>(), b.at("width").get<double>(),
          b.at("height").get<double>()};
}

// The text lines `tesseract <image> - tsv` prints: each line's words joined by blanks, and
// its box.
std::vector<std::pair<std::string, Box>> cli_lines(const std::filesystem::path& image) {
  // One thread: the lines are the same, and Tesseract's own threads only wait on each other
  // when the machine is busy.
  const auto run = pelto::test::run_command(
      "OMP_THREAD_LIMIT=1 " + std::string(testing::kTesseract) + " '" + image.string() +
      "' - --psm " + std::to_string(pd::kSparseTextSegmentation) + " -l " + installed_languages() +
      " tsv 2>/dev/null");
  std::vector<std::pair<std::string, Box>> lines;
  std::istringstream in(run.out);
  std::string row;
  std::getline(in, row);  // the header
  while (std::getline(in, row)) {
    std::vector<std::string> cells;
    std::istringstream fields(row);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 11) continue;
    const Box box{std::stod(cells[6]), std::stod(cells[7]), std::stod(cells[8]),
                  std::stod(cells[9])};
    if (cells[0] == "4") lines.push_back({"", box});
    if (cells[0] == "5" && !lines.empty() && cells.size() > 11) {
      auto& text = lines.back().first;
      text += (text.empty() ? "" : " ") + cells[11];
    }
  }
  return lines;
}

struct Observed {
  std::string jpeg;
  double width = 0, height = 0;
  std::vector<pd::DrawnText> texts;  // in the observation's pixels
  std::vector<Box> text_boxes;
};

// The scene's main display captured and brought to an observation screenshot, as observe
// takes one.
Observed observe(const pd::Scene& scene) {
  Observed out;
  const pd::CapturedImage captured = pd::capture_display(scene, scene.displays.at(0), &out.texts);
  auto shot = encode_screenshot_jpeg(pd::to_rgba(captured), {}).value();
  out.jpeg = std::move(shot.jpeg);
  out.width = shot.width;
  out.height = shot.height;
  for (const auto& t : out.texts) {
    out.text_boxes.push_back(
        {t.x * shot.scale, t.y * shot.scale, t.width * shot.scale, t.height * shot.scale});
  }
  return out;
}

OcrResult recognise(const Observed& shot) {
  OcrRequest request;
  request.image = shot.jpeg;
  request.width = shot.width;
  request.height = shot.height;
  return vision_ocr(request, *pd::text_recognizer());
}

bool tesseract_installed() { return std::filesystem::exists(testing::kTesseract); }

// Windows on a plain backdrop, every text on a row of its own and at least 13 pixels high
// once the 2x display is halved to 1280 x 800.
const char* const kScenes[] = {
    R"({"displays": [{"id": 1, "bounds": [0, 0, 1280, 800], "scale": 2}],
 "windows": [
  {"number": 7, "owner": "Notes", "title": "Quarterly Report", "bounds": [60, 50, 560, 380],
   "color": "#f4f4f4", "elements": [
     {"frame": [80, 100, 140, 28], "role": "AXButton", "title": "Save Draft", "font_size": 14},
     {"frame": [80, 150, 300, 26], "role": "AXStaticText", "value": "Revenue grew by 12 percent",
      "font_size": 15},
     {"frame": [80, 200, 260, 30], "role": "AXTextField", "value": "alice@example.com",
      "font_size": 14},
     {"frame": [80, 250, 120, 28], "role": "AXButton", "title": "Cancel", "font_size": 14}]},
  {"number": 8, "owner": "Mail", "title": "Inbox", "bounds": [700, 300, 500, 400],
   "color": "#dde4ee", "elements": [
     {"frame": [720, 360, 160, 30], "role": "AXButton", "title": "Reply All", "font_size": 16},
     {"frame": [720, 420, 420, 26], "role": "AXStaticText", "value": "Meeting moved to Thursday",
      "font_size": 15},
     {"frame": [720, 480, 200, 26], "role": "AXCheckBox", "title": "Remember me",
      "font_size": 13}]},
  {"number": 1, "owner": "Finder", "bounds": [0, 0, 1280, 800], "color": "#ececec"}]})",
    R"({"displays": [{"id": 1, "bounds": [0, 0, 1280, 800], "scale": 2}],
 "windows": [
  {"number": 3, "owner": "Settings", "title": "Network Preferences", "bounds": [300, 120, 640, 520],
   "color": "#f6f6f6", "elements": [
     {"frame": [330, 180, 220, 30], "role": "AXStaticText", "value": "Connected to Office",
      "font_size": 16},
     {"frame": [330, 240, 300, 28], "role": "AXCheckBox", "title": "Ask to join new networks",
      "font_size": 14},
     {"frame": [330, 300, 260, 30], "role": "AXTextField", "value": "192.168.4.20",
      "font_size": 15},
     {"frame": [330, 370, 110, 30], "role": "AXButton", "title": "Advanced", "font_size": 14},
     {"frame": [700, 560, 100, 30], "role": "AXButton", "title": "Apply", "font_size": 15}]},
  {"number": 1, "owner": "Finder", "bounds": [0, 0, 1280, 800], "color": "#e9ecef"}]})"};

TEST(OcrScenes, LabelsAreTheSceneTextsInTheRenderersAndTheCommandLinesBoxes) {
  PELTO_REQUIRE_PEER(tesseract_installed(), "tesseract-ocr");
  pelto::test::TempDir dir;
  for (const char* text : kScenes) {
    const pd::Scene scene = pd::parse_scene(text).value();
    const Observed shot = observe(scene);
    ASSERT_EQ(shot.width, 1280);
    ASSERT_EQ(shot.height, 800);
    const auto result = recognise(shot);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->source, "macos-vision");

    std::vector<std::string> labels, drawn;
    for (const auto& e : result->elements) labels.push_back(e.at("label"));
    for (const auto& t : shot.texts) drawn.push_back(t.text);
    std::ranges::sort(labels);
    std::ranges::sort(drawn);
    EXPECT_EQ(labels, drawn) << result->elements.dump(1);

    const auto file = dir.write("shot.jpg", shot.jpeg);
    const auto cli = cli_lines(file);
    for (const auto& e : result->elements) {
      const std::string label = e.at("label");
      const Box box = bounds_of(e);
      const auto at = std::ranges::find(drawn, label);
      if (at == drawn.end()) continue;
      const auto drawn_at =
          std::ranges::find_if(shot.texts, [&](const pd::DrawnText& t) { return t.text == label; });
      const Box rendered = shot.text_boxes[drawn_at - shot.texts.begin()];
      EXPECT_LE(distance(box, rendered), 3.0) << label << " " << box << " vs " << rendered;
      const auto line = std::ranges::find_if(cli, [&](const auto& l) { return l.first == label; });
      ASSERT_NE(line, cli.end()) << label;
      EXPECT_LE(distance(box, line->second), 0.5) << label << " " << box << " vs " << line->second;
      EXPECT_GE(e.at("confidence").get<double>(), 0.4) << label;
      EXPECT_LE(e.at("confidence").get<double>(), 1.0) << label;
    }
  }
}

// What the page shows, as the engine's screenshot gives it (PNG bytes).
std::string page_screenshot(webview::ChromiumEngine& engine, const std::string& url) {
  framework::WebPageSpec spec;
  spec.url = url;
  spec.width = 800;
  spec.height = 500;
  auto page = engine.open(spec, {});
  if (!page) return {};
  auto ask = [&](auto start) {
    auto promise = std::make_shared<std::promise<framework::Result<json>>>();
    auto future = promise->get_future();
    start([promise](auto r) {
      if (r) {
        promise->set_value(json(*r));
      } else {
        promise->set_value(std::unexpected(r.error()));
      }
    });
    if (future.wait_for(30s) != std::future_status::ready) {
      return framework::Result<json>(std::unexpected(std::string("no answer")));
    }
    return future.get();
  };
  const bool loaded = pelto::test::eventually(
      [&] {
        auto r = ask([&](auto reply) {
          (*page)->evaluate(
              "document.readyState === 'complete' && document.fonts.status === 'loaded'",
              std::move(reply));
        });
        return r && *r == true;
      },
      30s);
  if (!loaded) return {};
  auto shot = ask([&](auto reply) { (*page)->screenshot({"png", {}, {}}, std::move(reply)); });
  (*page)->close();
  if (!shot || !shot->is_string()) return {};
  return encoding::base64_decode(shot->get<std::string>()).value_or("");
}

TEST(OcrScenes, AWindowShowingAPageChromiumDrewHasItsHeadingAndButtonRead) {
  PELTO_REQUIRE_PEER(tesseract_installed(), "tesseract-ocr");
  PELTO_REQUIRE_PEER(webview::testing::chromium_available(), "chromium");
  pelto::test::HttpTestServer http;
  http.route("/settings", {200, "text/html; charset=utf-8", R"(<!doctype html>
<html><body style="margin:0;background:#fff;font-family:sans-serif">
<h1 style="margin:40px;font-size:30px;font-weight:normal">Account Settings</h1>
<p style="margin:0 40px 30px;font-size:18px">Choose how others see your profile</p>
<button style="margin:0 40px;font-size:18px;padding:8px 18px;background:#f2f2f2;
  border:1px solid #c8c8c8;border-radius:4px">Save Changes</button>
</body></html>)"});
  webview::ChromiumEngine engine;
  const std::string png = page_screenshot(engine, http.url("/settings"));
  engine.shutdown();
  ASSERT_FALSE(png.empty());

  pelto::test::TempDir dir;
  const auto page = dir.write("page.png", png);
  // The page fills the browser window's content below its title bar, at 1x once the 2x
  // display is halved.
  pd::Scene scene =
      pd::parse_scene(R"({"displays": [{"id": 1, "bounds": [0, 0, 1280, 800], "scale": 2}],
      "windows": [{"number": 5, "owner": "Browser", "title": "Profile", "bounds": [200, 100, 800, 522],
                   "color": "#f4f4f4"},
                  {"number": 1, "owner": "Finder", "bounds": [0, 0, 1280, 800], "color": "#ececec"}]})")
          .value();
  scene.windows[0].image = page.string();
  const auto result = recognise(observe(scene));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> labels;
  for (const auto& e : result->elements) labels.push_back(e.at("label"));
  for (const char* text : {"Account Settings", "Save Changes", "Profile"}) {
    EXPECT_NE(std::ranges::find(labels, text), labels.end()) << text << " in " << json(labels);
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
