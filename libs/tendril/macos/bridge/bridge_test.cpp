#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

struct Completion {
  std::uint8_t code = 0;
  std::uint8_t reached = 0;
  std::int32_t pid = 0;
  std::uint8_t terminated = 0;
  std::optional<std::string> message;
  bool live = false;
};

// What one launch reported, and how often its user data was released.
struct Launch {
  std::mutex mu;
  std::vector<Completion> completions;
  int releases = 0;

  static void complete(void* user, const TendrilLaunchResult* r) {
    auto* self = static_cast<Launch*>(user);
    Completion c{r->failure_code, r->reached_workspace,
                 r->pid,          r->terminated,
                 std::nullopt,    tendril_running_application_is_live(r->application, r->pid)};
    if (r->message) c.message = std::string(r->message, r->message_len);
    std::lock_guard lock(self->mu);
    self->completions.push_back(c);
  }
  static void release(void* user) {
    auto* self = static_cast<Launch*>(user);
    std::lock_guard lock(self->mu);
    ++self->releases;
  }
  bool open(std::string_view request) {
    return tendril_open_application(reinterpret_cast<const std::uint8_t*>(request.data()),
                                    request.size(), this, &Launch::complete, &Launch::release);
  }
  int released() {
    std::lock_guard lock(mu);
    return releases;
  }
};

const json kLaunchScene = {
    {"launchable", {{{"name", "Calculator"}, {"bundle_id", "com.example.calculator"}}}}};

TEST(NativeBridge, ARefusedLaunchRequestCompletesOnceAndIsReleasedBeforeTheReturn) {
  auto d = scene_of(kLaunchScene);
  dt::ScopedLiveDesktop live(d);
  struct Case {
    const char* request;
    std::uint8_t code;
    const char* message;  // null: the parser's own description
  } cases[] = {
      {"[]", kLaunchInvalidRequest, "Invalid launch request"},
      {"{", kLaunchInvalidRequest, nullptr},
      {R"({"identifier": "Calculator", "arguments": ["a", 1], "environment": {}})",
       kLaunchInvalidRequest, "Invalid launch request fields"},
      {R"({"identifier": "Calculator", "environment": {}})", kLaunchInvalidRequest,
       "Invalid launch request fields"},
      {R"({"identifier": "Calculator", "arguments": [], "environment": {"A": 1}})",
       kLaunchInvalidRequest, "Invalid launch request fields"},
      {R"({"identifier": "Nothing", "arguments": [], "environment": {}})", kLaunchBundleNotFound,
       "Application bundle was not found"},
      {R"({"identifier": "com.example.other", "bundle_id": true, "arguments": [],
           "environment": {}})",
       kLaunchBundleNotFound, "Application bundle was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Launch launch;
    EXPECT_TRUE(launch.open(c.request));
    EXPECT_EQ(launch.released(), 1);
    ASSERT_EQ(launch.completions.size(), 1u);
    const Completion& done = launch.completions[0];
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.reached, 0);
    EXPECT_EQ(done.pid, 0);
    EXPECT_EQ(done.terminated, 1);
    ASSERT_TRUE(done.message);
    EXPECT_EQ(*done.message, c.message ? c.message : *done.message);
    EXPECT_FALSE(done.message->empty());
  }
  EXPECT_EQ(d->pid_of("Calculator"), 0);
}

TEST(NativeBridge, ALaunchCompletesOnTheWorkspacesThreadAndReleasesOnceItIsLetGo) {
  auto d = scene_of(kLaunchScene);
  dt::ScopedLiveDesktop live(d);
  Launch launch;
  ASSERT_TRUE(launch.open(R"({"identifier": "com.example.calculator", "bundle_id": true,
      "arguments": ["-x"], "environment": {"LANG": "C"}, "activates": true})"));
  ASSERT_TRUE(pelto::test::eventually([&] { return launch.released() == 1; }));
  ASSERT_EQ(launch.completions.size(), 1u);
  const Completion& done = launch.completions[0];
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(done.reached, 1);
  EXPECT_EQ(done.terminated, 0);
  EXPECT_FALSE(done.message);
  EXPECT_TRUE(done.live);
  EXPECT_EQ(done.pid, d->pid_of("Calculator"));
  EXPECT_EQ(d->frontmost_pid(), done.pid);
  EXPECT_EQ(tendril_app_finished_launching(done.pid), 1);
  EXPECT_EQ(tendril_running_application_is_live(nullptr, done.pid), false);
}

