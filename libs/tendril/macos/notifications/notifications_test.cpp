#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock/clock.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tendril/macos/macos_adapter.hpp"
#include "tendril/macos/notifications/notification_center.hpp"
#include "tests/support/live_scene.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using Script = dt::SimulatedPermissions::Script;

json text(const std::string& value) { return {{"role", "AXStaticText"}, {"value", value}}; }
json button(const std::string& title, const std::string& identifier = "") {
  json b = {{"role", "AXButton"}, {"title", title}, {"actions", {"AXPress"}}};
  if (!identifier.empty()) b["identifier"] = identifier;
  return b;
}
json note(const std::string& key, const std::string& description, json children,
          const std::string& stacking = "com.example.app") {
  json g = {{"key", key},
            {"role", "AXGroup"},
            {"description", description},
            {"frame", {1100, 60, 340, 80}},
            {"children", std::move(children)}};
  if (!stacking.empty()) g["attributes"] = {{"AXStackingIdentifier", stacking}};
  return g;
}

// Mail's two notifications, a banner inside a plain group, and a group whose description
// names none of its texts.
json center_children() {
  return json::array({note("mail-1", "Mail, New message, body, with, commas",
                           {text("New message"), text("body, with, commas"), button("Reply"),
                            button("Close", "close-button")}),
                      note("mail-2", "Mail, Hello", {text("Hello")}),
                      {{"role", "AXGroup"},
                       {"children",
                        {{{"key", "cal"},
                          {"role", "AXButton"},
                          {"subrole", "AXNotificationCenterBanner"},
                          {"description", "Calendar, Standup, in 5 minutes"},
                          {"children", {text("Standup"), text("in 5 minutes")}}}}}},
                      note("odd", "Messages without a separator", {text("separator")})});
}

json scene_with_center(bool open, json children = center_children()) {
  return json{{"applications",
               {{{"name", "Notes"},
                 {"frontmost", true},
                 {"windows",
                  {{{"number", 7},
                    {"title", "Note"},
                    {"bounds", {100, 80, 500, 300}},
                    {"tree", {{"attributes", {{"AXMinimized", false}}}}}}}}},
                {{"name", "NotificationCenter"},
                 {"opens_from", "Clock"},
                 {"open", open},
                 {"windows",
                  {{{"number", 90},
                    {"title", "Notification Center"},
                    {"bounds", {1080, 40, 360, 800}},
                    {"tree", {{"children", std::move(children)}}}}}}}}}};
}

// A live desktop the stand-in tools see, with the test's automation answer.
struct NotificationsFixture {
  explicit NotificationsFixture(const json& scene, std::int32_t automation = 0)
      : permissions(dt::simulated_permissions()),
        previous(permissions->store_folder()),
        saved(permissions->script()) {
    desktop = live.start(scene);
    permissions->use_store(live.dir());
    Script s = saved;
    s.automation = automation;
    s.accessibility = true;
    permissions->set_script(s);
    adapter = std::make_unique<MacosAdapter>(desktop, dt::system_process_table());
  }
  ~NotificationsFixture() {
    permissions->use_store(previous);
    permissions->set_script(saved);
  }
  AdapterResult<std::vector<NotificationRecord>> list(const NotificationFilter& filter = {},
                                                      bool headed = false, bool cursor = false,
                                                      std::uint64_t ms = 5000) {
    return adapter->list_notifications(filter, headed, cursor, deadline_after_ms(ms).value(),
                                       headed ? &lease : nullptr);
  }
  bool center_open() {
    auto pid = desktop->pid_of("NotificationCenter");
    return notification_center_has_windows(Platform{*desktop, *dt::system_process_table()}, pid,
                                           deadline_after_ms(2000).value());
  }

  pelto::test::LiveScene live;
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  std::shared_ptr<dt::SimulatedPermissions> permissions;
  std::optional<std::filesystem::path> previous;
  Script saved;
  std::unique_ptr<MacosAdapter> adapter;
  InteractionLease lease;
};

std::vector<std::size_t> indexes(const std::vector<NotificationRecord>& records) {
  std::vector<std::size_t> out;
  for (const auto& r : records) out.push_back(r.index);
  return out;
}

