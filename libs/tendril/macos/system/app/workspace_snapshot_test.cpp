#include "tendril/macos/system/app/workspace_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "tendril/macos/system/app/cocoa_runtime.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

Instant far_future() { return checked_add(monotonic_now(), Duration::from_ms(60'000)).value(); }

json root_with(json applications, json extra = json::object()) {
  json root{{"applications", std::move(applications)},
            {"frontmost_pid", 0},
            {"frontmost_launch_time", nullptr}};
  root.update(extra);
  return root;
}

json app(std::int64_t pid, std::string name = "App", json launch = 1700000000.25) {
  return json{{"name", std::move(name)},
              {"pid", pid},
              {"launch_time", std::move(launch)},
              {"activation_policy", "regular"}};
}

json with(json entry, const json& extra) {
  entry.update(extra);
  return entry;
}

TEST(WorkspaceSnapshot, TheDecoderKeepsCheckedEntriesAndNamesTheOthers) {
  struct Case {
    const char* what;
    json entry;
    const char* field;  // null: kept
    json pid;
  } cases[] = {
      {"pid 0", app(0), "pid", 0},
      {"pid past pid_t", app(2147483648LL), "pid", 2147483648LL},
      {"a float pid",
       json{{"name", "A"},
            {"pid", 12.0},
            {"launch_time", nullptr},
            {"activation_policy", "regular"}},
       "pid", 0},
      {"a negative pid", app(-4), "pid", -4},
      {"not an object", json::array(), "application_class", 0},
      {"another policy", with(app(5), {{"activation_policy", "background"}}), "activation_policy",
       5},
      {"a blank name", app(6, " \t\u3000"), "application_name", 6},
      {"a name too long", app(7, std::string(16385, 'n')), "application_name", 7},
      {"before 1970", app(8, "A", -1.0), "application_launch_time", 8},
      {"no launch time", json{{"name", "A"}, {"pid", 9}, {"activation_policy", "regular"}},
       "application_launch_time", 9},
      {"a numeric bundle id", with(app(10), {{"bundle_id", 3}}), "bundle_identifier", 10},
      {"a null launch time", app(11, "A", nullptr), nullptr, 11},
      {"a name of 16384 bytes", app(12, std::string(16384, 'n')), nullptr, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto snapshot = decode_workspace_snapshot(root_with(json::array({c.entry})).dump());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->applications.size(), c.field ? 0u : 1u);
    if (c.field) {
      EXPECT_EQ(snapshot->skipped, (std::vector<json>{json{{"pid", c.pid}, {"field", c.field}}}));
    } else {
      EXPECT_TRUE(snapshot->skipped.empty());
    }
  }
}

TEST(WorkspaceSnapshot, ASecondEntryOfAPidIsDroppedSilentlyOnlyWhenItIsTheSame) {
  auto same = decode_workspace_snapshot(
      root_with(json::array({app(700, "First"), app(700, "Second")})).dump());
  ASSERT_TRUE(same);
  ASSERT_EQ(same->applications.size(), 1u);
  EXPECT_EQ(same->applications[0].name, "First");
  EXPECT_TRUE(same->skipped.empty());

  auto differs = decode_workspace_snapshot(
      root_with(json::array({app(700, "First"), app(700, "Second", 1700000001.0)})).dump());
  ASSERT_TRUE(differs);
  ASSERT_EQ(differs->applications.size(), 1u);
  EXPECT_EQ(differs->skipped, (std::vector<json>{json{{"pid", 700}, {"field", "duplicate_pid"}}}));
}

TEST(WorkspaceSnapshot, TheWholeSnapshotFailsOnItsSizeItsTextAndItsShape) {
  // Exactly 1 MiB is read; one byte more is refused.
  std::string text = root_with(json::array({app(3)})).dump();
  text.append(kMaxSnapshotBytes - text.size(), ' ');
  auto full = decode_workspace_snapshot(text);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->applications.size(), 1u);
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {text + " ", "AppKit returned an oversized snapshot"},
      {"{", "AppKit returned invalid JSON"},
      {R"({"applications": [1]} 2)", "AppKit returned invalid JSON"},
      {R"({"frontmost_pid": 0, "frontmost_launch_time": null})", "AppKit omitted applications"},
      {root_with(json::array({with(app(4), {{"executable", 5}})})).dump(),
       "AppKit returned invalid workspace identity"},
      {R"({"applications": []})", "AppKit returned invalid workspace identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto decoded = decode_workspace_snapshot(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.message);
    EXPECT_EQ(decoded.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(decoded.error().details->at("source"), "ns_workspace");
    EXPECT_EQ(decoded.error().retry, RetryDisposition::Safe);
  }
  // Skipped records travel with a failed decode.
  auto omitted = decode_workspace_snapshot(R"({"skipped": [{"pid": 3, "field": "pid"}]})");
  ASSERT_FALSE(omitted);
  EXPECT_EQ(omitted.error().details->at("skipped"), json::parse(R"([{"pid": 3, "field": "pid"}])"));
}

TEST(WorkspaceSnapshot, TheFrontmostOwnerMustMatchAnEligibleOwnerExactly) {
  const double launch = 1700000000.25;
  struct Case {
    const char* what;
    json applications;
    json front_pid, front_launch;
    std::optional<std::int32_t> frontmost;  // when it succeeds
    const char* message;                    // when it fails
  } cases[] = {
      {"the owner", json::array({app(9), app(3)}), 9, launch, 9, nullptr},
      {"no launch time matches any", json::array({app(9)}), 9, nullptr, 9, nullptr},
      {"none in front", json::array({app(9)}), 0, nullptr, std::nullopt, nullptr},
      {"a pid 0 with a launch time is rewritten", json::array({app(9)}), 0, launch, std::nullopt,
       nullptr},
      {"the last bit differs", json::array({app(9)}), 9, std::nextafter(launch, 2e9), std::nullopt,
       "AppKit frontmost application did not exactly match an eligible window owner"},
      {"a prohibited front", json::array({with(app(9), {{"activation_policy", "prohibited"}})}), 9,
       launch, std::nullopt,
       "AppKit frontmost application did not exactly match an eligible window owner"},
      {"a front the bridge skipped", json::array({app(3)}), 9, nullptr, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json extra{{"frontmost_pid", c.front_pid}, {"frontmost_launch_time", c.front_launch}};
    if (std::string_view(c.what) == "a front the bridge skipped")
      extra["skipped"] = json::parse(R"([{"pid": 9, "field": "application_name", "index": 1}])");
    auto owners =
        frontmost_window_owner_from_snapshot(root_with(c.applications, extra).dump(), far_future());
    if (c.message) {
      ASSERT_FALSE(owners);
      EXPECT_EQ(owners.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(owners) << owners.error().message;
    EXPECT_EQ(owners->frontmost, c.frontmost);
    EXPECT_TRUE(std::is_sorted(owners->owners.begin(), owners->owners.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  }
  auto rewritten = decode_workspace_snapshot(
      root_with(json::array(), {{"frontmost_pid", 0}, {"frontmost_launch_time", launch}}).dump());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->skipped,
            (std::vector<json>{json{{"pid", 0}, {"field", "frontmost_launch_time"}}}));
  EXPECT_TRUE(rewritten->frontmost_launch_time.is_null());
}

TEST(WorkspaceSnapshot, ABridgeFailureBecomesAStructuredErrorAndItsBufferIsFreed) {
  TendrilSnapshotResult failed{};
  failed.status = kSnapshotListUnusable;
  failed.failure_index = -1;
  auto list = take_snapshot_result(failed);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "The macOS AppKit bridge failed during workspace_snapshot");
  EXPECT_EQ(*list.error().details, json::parse(R"({"kind": "appkit_bridge", "operation":
      "workspace_snapshot", "retryable": true, "status": 1})"));
  EXPECT_EQ(list.error().delivery, DispatchDisposition::NotDelivered);

  TendrilSnapshotResult marked = failed;
  marked.status = kSnapshotException;
  marked.failure_field = "name\xff";
  marked.failure_index = 2;
  marked.failure_pid = 40;
  auto with_keys = take_snapshot_result(marked);
  ASSERT_FALSE(with_keys);
  EXPECT_EQ(with_keys.error().details->at("failure_field"), "name\xef\xbf\xbd");
  EXPECT_EQ(with_keys.error().details->at("failure_index"), 2);
  EXPECT_EQ(with_keys.error().details->at("failure_pid"), 40);

  TendrilSnapshotResult oversized{};
  oversized.length = kMaxSnapshotBytes + 1;
  oversized.bytes = static_cast<char*>(std::calloc(oversized.length, 1));
  auto refused = take_snapshot_result(oversized);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().details->at("status"), 255);
  TendrilSnapshotResult missing{};
  missing.length = 3;
  EXPECT_EQ(take_snapshot_result(missing).error().details->at("status"), 255);
  TendrilSnapshotResult empty{};
  EXPECT_EQ(take_snapshot_result(empty).value(), "");
}

// Run in a process of its own: the framework is started once per process.
int failed_start_is_kept() {
  auto d = dt::SimulatedDesktop::parse(R"({"threads": "never_finish",
      "applications": [{"name": "Mail", "frontmost": true}]})");
  if (!d) return 10;
  dt::ScopedLiveDesktop live(*d);
  std::vector<std::thread> threads;
  std::vector<AdapterResult<void>> results(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = ensure_cocoa_runtime(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    if (r || r.error().message != "NSThread initialization did not finish within one second" ||
        r.error().retry != RetryDisposition::Unsafe ||
        r.error().details->at("kind") != "cocoa_runtime_initialization")
      return 11;
  }
  MacosAdapter adapter(*d, dt::system_process_table());
  auto front = adapter.frontmost_application(deadline_after_ms(5000).value());
  if (front || front.error().message != results[0].error().message) return 12;
  auto apps = adapter.list_apps(deadline_after_ms(5000).value());
  if (apps || apps.error().message != results[0].error().message) return 13;
  return (*d)->threads_made() == 1 ? 0 : 14;
}

TEST(CocoaRuntime, AFailedStartIsMadeOnceAndFailsEveryLaterRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(failed_start_is_kept()), ::testing::ExitedWithCode(0), "");
}

TEST(FrontmostApplication, TheFrontLaunchDateMayLieFiveSecondsFromItsStart) {
  for (const double launch : {1700000005.5, 1699999995.5, 1700000005.501}) {
    SCOPED_TRACE(launch);
    auto d = dt::SimulatedDesktop::parse(
        json{{"applications", {{{"name", "Front"}, {"launch_date", launch}, {"frontmost", true}}}}}
            .dump());
    ASSERT_TRUE(d);
    auto table = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
    table->start_at((*d)->pid_of("Front"), {1700000000, 500000});
    Fixture f(*d, table);
    auto front = f.adapter.frontmost_application(deadline_after_ms(5000).value());
    if (launch == 1700000005.501) {
      ASSERT_FALSE(front);
      EXPECT_EQ(front.error().code, ErrorCode::StaleRef);
      EXPECT_EQ(front.error().message, "Frontmost application changed process instance");
      continue;
    }
    ASSERT_TRUE(front && *front) << (front ? "none" : front.error().message);
    EXPECT_EQ((*front)->name, "Front");
    EXPECT_EQ((*front)->process_instance, "macos-proc-v1:1700000000:500000");
    EXPECT_EQ((*front)->targetable_without_windows, TriFlag::False);
  }
}

TEST(FrontmostApplication, ASkippedFrontFailsAndNoFrontIsNone) {
  Fixture skipped(scene_with("two_apps.json", json::parse(R"({"applications": [
      {"name": "Blank", "localized_name": " ", "executable_url": null, "frontmost": true}]})")));
  auto front = skipped.adapter.frontmost_application(deadline_after_ms(5000).value());
  ASSERT_FALSE(front);
  EXPECT_EQ(front.error().message, "AppKit application inventory skipped records");
  EXPECT_EQ(front.error().details->at("skipped")[0].at("field"), "application_name");

  Fixture none(*dt::SimulatedDesktop::parse(R"({"applications": [{"name": "Mail"}]})"));
  auto nothing = none.adapter.frontmost_application(deadline_after_ms(5000).value());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace tendril::macos
