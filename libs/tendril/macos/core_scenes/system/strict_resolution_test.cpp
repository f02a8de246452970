#include "tendril/core/system/strict_resolution.hpp"

#include <gtest/gtest.h>

#include "tests/support/scenes/recording_adapter.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::Fixture;
using macos::RecordingAdapter;
using nlohmann::json;
using Calls = std::vector<std::string>;

Deadline soon() { return deadline_after_ms(5'000).value(); }

// The OK button of notes_form.json as a snapshot without element tokens saves it.
RefEntry saved_ok_without_token(std::shared_ptr<dt::SimulatedDesktop> desktop) {
  Fixture f(std::move(desktop));
  auto tree = f.observe(macos::limits_for(5'000));
  EXPECT_TRUE(tree) << tree.error().message;
  RefEntry entry = macos::saved_ok(f, *tree);
  entry.retained_object.reset();
  entry.path_is_absolute = false;
  entry.unique_at_capture = true;
  return entry;
}

const json kGrowingForm = json::parse(R"({"scripts": [{"element": "form", "call": "count",
    "name": "AXChildren", "steps": [{"extra_count": 1, "times": 20}]}]})");

TEST(StrictResolution, ATokenIsResolvedByThePlatformAloneAndAnUnprovenEntryNotAtAll) {
  auto desktop = macos::scene("notes_form.json");
  Fixture f(desktop);
  auto tree = f.observe(macos::limits_for(5'000));
  ASSERT_TRUE(tree);
  RecordingAdapter adapter(desktop);
  RefEntry with_token = macos::saved_ok(f, *tree);
  with_token.unique_at_capture = false;
  auto resolved = resolve_ref_entry(adapter, with_token, soon());
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(macos::MacosAdapter::element_of(*resolved)->id(), desktop->element("ok").id());
  EXPECT_EQ(adapter.calls(), Calls{"resolve_element_token"});

  adapter.clear();
  RefEntry unproven = saved_ok_without_token(desktop);
  unproven.unique_at_capture = false;
  auto refused = resolve_ref_entry(adapter, unproven, soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(refused.error().message,
            "Saved ref was not proven unique when it was captured, so it cannot be re-identified "
            "safely");
  EXPECT_EQ(*refused.error().details,
            (json{{"kind", "identity_not_unique"}, {"retryable", false}, {"role", "button"}}));
  EXPECT_EQ(refused.error().retry, RetryDisposition::Unsafe);
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(adapter.calls().empty());
}

TEST(StrictResolution, OneMatchInAWholeReadResolvesAndIsVerified) {
  auto desktop = macos::scene("notes_form.json");
  RecordingAdapter adapter(desktop);
  const RefEntry entry = saved_ok_without_token(desktop);
  auto resolved = resolve_ref_entry(adapter, entry, soon());
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(macos::MacosAdapter::element_of(*resolved)->id(), desktop->element("ok").id());
  EXPECT_EQ(adapter.calls(),
            (Calls{"list_windows", "observe_target", "resolve_saved_target_fallback",
                   "resolve_saved_target", "observe_target"}));
  const auto reads = adapter.observations();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].scope, kWindowScope);
  EXPECT_EQ(reads[0].target_id, "w-7");
  EXPECT_EQ(reads[0].max_depth, 50);
  EXPECT_TRUE(reads[0].reserved);
  // The live re-check reads the element alone.
  EXPECT_EQ(reads[1].scope, kElementScope);
  EXPECT_EQ(reads[1].max_depth, 0);

  // Without a window id the first listed window of the application that matches is the source.
  RefEntry untitled = entry;
  untitled.source_window_id.reset();
  adapter.clear();
  ASSERT_TRUE(resolve_ref_entry(adapter, untitled, soon()));
  EXPECT_EQ(adapter.observations().front().target_id, "w-7");
}

TEST(StrictResolution, AMatchCountsOnlyInATreeReadWholeAndOnlyOnce) {
  auto growing = macos::scene_with("notes_form.json", kGrowingForm);
  RecordingAdapter adapter(growing);
  auto unknown = resolve_ref_entry(adapter, saved_ok_without_token(growing), soon());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::Timeout);
  EXPECT_EQ(unknown.error().details->at("kind"), "resolution_identity_unknown");
  const Calls calls = adapter.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resolve_saved_target"), 0);

  // A second match is refused as it is seen, even in a tree that is not whole.
  json twins = json::parse(macos::read_fixture("notes_form.json"));
  json& form = twins["applications"][0]["windows"][0]["tree"]["children"][0]["children"];
  form.push_back({{"role", "AXButton"},
                  {"title", "OK"},
                  {"actions", {"AXPress"}},
                  {"identifier", "ok-button"}});
  twins.merge_patch(kGrowingForm);
  auto desktop = macos::scene_of(twins);
  RecordingAdapter twin_adapter(desktop);
  auto ambiguous = resolve_ref_entry(twin_adapter, saved_ok_without_token(desktop), soon());
  ASSERT_FALSE(ambiguous);
  const AdapterError& e = ambiguous.error();
  EXPECT_EQ(e.code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(e.message,
            "Two or more live elements match the saved ref's recorded role and stable identity");
  EXPECT_TRUE(e.suggestion->starts_with("An element identical to the captured one appeared"));
  EXPECT_EQ(*e.details, (json{{"complete", true},
                              {"kind", "saved_ref_ambiguous"},
                              {"retryable", false},
                              {"role", "button"}}));
  EXPECT_EQ(e.delivery, DispatchDisposition::NotDelivered);
}

TEST(StrictResolution, TheSourceMustStillBeTheProcessTheRefWasCapturedFrom) {
  auto desktop = macos::scene("notes_form.json");
  RecordingAdapter adapter(desktop);
  const RefEntry entry = saved_ok_without_token(desktop);
  RefEntry other_pid = entry;
  other_pid.pid += 1;
  RefEntry other_instance = entry;
  other_instance.process_instance = "macos-proc-v1:1:1";
  for (const RefEntry& moved : {other_pid, other_instance}) {
    auto gone = resolve_ref_entry(adapter, moved, soon());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::StaleRef);
    EXPECT_EQ(gone.error().message, "The window the ref was captured from is gone");
  }

  RefEntry app_level = entry;
  app_level.source_window_id.reset();
  app_level.source_window_title = "";
  app_level.source_app.reset();
  adapter.clear();
  auto no_app = resolve_ref_entry(adapter, app_level, soon());
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().message, "ref has no source app");
  EXPECT_EQ(no_app.error().suggestion,
            "Run 'snapshot' to refresh, then retry with the updated ref.");
  EXPECT_TRUE(adapter.calls().empty());
}

