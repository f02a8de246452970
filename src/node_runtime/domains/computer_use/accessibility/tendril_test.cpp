// The bridge's descriptions of library errors, its deadlines and the window list as the window
// server gives it over the live desktop.

#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "tendril/core/commands/commands.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;

TEST(TendrilBridge, DescribesLibraryErrorsWithTheirCodes) {
  EXPECT_EQ(describe_automation_error(tendril::with_suggestion(
                tendril::adapter_error(tendril::ErrorCode::AppNotFound, "no app"), "launch it")),
            "APP_NOT_FOUND: no app (launch it)");
  auto io = tendril::io_error(tendril::IoKind::Other, "disk gone");
  io.suggestion = "ignored";  // only a structured error's suggestion is told
  EXPECT_EQ(describe_automation_error(io), "INTERNAL: IO error: disk gone");
  EXPECT_TRUE(bridge_deadline(1000));
  auto refused = bridge_deadline(tendril::kMaxTimeoutMs + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_TRUE(refused.error().message().starts_with("INVALID_ARGS: ")) << refused.error().message();
}

TEST(TendrilBridge, ListsTheWindowServersWindowsFrontToBack) {
  pelto::test::LiveScene live;
  ASSERT_TRUE(live.start(
      {{"applications",
        {{{"name", "Mail"},
          {"windows",
           {{{"number", 0}, {"title", "Unnumbered"}, {"bounds", {10, 20, -5, 30}}, {"layer", 3}},
            {{"number", 9}, {"title", "Hidden"}, {"bounds", {0, 0, 1, 1}}, {"on_screen", false}}}}},
         {{"name", "Notes"},
          {"frontmost", true},
          {"windows", {{{"number", 7}, {"title", "Notes"}, {"bounds", {1, 2, 3, 4}}}}}}}}}));
  auto engine = accessibility_engine();
  ASSERT_TRUE(engine) << engine.error().message();
  const auto windows = list_cg_windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].id, "w-7");
  EXPECT_EQ(windows[0].owner_name, "Notes");
  EXPECT_EQ((std::array{windows[0].left, windows[0].top, windows[0].right, windows[0].bottom}),
            (std::array{1.0, 2.0, 4.0, 6.0}));
  EXPECT_EQ(windows[1].id, std::nullopt);
  EXPECT_EQ(windows[1].right, 10.0);  // a negative width counts as none
  EXPECT_EQ(windows[1].bottom, 50.0);
  EXPECT_EQ(windows[1].layer, 3);
  EXPECT_FALSE(windows[2].is_on_screen);
  const auto shown = on_screen_cg_windows(windows);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Unnumbered");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(TendrilBridge, LibraryErrorsMapOntoTheirDeliveryOutcome) {
  using tendril::DispatchDisposition;
  using tendril::ErrorCode;
  auto err = [](ErrorCode code, DispatchDisposition delivery, const char* suggestion = nullptr) {
    auto e = tendril::adapter_error(code, "msg");
    e.delivery = delivery;
    if (suggestion) e = tendril::with_suggestion(e, suggestion);
    return e;
  };
  const std::string uncertain =
      "DELIVERY_UNCERTAIN: the accessibility action may already have taken effect; observe the "
      "screen again before acting on this element";
  const struct {
    tendril::AdapterError error;
    std::string text;
    int klass;
  } cases[] = {
      {err(ErrorCode::ElementNotFound, DispatchDisposition::DeliveryUncertain), uncertain, 2},
      {err(ErrorCode::Timeout, DispatchDisposition::DeliveredVerified), uncertain, 2},
      {err(ErrorCode::StaleRef, DispatchDisposition::NotDelivered, "Run 'snapshot'"),
       "NOT_ACTIONABLE: STALE_REF: msg (Run 'snapshot')", 1},
      {err(ErrorCode::PolicyDenied, DispatchDisposition::NotDelivered, "enable it"),
       "NOT_ACTIONABLE: POLICY_DENIED: msg (enable it)", 1},
      {err(ErrorCode::Timeout, DispatchDisposition::Unknown, "busy"), "TIMEOUT: msg (busy)", 0},
      {tendril::io_error(tendril::IoKind::Other, "disk gone"), "INTERNAL: IO error: disk gone", 0},
  };
  for (const auto& c : cases) {
    const NodeError mapped = map_delivery_outcome(c.error);
    EXPECT_EQ(mapped.kind(), NodeError::Kind::ExecutionFailed);
    EXPECT_EQ(mapped.message(), c.text);
    EXPECT_EQ(classify_semantic_error(mapped), c.klass) << c.text;
  }
  EXPECT_EQ(classify_semantic_error(NodeError::timeout("DELIVERY_UNCERTAIN: x")), 0);
}

