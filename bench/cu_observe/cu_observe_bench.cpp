// Timed from outside (run) beside Pillow and hashlib doing the same image work:
//   prepare <dir>       writes the scene (one 2,560 x 1,440 point display at 2x, a window of 150
//                       elements, one of them a secure field showing its text), the display's
//                       5,120 x 2,880 frame as padded BGRA rows (frame.bgra, frame.json) and
//                       the field's box in screenshot pixels (field.json)
//   observe <dir> [n]   cu_observe with defaults over that desktop, n times: the tree read
//                       through the bridge, the frame scaled to 1,280 x 720 and encoded, the
//                       field blanked and the image encoded again, hashed, annotated and in
//                       Base64
// The display serves the frame from the file (to the capture and to the probe that learns the
// display's size), so neither side pays for drawing the scene.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "node_runtime/domains/computer_use/commands/observe.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/orchestrator.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/live_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tests/support/node_runtime/domains/computer_use/displays_adapter.hpp"

namespace {

namespace cu = pelto::node_runtime::computer_use;
namespace pd = pelto::desktop;
using nlohmann::json;

constexpr double kPointsWide = 2560, kPointsHigh = 1440;
constexpr double kField[4] = {400, 300, 700, 340};  // left, top, right, bottom in points

json scene() {
  json children = json::array();
  for (int i = 0; i < 149; ++i) {
    const double x = 40 + (i % 15) * 160, y = 400 + (i / 15) * 90;
    children.push_back({{"key", "b" + std::to_string(i)},
                        {"role", "AXButton"},
                        {"title", "Button " + std::to_string(i)},
                        {"frame", {x, y, 140, 40}},
                        {"actions", {"AXPress"}}});
  }
  children.push_back(
      {{"key", "pw"},
       {"role", "AXTextField"},
       {"subrole", "AXSecureTextField"},
       {"value", "hunter2"},
       {"clear_text", true},
       {"frame", {kField[0], kField[1], kField[2] - kField[0], kField[3] - kField[1]}}});
  return {{"displays", {{{"id", 1}, {"bounds", {0, 0, kPointsWide, kPointsHigh}}, {"scale", 2}}}},
          {"applications",
           {{{"name", "Editor"},
             {"frontmost", true},
             {"windows",
              {{{"number", 3},
                {"title", "Draft"},
                {"bounds", {0, 0, kPointsWide, kPointsHigh}},
                {"tree", {{"children", children}}}}}}}}}};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The file's padded rows served as the main display's image; the rest from the scene's display.
class FileDisplay final : public pd::DisplayServices {
 public:
  FileDisplay(std::shared_ptr<pd::DisplayServices> scene, const std::string& dir) : scene_(scene) {
    const json meta = json::parse(read_file(dir + "/frame.json"));
    auto b = std::make_shared<pd::DisplayImageBody>();
    b->width = meta.at("width");
    b->height = meta.at("height");
    b->bytes_per_row = meta.at("stride");
    b->pixels = read_file(dir + "/frame.bgra");
    body_ = std::move(b);
  }
  pd::DisplayId main_display_id() override { return scene_->main_display_id(); }
  pd::CgError active_display_list(std::uint32_t max, std::vector<pd::DisplayId>& out) override {
    return scene_->active_display_list(max, out);
  }
  pd::Rect display_bounds(pd::DisplayId id) override { return scene_->display_bounds(id); }
  std::size_t display_pixels_wide(pd::DisplayId id) override {
    return scene_->display_pixels_wide(id);
  }
  std::size_t display_pixels_high(pd::DisplayId id) override {
    return scene_->display_pixels_high(id);
  }
  std::size_t display_mode_pixel_width(pd::DisplayId id) override {
    return scene_->display_mode_pixel_width(id);
  }
  pd::DisplayImageRef display_create_image(pd::DisplayId) override { return {alive_, body_}; }

 private:
  std::shared_ptr<pd::DisplayServices> scene_;
  std::shared_ptr<std::atomic<std::int64_t>> alive_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<const pd::DisplayImageBody> body_;
};

void permit() {
  auto script = pd::simulated_permissions()->script();
  script.screen_preflight = true;
  script.accessibility = true;
  pd::simulated_permissions()->set_script(script);
}

int prepare(const std::string& dir) {
  permit();
  std::ofstream(dir + "/scene.json") << scene().dump();
  auto desktop = pd::SimulatedDesktop::load(dir + "/scene.json");
  if (!desktop) return 1;
  pd::DisplayServices& displays = **desktop;
  pd::DisplayImageRef image = displays.display_create_image(displays.main_display_id());
  if (image.is_null()) return 1;
  pd::DataProviderRef provider = pd::image_data_provider(image);
  pd::PixelDataRef data = pd::data_provider_copy_data(provider);
  const std::size_t width = pd::image_width(image), height = pd::image_height(image);
  if (width != 5120 || height != 2880) return 1;
  std::ofstream(dir + "/frame.bgra", std::ios::binary)
      .write(pd::data_bytes(data), static_cast<std::streamsize>(pd::data_length(data)));
  std::ofstream(dir + "/frame.json")
      << json{{"width", width}, {"height", height}, {"stride", pd::image_bytes_per_row(image)}}
             .dump();
  data.release();
  provider.release();
  image.release();
  // 1,280 pixels across 2,560 points.
  std::ofstream(dir + "/field.json")
      << json{kField[0] / 2, kField[1] / 2, kField[2] / 2, kField[3] / 2}.dump();
  return 0;
}

int observe(const std::string& dir, int runs) {
  permit();
  auto desktop = pd::SimulatedDesktop::load(dir + "/scene.json");
  if (!desktop) return 1;
  pd::ScopedLiveDesktop live(*desktop);
  auto domain = std::make_shared<cu::CuDomain>();
  domain->recognizer = pd::text_recognizer();
  auto display = std::make_shared<cu::testing::DisplaysAdapter>(
      *desktop, std::make_shared<FileDisplay>(*desktop, dir));
  domain->displays = display;
  // The tree is read through the bridge as live; the main display's probe is the file's too.
  auto source = std::make_shared<cu::AxSource>(*cu::live_ax_source());
  source->main_display = [display]() -> pelto::node_runtime::NodeResult<cu::DisplayPoints> {
    auto engine = cu::new_gui_engine(*display);
    if (!engine) return std::unexpected(engine.error());
    return cu::DisplayPoints{(*engine)->width_points(), (*engine)->height_points()};
  };
  domain->grounding = cu::build_grounding_orchestrator(domain->clock, source);
  pelto::async::Runtime runtime(2);
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const json none = json::object();
    auto r = runtime.block_on(cu::cu_observe(
        domain, *cu::read_observation_request(pelto::node_runtime::MethodParams(none)), "node-1"));
    if (!r || !r->at("screenshot").is_object() || r->at("elements").size() != 150) {
      std::fprintf(stderr, "%s\n",
                   r ? r->at("detection").dump().c_str() : r.error().message().c_str());
      return 1;
    }
    bytes += r->at("screenshot").at("base64").get_ref<const std::string&>().size();
  }
  std::printf("%zu\n", bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[1] : "";
  const int runs = argc >= 4 ? std::atoi(argv[3]) : 1;
  if (mode == "prepare") return prepare(argv[2]);
  if (mode == "observe") return observe(argv[2], runs);
  std::fprintf(stderr, "usage: bench_cu_observe prepare|observe DIR [RUNS]\n");
  return 2;
}
