#include <gtest/gtest.h>

#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

constexpr const char* kTwoDisplays = R"({
  "displays": [{"id": 5, "bounds": [0, 0, 100, 50], "scale": 2},
               {"id": 3, "bounds": [100, 0, 80, 40], "scale": 1, "main": true}],
  "applications": [{"name": "Notes", "windows": [{"number": 7, "title": "Draft",
    "bounds": [10, 5, 60, 40], "color": "#336699",
    "tree": {"children": [
      {"key": "go", "role": "AXButton", "title": "Go", "frame": [20, 30, 20, 10],
       "actions": ["AXPress"]},
      {"key": "label", "role": "AXStaticText", "value": "idle", "frame": [45, 30, 20, 10]},
      {"key": "gone", "role": "AXStaticText", "value": "x", "frame": [0, 0, 5, 5],
       "hidden": true}]}}],
    "behaviours": [{"element": "go", "action": "AXPress",
                    "set": {"element": "label", "attribute": "AXValue", "value": "done"}}]},
    {"name": "Mail", "windows": [{"number": 8, "title": "Inbox", "bounds": [120, 5, 40, 30]}]}],
  "frontmost": "Notes"})";

std::shared_ptr<SimulatedDesktop> desktop(std::string_view text = kTwoDisplays) {
  auto d = SimulatedDesktop::parse(text);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

std::shared_ptr<SimulatedPermissions> screen_recording(bool allowed) {
  auto permissions = std::make_shared<SimulatedPermissions>();
  SimulatedPermissions::Script script;
  script.screen_preflight = allowed;
  permissions->set_script(script);
  return permissions;
}

TEST(SimulatedDisplays, AnswerFromTheSceneWithTheMainDisplayFirst) {
  auto d = desktop();
  EXPECT_EQ(d->main_display_id(), 3u);
  std::vector<DisplayId> ids;
  EXPECT_EQ(d->active_display_list(16, ids), kCGErrorSuccess);
  EXPECT_EQ(ids, (std::vector<DisplayId>{3, 5}));
  EXPECT_EQ(d->active_display_list(1, ids), kCGErrorSuccess);
  EXPECT_EQ(ids, (std::vector<DisplayId>{3}));
  EXPECT_EQ(d->display_bounds(5), (Rect{0, 0, 100, 50}));
  EXPECT_EQ(d->display_pixels_wide(5), 100u);
  EXPECT_EQ(d->display_pixels_high(5), 50u);
  EXPECT_EQ(d->display_mode_pixel_width(5), 200u);
  EXPECT_EQ(d->display_bounds(9), Rect{});
  EXPECT_EQ(d->display_mode_pixel_width(9), 0u);
  EXPECT_TRUE(d->display_create_image(9).is_null());
}

TEST(SimulatedDisplays, ImagesAreTheRenderedStateAndNoneWithoutScreenRecording) {
  auto d = desktop();
  d->use_permissions(screen_recording(false));
  EXPECT_TRUE(d->display_create_image(5).is_null());
  d->use_permissions(screen_recording(true));
  {
    DisplayImageRef image = d->display_create_image(5);
    ASSERT_FALSE(image.is_null());
    EXPECT_EQ(image_width(image), 200u);
    EXPECT_EQ(image_height(image), 100u);
    EXPECT_EQ(image_bits_per_pixel(image), 32u);
    EXPECT_GT(image_bytes_per_row(image), 800u);  // padded rows
    DataProviderRef provider = image_data_provider(image);
    PixelDataRef data = data_provider_copy_data(provider);
    ASSERT_FALSE(data.is_null());
    EXPECT_EQ(data_length(data), image_bytes_per_row(image) * 100);
    const CapturedImage rendered = capture_display(d->scene(), d->displays()[0]);
    EXPECT_TRUE(std::string(data_bytes(data), data_length(data)) == rendered.bgra);
    EXPECT_EQ(d->display_objects(), 3);
  }
  EXPECT_EQ(d->display_objects(), 0);

  struct Case {
    DisplayFault fault;
    std::function<bool(const DisplayImageRef&)> shows;
  };
  const Case cases[] = {
      {DisplayFault::NullImage, [](const DisplayImageRef& i) { return i.is_null(); }},
      {DisplayFault::ZeroSize, [](const DisplayImageRef& i) { return image_width(i) == 0; }},
      {DisplayFault::Bits24,
       [](const DisplayImageRef& i) { return image_bits_per_pixel(i) == 24; }},
      {DisplayFault::NoProvider,
       [](const DisplayImageRef& i) { return image_data_provider(i).is_null(); }},
      {DisplayFault::CopyFails,
       [](const DisplayImageRef& i) {
         return data_provider_copy_data(image_data_provider(i)).is_null();
       }},
      {DisplayFault::NullBytes,
       [](const DisplayImageRef& i) {
         return data_bytes(data_provider_copy_data(image_data_provider(i))) == nullptr;
       }},
      {DisplayFault::ShortData, [](const DisplayImageRef& i) {
         return data_length(data_provider_copy_data(image_data_provider(i))) ==
                image_bytes_per_row(i) * image_height(i) - 1;
       }}};
  for (const auto& c : cases) {
    d->set_display_fault(c.fault);
    EXPECT_TRUE(c.shows(d->display_create_image(3))) << static_cast<int>(c.fault);
  }
  // A scene can ask for one too.
  auto scripted = desktop(R"({"faults": {"display_image": "bits_24"}})");
  scripted->use_permissions(screen_recording(true));
  EXPECT_EQ(image_bits_per_pixel(scripted->display_create_image(scripted->main_display_id())), 24u);
  EXPECT_FALSE(SimulatedDesktop::parse(R"({"faults": {"display_image": "melted"}})").has_value());
}

TEST(SimulatedDisplays, TheStateIsWrittenForTheToolsOnEveryChange) {
  pelto::test::TempDir dir;
  auto d = desktop();
  const auto file = dir.path() / "scene.live.json";
  d->publish_to(file);
  auto written = load_scene(file);
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_EQ(written->windows.size(), 2u);
  const SceneWindow& notes = written->windows[0];
  EXPECT_EQ(notes.owner, "Notes");
  EXPECT_EQ(notes.title, "Draft");
  EXPECT_EQ(notes.color, 0x336699u);
  EXPECT_EQ(notes.pid, d->pid_of("Notes"));
  ASSERT_EQ(notes.elements.size(), 2u);  // the hidden one is not drawn
  EXPECT_EQ(notes.elements[0].title, "Go");
  EXPECT_EQ(notes.elements[1].value, "idle");
  EXPECT_EQ(written->frontmost, "Notes");

  // A click on the button runs its behaviour; the new label is in the file.
  InputEvent click;
  click.location = {25, 35};
  click.type = InputEvent::Type::LeftMouseDown;
  d->post(click);
  click.type = InputEvent::Type::LeftMouseUp;
  d->post(click);
  EXPECT_EQ(load_scene(file)->windows[0].elements[1].value, "done");
  d->set_frontmost(d->pid_of("Mail"));
  written = load_scene(file);
  EXPECT_EQ(written->frontmost, "Mail");
  EXPECT_EQ(written->windows[0].owner, "Mail");
  EXPECT_EQ(scene_json(*written), scene_json(d->scene()));
}

TEST(SimulatedDisplays, AToolsFormSceneBecomesApplicationsWithTheirWindows) {
  auto d = desktop(R"({
    "windows": [{"number": 4, "owner": "Viewer", "title": "Photo", "bounds": [0, 0, 300, 200],
                 "elements": [{"frame": [10, 40, 100, 20], "role": "AXTextField",
                               "value": "pw", "secure": true, "clear_text": true,
                               "font_size": 20}]},
                {"number": 5, "owner": "Viewer", "title": "Other", "bounds": [50, 50, 80, 60],
                 "on_screen": false}],
    "frontmost": "Viewer"})");
  ASSERT_GT(d->pid_of("Viewer"), 0);
  const Scene scene = d->scene();
  ASSERT_EQ(scene.windows.size(), 2u);
  EXPECT_EQ(scene.windows[0].title, "Photo");
  EXPECT_FALSE(scene.windows[1].on_screen);
  ASSERT_EQ(scene.windows[0].elements.size(), 1u);
  const SceneElement& field = scene.windows[0].elements[0];
  EXPECT_TRUE(field.secure);
  EXPECT_TRUE(field.clear_text);
  EXPECT_EQ(field.font_size, 20);
  EXPECT_EQ(field.frame, (Rect{10, 40, 100, 20}));
  EXPECT_EQ(d->window_list().size(), 2u);
}

