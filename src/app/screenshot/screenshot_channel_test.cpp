// The region selection played through `pelto --page-channel`: the test is the overlay page,
// calling the selection commands from the overlay windows and loading its monitor's image.
#include <gtest/gtest.h>

#include <fstream>

#include "common/encoding/encoding.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "tests/support/app/channel_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

using testing::ChannelClient;
using testing::error_text;
using testing::ok_result;
using Json = nlohmann::ordered_json;

constexpr const char* kScene =
    R"({"displays": [{"id": 1, "bounds": [0, 0, 40, 30], "scale": 1},
                     {"id": 2, "bounds": [40, 0, 20, 10], "scale": 2}]})";

class ScreenshotChannel : public pelto::test::TempDirTest {
 protected:
  std::unique_ptr<ChannelClient> launch() {
    const auto dir = temp_path();
    std::ofstream(dir / "scene.json") << kScene;
    auto client = std::make_unique<ChannelClient>(
        std::map<std::string, std::string>{{"PELTO_DATA_DIR", (dir / "data").string()},
                                           {"TENDRIL_HOME", (dir / "tendril").string()},
                                           {"PELTO_DESKTOP_SCENE", (dir / "scene.json").string()}},
        dir / "stderr.log");
    EXPECT_TRUE(client->started());
    return client;
  }
  // The overlay windows once `count` of them are open, by label.
  static std::map<std::string, Json> overlays(ChannelClient& c, std::size_t count) {
    std::map<std::string, Json> out;
    EXPECT_TRUE(pelto::test::eventually(
        [&] {
          out.clear();
          for (const auto& w : ok_result(c.driver("windows"))) {
            if (w["label"].get<std::string>().starts_with("screenshot-selection-"))
              out[w["label"].get<std::string>()] = w;
          }
          return out.size() == count;
        },
        std::chrono::seconds(20)));
    return out;
  }
  static std::string request_id(const Json& window) {
    auto url = window["url"].get<std::string>();
    auto start = url.find("req=") + 4;
    return url.substr(start, url.find('&') - start);
  }
  static std::string raw_of(const Json& answer) {
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return pelto::encoding::base64_decode(answer.value("raw", std::string("?"))).value_or("<bad>");
  }
};

TEST_F(ScreenshotChannel, TheOverlayPageSelectsARegionAndTheCaptureAnswersItsBytes) {
  auto c = launch();
  const int capture = c->post(Json{{"cmd", "capture_screenshot"}});
  auto windows = overlays(*c, 2);
  ASSERT_EQ(windows.size(), 2u);
  const auto& second = windows["screenshot-selection-1"];
  EXPECT_EQ(second["physicalPosition"], (Json{{"x", 80}, {"y", 0}}));
  EXPECT_EQ(second["physicalSize"], (Json{{"width", 40}, {"height", 20}}));
  EXPECT_EQ(second["flags"]["minimizable"], false);
  EXPECT_EQ(second["flags"]["alwaysOnTop"], true);
  // The main window was never placed: it is on the primary display, whose overlay is focused.
  EXPECT_TRUE(windows["screenshot-selection-0"]["focused"].get<bool>());
  EXPECT_FALSE(second["focused"].get<bool>());
  const auto id = request_id(second);

  auto payload =
      ok_result(c->call("get_screenshot_selection_payload",
                        {{"requestId", id}, {"monitorIndex", 1}}, "screenshot-selection-1"));
  auto fetched = ok_result(
      c->driver("fetch", {{"uri", payload["snapshotUrl"]}, {"window", "screenshot-selection-1"}}));
  ASSERT_EQ(fetched["status"], 200) << fetched.dump();
  EXPECT_EQ(fetched["headers"]["Content-Type"], "image/png");
  auto png = pelto::encoding::base64_decode(fetched["body"].get<std::string>()).value();
  const auto scene = desktop::parse_scene(kScene).value();
  EXPECT_EQ(desktop::decode_image(png).value().pixels,
            desktop::to_rgba(desktop::capture_display(scene, scene.displays[1])).pixels);

  ok_result(c->call("notify_screenshot_overlay_ready", {{"requestId", id}, {"monitorIndex", 0}},
                    "screenshot-selection-0"));
  const Json submit{{"window", "screenshot-selection-1"},
                    {"cmd", "submit_screenshot_selection"},
                    {"raw", pelto::encoding::base64_encode("REGION\x89PNG")},
                    {"headers", {{"X-Request-Id", id}}}};
  EXPECT_EQ(ok_result(c->send(submit)), Json(nullptr));
  EXPECT_EQ(raw_of(c->answer(capture)), "REGION\x89PNG");
  EXPECT_TRUE(overlays(*c, 0).empty());
  // The overlay is gone; a late second submit from the main page finds nothing pending.
  auto late = submit;
  late["window"] = "main";
  EXPECT_EQ(error_text(c->send(late)), "Screenshot selection request not found");

  // Closing any overlay cancels: the capture answers an empty body.
  const int again = c->post(Json{{"cmd", "capture_screenshot"}});
  overlays(*c, 2);
  ok_result(c->driver("window", {{"label", "screenshot-selection-0"}, {"action", "close"}}));
  EXPECT_EQ(raw_of(c->answer(again)), "");
  EXPECT_TRUE(overlays(*c, 0).empty());

  // The finished image goes to the clipboard as a raw body.
  auto image = desktop::encode_png({3, 2, std::string(24, '\x7f')}).value();
  ok_result(c->send(Json{{"cmd", "copy_image_to_clipboard"},
                         {"raw", pelto::encoding::base64_encode(image)},
                         {"headers", {{"X-Request-Id", "r"}}}}));
  auto board = ok_result(c->driver("pasteboard"));
  EXPECT_EQ(board["image"]["width"], 3);
  EXPECT_EQ(board["image"]["height"], 2);
  EXPECT_EQ(c->quit(), 0);
}

}  // namespace
}  // namespace pelto::app
