#include "app/screenshot/capture_screenshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/router/front_end_router.hpp"
#include "app/screenshot/monitor_capture.hpp"
#include "app/screenshot/overlay_page.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/framework/framework_test_support.hpp"
#include "platform/framework/page_driver.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "platform/webview/webview_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::screenshot {
namespace {

namespace fw = pelto::framework;
using namespace std::chrono_literals;
using pelto::test::eventually;

// Two displays: 40 x 30 points at scale 1, and 20 x 10 points at scale 2 to its right.
desktop::Scene two_displays() {
  desktop::Scene scene;
  scene.displays.push_back({1, {0, 0, 40, 30}, 1.0, true});
  scene.displays.push_back({2, {40, 0, 20, 10}, 2.0, false});
  return scene;
}

std::vector<fw::Monitor> monitors_of(const desktop::Scene& scene) {
  std::vector<fw::Monitor> out;
  for (const auto& d : scene.displays) {
    out.push_back({"",
                   {static_cast<std::int32_t>(d.bounds.x * d.scale),
                    static_cast<std::int32_t>(d.bounds.y * d.scale)},
                   {static_cast<std::uint32_t>(d.bounds.width * d.scale),
                    static_cast<std::uint32_t>(d.bounds.height * d.scale)},
                   d.scale});
  }
  return out;
}

class CaptureScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = [this] { return capture_scene(); };
    app_.set_monitors(monitors_of(scene_));
    app_.register_uri_scheme("pelto-snapshot", snapshot_scheme_handler);
    app_.create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    use_bounds(10s, 300s);
  }
  void TearDown() override {
    // Whatever a failed test left pending must not leak into the next one.
    finish_pending_selection(selection_state(), std::nullopt);
  }

  framework::Result<MonitorList> capture_scene() {
    return capture_all_monitors(scene_, [this](const desktop::Display& d) {
      return std::expected<desktop::CapturedImage, std::string>(
          desktop::capture_display(scene_, d));
    });
  }

  void use_bounds(std::chrono::milliseconds ready, std::chrono::milliseconds selection) {
    router::RouterServices services{tasks_, nullptr, dir_.path()};
    services.screenshot.ready_bound = ready;
    services.screenshot.selection_bound = selection;
    services.screenshot.capture = [this] { return capture_(); };
    auto router = std::make_shared<router::FrontEndRouter>(std::move(services));
    app_.set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
  }

  std::future<fw::Result<std::string>> start_capture() {
    return std::async(std::launch::async, [this] {
      return driver_.call_for_bytes("capture_screenshot", fw::Json::object(), "main", 60s);
    });
  }
  // Waits for `count` overlays and answers the request id their pages were given.
  std::string overlays_up(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return app_.window(overlay_label(count - 1)) != nullptr; }, 20s));
    auto first = app_.window(overlay_label(0));
    if (!first) return {};
    auto url = first->url();
    auto start = url.find("req=") + 4;
    return url.substr(start, url.find('&') - start);
  }
  std::vector<std::string> overlay_windows() const {
    std::vector<std::string> out;
    for (const auto& label : app_.window_labels())
      if (label.starts_with("screenshot-selection-")) out.push_back(label);
    return out;
  }
  static std::string outcome(std::future<fw::Result<std::string>>& f) {
    if (f.wait_for(60s) != std::future_status::ready) return "<no answer>";
    auto r = f.get();
    return r ? "raw:" + *r : "error:" + r.error().message;
  }
  fw::Result<fw::Json> page(const std::string& command, fw::Json args, std::uint32_t overlay) {
    return driver_.call(command, std::move(args), overlay_label(overlay));
  }

  // Declared first so it outlives the windows whose handlers refer to the slot.
  pelto::test::TempDir dir_;
  desktop::Scene scene_ = two_displays();
  std::function<framework::Result<MonitorList>()> capture_;
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{}};
  fw::PageDriver driver_{app_};
  fw::testing::AppLoop loop_{app_};  // the main thread, where the overlays are built
};

