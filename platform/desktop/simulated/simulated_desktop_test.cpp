#include "platform/desktop/simulated/simulated_desktop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/clock/clock.hpp"
#include "platform/desktop/system/pasteboard.hpp"
#include "tests/support/eventually.hpp"

namespace pelto::desktop {
namespace {

using nlohmann::json;

std::string fixture(std::string_view name) {
  return std::string(PELTO_SOURCE_DIR) + "/tests/fixtures/desktop/" + std::string(name);
}

std::shared_ptr<SimulatedDesktop> scene(std::string_view name) {
  auto d = SimulatedDesktop::load(fixture(name));
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

std::string read_fixture(std::string_view name) {
  std::FILE* f = std::fopen(fixture(name).c_str(), "rb");
  std::string text;
  char buf[4096];
  for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) std::fclose(f);
  return text;
}

// A scene file with a patch merged in.
std::shared_ptr<SimulatedDesktop> scene_with(std::string_view name, const json& patch) {
  json doc = json::parse(read_fixture(name));
  doc.merge_patch(patch);
  auto d = SimulatedDesktop::parse(doc.dump());
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

TEST(DesktopScene, ChildrenEndWithTheSceneAndWithAProcessThatDies) {
  auto group_alive = [](pid_t group) {
    const std::string command = fmt::format("pgrep -g {} > /dev/null", group);
    return std::system(command.c_str()) == 0;
  };
  pid_t group = 0;
  {
    auto d = scene("two_apps.json");
    group = d->process_group();
    EXPECT_TRUE(group_alive(group));
  }
  EXPECT_FALSE(group_alive(group));

  // A test process that dies without cleaning up still takes its scene's children along.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto d = SimulatedDesktop::load(fixture("two_apps.json"));
    const pid_t g = d ? (*d)->process_group() : 0;
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(1);
  }
  pid_t orphaned = 0;
  ASSERT_EQ(::read(fds[0], &orphaned, sizeof orphaned), static_cast<ssize_t>(sizeof orphaned));
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(orphaned, 0);
  EXPECT_TRUE(pelto::test::eventually([&] { return !group_alive(orphaned); }));
}

TEST(DesktopScene, AnOpenReportsOnAnotherThreadOnceLateNeverOrTwice) {
  struct Case {
    const char* completion;
    int reports;
    std::chrono::milliseconds moved;
  } cases[] = {{"once", 1, std::chrono::milliseconds(0)},
               {"late", 1, std::chrono::milliseconds(1500)},
               {"never", 0, std::chrono::milliseconds(0)},
               {"twice", 2, std::chrono::milliseconds(0)}};
  struct Report {
    pid_t pid = 0;
    std::optional<std::string> bundle_id;
    bool failed = false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion);
    pelto::clock::TestClock clock;
    pelto::clock::ScopedClock installed(clock);
    const auto start = clock.now();
    std::mutex mu;
    std::vector<Report> reports;
    std::thread::id caller = std::this_thread::get_id(), reporter;
    pid_t launched = 0;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
      auto d = scene_with("two_apps.json", json{{"launchable",
                                                 {{{"name", "Calculator"},
                                                   {"bundle_id", "com.example.calculator"},
                                                   {"completion", c.completion},
                                                   {"delay_ms", 1500}}}}});
      ASSERT_TRUE(d);
      const auto url = d->url_for_application_with_bundle_identifier("COM.example.Calculator");
      ASSERT_EQ(url, "/Applications/Calculator.app");
      EXPECT_EQ(d->full_path_for_application("Calculator"), url);
      d->open_application(
          *url, NsOpenConfiguration{},
          [&, held = std::move(held)](std::shared_ptr<NsRunningApplication> app,
                                      std::optional<NsError> error) {
            std::lock_guard lock(mu);
            reporter = std::this_thread::get_id();
            reports.push_back({app ? app->process_identifier() : 0,
                               app ? app->bundle_identifier() : std::nullopt, error.has_value()});
          });
      // The application runs as a real process before any report arrives.
      launched = d->pid_of("Calculator");
      ASSERT_GT(launched, 0);
      EXPECT_EQ(::kill(launched, 0), 0);
      EXPECT_EQ(d->frontmost_pid(), launched);
    }
    // The scene waits for its reports before it ends, and lets go of the completion.
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(c.reports));
    for (const auto& r : reports) {
      EXPECT_FALSE(r.failed);
      EXPECT_EQ(r.pid, launched);
      EXPECT_EQ(r.bundle_id, "com.example.calculator");
    }
    if (c.reports > 0) {
      EXPECT_NE(reporter, caller);
    }
    EXPECT_EQ(clock.now() - start, c.moved);
  }
  auto d = scene("two_apps.json");
  std::optional<bool> unknown_failed;
  std::string running_name;
  EXPECT_EQ(d->full_path_for_application("Nothing"), std::nullopt);
  d->open_application("/Applications/Nothing.app", {},
                      [&](auto app, auto error) { unknown_failed = !app && error; });
  d->open_application(*d->full_path_for_application("Notes"), {}, [&](auto app, auto) {
    running_name = app ? app->localized_name().value_or("") : "";
  });
  d.reset();
  EXPECT_EQ(unknown_failed, true);
  EXPECT_EQ(running_name, "Notes");
}

