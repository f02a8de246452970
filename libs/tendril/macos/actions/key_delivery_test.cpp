#include "tendril/macos/actions/key_delivery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json item(std::string key, std::string shown, json mask) {
  return {{"key", key},
          {"role", "AXMenuItem"},
          {"title", key},
          {"actions", json::array({"AXPress"})},
          {"attributes", {{"AXMenuItemCmdChar", shown}, {"AXMenuItemCmdModifiers", mask}}}};
}

json title(std::string key, json items) {
  return {{"key", key},
          {"role", "AXMenuBarItem"},
          {"title", key},
          {"children", json::array({{{"role", "AXMenu"}, {"children", std::move(items)}}})}};
}

json shortcut_scene(json titles, bool field_focused = true) {
  json doc = json::parse(R"({
    "applications": [{"name": "Editor", "frontmost": true,
      "windows": [{"number": 5, "title": "Doc", "bounds": [0, 30, 800, 570],
        "tree": {"key": "window", "children": [
          {"key": "name", "role": "AXTextField", "title": "Name", "value": "",
           "frame": [10, 40, 200, 22], "settable": ["AXValue", "AXFocused"],
           "actions": ["AXCancel", "AXConfirm"]}
        ]}}]},
      {"name": "Other", "windows": [{"number": 6, "title": "Other", "bounds": [0, 30, 100, 100]}]}
    ]})");
  doc["applications"][0]["windows"][0]["tree"]["children"][0]["focused"] = field_focused;
  doc["applications"][0]["menubar"] = {{"children", std::move(titles)}};
  return doc;
}

json file_menu() {
  return json::array({title(
      "File", json::array({item("ctrl-only", "A", 4), item("cmd-a", "A", 0),
                           item("ctrl-a", "a", 12), item("save", "S", 0), item("save-as", "S", 1),
                           item("prefs", ",", 0), item("quit", "Q", 0)}))});
}

// Restarts the pid under the same number at the n-th identity read of it.
class RestartingTable final : public dt::ProcessTable {
 public:
  RestartingTable(std::shared_ptr<dt::FaultyProcessTable> inner, std::int32_t pid, int at)
      : inner_(std::move(inner)), pid_(pid), at_(at) {}
  dt::DesktopResult<std::vector<dt::ProcessRecord>> list(bool details) override {
    return inner_->list(details);
  }
  dt::DesktopResult<std::optional<dt::ProcessRecord>> read(std::int32_t pid,
                                                           bool details) override {
    return inner_->read(pid, details);
  }
  std::uint64_t ticks_per_second() const override { return inner_->ticks_per_second(); }
  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int size) override {
    if (pid == pid_ && flavor == dt::kProcPidTBSDInfo && ++reads_ == at_) inner_->restart(pid);
    return inner_->proc_pidinfo(pid, flavor, arg, buffer, size);
  }
  int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int size) override {
    return inner_->proc_pidfdinfo(pid, fd, flavor, buffer, size);
  }
  int proc_listpids(std::uint32_t type, std::uint32_t info, void* buffer, int size) override {
    return inner_->proc_listpids(type, info, buffer, size);
  }
  int sysctl(const int* name, unsigned length, void* old_value, std::size_t* old_length) override {
    return inner_->sysctl(name, length, old_value, old_length);
  }
  int reads() const { return reads_.load(); }

 private:
  std::shared_ptr<dt::FaultyProcessTable> inner_;
  std::int32_t pid_;
  int at_;
  std::atomic<int> reads_{0};
};

struct ShortcutFixture {
  explicit ShortcutFixture(const json& doc, std::shared_ptr<dt::ProcessTable> table = nullptr)
      : desktop(scene_of(doc)),
        live(desktop),
        processes(table ? table : dt::system_process_table()) {}
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  dt::ScopedLiveDesktop live;
  std::shared_ptr<dt::ProcessTable> processes;
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};

  ProcessTarget target() {
    const pid_t pid = desktop->pid_of("Editor");
    auto token = process_instance_token(*processes, pid);
    EXPECT_TRUE(token && *token);
    return {static_cast<std::uint32_t>(pid), token && *token ? **token : ""};
  }
  AdapterResult<KeyDelivery> press(KeyCombo combo, bool headed = true, std::uint64_t ms = 5000) {
    const ProcessTarget t = target();
    const Platform p{*desktop, *processes};
    return press_key_via_menu_shortcut(p, t, combo, headed, deadline_after_ms(ms).value());
  }
  std::size_t calls_named(std::string_view name) const {
    const auto calls = desktop->calls();
    return std::ranges::count_if(calls, [&](const dt::AxCallRecord& c) { return c.name == name; });
  }
};