TEST_F(CaptureScreenshot, OverlaysOnEveryMonitorThePageReadsItsImageAndSubmitsTheRegion) {
  // The invoking window sits on the second display, so its overlay takes the focus.
  ASSERT_TRUE(app_.window("main")->set_position({45, 2}));
  // A leftover overlay of an earlier run goes before the new capture begins.
  app_.create_window(fw::WindowConfig{.label = "screenshot-selection-5"}).value();
  auto capture = start_capture();
  const auto id = overlays_up(2);
  EXPECT_EQ(overlay_windows(),
            (std::vector<std::string>{"screenshot-selection-0", "screenshot-selection-1"}));
  struct Expected {
    fw::Position logical;
    fw::Size size;
    fw::PhysicalPosition physical;
    fw::PhysicalSize physical_size;
    bool focused;
  };
  const std::vector<Expected> expected{{{0, 0}, {40, 30}, {0, 0}, {40, 30}, false},
                                       {{40, 0}, {20, 10}, {80, 0}, {40, 20}, true}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto w = app_.window(overlay_label(i));
    auto c = w->config();
    EXPECT_EQ(c.url, "/screenshot-selection?req=" + id + "&mon=" + std::to_string(i));
    EXPECT_EQ(c.title, "Screenshot");
    EXPECT_EQ(c.position, expected[i].logical);
    EXPECT_EQ(c.size, expected[i].size);
    EXPECT_EQ(w->physical_position(), expected[i].physical);
    EXPECT_EQ(w->physical_size(), expected[i].physical_size);
    EXPECT_EQ(c.focused, expected[i].focused) << i;
    EXPECT_TRUE(c.visible && c.transparent && c.always_on_top);
    EXPECT_FALSE(c.resizable || c.minimizable || c.maximizable || c.decorations);
  }

  // The page's calls, in the order it makes them.
  auto payload =
      page("get_screenshot_selection_payload", {{"requestId", id}, {"monitorIndex", 1}}, 1);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ((*payload)["monitorCount"], 2);
  EXPECT_EQ((*payload)["monitor"]["scaleFactor"], 2.0);
  EXPECT_EQ(page("get_screenshot_selection_payload", {{"requestId", id}, {"monitorIndex", 2}}, 1)
                .error()
                .message,
            "Monitor 2 not in pending selection");
  auto served = driver_.fetch((*payload)["snapshotUrl"].get<std::string>(), overlay_label(1));
  ASSERT_EQ(served.status, 200) << served.body;
  const auto pixels = desktop::to_rgba(desktop::capture_display(scene_, scene_.displays[1]));
  auto decoded = desktop::decode_image(served.body).value();
  EXPECT_EQ(decoded.width, 40u);
  EXPECT_EQ(decoded.pixels, pixels.pixels);

  ASSERT_TRUE(page("notify_screenshot_overlay_ready", {{"requestId", id}, {"monitorIndex", 1}}, 1));
  const fw::Headers headers{{"X-Request-Id", id}};
  auto submitted =
      driver_.call_raw("submit_screenshot_selection", "REGION-PNG", headers, overlay_label(1));
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_EQ(outcome(capture), "raw:REGION-PNG");
  EXPECT_TRUE(overlay_windows().empty());
  EXPECT_EQ(
      driver_.call_raw("submit_screenshot_selection", "again", headers, "main").error().message,
      "Screenshot selection request not found");
  EXPECT_EQ(driver_.fetch("pelto-snapshot://localhost/" + id + "/0").body, "no pending capture");
}

