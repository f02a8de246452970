#include "node_runtime/domains/screen/screen_domain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/screen/screen_capture.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::screen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::request_for;

bool tool_available(const std::string& probe) { return std::system(probe.c_str()) == 0; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string desktop_png(std::uint32_t width_points, std::uint32_t height_points, double scale) {
  desktop::Scene scene;
  scene.displays.push_back({1, {0, 0, double(width_points), double(height_points)}, scale, true});
  scene.windows.push_back(
      {7, "Notes", 0, "Untitled", {100, 80, 500, 300}, 0, true, 0x3366cc, {}, {}});
  return desktop::encode_png(desktop::to_rgba(desktop::capture_display(scene, scene.displays[0])))
      .value();
}

TEST(ScreenParams, WidthsAndRecordingLimits) {
  struct Width {
    json value;
    std::uint32_t expected;
  };
  for (const auto& [value, expected] : std::vector<Width>{
           {10, 64}, {100000, 8192}, {640, 640}, {"800", 1200}, {-5, 1200}, {nullptr, 1200}}) {
    const json params = {{"maxWidth", value}};
    EXPECT_EQ(parse_screenshot(MethodParams(params))->max_width, expected) << value;
  }

  struct Record {
    json params;
    std::optional<std::string> error;
    std::uint64_t duration = 10'000;
    std::uint32_t fps = 10;
    bool audio = false;
  };
  const std::string range = "durationMs must be between 250 and 60000";
  const std::vector<Record> cases = {
      {{{"durationMs", 249}}, range},
      {{{"durationMs", 60001}}, range},
      {{{"durationMs", 250}}, std::nullopt, 250},
      {{{"durationMs", 60000}}, std::nullopt, 60000},
      {{{"durationMs", 1500.5}}, std::nullopt},
      {{{"durationMs", "2000"}}, std::nullopt},
      {{{"fps", 0}}, std::nullopt, 10'000, 1},
      {{{"fps", 120}}, std::nullopt, 10'000, 60},
      {{{"fps", 24.5}}, std::nullopt, 10'000, 10},
      {{{"includeAudio", "yes"}}, std::nullopt},
      {{{"includeAudio", true}}, std::nullopt, 10'000, 10, true},
      {{{"format", "../x"}}, "Unsupported format '../x'"},
      {{{"format", "mp4 "}}, "Unsupported format 'mp4 '"},
      {{{"format", "abcdefghijk"}}, "Unsupported format 'abcdefghijk'"},
  };
  for (const auto& c : cases) {
    auto read = parse_record(MethodParams(c.params));
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.params;
      EXPECT_EQ(read.error().kind(), NodeError::Kind::ValidationFailed);
      EXPECT_EQ(read.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.params;
    EXPECT_EQ(read->duration_ms, c.duration) << c.params;
    EXPECT_EQ(read->fps, c.fps) << c.params;
    EXPECT_EQ(read->include_audio, c.audio) << c.params;
  }
  const json indexed = {{"screenIndex", 4294967298ull}, {"format", "mkv"}};
  EXPECT_EQ(parse_record(MethodParams(indexed))->screen_index, 2u);
}

TEST(ScreenScale, SendsSmallOrUndecodableCapturesUnchanged) {
  const std::string narrow = desktop_png(500, 300, 2);  // 1000 pixels wide
  auto same = scale_screenshot(narrow, 1200);
  EXPECT_TRUE(same.png == narrow);
  EXPECT_EQ(same.width, 1000u);
  EXPECT_EQ(same.height, 600u);

  auto junk = scale_screenshot("not an image", 1200);
  EXPECT_EQ(junk.png, "not an image");
  EXPECT_EQ(junk.width, std::nullopt);
  EXPECT_EQ(junk.height, std::nullopt);
}

TEST(ScreenScale, AgreesWithPillowsBilinearResize) {
  PELTO_REQUIRE_PEER(tool_available("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), "python3-pil");
  pelto::test::TempDir dir;
  const std::string source = desktop_png(1440, 900, 2);
  auto shot = scale_screenshot(source, 1200);
  ASSERT_EQ(shot.width, 1200u);
  ASSERT_EQ(shot.height, 750u);
  const auto in = dir.write("in.png", source);
  const auto ours = dir.write("ours.png", shot.png);
  const auto theirs = dir.path() / "theirs.rgba";
  const auto mine = dir.path() / "ours.rgba";
  // Pillow scales the same source; both results are read back as raw RGBA.
  const std::string script =
      "import sys; from PIL import Image; "
      "src = Image.open(sys.argv[1]).convert('RGBA'); "
      "open(sys.argv[2], 'wb').write(src.resize((1200, 750), Image.BILINEAR).tobytes()); "
      "im = Image.open(sys.argv[3]); assert im.mode == 'RGBA'; "
      "open(sys.argv[4], 'wb').write(im.tobytes())";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\" " + in.string() + " " +
                         theirs.string() + " " + ours.string() + " " + mine.string())
                            .c_str()),
            0);
  const std::string a = read_file(mine), b = read_file(theirs);
  ASSERT_EQ(a.size(), b.size());
  double squared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
    squared += d * d;
  }
  const double mse = squared / a.size();
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GE(psnr, 40.0);
}

class ScreenDomainTest : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    platform::PlatformOptions o;
    o.data_dir = temp_path();
    o.search_path = std::string(PELTO_DESKTOP_TOOLS_DIR);
    o.tools_dir = std::filesystem::path(PELTO_DESKTOP_TOOLS_DIR);
    desktop::SimulatedPermissions::Script granted;
    granted.screen_preflight = true;
    permissions_->set_script(granted);
    handler_ = std::make_shared<TableHandler<ScreenDomain>>(
        std::make_shared<ScreenDomain>(
            ScreenDomain{platform::MacosPlatform::create(o), permissions_}),
        screen_table());
  }
  CommandResult call(std::string command, json params = json::object()) {
    return rt_.block_on(handler_->handle(request_for(std::move(command), std::move(params)), {}));
  }

  pelto::async::Runtime rt_{2};
  std::shared_ptr<desktop::SimulatedPermissions> permissions_ =
      std::make_shared<desktop::SimulatedPermissions>();
  pelto::test::ScopedEnv path_{"PATH", std::string(PELTO_DESKTOP_TOOLS_DIR) + ":/usr/bin:/bin"};
  std::shared_ptr<TableHandler<ScreenDomain>> handler_;
};

TEST_F(ScreenDomainTest, TargetsCaptureTheirPartOfTheScene) {
  const auto scene = temp_.write("scene.json", R"({
    "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "scale": 2},
                 {"id": 2, "bounds": [1440, 0, 800, 600], "scale": 1}],
    "windows": [{"number": 4, "owner": "Notes", "title": "Untitled", "bounds": [100, 80, 300, 200]}],
    "frontmost": "Notes"})");
  pelto::test::ScopedEnv use_scene(std::string(desktop::kSceneVariable), scene.string());
  struct Case {
    std::string target;
    json width, height;
  };
  for (const auto& c : std::vector<Case>{{"screen", 1200, 750},
                                         {"display:1", 800, 600},
                                         {"region:10.4,20.5,300,200", 600, 400},
                                         {"window", 600, 400}}) {
    auto shot = call("screen.screenshot", {{"target", c.target}});
    ASSERT_TRUE(shot.has_value()) << c.target << ": " << shot.error().message();
    EXPECT_EQ((*shot)["width"], c.width) << c.target;
    EXPECT_EQ((*shot)["height"], c.height) << c.target;
    EXPECT_EQ((*shot)["format"], "png");
    auto png = pelto::encoding::base64_decode((*shot)["base64"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    auto size = desktop::image_dimensions(*png);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, c.width.get<std::uint32_t>()) << c.target;
  }
  auto missing = call("screen.screenshot", {{"target", "display:2"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(missing.error().message(),
            "screencapture exited with code Some(1): screencapture: Invalid display specified\n");
  auto unknown = call("screen.list");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), NodeError::Kind::CommandNotFound);
  EXPECT_EQ(unknown.error().message(), "screen.list");
}

// Without the Screen Recording permission nothing is captured, although the stand-in tools
// would render the scene regardless.
TEST_F(ScreenDomainTest, NoCaptureWithoutTheScreenRecordingPermission) {
  permissions_->set_script({});
  for (const char* command : {"screen.screenshot", "screen.record"}) {
    auto refused = call(command, {{"durationMs", 250}});
    ASSERT_FALSE(refused.has_value()) << command;
    EXPECT_EQ(refused.error().kind(), NodeError::Kind::PermissionDenied) << command;
    EXPECT_NE(refused.error().message().find("Screen Recording permission"), std::string::npos);
  }
  EXPECT_EQ(permissions_->asked().screen_preflights, 2);
  // checkDeps captures nothing and still answers.
  EXPECT_TRUE(call("screen.checkDeps").has_value());
}

TEST_F(ScreenDomainTest, RecordingsHaveTheAskedLengthRateAndAudio) {
  PELTO_REQUIRE_PEER(tool_available("test -x /usr/bin/ffmpeg && command -v ffprobe >/dev/null"),
                     "ffmpeg");
  for (const bool audio : {false, true}) {
    auto video =
        call("screen.record",
             {{"durationMs", 1200}, {"fps", 24}, {"includeAudio", audio}, {"format", "mkv"}});
    ASSERT_TRUE(video.has_value()) << video.error().message();
    EXPECT_EQ((*video)["durationMs"], 1200);
    EXPECT_EQ((*video)["fps"], 24);
    EXPECT_EQ((*video)["format"], "mkv");
    EXPECT_EQ((*video)["hasAudio"], audio);
    const auto file = temp_.write(
        "video.mkv", pelto::encoding::base64_decode((*video)["base64"].get<std::string>()).value());
    const auto probe = temp_path() / "probe.json";
    ASSERT_EQ(std::system(
                  ("ffprobe -v error -show_entries stream=codec_type,r_frame_rate:format=duration "
                   "-of json " +
                   file.string() + " > " + probe.string())
                      .c_str()),
              0);
    const json info = json::parse(read_file(probe));
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.2, 0.2);
    int audio_streams = 0;
    for (const auto& s : info["streams"]) {
      if (s["codec_type"] == "video") {
        EXPECT_EQ(s["r_frame_rate"], "24/1");
      }
      audio_streams += s["codec_type"] == "audio";
    }
    EXPECT_EQ(audio_streams, audio ? 1 : 0);
  }
}

TEST_F(ScreenDomainTest, CheckDepsLooksForFfmpegAlongThePath) {
  {
    pelto::test::ScopedEnv empty("PATH", temp_path().string());
    EXPECT_EQ(
        call("screen.checkDeps").value(),
        (json{
            {"ffmpeg",
             {{"available", false}, {"installHint", "brew install ffmpeg"}, {"version", nullptr}}},
            {"recording", {{"missingDeps", {"ffmpeg"}}, {"ready", false}}}}));
  }
  PELTO_REQUIRE_PEER(tool_available("test -x /usr/bin/ffmpeg"), "ffmpeg");
  auto deps = call("screen.checkDeps");
  ASSERT_TRUE(deps.has_value());
  EXPECT_EQ((*deps)["ffmpeg"]["available"], true);
  EXPECT_EQ((*deps)["ffmpeg"]["installHint"], "");
  EXPECT_TRUE((*deps)["ffmpeg"]["version"].get<std::string>().starts_with("ffmpeg version "));
  EXPECT_EQ((*deps)["recording"], (json{{"missingDeps", json::array()}, {"ready", true}}));
}

}  // namespace
}  // namespace pelto::node_runtime::screen