TEST(Notifications, AnOpenCenterIsReadHeadlessWithNothingOpenedOrActivated) {
  NotificationsFixture f(scene_with_center(true));
  auto records = f.list();
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 3u);
  const auto& mail = (*records)[0];
  EXPECT_EQ(mail.index, 1u);
  EXPECT_EQ(mail.app, "Mail");
  EXPECT_EQ(mail.title, "New message");
  EXPECT_EQ(mail.body, "body, with, commas");
  EXPECT_EQ(mail.actions, std::vector<std::string>{"Reply"});
  EXPECT_EQ((*records)[1].title, "Mail");
  EXPECT_EQ((*records)[1].body, "Hello");
  EXPECT_EQ((*records)[2].app, "Calendar");
  EXPECT_EQ((*records)[2].title, "Standup");

  // Only this user's Notification Center is asked for, and nothing was opened or closed.
  const auto pgrep = f.live.runs("pgrep");
  ASSERT_FALSE(pgrep.empty());
  EXPECT_EQ(pgrep[0], (std::vector<std::string>{"-x", "-u", std::to_string(::geteuid()),
                                                "NotificationCenter"}));
  EXPECT_TRUE(f.live.runs("osascript").empty());
  EXPECT_TRUE(f.center_open());
  EXPECT_EQ(f.desktop->frontmost_pid(), f.desktop->pid_of("Notes"));
}

TEST(Notifications, FiltersKeepTheIndexesOfTheWholeScan) {
  NotificationsFixture f(scene_with_center(true));
  struct Case {
    NotificationFilter filter;
    std::vector<std::size_t> expected;
  } cases[] = {
      {{std::nullopt, "MAIL", std::nullopt}, {1, 2}},
      {{std::nullopt, std::nullopt, "standup"}, {3}},
      {{std::nullopt, std::nullopt, "hello mail"}, {2}},
      {{1, std::nullopt, std::nullopt}, {1}},
      {{0, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    auto records = f.list(c.filter);
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(indexes(*records), c.expected);
  }
}

TEST(Notifications, DescriptionsSplitAtTheEarliestTextTheyName) {
  struct Case {
    std::string description;
    std::vector<std::string> texts;
    std::optional<std::string> app, title, body;
  } cases[] = {
      {"Mail, New message, body, with, commas",
       {"New message", "body, with, commas"},
       "Mail",
       "New message",
       "body, with, commas"},
      {"Mail, Hello", {"Hello"}, "Mail", "Mail", "Hello"},
      // The later text in the list wins when it occurs first.
      {"Slack, Ann, Ann wrote, hi", {"hi", "Ann"}, "Slack", "Ann", "Ann wrote, hi"},
      {"Mail Hello", {"Hello"}, std::nullopt, std::nullopt, std::nullopt},
      {", Hello", {"Hello"}, std::nullopt, std::nullopt, std::nullopt},
      {"Mail, Hello there", {"Hello"}, std::nullopt, std::nullopt, std::nullopt},
      {"Mail, Hello,  ", {"Hello"}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = parse_notification_description(c.description, c.texts);
    ASSERT_EQ(record.has_value(), c.app.has_value()) << c.description;
    if (!record) continue;
    EXPECT_EQ(record->app, *c.app) << c.description;
    EXPECT_EQ(record->title, *c.title) << c.description;
    EXPECT_EQ(record->body, c.body) << c.description;
  }
}

TEST(Notifications, ChildListsAtTheBoundFailAtTheTopAndAreSkippedBelow) {
  json many = json::array();
  for (int i = 0; i < 256; ++i) many.push_back(text("t" + std::to_string(i)));
  {
    NotificationsFixture f(scene_with_center(true, many));
    auto records = f.list();
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(records.error().message, "Notification traversal reached its bounded child limit");
  }
  json children = center_children();
  children.insert(children.begin(), json{{"role", "AXGroup"}, {"children", many}});
  NotificationsFixture f(scene_with_center(true, children));
  auto records = f.list();
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(indexes(*records), (std::vector<std::size_t>{1, 2, 3}));
}

TEST(Notifications, AClosedCenterIsNotOpenedWithoutHeadedCursorPolicy) {
  NotificationsFixture f(scene_with_center(false));
  for (const auto& [headed, cursor] : {std::pair{false, false}, {true, false}, {false, true}}) {
    auto records = f.list({}, headed, cursor);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, ErrorCode::PolicyDenied);
    EXPECT_NE(records.error().suggestion.value_or("").find("--headed"), std::string::npos);
  }
  EXPECT_TRUE(f.live.runs("osascript").empty());
  // Headed without the lease is the caller's fault.
  auto unleased =
      f.adapter->list_notifications({}, true, true, deadline_after_ms(2000).value(), nullptr);
  ASSERT_FALSE(unleased);
  EXPECT_EQ(unleased.error().code, ErrorCode::Internal);
}

TEST(Notifications, ARefusedAutomationProbeOpensNothing) {
  for (std::int32_t status : {-1743, -1744}) {
    NotificationsFixture f(scene_with_center(false), status);
    auto records = f.list({}, true, true);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, ErrorCode::PermDenied);
    EXPECT_EQ(records.error().message, "Automation permission for System Events is required");
    EXPECT_EQ(records.error().details->at("kind"), "automation_permission");
    EXPECT_EQ(records.error().details->at("os_status"), status);
    EXPECT_TRUE(f.live.runs("osascript").empty());
    EXPECT_FALSE(f.center_open());
  }
}

TEST(Notifications, AHeadedReadOpensTheCenterAndPutsTheDesktopBack) {
  NotificationsFixture f(scene_with_center(false));
  auto records = f.list({}, true, true);
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(records->size(), 3u);
  const auto osascript = f.live.runs("osascript");
  ASSERT_EQ(osascript.size(), 1u);
  EXPECT_EQ(osascript[0].at(0), "-e");
  // Escape closed it again, and Notes, in front before, is in front again.
  EXPECT_FALSE(f.center_open());
  EXPECT_EQ(f.desktop->frontmost_pid(), f.desktop->pid_of("Notes"));
}

TEST(Notifications, AnOpeningThatFailsOrNeverShowsRestoresTheFront) {
  {
    json scene = scene_with_center(false);
    scene["tool_scripts"] = {
        {"osascript", {{"exit", 1}, {"stderr", "-1743 not authorized to send Apple events"}}}};
    NotificationsFixture f(scene);
    auto records = f.list({}, true, true);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, ErrorCode::PermDenied);
    EXPECT_EQ(records.error().details->at("os_status"), -1743);
  }
  {
    json scene = scene_with_center(false);
    scene["tool_scripts"] = {{"osascript", {{"exit", 1}, {"stderr", "some other failure"}}}};
    NotificationsFixture f(scene);
    auto records = f.list({}, true, true);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code, ErrorCode::ActionFailed);
    EXPECT_EQ(records.error().details->at("exit_code"), 1);
  }
  // The click goes nowhere: the center never shows, and the desktop is as it was.
  json scene = scene_with_center(false);
  scene["applications"][1]["opens_from"] = "Wi-Fi";
  NotificationsFixture f(scene);
  auto records = f.list({}, true, true, 1500);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().code, ErrorCode::Timeout);
  EXPECT_EQ(records.error().message,
            "Notification Center did not open within the operation deadline");
  EXPECT_EQ(f.desktop->frontmost_pid(), f.desktop->pid_of("Notes"));
}