TEST(StrictResolution, AMenuBarRefIsReadFromTheApplicationsMenuBar) {
  auto desktop = macos::scene("surfaces.json");
  RecordingAdapter adapter(desktop);
  const WindowRecord doc = Fixture(desktop).window();
  RefEntry file;
  file.pid = static_cast<std::uint32_t>(doc.pid);
  file.process_instance = doc.process_instance;
  file.role = "menuitem";
  file.name = "File";
  file.unique_at_capture = true;
  file.source_app = "Editor";
  file.source_window_title = "";
  file.source_surface = SurfaceKind::Menubar;
  file.path = {0};
  auto resolved = resolve_ref_entry(adapter, file, soon());
  ASSERT_TRUE(resolved) << resolved.error().message;
  const auto reads = adapter.observations();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].scope, kApplicationScope);
  EXPECT_EQ(reads[0].surface, SurfaceKind::Menubar);
  EXPECT_EQ(reads[0].target_id, "");
  EXPECT_EQ(adapter.calls().front(), "query_applications");
}

TEST(StrictResolution, AnErrorMarkedAsOutOfTimeKeepsItsEvidence) {
  struct Case {
    std::optional<json> details;
    json marked;
  } cases[] = {
      {std::nullopt, json{{"deadline_elapsed", true}}},
      {json{{"kind", "k"}}, json{{"deadline_elapsed", true}, {"kind", "k"}}},
      {json("x"), json{{"deadline_elapsed", true}, {"evidence", "x"}}},
  };
  for (const Case& c : cases) {
    AdapterError e = with_suggestion(adapter_error(ErrorCode::Timeout, "slow"), "wait");
    if (c.details) e = with_details(std::move(e), *c.details);
    e.delivery = DispatchDisposition::NotDelivered;
    const AdapterError marked = deadline_elapsed_error(e);
    EXPECT_EQ(*marked.details, c.marked);
    EXPECT_EQ(marked.message, "slow");
    EXPECT_EQ(marked.suggestion, "wait");
    EXPECT_EQ(marked.delivery, DispatchDisposition::NotDelivered);
  }
}

}  // namespace
}  // namespace tendril