TEST(NativeBridge, FrameworkExceptionsBecomeLaunchFailures) {
  struct Case {
    json raise;
    std::uint8_t reached;
    const char* message;
  } cases[] = {
      {{{"call", "open_application"}, {"reason", "workspace busy"}}, 0, "workspace busy"},
      {{{"call", "full_path_for_application"}}, 0, "Launch bridge exception"},
      {{{"call", "process_identifier"}, {"application", "Calculator"}},
       1,
       "Launch callback exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise.dump());
    json scene = kLaunchScene;
    scene["raises"] = json::array({c.raise});
    auto d = scene_of(scene);
    dt::ScopedLiveDesktop live(d);
    Launch launch;
    EXPECT_TRUE(launch.open(R"({"identifier": "Calculator", "arguments": [], "environment": {}})"));
    ASSERT_TRUE(pelto::test::eventually([&] { return launch.released() == 1; }));
    ASSERT_EQ(launch.completions.size(), 1u);
    EXPECT_EQ(launch.completions[0].code, kLaunchException);
    EXPECT_EQ(launch.completions[0].reached, c.reached);
    EXPECT_EQ(launch.completions[0].message, c.message);
  }
}

bool not_the_instance(bool, double, double) { return true; }
bool the_instance(bool, double, double) { return false; }

TEST(NativeBridge, TerminationWordsSayWhatHappenedAndWhetherARequestWasSent) {
  auto d = scene_of({{"applications",
                      {{{"name", "Mail"}},
                       {{"name", "Stubborn"}, {"refuses_terminate", true}},
                       {{"name", "Slow"}, {"finished_launching", false}},
                       {{"name", "Odd"}}}},
                     {"raises",
                      {{{"call", "terminate"}, {"application", "Odd"}},
                       {{"call", "launch_date"}, {"application", "Slow"}}}}});
  dt::ScopedLiveDesktop live(d);
  const pid_t mail = d->pid_of("Mail");
  EXPECT_EQ(tendril_terminate_application(999'999'999, false, &the_instance, 0), 0x0001);
  EXPECT_EQ(tendril_terminate_application(mail, false, nullptr, 0), 0x0005);
  EXPECT_EQ(tendril_terminate_application(mail, false, &not_the_instance, 0), 0x0005);
  // Neither refusal sent anything: the process still runs.
  EXPECT_EQ(::kill(mail, 0), 0);
  EXPECT_EQ(tendril_terminate_application(d->pid_of("Stubborn"), true, &the_instance, 0), 0x0102);
  EXPECT_EQ(tendril_terminate_application(d->pid_of("Odd"), false, &the_instance, 0), 0x0103);
  EXPECT_EQ(tendril_terminate_application(d->pid_of("Slow"), false, &the_instance, 0), 0x0003);
  EXPECT_EQ(tendril_terminate_application(mail, false, &the_instance, 0), 0x0100);
  EXPECT_NE(::kill(mail, 0), 0);
  EXPECT_EQ(d->pid_of("Mail"), 0);

  EXPECT_EQ(tendril_app_finished_launching(d->pid_of("Slow")), 0);
  EXPECT_EQ(tendril_app_finished_launching(d->pid_of("Stubborn")), 1);
  EXPECT_EQ(tendril_app_finished_launching(mail), -1);
}

// The snapshot's status and text; the bridge's buffer is freed here.
std::pair<std::uint8_t, std::string> snapshot(bool frontmost_only) {
  const TendrilSnapshotResult r = tendril_copy_workspace_snapshot_json(frontmost_only);
  EXPECT_EQ(r.failure_field, nullptr);
  EXPECT_EQ(r.failure_index, -1);
  EXPECT_EQ(r.failure_pid, 0);
  std::string text = r.bytes ? std::string(r.bytes, r.length) : std::string();
  tendril_free_bridge_bytes(r.bytes);
  return {r.status, text};
}

TEST(NativeBridge, AFrontmostOnlySnapshotWithNothingInFrontIsTheEmptyRecord) {
  auto d = scene_of(json::object());
  dt::ScopedLiveDesktop live(d);
  EXPECT_EQ(snapshot(true),
            (std::pair<std::uint8_t, std::string>{0, R"({"applications":[],"frontmost_pid":0,)"
                                                     R"("frontmost_launch_time":null})"}));
  tendril_free_bridge_bytes(nullptr);
}

TEST(NativeBridge, SnapshotEntriesAreCheckedAndTheRejectedOnesNamed) {
  auto d = scene_of({{"applications",
                      {{{"name", "Agent"}, {"activation_policy", "prohibited"}},
                       {{"name", "X"},
                        {"localized_name", " \n"},
                        {"executable_url", "/Applications/Foo.app/Contents/MacOS/Foo"},
                        {"bundle_id", "com.example.foo"}},
                       {{"name", "Y"},
                        {"localized_name", nullptr},
                        {"executable_url", nullptr},
                        {"bundle_id", "com.example.only"},
                        {"launch_date", nullptr}},
                       {{"name", "Old"}, {"launch_date", -10.0}},
                       {{"name", "Blank"}, {"localized_name", ""}, {"executable_url", " "}},
                       {{"class", "NSObject"}},
                       {{"name", "Strange"}, {"activation_policy", 7}},
                       {{"name", "Ghost"}, {"pid", 0}},
                       {{"name", "Menu"}, {"regular", false}}}},
                     {"frontmost", "Agent"}});
  dt::ScopedLiveDesktop live(d);
  const auto [status, text] = snapshot(false);
  ASSERT_EQ(status, 0);
  const json root = json::parse(text);
  // A prohibited application is left out, but still named as the frontmost one.
  EXPECT_EQ(root.at("frontmost_pid"), d->pid_of("Agent"));
  EXPECT_TRUE(root.at("frontmost_launch_time").is_number());
  std::map<std::string, json> by_name;
  for (const auto& app : root.at("applications")) by_name[app.at("name")] = app;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name.at("Foo").at("pid"), d->pid_of("X"));
  EXPECT_EQ(by_name.at("Foo").at("executable"), "Foo");
  EXPECT_EQ(by_name.at("Foo").at("activation_policy"), "regular");
  EXPECT_TRUE(by_name.at("com.example.only").at("launch_time").is_null());
  EXPECT_FALSE(by_name.at("com.example.only").contains("executable"));
  EXPECT_EQ(by_name.at("Menu").at("activation_policy"), "accessory");
  EXPECT_EQ(root.at("skipped"),
            json::parse(R"([{"pid":)" + std::to_string(d->pid_of("Old")) +
                        R"(,"field":"application_launch_time","index":3},{"pid":)" +
                        std::to_string(d->pid_of("Blank")) +
                        R"(,"field":"application_name","index":4},)"
                        R"({"pid":0,"field":"application_class","index":5},{"pid":)" +
                        std::to_string(d->pid_of("Strange")) +
                        R"(,"field":"activation_policy","index":6},)"
                        R"({"pid":0,"field":"pid","index":7}])"));
  // Frontmost-only: the prohibited application alone, left out of the list.
  const json front = json::parse(snapshot(true).second);
  EXPECT_EQ(front.at("applications"), json::array());
  EXPECT_EQ(front.at("frontmost_pid"), d->pid_of("Agent"));
}