// Notifications that a press, a dismissal or a click of their close button takes away, each
// with a close button that only the pointer's hover shows; a closed center opened headed.
json dismissible(const std::string& key, const std::string& description, json texts,
                 json actions = json::array(), json also = json::array()) {
  json removes = json::array({key});
  for (const auto& k : also) removes.push_back(k);
  json children = std::move(texts);
  children.push_back(button("Open"));
  json close = button("Close", "close-" + key);
  close["shown_on_hover"] = true;
  close["dismisses"] = removes;
  children.push_back(close);
  json g = note(key, description, children);
  g["actions"] = actions;
  g["dismisses"] = removes;
  return g;
}

NotificationPolicy headed_cursor() { return {true, true}; }

TEST(NotificationActions, APressFindsItsButtonInAnyCaseAndRefusesAnotherNotification) {
  NotificationsFixture f(scene_with_center(false));
  const Deadline d = deadline_after_ms(5000).value();
  auto pressed = f.adapter->press_notification_action(
      {headed_cursor(), {"Mail", "New message"}, "REPLY", 1}, d);
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ(pressed->action, "REPLY");
  const auto presses = f.desktop->performed_actions();
  EXPECT_EQ(std::count(presses.begin(), presses.end(), ":AXPress"), 1);

  struct Case {
    NotificationPressRequest request;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {{headed_cursor(), {}, "Forward", 2},
       ErrorCode::ActionFailed,
       "Action 'Forward' not found on notification 2"},
      // The close button is no action, whatever its label.
      {{headed_cursor(), {}, "Close", 1},
       ErrorCode::ActionFailed,
       "Action 'Close' not found on notification 1"},
      {{headed_cursor(), {"Mail", "New message"}, "Reply", 2},
       ErrorCode::NotificationNotFound,
       "Notification at index 2 no longer matches its expected identity"},
      {{headed_cursor(), {}, "Reply", 9},
       ErrorCode::NotificationNotFound,
       "Notification at index 9 not found"},
      {{{false, true}, {}, "Reply", 1},
       ErrorCode::PolicyDenied,
       "Notification Center interaction requires foreground access"},
  };
  for (const auto& c : cases) {
    auto refused = f.adapter->press_notification_action(c.request, d);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().code, c.code) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    // Whatever the outcome, the center is closed again and Notes in front.
    EXPECT_FALSE(f.center_open()) << c.message;
    EXPECT_EQ(f.desktop->frontmost_pid(), f.desktop->pid_of("Notes")) << c.message;
  }
  EXPECT_EQ(f.live.runs("osascript").size(), 5u);  // the headless request opened nothing
}