std::string step_of(const KeyDelivery& done) {
  const json& steps = done.report.at("steps");
  EXPECT_EQ(steps.size(), 1u);
  return steps.at(0).at("label").get<std::string>();
}

TEST(MacosKeyDelivery, ACombinationPressesTheMenuItemWithExactlyItsShortcut) {
  struct Case {
    KeyCombo combo;
    std::vector<std::string> presses;
    std::string step;
  };
  const Case cases[] = {
      {{{"cmd"}, "s"}, {"save:AXPress"}, "AXPress menu item"},
      {{{"cmd", "shift"}, "s"}, {"save-as:AXPress"}, "AXPress menu item"},
      {{{"ctrl"}, "a"}, {"ctrl-a:AXPress"}, "AXPress menu item"},
      {{{"cmd"}, ","}, {"prefs:AXPress"}, "AXPress menu item"},
      {{{"cmd"}, "comma"}, {"prefs:AXPress"}, "AXPress menu item"},
      {{{}, "escape"}, {"name:AXCancel"}, "AXCancel"},
      {{{}, "return"}, {"name:AXConfirm"}, "AXConfirm"},
      {{{"cmd"}, "escape"}, {}, "CGEventPostToPid"},
      {{{"alt"}, "s"}, {}, "CGEventPostToPid"},  // no item carries mask 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}+{}", fmt::join(c.combo.modifiers, "+"), c.combo.key));
    ShortcutFixture f(shortcut_scene(file_menu()));
    auto done = f.press(c.combo);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(presses_of(*f.desktop), c.presses);
    EXPECT_EQ(step_of(*done), c.step);
    EXPECT_EQ(done->report.at("action"), "press_key");
    EXPECT_EQ(done->delivery, DispatchDisposition::DeliveredUnverified);
    EXPECT_EQ(f.desktop->events().size(), c.step == "CGEventPostToPid" ? 2u : 0u);
  }
}

TEST(MacosKeyDelivery, ADisabledItemWithTheShortcutIsPassedOverAndTheKeyPosted) {
  json disabled_save = item("save", "S", 0);
  disabled_save["attributes"]["AXEnabled"] = false;
  json enabled_save = item("save-too", "S", 0);
  enabled_save["attributes"]["AXEnabled"] = true;
  // Alone, the key goes out; with an enabled item of the same shortcut later, that one is pressed.
  ShortcutFixture alone(shortcut_scene(json::array({title("File", json::array({disabled_save}))})));
  auto posted = alone.press({{"cmd"}, "s"});
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(step_of(*posted), "CGEventPostToPid");
  EXPECT_TRUE(presses_of(*alone.desktop).empty());
  EXPECT_EQ(alone.desktop->events().size(), 2u);

  ShortcutFixture both(shortcut_scene(json::array(
      {title("File", json::array({disabled_save})), title("Edit", json::array({enabled_save}))})));
  auto pressed = both.press({{"cmd"}, "s"});
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ(step_of(*pressed), "AXPress menu item");
  EXPECT_EQ(presses_of(*both.desktop), (std::vector<std::string>{"save-too:AXPress"}));
  EXPECT_TRUE(both.desktop->events().empty());
}

