#include "tendril/macos/system/window/screenshots.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/desktop/scene/scene.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;
using pelto::test::ScopedEnv;
using Args = std::vector<std::string>;

constexpr std::string_view kRefresh = "Run 'list-displays' to refresh display indexes, then retry.";

dt::Display display(std::uint32_t id, double x, bool main = false) {
  return dt::Display{id, {x, 0, 640, 480}, 1, main};
}

// The adapter over the three-display scene, with the stand-in screencapture run from the
// build's tool folder, seeing the desktop through the scene file it publishes, and its capture
// folders made in a temporary folder of the test's own.
class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    f_.emplace(scene("three_displays.json"));
    f_->desktop->publish_to(*dt::live_scene_file());
  }

  Deadline deadline() const { return deadline_after_ms(20'000).value(); }
  Platform platform() { return Platform{*f_->desktop, *dt::system_process_table()}; }

  // Each screencapture run's arguments, in order.
  std::vector<Args> runs() const {
    std::vector<Args> out;
    std::ifstream log(dir_ / "tools.log");
    for (std::string line; std::getline(log, line);) {
      out.push_back(nlohmann::json::parse(line).at("args").get<Args>());
    }
    return out;
  }
  // The arguments of the last run without its capture file, which must be one in a private
  // folder of its own.
  Args last_args() const {
    auto all = runs();
    if (all.empty()) return {};
    Args args = all.back();
    const fs::path file = args.back();
    EXPECT_EQ(file.filename(), "capture.png");
    EXPECT_TRUE(file.parent_path().filename().string().starts_with(
        "tendril-screenshot-" + std::to_string(::getpid()) + "-"));
    args.pop_back();
    return args;
  }
  bool no_capture_folder_left() const {
    for (const auto& entry : fs::directory_iterator(temp_)) {
      if (entry.path().filename().string().starts_with("tendril-screenshot-")) return false;
    }
    return true;
  }
  void expect_valid_png(const ScreenshotImage& image) {
    if (::access("/usr/bin/pngcheck", X_OK) != 0) {
      if (pelto::test::peers_required()) ADD_FAILURE() << "pngcheck is required";
      return;
    }
    const auto file = dir_.write("shot.png", image.png);
    auto check = run_bounded_subprocess({"/usr/bin/pngcheck", {"-q", file.string()}, {}, {}},
                                        "pngcheck", deadline());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 0) << check->stdout_bytes;
  }

  pelto::test::TempDir dir_;
  fs::path temp_ = dir_ / "tmp";
  ScopedEnv scene_{std::string(dt::kSceneVariable), (dir_ / "scene.json").string()};
  ScopedEnv tools_{"PELTO_DESKTOP_TOOLS", PELTO_DESKTOP_TOOLS_DIR};
  ScopedEnv log_{"PELTO_DESKTOP_TOOL_LOG", (dir_ / "tools.log").string()};
  ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
  std::optional<Fixture> f_;
};

TEST_F(Screenshots, DisplaysComeMainFirstWhileTheToolIsGivenTheListPosition) {
  auto displays = f_->adapter.list_displays(deadline());
  ASSERT_TRUE(displays) << displays.error().message;
  const std::vector<DisplayInfo> expected = {{"9", {0, 0, 800, 500}, 2, true},
                                             {"5", {800, 0, 640, 480}, 1, false},
                                             {"7", {-640, 0, 640, 480}, 1, false}};
  EXPECT_EQ(*displays, expected);

  // The active list is 9, 7, 5: display 5 is third there.
  auto shot = f_->adapter.screenshot(DisplayIndexTarget{1}, deadline());
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(last_args(), (Args{"-x", "-t", "png", "-D", "3"}));
  EXPECT_EQ(shot->width, 640u);
  EXPECT_EQ(shot->height, 480u);
  EXPECT_EQ(shot->scale, 1);
  expect_valid_png(*shot);

  auto main = f_->adapter.screenshot(MainDisplayTarget{}, deadline());
  ASSERT_TRUE(main) << main.error().message;
  EXPECT_EQ(last_args(), (Args{"-x", "-t", "png", "-D", "1"}));
  EXPECT_EQ(main->width, 1600u);
  EXPECT_EQ(main->scale, 2);
  expect_valid_png(*main);

  auto beyond = f_->adapter.screenshot(DisplayIndexTarget{3}, deadline());
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(beyond.error().message, "display index out of range");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(no_capture_folder_left());
}