// A text field of a frontmost application and another application's floating window.
constexpr const char* kInputScene = R"({
  "applications": [
    {"name": "Notes", "frontmost": true,
     "windows": [{"number": 7, "bounds": [0, 0, 400, 300], "tree": {"key": "notes", "children": [
       {"key": "field", "role": "AXTextField", "value": "ab", "focused": true,
        "frame": [10, 10, 100, 20]},
       {"key": "button", "role": "AXButton", "frame": [10, 50, 100, 20]}]}}],
     "menus": [{"key": "menu", "frame": [200, 0, 100, 100]}]},
    {"name": "Clock", "regular": false,
     "windows": [{"number": 9, "bounds": [50, 40, 100, 40], "layer": 3,
                  "tree": {"key": "floating"}},
                 {"number": 10, "bounds": [0, 0, 400, 300], "on_screen": false,
                  "tree": {"key": "hidden"}}]}],
  "input": {"keyboard_layout": "de"}})";

TEST(DesktopInput, KeysTypeIntoTheFocusedFieldOfTheProcessTheyGoTo) {
  auto d = *SimulatedDesktop::parse(kInputScene);
  auto pasteboard = std::make_shared<Pasteboard>();
  pasteboard->set_data(kPasteboardText, "pasted");
  d->use_pasteboard(pasteboard);
  const EventSource source = d->create_event_source(EventSourceState::HidSystem);
  auto key = [&](std::uint16_t code, std::uint64_t flags = 0, std::u16string text = {}) {
    InputEvent down = *d->create_keyboard_event(source, code, true);
    down.flags = flags;
    down.text = std::move(text);
    return down;
  };
  d->post(key(6));                          // "y" on the German layout
  d->post(key(16, kFlagShift));             // "Z"
  d->post(key(24));                         // a dead accent types nothing yet
  d->post(key(0, 0, u"\u00e9\U0001F600"));  // a Unicode string as it is
  d->post(key(51));                         // backspace takes the whole emoji
  d->post(key(9, kFlagCommand));            // Command-V
  d->post(key(0, kFlagOption));             // a chord types nothing
  d->post(*d->create_keyboard_event(source, 0, false));
  EXPECT_EQ(d->attribute("field", "AXValue"), (AxValue{to_utf16("abyZ\u00e9pasted")}));
  // Keys to a process with no focused field, and a pointer event, change no text.
  d->post_to_pid(d->pid_of("Clock"), key(0));
  EXPECT_EQ(d->events().back().target_pid, d->pid_of("Clock"));
  EXPECT_EQ(d->attribute("field", "AXValue"), (AxValue{to_utf16("abyZ\u00e9pasted")}));
}

TEST(DesktopInput, WhatLiesUnderAPointFollowsLayersAndIncludesEdges) {
  auto d = *SimulatedDesktop::parse(kInputScene);
  auto under = [&](float x, float y) {
    AxRef hit;
    const AxError err = d->copy_element_at_position(d->create_system_wide(), x, y, hit);
    return err == kAXErrorSuccess ? hit.id() : 0;
  };
  EXPECT_EQ(under(110, 30), d->element("field").id());    // right and bottom edges are inside
  EXPECT_EQ(under(60, 50), d->element("floating").id());  // over the frontmost window
  EXPECT_EQ(under(250, 50), d->element("menu").id());
  EXPECT_EQ(under(300, 200), d->element("notes").id());  // not the hidden window over it
  EXPECT_EQ(under(500, 500), 0u);
  // A minimized window lies under nothing; the frontmost application's window comes first.
  d->set_attribute("floating", "AXMinimized", AxValue{true});
  EXPECT_EQ(under(60, 55), d->element("button").id());
}

TEST(DesktopInput, APressOnAWindowBringsItsApplicationToTheFront) {
  auto d = *SimulatedDesktop::parse(kInputScene);
  const EventSource source = d->create_event_source(EventSourceState::HidSystem);
  auto press = [&](double x, double y, InputEvent::Type down) {
    d->post(*d->create_mouse_event(source, down, {x, y}, 0));
    return d->frontmost_pid();
  };
  const pid_t notes = d->pid_of("Notes"), clock = d->pid_of("Clock");
  EXPECT_EQ(press(250, 50, InputEvent::Type::LeftMouseDown), notes);  // a menu: no change
  EXPECT_EQ(press(60, 50, InputEvent::Type::LeftMouseDown), clock);
  EXPECT_EQ(press(300, 200, InputEvent::Type::RightMouseDown), notes);
  EXPECT_EQ(press(500, 500, InputEvent::Type::LeftMouseDown), notes);  // no window there
  // Posted to a process, the event reaches it without the window server.
  d->post_to_pid(clock,
                 *d->create_mouse_event(source, InputEvent::Type::LeftMouseDown, {60, 50}, 0));
  EXPECT_EQ(d->frontmost_pid(), notes);
}

TEST(DesktopInput, TheLayoutTranslatesKeysOnTheMainThreadOnly) {
  auto d = *SimulatedDesktop::parse(kInputScene);
  auto layout = d->current_keyboard_layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->name, "German");
  auto translate = [&](std::uint16_t code, std::uint32_t options, std::uint32_t dead) {
    return d->key_translate(*layout, code, kUCKeyActionDown, 0, d->keyboard_type(), options, dead);
  };
  EXPECT_EQ(translate(41, 0, 0).chars, u"\u00f6");
  const KeyTranslation accent = translate(24, 0, 0);
  EXPECT_TRUE(accent.chars.empty());
  EXPECT_NE(accent.dead_key_state, 0u);
  EXPECT_EQ(translate(24, 1, 0).chars, u"\u00b4");  // no dead keys asked for
  EXPECT_EQ(translate(14, 0, accent.dead_key_state).chars, u"\u00b4e");
  EXPECT_EQ(translate(128, 0, 0).status, kParamErr);
  EXPECT_TRUE(d->key_translate(*layout, 41, kUCKeyActionDown, 2, 40, 0, 0).chars.empty());
  std::optional<KeyboardLayout> elsewhere = layout;
  std::thread([&] { elsewhere = d->current_keyboard_layout(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace pelto::desktop