TEST_F(CaptureScreenshot, EveryOtherEndingAnswersAnEmptyBodyAndRemovesTheOverlays) {
  struct Case {
    std::string name;
    std::chrono::milliseconds ready, selection;
    std::function<void(const std::string& id)> act;
    std::string warning;  // logged when given
  };
  const std::vector<Case> cases{
      {"cancel", 10s, 300s,
       [&](const std::string& id) {
         ASSERT_TRUE(page("cancel_screenshot_selection", {{"requestId", id}}, 0));
       },
       ""},
      {"closing one overlay", 10s, 300s,
       [&](const std::string&) { ASSERT_TRUE(app_.window(overlay_label(1))->close()); }, ""},
      {"no ready in time", 100ms, 300s, nullptr,
       "[screenshot] overlay did not signal ready in 0.100s, aborting capture"},
      {"ready, then the selection's bound", 100ms, 400ms, nullptr,
       "capture_screenshot: selection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_bounds(c.ready, c.selection);
    if (c.warning == "capture_screenshot: selection timed out") {
      // A ready from the overlay that is not the active one, before the watchdog looks.
      capture_ = [this] {
        auto monitors = capture_scene();
        std::string id;
        {
          std::lock_guard guard(selection_state().lock);
          id = selection_state().pending->request_id;
        }
        EXPECT_TRUE(notify_screenshot_overlay_ready(selection_state(), id, 1));
        return monitors;
      };
    }
    pelto::log::Capture log;
    auto capture = start_capture();
    if (c.act) c.act(overlays_up(2));
    EXPECT_EQ(outcome(capture), "raw:");
    EXPECT_TRUE(overlay_windows().empty());
    {
      std::lock_guard guard(selection_state().lock);
      EXPECT_FALSE(selection_state().pending);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.contains(c.warning));
    }
    EXPECT_TRUE(log.contains("capture_screenshot: cancelled"));
    EXPECT_EQ(log.contains("aborting capture"), c.name == "no ready in time");
  }
}

TEST_F(CaptureScreenshot, OneSelectionAtATime) {
  // A capture while one is pending answers empty at once and leaves the first alone.
  auto first = start_capture();
  const auto id = overlays_up(2);
  pelto::log::Capture log;
  auto second = start_capture();
  EXPECT_EQ(outcome(second), "raw:");
  EXPECT_TRUE(log.contains("capture_screenshot: another capture is already in progress"));
  EXPECT_EQ(overlay_windows().size(), 2u);
  ASSERT_TRUE(
      page("get_screenshot_selection_payload", {{"requestId", id}, {"monitorIndex", 0}}, 0));
  ASSERT_TRUE(page("cancel_screenshot_selection", {{"requestId", id}}, 0));
  EXPECT_EQ(outcome(first), "raw:");

  // Two started together while the capture itself is slow: the slot is already taken when
  // the second looks, so only one capture runs and only one set of overlays opens.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> captures{0};
  capture_ = [&, released] {
    ++captures;
    released.wait();
    return capture_scene();
  };
  auto a = start_capture();
  auto b = start_capture();
  ASSERT_TRUE(eventually(
      [&] {
        return a.wait_for(0s) == std::future_status::ready ||
               b.wait_for(0s) == std::future_status::ready;
      },
      20s));
  auto& done = a.wait_for(0s) == std::future_status::ready ? a : b;
  auto& waiting = &done == &a ? b : a;
  EXPECT_EQ(outcome(done), "raw:");
  release.set_value();
  const auto id2 = overlays_up(2);
  ASSERT_TRUE(page("cancel_screenshot_selection", {{"requestId", id2}}, 1));
  EXPECT_EQ(outcome(waiting), "raw:");
  EXPECT_EQ(captures.load(), 1);
}