TEST(LiveDesktop, IsTheSceneOfTheVariableAndPublishesBesideIt) {
  pelto::test::TempDir dir;
  const auto file = dir.write("desk.json", kTwoDisplays);
  pelto::test::ScopedEnv scene(std::string(kSceneVariable), file.string());
  // Before the live desktop starts, the scene file itself is what this process sees.
  EXPECT_EQ(current_scene()->windows.size(), 0u);  // its windows sit under its applications
  EXPECT_EQ(started_live_desktop(), nullptr);
  auto live = live_desktop();
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_EQ(live_desktop().value(), *live);
  EXPECT_EQ(started_live_desktop(), *live);
  EXPECT_EQ(live_scene_file(), dir.path() / "desk.live.json");
  EXPECT_EQ(load_scene(dir.path() / "desk.live.json")->windows.size(), 2u);
  (*live)->set_attribute("label", "AXValue", {to_utf16("renamed")});
  EXPECT_EQ(load_scene(dir.path() / "desk.live.json")->windows[0].elements[1].value, "renamed");
  EXPECT_EQ(current_scene()->windows[0].elements[1].value, "renamed");
}

TEST(LiveDesktop, ASceneThatDoesNotLoadIsKeptAsTheError) {
  pelto::test::TempDir dir;
  const auto file = dir.write("broken.json", "{ not json");
  pelto::test::ScopedEnv scene(std::string(kSceneVariable), file.string());
  auto live = live_desktop();
  ASSERT_FALSE(live.has_value());
  EXPECT_FALSE(live.error().message.empty());
  EXPECT_EQ(live_desktop().error(), live.error());
  EXPECT_EQ(started_live_desktop(), nullptr);
}

}  // namespace
}  // namespace pelto::desktop