TEST_F(Screenshots, ADisplayUnpluggedOrSwappedIsNeverCaptured) {
  auto displays = f_->adapter.list_displays(deadline());
  ASSERT_TRUE(displays);
  f_->desktop->set_displays({display(7, -640), dt::Display{9, {0, 0, 800, 500}, 2, true}});
  auto unplugged = f_->adapter.screenshot(DisplayTarget{(*displays)[1], 1}, deadline());
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(unplugged.error().message, "Display '5' is no longer active");
  EXPECT_EQ(unplugged.error().suggestion, kRefresh);
  EXPECT_TRUE(runs().empty());

  f_->desktop->set_displays({display(3, 0, true), display(5, 640)});
  displays = f_->adapter.list_displays(deadline());
  ASSERT_TRUE(displays);
  // Display 9 takes 5's place between the capture's two reads of the list.
  f_->desktop->change_displays_at_count(2, {display(3, 0, true), display(9, 640)});
  auto swapped = f_->adapter.screenshot(DisplayTarget{(*displays)[1], 1}, deadline());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(swapped.error().message, "Display at index 1 changed from '5' to '9'");
  EXPECT_EQ(swapped.error().suggestion, kRefresh);
  EXPECT_EQ(last_args(), (Args{"-x", "-t", "png", "-D", "2"}));
  EXPECT_TRUE(no_capture_folder_left());
}