TEST(NotificationActions, OneOfTwoTwinsIsDismissedOnceARescanShowsOneFewer) {
  NotificationsFixture f(
      scene_with_center(true, {dismissible("a", "Mail, Hello", {text("Hello")}, {"AXDismiss"}),
                               dismissible("b", "Mail, Hello", {text("Hello")}, {"AXDismiss"})}));
  auto dismissed = f.adapter->dismiss_notification(
      {headed_cursor(), {"Mail", "Mail"}, 2, std::nullopt}, deadline_after_ms(5000).value());
  ASSERT_TRUE(dismissed) << dismissed.error().message;
  EXPECT_EQ(dismissed->index, 2u);
  EXPECT_EQ(dismissed->body, "Hello");
  auto left = f.list();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

TEST(NotificationActions, AHiddenCloseButtonIsRevealedByThePointerOnlyWhenAllowed) {
  const json children = {dismissible("a", "Mail, Hello", {text("Hello")})};
  {
    NotificationsFixture f(scene_with_center(true, children));
    auto refused = f.adapter->dismiss_notification({{true, false}, {}, 1, std::nullopt},
                                                   deadline_after_ms(5000).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::PolicyDenied);
    EXPECT_EQ(refused.error().message,
              "Notification dismissal requires revealing its close control with the pointer");
  }
  {
    NotificationsFixture f(scene_with_center(true, children));
    Script s = f.permissions->script();
    s.accessibility = false;
    f.permissions->set_script(s);
    auto refused = f.adapter->dismiss_notification({headed_cursor(), {}, 1, std::nullopt},
                                                   deadline_after_ms(5000).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::PermDenied);
    EXPECT_EQ(refused.error().message, "Accessibility permission not granted");
  }
  NotificationsFixture f(scene_with_center(true, children));
  auto dismissed = f.adapter->dismiss_notification({headed_cursor(), {}, 1, std::nullopt},
                                                   deadline_after_ms(5000).value());
  ASSERT_TRUE(dismissed) << dismissed.error().message;
  // The pointer went to the notification's centre, and its close button took it away.
  EXPECT_EQ(f.desktop->pointer().x, 1100 + 340 / 2);
  EXPECT_EQ(f.desktop->pointer().y, 60 + 80 / 2);
  auto left = f.list();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(NotificationActions, ClearingGoesOnPastANotificationThatVanishedBeforeItsTurn) {
  // Dismissing the third takes the second with it.
  NotificationsFixture f(scene_with_center(
      false, {dismissible("one", "Mail, First", {text("First")}, {"AXDismiss"}),
              dismissible("two", "Mail, Second", {text("Second")}, {"AXDismiss"}),
              dismissible("three", "Mail, Third", {text("Third")}, {"AXDismiss"}, {"two"})}));
  auto report = f.adapter->clear_notifications({headed_cursor(), std::nullopt},
                                               deadline_after_ms(5000).value());
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->dismissed.size(), 2u);
  EXPECT_EQ(report->dismissed[0].index, 3u);
  EXPECT_EQ(report->dismissed[1].index, 1u);
  EXPECT_EQ(report->failures, std::vector<std::string>{
                                  "#2: notification disappeared before dismissal was attempted"});
  EXPECT_FALSE(f.center_open());
  EXPECT_EQ(f.desktop->frontmost_pid(), f.desktop->pid_of("Notes"));
}

}  // namespace
}  // namespace tendril::macos