TEST(TendrilBridge, ASemanticResultCarriesTheReportAndChecksASetValue) {
  const SemanticAction set{SemanticAction::Kind::SetValue, "a  b"};
  const struct {
    json report;
    bool verified;
    json actual;
  } cases[] = {
      {{{"disposition", {{"delivery", "not_delivered"}}}}, true, nullptr},
      {{{"disposition", {{"delivery", "delivered_unverified"}}},
        {"post_state", {{"value", " a b"}}}},
       true,
       " a b"},
      {{{"disposition", {{"delivery", "delivered_unverified"}}}, {"post_state", {{"value", "ab"}}}},
       false,
       "ab"},
      {{{"post_state", {{"value", 7}}}}, false, nullptr},
  };
  for (const auto& c : cases) {
    const json out = semantic_action_result(c.report, set);
    EXPECT_EQ(out["verified"], c.verified) << c.report.dump();
    EXPECT_EQ(out["actualValue"], c.actual);
    EXPECT_EQ(out["expectedValue"], "a  b");
    EXPECT_EQ(out["action"], "setValue");
  }
  const json pressed =
      semantic_action_result(json{{"steps", json::array()}, {"extra", 1}}, SemanticAction{});
  EXPECT_EQ(pressed, (json{{"success", true},
                           {"action", "press"},
                           {"engine", "tendril"},
                           {"delivery", "delivered_unverified"},
                           {"steps", json::array()}}));
}

json editor_scene() {
  return {
      {"applications",
       {{{"name", "Editor"},
         {"frontmost", true},
         {"windows",
          {{{"number", 3},
            {"title", "Draft"},
            {"bounds", {0, 0, 400, 300}},
            {"tree",
             {{"key", "window"},
              {"children",
               {{{"key", "save"},
                 {"role", "AXButton"},
                 {"title", "Save"},
                 {"frame", {10, 10, 80, 24}},
                 {"actions", {"AXPress"}}},
                {{"key", "status"},
                 {"role", "AXStaticText"},
                 {"value", "Unsaved"},
                 {"frame", {10, 50, 80, 20}}},
                {{"key", "note"},
                 {"role", "AXTextField"},
                 {"title", "Note"},
                 {"value", ""},
                 {"settable", {"AXValue", "AXFocused"}},
                 {"frame", {10, 80, 200, 20}}}}}}}}}},
         {"behaviours",
          {{{"element", "save"},
            {"action", "AXPress"},
            {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Saved"}}}}}}}}}};
}

TEST(TendrilBridge, ActsByASnapshotReferenceThroughTheEngine) {
  tendril::macos::CommandHome home;
  tendril::macos::Fixture f(tendril::macos::scene_of(editor_scene()));
  auto engine = accessibility_engine();
  ASSERT_TRUE(engine) << engine.error().message();
  auto shot = tendril::take_snapshot(**engine, tendril::SnapshotRequest{{}, {"Editor", {}}});
  ASSERT_TRUE(shot) << shot.error().message;
  std::map<std::string, std::string> refs;
  for (const auto& n : shot->tree.children)
    if (n.ref_id && n.name) refs[*n.name] = *n.ref_id;
  ASSERT_TRUE(refs.contains("Save") && refs.contains("Note"));

  auto pressed = ax_semantic_action(" " + refs["Save"] + " ", SemanticAction{});
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ((*pressed)["engine"], "tendril");
  EXPECT_EQ((*pressed)["action"], "press");
  EXPECT_TRUE((*pressed)["delivery"].get<std::string>().starts_with("delivered"));
  EXPECT_EQ(f.desktop->attribute("status", "AXValue"),
            (desktop::AxValue{desktop::to_utf16("Saved")}));

  auto set = ax_semantic_action(refs["Note"], {SemanticAction::Kind::SetValue, "a b"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)["verified"], true) << set->dump();
  EXPECT_EQ(f.desktop->attribute("note", "AXValue"), (desktop::AxValue{desktop::to_utf16("a b")}));

  auto bare = ax_semantic_action(" e2 ", SemanticAction{});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            "NOT_ACTIONABLE: element 'e2' has no accessibility action; act on it by coordinates");
  EXPECT_EQ(classify_semantic_error(bare.error()), 1);
  auto prepared = prepare_semantic_target("@s1:e2", std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, (json{{"activated", false}}));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