TEST_F(Screenshots, DisplayListFaults) {
  struct Case {
    std::function<void(dt::SimulatedDesktop&)> fault;
    ErrorCode code;
    std::string message;
    std::optional<std::string> suggestion;
  } cases[] = {
      {[](auto& d) { d.set_mode_fault(5, dt::ModeFault::Missing); }, ErrorCode::AppUnresponsive,
       "CoreGraphics returned no current display mode",
       "Retry after WindowServer finishes updating the display inventory"},
      {[](auto& d) { d.set_mode_fault(7, dt::ModeFault::ZeroWidth); }, ErrorCode::AppUnresponsive,
       "CoreGraphics returned invalid display mode dimensions",
       "Retry after WindowServer finishes updating the display inventory"},
      {[](auto& d) { d.fail_display_list(dt::kCGErrorFailure); }, ErrorCode::Internal,
       "Failed to enumerate active displays", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f(scene("three_displays.json"));
    c.fault(*f.desktop);
    auto displays = f.adapter.list_displays(deadline());
    ASSERT_FALSE(displays) << c.message;
    EXPECT_EQ(displays.error().code, c.code);
    EXPECT_EQ(displays.error().message, c.message);
    EXPECT_EQ(displays.error().suggestion, c.suggestion);
  }
}

TEST_F(Screenshots, RefusalsAndBrokenCaptureFilesGiveTheirErrors) {
  struct Case {
    dt::ToolFaults faults;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {{true, "", false}, ErrorCode::PermDenied, "Screen Recording permission denied"},
      {{false, "short", false},
       ErrorCode::ActionFailed,
       "screenshot PNG size is outside the supported 24-byte to 64-MiB range"},
      {{false, "oversize", false},
       ErrorCode::ActionFailed,
       "screenshot PNG size is outside the supported 24-byte to 64-MiB range"},
      {{false, "directory", false},
       ErrorCode::ActionFailed,
       "screencapture output is not a regular file"},
      {{false, "junk", false},
       ErrorCode::ActionFailed,
       "screencapture returned an invalid PNG payload"},
      {{false, "link", false},
       ErrorCode::Internal,
       "open screenshot: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    f_->desktop->set_tool_faults(c.faults);
    auto shot = f_->adapter.screenshot(MainDisplayTarget{}, deadline());
    ASSERT_FALSE(shot) << c.message;
    EXPECT_EQ(shot.error().code, c.code) << c.message;
    EXPECT_EQ(shot.error().message, c.message);
    EXPECT_TRUE(no_capture_folder_left()) << c.message;
  }
  f_->desktop->set_tool_faults({true, "", false});
  auto refused = f_->adapter.screenshot(MainDisplayTarget{}, deadline());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, "screencapture: not authorized to capture the screen");
  EXPECT_TRUE(refused.error().suggestion->starts_with("Run tendril permissions --guide."));
}

TEST(ScreencaptureFailure, TellsARefusedPermissionFromAnotherFailure) {
  struct Case {
    std::string err, out;
    ErrorCode code;
    std::string cause;
  } cases[] = {
      {"screencapture: could not write file\n", "", ErrorCode::Internal,
       "screencapture: could not write file"},
      {"", " Needs PERMISSION to record\n", ErrorCode::PermDenied, "Needs PERMISSION to record"},
      {"access Denied", "", ErrorCode::PermDenied, "access Denied"},
      {" \n", "", ErrorCode::Internal, "screencapture produced no diagnostic output"},
  };
  for (const auto& c : cases) {
    const AdapterError e = screencapture_failure(SubprocessOutput{c.out, c.err, 1 << 8});
    EXPECT_EQ(e.code, c.code) << c.cause;
    EXPECT_EQ(e.cause, c.cause);
    EXPECT_EQ(e.message, c.code == ErrorCode::PermDenied ? "Screen Recording permission denied"
                                                         : "screencapture exited with error");
  }
}

TEST_F(Screenshots, AnExactWindowIsCapturedByItsNumber) {
  const WindowRecord window = f_->window();
  ASSERT_EQ(window.id, "w-42");
  auto bare = f_->adapter.screenshot_window(window, deadline());
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(last_args(), (Args{"-o", "-x", "-t", "png", "-l", "42"}));
  EXPECT_EQ(bare->width, 300u);
  EXPECT_EQ(bare->height, 200u);
  EXPECT_EQ(bare->scale, 1);
  expect_valid_png(*bare);
  auto shadowed = f_->adapter.screenshot(WindowShotTarget{window}, deadline());
  ASSERT_TRUE(shadowed) << shadowed.error().message;
  EXPECT_EQ(last_args(), (Args{"-x", "-t", "png", "-l", "42"}));

  WindowRecord untokened = window;
  untokened.process_instance.reset();
  auto refused = f_->adapter.screenshot_window(untokened, deadline());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(refused.error().message, "Exact window screenshot requires a process instance token");
  EXPECT_EQ(refused.error().suggestion, "Refresh the target with 'list-windows', then retry");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(no_capture_folder_left());
}

TEST_F(Screenshots, AWindowWhoseOwnerExitsDuringTheCaptureIsNotReturned) {
  const WindowRecord window = f_->window();
  f_->desktop->set_tool_faults({false, "", true});
  AdapterResult<ScreenshotImage> shot = std::unexpected(AdapterError{});
  std::thread capture([&] { shot = f_->adapter.screenshot_window(window, deadline()); });
  EXPECT_TRUE(pelto::test::eventually([&] { return !runs().empty(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(f_->desktop->terminate(window.pid));
  capture.join();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().code, ErrorCode::WindowNotFound);
  EXPECT_EQ(shot.error().message, "Window 'w-42' not found");
  EXPECT_TRUE(no_capture_folder_left());
}

TEST(WindowDisplay, TheDisplayHoldingMostOfTheWindowElseTheMainOne) {
  const std::vector<DisplayInfo> displays = {{"1", {0, 0, 100, 100}, 2, true},
                                             {"2", {100, 0, 100, 100}, 1, false},
                                             {"3", {200, 0, 100, 100}, 3, false}};
  auto on = [&](std::optional<Rect> bounds) {
    WindowRecord w;
    w.bounds = bounds;
    return window_display(displays, w).value();
  };
  EXPECT_EQ(on(Rect{80, 10, 40, 10}), 1u);    // 20 on the first, 20 on the second: the later
  EXPECT_EQ(on(Rect{60, 10, 50, 10}), 0u);    // mostly on the first
  EXPECT_EQ(on(Rect{150, 0, 120, 10}), 2u);   // spans the second and third
  EXPECT_EQ(on(Rect{900, 900, 10, 10}), 0u);  // off every display: the main one
  EXPECT_EQ(on(std::nullopt), 0u);
  const std::vector<DisplayInfo> none;
  auto missing = window_display(none, WindowRecord{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(missing.error().message, "CoreGraphics returned no active displays");
}

}  // namespace
}  // namespace tendril::macos