TEST_F(CaptureScreenshot, FailuresAnswerTheirTextAndFreeTheSlot) {
  struct Case {
    std::string name;
    std::function<framework::Result<MonitorList>()> capture;
    std::string error;
  };
  const std::vector<Case> cases{
      {"capture error",
       [] {
         return framework::Result<MonitorList>(std::unexpected("All monitors failed to capture"));
       },
       "All monitors failed to capture"},
      {"no monitors", [] { return framework::Result<MonitorList>(MonitorList{}); },
       "No monitors available for screenshot capture"},
      {"capture threw",
       []() -> framework::Result<MonitorList> { throw std::runtime_error("display server died"); },
       "Screenshot capture join failed: display server died"},
      {"overlay build", nullptr,
       "Failed to create selection window screenshot-selection-1: no room"},
  };
  const auto real = capture_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_ = c.capture ? c.capture : real;
    if (!c.capture) app_.set_window_build_failure("screenshot-selection-1", "no room");
    auto capture = start_capture();
    EXPECT_EQ(outcome(capture), "error:" + c.error);
    EXPECT_TRUE(overlay_windows().empty());
    std::lock_guard guard(selection_state().lock);
    EXPECT_FALSE(selection_state().pending);
  }
  app_.set_window_build_failure("screenshot-selection-1", std::nullopt);

  // The next capture works, and without the invoking window's monitor the reference point is
  // the origin, so the first display is the active one.
  capture_ = real;
  ASSERT_TRUE(app_.window("main")->set_position({45, 2}));
  app_.fail_next(fw::FailPoint::CurrentMonitor, "no display server", 1, "main");
  auto capture = start_capture();
  const auto id = overlays_up(2);
  EXPECT_TRUE(app_.window(overlay_label(0))->focused());
  EXPECT_FALSE(app_.window(overlay_label(1))->focused());
  ASSERT_TRUE(page("cancel_screenshot_selection", {{"requestId", id}}, 1));
  EXPECT_EQ(outcome(capture), "raw:");
}

TEST_F(CaptureScreenshot, OverlaysSitAtTheRoundedPhysicalOriginAndTiesGoToTheLowerIndex) {
  auto monitor = [](double scale, double x, double y) {
    auto m = std::make_shared<MonitorCapture>();
    m->scale_factor = scale;
    m->logical_origin_x = x;
    m->logical_origin_y = y;
    m->logical_width = m->logical_height = 10;
    m->physical_width = m->physical_height = static_cast<std::uint32_t>(10 * scale);
    m->pixels = {m->physical_width, m->physical_height,
                 std::string(std::size_t{m->physical_width} * m->physical_height * 4, '\0')};
    return m;
  };
  struct Case {
    MonitorList monitors;
    fw::PhysicalPosition reference;
    std::uint32_t active;
  };
  const std::vector<Case> cases{
      {{monitor(1, 0, 0)}, {5000, 5000}, 0},
      {{monitor(1, -100, 0), monitor(1, 100, 0)}, {0, 0}, 0},  // equal distances
      {{monitor(1, 100, 0), monitor(1, -100, 0)}, {0, 0}, 0},
      {{monitor(1, 0, 0), monitor(2, 40, 0)}, {81, 1}, 1},
      // 2.9999999 pixels rounds to 3, one closer than the other display; truncated it would tie.
      {{monitor(1, 6, 0), monitor(1.5, 2.9999999 / 1.5, 0)}, {4, 0}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_monitor(c.monitors, c.reference), c.active);

  // A logical origin that float error leaves just short of a whole pixel.
  capture_ = [&] {
    return framework::Result<MonitorList>(
        MonitorList{monitor(1, 0, 0), monitor(1, 39.9999999, -0.0000001)});
  };
  auto capture = start_capture();
  const auto id = overlays_up(2);
  EXPECT_EQ(app_.window(overlay_label(1))->physical_position(), (fw::PhysicalPosition{40, 0}));
  ASSERT_TRUE(page("cancel_screenshot_selection", {{"requestId", id}}, 0));
  EXPECT_EQ(outcome(capture), "raw:");
}

TEST_F(CaptureScreenshot, SixteenOverlaysAtMostAndTheServedPngPassesPeerChecks) {
  scene_.displays.clear();
  for (std::uint32_t i = 0; i < 17; ++i)
    scene_.displays.push_back({i + 1, {i * 8.0, 0, 8, 6}, 1.0, i == 0});
  auto capture = start_capture();
  const auto id = overlays_up(16);
  EXPECT_EQ(overlay_windows().size(), 16u);
  auto served = driver_.fetch("pelto-snapshot://localhost/" + id + "/15");
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_TRUE(page("cancel_screenshot_selection", {{"requestId", id}}, 3));
  EXPECT_EQ(outcome(capture), "raw:");

  const auto png = dir_.path() / "served.png";
  std::ofstream(png, std::ios::binary) << served.body;
  const auto expected = desktop::to_rgba(desktop::capture_display(scene_, scene_.displays[15]));
  auto checked = pelto::test::run_command("pngcheck -q '" + png.string() + "' 2>&1");
  PELTO_REQUIRE_PEER(checked.status != 127 * 256, "pngcheck");
  EXPECT_EQ(checked.status, 0) << checked.out;
  auto pillow = pelto::test::run_command(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "print(im.mode, im.size[0], im.size[1]); sys.stdout.flush(); "
      "open(sys.argv[1] + '.rgba', 'wb').write(im.convert('RGBA').tobytes())\" '" +
      png.string() + "' 2>&1");
  PELTO_REQUIRE_PEER(pillow.status == 0, "python3-pil");
  EXPECT_EQ(pillow.out, "RGBA 8 6\n");
  std::ifstream in(png.string() + ".rgba", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected.pixels);
}

// The overlay page itself, in the web view: one browser for the whole test program.
class OverlayPageInTheWebView : public CaptureScreenshot {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(webview::testing::chromium_available(), "chromium");
    CaptureScreenshot::SetUp();
    static const auto engine = std::make_shared<webview::ChromiumEngine>();
    app_.set_web_engine(engine);
    install_overlay_page(app_.assets());
  }
  // Waits until the overlay's page has its image and listens for the user.
  bool selecting(std::uint32_t overlay) {
    auto window = app_.window(overlay_label(overlay));
    return window && eventually(
                         [&] {
                           auto r = webview::testing::eval_sync(
                               *window, "document.documentElement.dataset.selecting === 'true'");
                           return r && *r == fw::Json(true);
                         },
                         30s);
  }
};