TEST(NativeBridge, AnUnusableListOrAnExceptionFailsTheSnapshotWithoutBytes) {
  struct Case {
    json scene;
    std::uint8_t status;
  } cases[] = {
      {{{"applications", {{{"name", "Many"}, {"pid", 100}, {"count", 8193}}}}}, 1},
      {{{"applications", {{{"name", "Many"}, {"pid", 100}, {"count", 8192}}}}}, 0},
      {{{"faults", {{"application_list", false}}}}, 1},
      {{{"applications", {{{"name", "Mail"}}}},
        {"raises", {{{"call", "localized_name"}, {"application", "Mail"}}}}},
       5},
      {{{"raises", {{{"call", "frontmost_application"}}}}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene.dump().substr(0, 120));
    auto d = scene_of(c.scene);
    dt::ScopedLiveDesktop live(d);
    const auto [status, text] = snapshot(false);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text.empty(), c.status != 0);
  }
}

TEST(NativeBridge, VisibleFramesAreMeasuredFromTheMainDisplaysTopLeftCorner) {
  auto d = scene_of({{"displays",
                      {{{"id", 1}, {"bounds", {0, 0, 1440, 900}}},
                       {{"id", 2}, {"bounds", {200, -1080, 1920, 1080}}}}}});
  dt::ScopedLiveDesktop live(d);
  double frame[4] = {-1, -1, -1, -1};
  ASSERT_TRUE(tendril_visible_frame(1, frame));
  EXPECT_EQ((std::vector<double>(frame, frame + 4)), (std::vector<double>{0, 25, 1440, 875}));
  // A display above the main one lies at negative y.
  ASSERT_TRUE(tendril_visible_frame(2, frame));
  EXPECT_EQ((std::vector<double>(frame, frame + 4)), (std::vector<double>{200, -1080, 1920, 1080}));
  double untouched[4] = {7, 7, 7, 7};
  EXPECT_FALSE(tendril_visible_frame(3, untouched));
  EXPECT_EQ(untouched[0], 7);
  EXPECT_FALSE(tendril_visible_frame(1, nullptr));
}

}  // namespace
}  // namespace tendril::macos