TEST(MacosKeyDelivery, KeysWithoutACommandCharacterOrHeadlessSkipTheMenus) {
  ShortcutFixture f(shortcut_scene(file_menu()));
  auto ret = f.press({{"cmd"}, "return"});
  ASSERT_TRUE(ret) << ret.error().message;
  EXPECT_EQ(step_of(*ret), "CGEventPostToPid");
  EXPECT_EQ(f.calls_named("AXMenuBar"), 0u);

  // Headless, another application in front: the key goes to the process all the same.
  ShortcutFixture behind(shortcut_scene(file_menu()));
  behind.desktop->set_frontmost(behind.desktop->pid_of("Other"));
  auto quit = behind.press({{"cmd"}, "q"}, false);
  ASSERT_TRUE(quit) << quit.error().message;
  EXPECT_EQ(step_of(*quit), "CGEventPostToPid");
  EXPECT_TRUE(presses_of(*behind.desktop).empty());
  EXPECT_EQ(behind.calls_named("AXMenuBar"), 0u);
  EXPECT_EQ(behind.desktop->events().at(0).target_pid, behind.desktop->pid_of("Editor"));
  auto headed = behind.press({{}, "f5"}, true);
  ASSERT_FALSE(headed);
  EXPECT_EQ(headed.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(behind.desktop->events().size(), 2u);
}

// A menu item whose submenu holds one item. The arrays are spelled out: a braced list of one
// json value is a copy of that value for some compilers and a one-element array for others.
json submenu_item(const json& inner) {
  json menu = {{"role", "AXMenu"}, {"children", json::array({inner})}};
  return {{"role", "AXMenuItem"}, {"children", json::array({menu})}};
}

TEST(MacosKeyDelivery, AnInvalidMaskFailsWhileMenusPastTheLimitsGetTheKeyPosted) {
  ShortcutFixture invalid(
      shortcut_scene(json::array({title("File", json::array({item("odd", "Q", 16)}))})));
  auto odd = invalid.press({{"cmd"}, "q"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(odd.error().message, "AXMenuItemCmdModifiers had an invalid value");
  EXPECT_EQ(odd.error().details,
            (json{{"kind", "menu_modifier_value_invalid"}, {"complete", false}}));
  EXPECT_EQ(odd.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(invalid.desktop->events().empty());

  // 129 items under one menu, the match last.
  json wide = json::array();
  for (int i = 0; i < 128; ++i) wide.push_back(item(fmt::format("w{}", i), "W", 0));
  wide.push_back(item("target", "T", 0));
  // A chain of submenus whose item sits below depth 8.
  json deep = item("deep-target", "T", 0);
  for (int i = 0; i < 4; ++i) deep = submenu_item(deep);
  json narrow = json::array({item("n0", "W", 0), item("n1", "W", 0)});
  for (const json& titles :
       {json::array({title("Wide", wide)}), json::array({title("Deep", json::array({deep}))})}) {
    ShortcutFixture f(shortcut_scene(titles));
    auto done = f.press({{"cmd"}, "t"});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(step_of(*done), "CGEventPostToPid");
    EXPECT_TRUE(presses_of(*f.desktop).empty());
  }
  // Within the limits the same items are found.
  json shallow = item("shallow-target", "T", 0);
  for (int i = 0; i < 2; ++i) shallow = submenu_item(shallow);
  narrow.push_back(shallow);
  ShortcutFixture found(shortcut_scene(json::array({title("Narrow", narrow)})));
  auto pressed = found.press({{"cmd"}, "t"});
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ(presses_of(*found.desktop), (std::vector<std::string>{"shallow-target:AXPress"}));
}

TEST(MacosKeyDelivery, NoFocusedElementWithinHalfASecondSendsNothing) {
  for (bool headed : {true, false}) {
    ShortcutFixture f(shortcut_scene(file_menu(), false));
    const Instant start = monotonic_now();
    auto none = f.press({{}, "f5"}, headed);
    ASSERT_FALSE(none);
    EXPECT_GE(saturating_sub(monotonic_now(), start), Duration::from_ms(500));
    EXPECT_EQ(none.error().code, ErrorCode::ActionFailed);
    EXPECT_EQ(none.error().message,
              "Application has no verified focused element for keyboard delivery");
    EXPECT_EQ(none.error().details, (json{{"physical_delivery_started", false}}));
    EXPECT_TRUE(none.error().suggestion->starts_with(
        headed ? "Ensure the target field has keyboard focus" : "Retry with --headed"));
    EXPECT_EQ(none.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_TRUE(f.desktop->events().empty());
  }
}

TEST(MacosKeyDelivery, AnApplicationRestartedUnderItsPidIsRefusedAtTheNextStage) {
  // A clean run counts the identity reads; a restart at any of them after the first stops the
  // key, and one at the last, after the key went out, leaves it delivered but unverified.
  auto run = [](int at, int* reads) {
    ShortcutFixture f(shortcut_scene(file_menu()));
    const ProcessTarget t = f.target();
    auto faulty = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
    RestartingTable table(faulty, static_cast<std::int32_t>(t.pid), at);
    const Platform p{*f.desktop, table};
    auto done =
        press_key_via_menu_shortcut(p, t, {{}, "f5"}, true, deadline_after_ms(5000).value());
    if (reads) *reads = table.reads();
    return std::pair{std::move(done), f.desktop->events().size()};
  };
  int reads = 0;
  auto [clean, sent] = run(0, &reads);
  ASSERT_TRUE(clean) << clean.error().message;
  ASSERT_GE(reads, 5);  // the start, the frontmost check, the focus wait, the post, the report
  for (int at = 2; at <= reads; ++at) {
    SCOPED_TRACE(at);
    auto [done, events] = run(at, nullptr);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message == "Target process instance is no longer running" ||
                done.error().message == "Target process instance changed during focus verification")
        << done.error().message;
    const bool last = at == reads;
    EXPECT_EQ(done.error().delivery,
              last ? DispatchDisposition::DeliveredUnverified : DispatchDisposition::NotDelivered);
    EXPECT_EQ(events, last ? 2u : 0u);
  }
}

}  // namespace
}  // namespace tendril::macos
