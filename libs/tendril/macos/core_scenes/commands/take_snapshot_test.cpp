#include "tendril/core/commands/take_snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/clock/clock.hpp"
#include "tendril/core/commands/load_ref_entry.hpp"
#include "tendril/core/snapshot/snapshot_store.hpp"
#include "tendril/core/storage/private_files.hpp"
#include "tendril/core/system/strict_resolution.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace fs = std::filesystem;
using macos::Fixture;
using nlohmann::json;

const json kGrowingForm = json::parse(R"({"scripts": [{"element": "form", "call": "count",
    "name": "AXChildren", "steps": [{"extra_count": 1, "times": 50}]}]})");

std::vector<json> events_in(const fs::path& dir) {
  std::vector<json> out;
  for (const auto& file : fs::directory_iterator(dir)) {
    if (file.path().extension() != ".jsonl") continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void collect_refs(const SnapshotNode& node, std::vector<std::string>& refs) {
  if (node.ref_id) refs.push_back(*node.ref_id);
  for (const auto& child : node.children) collect_refs(child, refs);
}

const SnapshotNode* find(const SnapshotNode& node, std::string_view name) {
  if (node.name == name) return &node;
  for (const SnapshotNode& child : node.children) {
    if (const SnapshotNode* found = find(child, name)) return found;
  }
  return nullptr;
}

class TakeSnapshotTest : public pelto::test::TempDirTest {
 protected:
  fs::path home() const { return temp_path() / "home"; }
  CommandContext traced(std::optional<std::string> session = std::nullopt) const {
    if (!session) return {std::nullopt, SessionTrace::to_file(temp_path() / "trace.jsonl"), false};
    return {session, SessionTrace::to_session_directory(home() / "sessions" / *session / "trace"),
            true};
  }
  pelto::test::ScopedEnv home_{"TENDRIL_HOME", (temp_path() / "home").string()};
};

TEST_F(TakeSnapshotTest, ReferencesAreSavedUnderAFreshIdAndActedOnAgain) {
  Fixture f(macos::scene("notes_form.json"));
  const CommandContext context = traced();
  auto first = take_snapshot(f.adapter, SnapshotOptions{}, {}, context, 5'000);
  ASSERT_TRUE(first) << first.error().message;
  auto second = take_snapshot(f.adapter, SnapshotOptions{}, {"Notes", "w-7"}, context, 5'000);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(first->snapshot_id && second->snapshot_id);
  EXPECT_NE(*first->snapshot_id, *second->snapshot_id);
  EXPECT_EQ(read_text(home() / "latest_snapshot_id"), *second->snapshot_id);
  EXPECT_TRUE(fs::exists(refmap_path(home(), *first->snapshot_id)));

  std::vector<std::string> refs;
  collect_refs(second->tree, refs);
  ASSERT_EQ(refs.size(), second->refs.inner.size());
  for (const auto& ref : refs)
    EXPECT_TRUE(ref.starts_with("@" + *second->snapshot_id + ":e")) << ref;

  // The printed reference of the OK button names it again for an action.
  const std::string ok_ref = *find(second->tree, "OK")->ref_id;
  auto entry = load_ref_entry(ok_ref, context);
  ASSERT_TRUE(entry) << entry.error().message;
  auto element = resolve_ref_entry(f.adapter, *entry, deadline_after_ms(5'000).value());
  ASSERT_TRUE(element) << element.error().message;
  EXPECT_EQ(macos::MacosAdapter::element_of(*element)->id(), f.desktop->element("ok").id());

  std::vector<json> saved;
  for (json& e : events_in(temp_path())) {
    if (e["event"] == "snapshot.saved") saved.push_back(std::move(e));
  }
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["snapshot_id"], *second->snapshot_id);
  EXPECT_EQ(saved[1]["ref_count"], second->refs.inner.size());
  EXPECT_EQ(saved[1]["app"], "Notes");
  EXPECT_FALSE(saved[1].contains("identity_unproven"));
}

TEST_F(TakeSnapshotTest, QualifiedReferencesCarryOneAtSign) {
  SnapshotNode root;
  root.ref_id = "@e3";
  root.children.emplace_back().ref_id = "e4";
  root.children.emplace_back();
  qualify_node_refs(root, "s00ab");
  EXPECT_EQ(root.ref_id, "@s00ab:e3");
  EXPECT_EQ(root.children[0].ref_id, "@s00ab:e4");
  EXPECT_FALSE(root.children[1].ref_id);
}

// One snapshot of the scene, which stands for this computer for the call alone.
AdapterResult<SnapshotResult> snapshot_of(const json& scene, const SnapshotOptions& options,
                                          const CommandContext& context) {
  Fixture f(macos::scene_of(scene));
  return take_snapshot(f.adapter, options, {}, context, 5'000);
}

TEST_F(TakeSnapshotTest, TheOutputSaysWhatTheReadMissed) {
  json doc = json::parse(macos::read_fixture("notes_form.json"));
  const CommandContext context = traced();
  auto complete = snapshot_of(doc, SnapshotOptions{}, context);
  doc.merge_patch(json{{"faults", {{"element_tokens", false}}}});
  doc.merge_patch(kGrowingForm);
  auto cut = snapshot_of(doc, SnapshotOptions{}, context);
  ASSERT_TRUE(complete && cut);

  const json out = snapshot_output_json(*complete, 12, "role=button");
  EXPECT_EQ(out["app"], "Notes");
  EXPECT_EQ(out["complete"], true);
  EXPECT_EQ(out["elapsed_ms"], 12);
  EXPECT_EQ(out["matched_selector"], "role=button");
  EXPECT_EQ(out["ref_count"], complete->refs.inner.size());
  EXPECT_EQ(out["snapshot_id"], *complete->snapshot_id);
  EXPECT_EQ(out["window"], (json{{"id", "w-7"}, {"title", "Untitled"}}));
  EXPECT_EQ(out["tree"]["role"], "window");
  for (const char* absent : {"truncated", "nodes_observed", "identity_unproven"})
    EXPECT_FALSE(out.contains(absent)) << absent;

  const json incomplete = snapshot_output_json(*cut, 0, "");
  EXPECT_EQ(incomplete["complete"], false);
  EXPECT_EQ(incomplete["truncated"], true);
  EXPECT_EQ(incomplete["nodes_observed"], cut->nodes_observed);
  EXPECT_GT(cut->nodes_observed, 3u);
  EXPECT_EQ(incomplete["identity_unproven"], true);
  // The reason itself goes to the trace only.
  const auto events = events_in(temp_path());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["identity_unproven"], "the window read was cut short");

  SnapshotOptions menu_bar;
  menu_bar.surface = SurfaceKind::Menubar;
  auto bar = snapshot_of(json::parse(macos::read_fixture("surfaces.json")), menu_bar, context);
  ASSERT_TRUE(bar) << bar.error().message;
  EXPECT_FALSE(snapshot_output_json(*bar, 0, "").contains("window"));
}

TEST_F(TakeSnapshotTest, AHeldRefStoreTimesOutAndOnlyACompleteReadShortensTheWait) {
  const fs::path lock = home() / "refstore.lock";
  // The lock file is the library's own private file, held by another process.
  ASSERT_TRUE(acquire_file_lock(lock, deadline_after_ms(1'000).value(), "ref store lock"));
  pelto::test::Holder holder;
  pelto::test::start_holder(holder, {"flock", lock.string(), "-c", "echo ready; exec sleep 600"});

  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  const json whole = json::parse(macos::read_fixture("notes_form.json"));
  json partial = whole;
  partial.merge_patch(kGrowingForm);
  struct Case {
    const json* scene;
    std::chrono::milliseconds waited;
  } cases[] = {{&whole, std::chrono::milliseconds(500)},
               {&partial, std::chrono::milliseconds(2'000)}};
  for (const Case& c : cases) {
    const auto before = clock.now();
    const Deadline ambient = deadline_after_ms(500).value();
    auto refused = with_ambient_deadline(
        ambient, [&] { return snapshot_of(*c.scene, SnapshotOptions{}, traced()); });
    ASSERT_FALSE(refused);
    const AdapterError& e = refused.error();
    EXPECT_EQ(e.code, ErrorCode::Timeout);
    EXPECT_EQ(e.details->at("kind"), "lock_timeout");
    EXPECT_EQ(e.details->at("purpose"), "ref store lock");
    EXPECT_EQ(e.details->at("path"), "refstore.lock");
    EXPECT_GT(e.details->at("contention_count"), 0);
    const auto waited = clock.now() - before;
    EXPECT_GE(waited, c.waited);
    EXPECT_LT(waited, c.waited + std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(home() / "latest_snapshot_id"));
}

TEST_F(TakeSnapshotTest, ASecureFieldKnownOnlyByItsSubroleLeavesItsValueInNoFile) {
  // Its states cannot be read, so nothing but the subrole says the field is secure.
  Fixture f(macos::scene_of(json::parse(R"({
    "applications": [{"name": "Vault", "frontmost": true, "windows": [{"number": 5,
      "title": "Sign in", "bounds": [0, 0, 400, 300], "tree": {"children": [
        {"key": "pw", "role": "AXTextField", "subrole": "AXSecureTextField", "title": "Password",
         "value": "hunter2-secret", "frame": [10, 10, 200, 22]},
        {"role": "AXButton", "title": "Sign in", "actions": ["AXPress"]}]}}]}],
    "scripts": [{"element": "pw", "call": "copy", "name": "AXHidden",
                 "steps": [{"error": -25204, "times": 20}]}]})")));
  const CommandContext context = traced("run_1");
  auto result = take_snapshot(f.adapter, SnapshotOptions{}, {}, context, 5'000);
  ASSERT_TRUE(result) << result.error().message;
  const SnapshotNode* field = find(result->tree, "Password");
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(field->ref_id);
  // The reader never asks a secure field for its value.
  EXPECT_EQ(field->value, std::nullopt);
  EXPECT_TRUE(field->states.empty());

  const fs::path copy = home() / "sessions/run_1/trace/refmaps" / (*result->snapshot_id + ".json");
  ASSERT_TRUE(fs::exists(copy));
  ASSERT_TRUE(fs::exists(refmap_path(home() / "sessions/run_1", *result->snapshot_id)));
  const auto found = pelto::test::run_command("grep -rl hunter2 '" + home().string() + "'");
  EXPECT_EQ(found.out, "");
  EXPECT_NE(found.status, 0);
}

TEST_F(TakeSnapshotTest, TheTraceCopyOfTheMapsStaysWithinItsBudget) {
  Fixture f(macos::scene("notes_form.json"));
  const CommandContext context = traced("run_2");
  const fs::path trace = home() / "sessions/run_2/trace";
  auto copied = take_snapshot(f.adapter, SnapshotOptions{}, {}, context, 5'000);
  ASSERT_TRUE(copied) << copied.error().message;
  const std::string map = read_text(trace / "refmaps" / (*copied->snapshot_id + ".json"));
  EXPECT_EQ(map, read_text(refmap_path(home() / "sessions/run_2", *copied->snapshot_id)));
  const json ledger = json::parse(read_text(trace / ".artifact-usage.json"));
  EXPECT_EQ(ledger["refmap_bytes"], map.size());

  const json full{{"refmap_bytes", kRefmapArtifactBytes - 10},
                  {"screenshot_bytes", 0},
                  {"screenshot_count", 0}};
  ASSERT_TRUE(write_private_file(trace / ".artifact-usage.json", full.dump()));
  auto skipped = take_snapshot(f.adapter, SnapshotOptions{}, {}, context, 5'000);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(fs::exists(trace / "refmaps" / (*skipped->snapshot_id + ".json")));
  EXPECT_EQ(json::parse(read_text(trace / ".artifact-usage.json")), full);
  std::vector<json> recorded;
  for (json& e : events_in(trace)) {
    if (e["event"] == "action.artifacts.refmap_skipped") recorded.push_back(std::move(e));
  }
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["snapshot_id"], *skipped->snapshot_id);
}

TEST_F(TakeSnapshotTest, ReferencesPastTheMapsFileLimitAreLeftOutAndTheSnapshotSaysSo) {
  // Four thousand buttons, whose references would take more than refmap.json may hold.
  json buttons = json::array();
  for (int i = 0; i < 4'000; ++i) {
    buttons.push_back({{"role", "AXButton"},
                       {"title", fmt::format("Button number {}", i)},
                       {"frame", {10 + i % 50 * 10, 10 + i / 50 % 30 * 10, 8, 8}},
                       {"actions", {"AXPress"}}});
  }
  Fixture f(macos::scene_of({{"applications",
                              {{{"name", "Ledger"},
                                {"frontmost", true},
                                {"windows",
                                 {{{"number", 3},
                                   {"title", "Ledger"},
                                   {"bounds", {0, 0, 600, 400}},
                                   {"tree", {{"children", buttons}}}}}}}}}}));
  auto shot = take_snapshot(f.adapter, SnapshotOptions{}, {}, traced(), 10'000);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_FALSE(shot->complete);
  const json out = snapshot_output_json(*shot, 0, "");
  EXPECT_EQ(out["truncated"], true);
  const std::uintmax_t size = fs::file_size(refmap_path(home(), *shot->snapshot_id));
  EXPECT_LE(size, kRefMapFileLimit);
  EXPECT_GT(size, kRefMapFileLimit - 400);
  // The references are the first buttons', in the order of the tree.
  const auto& children = shot->tree.children;
  ASSERT_EQ(children.size(), 4'000u);
  const std::size_t given = shot->refs.inner.size();
  EXPECT_GT(given, 2'000u);
  EXPECT_LT(given, 4'000u);
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_EQ(children[i].ref_id.has_value(), i < given) << i;
    if (i < given) {
      EXPECT_EQ(*children[i].ref_id, fmt::format("@{}:e{}", *shot->snapshot_id, i + 1));
    }
  }
  // Each saved reference names its button again.
  auto entry = load_ref_entry(*children[given - 1].ref_id, traced());
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->name, fmt::format("Button number {}", given - 1));
}

}  // namespace
}  // namespace tendril