TEST_F(OverlayPageInTheWebView, DraggingARegionSubmitsItsPixelsAndEscapeCancels) {
  auto capture = start_capture();
  overlays_up(2);
  ASSERT_TRUE(app_.window(overlay_label(1))->web_page());
  ASSERT_TRUE(selecting(1));
  // A drag over points (2, 1) to (12, 6) of the scale-2 display: pixels (4, 2), 20 x 10.
  auto dragged = webview::testing::eval_sync(
      *app_.window(overlay_label(1)),
      "for (const [type, x, y] of [['mousedown', 2, 1], ['mousemove', 7, 3], ['mouseup', 12, 6]])"
      "  window.dispatchEvent(new MouseEvent(type, {clientX: x, clientY: y}));"
      "true");
  ASSERT_TRUE(dragged) << dragged.error();
  const auto answer = outcome(capture);
  ASSERT_TRUE(answer.starts_with("raw:")) << answer;
  auto region = desktop::decode_image(answer.substr(4));
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ(region->width, 20u);
  EXPECT_EQ(region->height, 10u);
  const auto monitor = desktop::to_rgba(desktop::capture_display(scene_, scene_.displays[1]));
  std::string crop;
  for (std::uint32_t y = 2; y < 12; ++y) crop += monitor.pixels.substr((y * 40 + 4) * 4, 20 * 4);
  EXPECT_EQ(region->pixels, crop);
  EXPECT_TRUE(overlay_windows().empty());

  auto again = start_capture();
  overlays_up(2);
  ASSERT_TRUE(selecting(0));
  ASSERT_TRUE(webview::testing::eval_sync(
      *app_.window(overlay_label(0)),
      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); true"));
  EXPECT_EQ(outcome(again), "raw:");
}

}  // namespace
}  // namespace pelto::app::screenshot
