#include "tendril/core/ref_action/ref_attempt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "tendril/core/actionability/gate.hpp"
#include "tendril/core/locator/live_evidence.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/overlay_listener.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::Fixture;
using nlohmann::json;

// The macOS adapter, counting the leases it is asked for. A check box whose value reads
// 2 is mixed, and its state says so, as the platform's tri-state check boxes report it.
class AttemptAdapter : public macos::MacosAdapter {
 public:
  explicit AttemptAdapter(const Fixture& f) : MacosAdapter(f.desktop, dt::system_process_table()) {}
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override {
    ++leases_asked;
    return MacosAdapter::inherited_interaction_lease(d);
  }
  AdapterResult<LiveElementState> live_element_state(const NativeHandle& h,
                                                     Deadline d) const override {
    auto live = MacosAdapter::live_element_state(h, d);
    if (live && live->state.role == "checkbox" && live->state.value == "2") {
      live->state.states.push_back("indeterminate");
      live->canonical_states = true;
    }
    return live;
  }
  mutable std::atomic<int> leases_asked{0};
};

json element(const char* key, const char* role, const char* title, json extra = json::object()) {
  json e{{"key", key}, {"role", role}, {"title", title}, {"actions", {"AXPress"}}};
  e.update(extra);
  return e;
}

json behaviour(const char* on, const char* action, const char* target, const char* attribute,
               json value) {
  return {{"element", on},
          {"action", action},
          {"set", {{"element", target}, {"attribute", attribute}, {"value", std::move(value)}}}};
}

// One form window: a button below the fold that scrolls into view, one that cannot scroll, check
// boxes checked and mixed, a switch, a field that puts its value back, a secure field whose
// value cannot be read, a plain button and one that opens a menu.
json form_scene() {
  json children = json::array({
      element("below", "AXButton", "Below",
              {{"hidden", true},
               {"frame", {20, 20, 80, 24}},
               {"actions", {"AXPress", "AXScrollToVisible"}}}),
      // Past the window's bottom, with nothing around it that scrolls.
      element("stuck", "AXButton", "Stuck", {{"hidden", true}, {"frame", {120, 420, 80, 24}}}),
      element("agree", "AXCheckBox", "Agree", {{"value", 1}, {"frame", {20, 60, 80, 24}}}),
      element("mixed", "AXCheckBox", "Mixed", {{"value", 2}, {"frame", {120, 60, 80, 24}}}),
      element("wifi", "AXSwitch", "Wi-Fi", {{"value", 0}, {"frame", {220, 60, 80, 24}}}),
      // Typing into a field needs its selected text settable.
      element("name", "AXTextField", "Name",
              {{"value", "Ada"},
               {"settable", {"AXValue", "AXSelectedText"}},
               {"frame", {20, 100, 200, 22}}}),
      element("pin", "AXTextField", "PIN",
              {{"subrole", "AXSecureTextField"},
               {"settable", {"AXValue"}},
               {"frame", {20, 140, 200, 22}}}),
      element("ok", "AXButton", "OK", {{"frame", {20, 180, 80, 24}}}),
      element("more", "AXButton", "More", {{"frame", {120, 180, 80, 24}}}),
  });
  for (auto& c : children) {
    if (c.at("key") == "name" || c.at("key") == "pin") c.erase("actions");
  }
  return {
      {"applications",
       {{{"name", "Forms"},
         {"bundle_id", "com.example.forms"},
         {"frontmost", true},
         {"windows",
          {{{"number", 4},
            {"title", "Order"},
            {"bounds", {0, 0, 500, 400}},
            {"tree", {{"key", "window"}, {"children", children}}}}}},
         {"menus",
          {{{"key", "popup"},
            {"role", "AXMenu"},
            {"title", "Options"},
            {"attributes", {{"AXVisible", false}}},
            {"children",
             {{{"key", "first"}, {"role", "AXMenuItem"}, {"title", "First"}},
              {{"key", "second"}, {"role", "AXMenuItem"}, {"title", "Second"}}}}}}},
         {"behaviours",
          {behaviour("below", "AXScrollToVisible", "below", "AXHidden", false),
           behaviour("name", "set:AXValue", "name", "AXValue", "Ada"),
           behaviour("name", "set:AXSelectedText", "name", "AXValue", "Ada"),
           behaviour("more", "AXPress", "popup", "AXVisible", true)}}}}},
      // The secure field's value never reads back.
      {"scripts",
       {{{"element", "pin"},
         {"call", "copy"},
         {"name", "AXValue"},
         {"steps", {{{"error", dt::kAXErrorNoValue}, {"times", 100000}}}}}}},
  };
}

std::vector<json> trace_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::vector<std::string> events_of(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.at("event"));
  return out;
}

struct Attempt {
  explicit Attempt(std::shared_ptr<dt::SimulatedDesktop> d) : f(std::move(d)), adapter(f) {
    context.trace = SessionTrace::to_file(home.path() / "trace.jsonl");
    context.session_id = "s1";
  }
  pelto::test::TempDir home;
  Fixture f;
  AttemptAdapter adapter;
  CommandContext context;

  RefEntry saved(std::string_view name) { return macos::saved_unique_entry(f, name); }
  AdapterResult<OperationReport> run(const RefEntry& entry, Action action,
                                     const InteractionLease* held = nullptr) {
    RefActionRequest request;
    request.action = std::move(action);
    const Deadline overall = deadline_after_ms(10'000).value();
    InteractionLease lease;
    lease.deadline = overall;
    if (held) lease = *held;
    return run_ref_action(adapter, entry, "@s1:e1", context, overall, request, lease);
  }
  AdapterResult<OperationReport> run(std::string_view name, ActionKind kind,
                                     std::string text = {}) {
    Action action;
    action.kind = kind;
    action.text = std::move(text);
    return run(saved(name), action);
  }
  std::optional<std::string> value(std::string_view key) {
    auto v = f.desktop->attribute(key, "AXValue");
    if (!v) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&v->v)) return std::to_string(*n);
    if (const auto* s = std::get_if<std::u16string>(&v->v)) return dt::from_utf16(*s);
    return std::nullopt;
  }
  std::vector<json> trace() { return trace_lines(home.path() / "trace.jsonl"); }
};

TEST(RefAttempt, AClickBelowTheFoldScrollsItIntoViewFirst) {
  Attempt a(macos::scene_of(form_scene()));
  auto report = a.run("Below", ActionKind::Click);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(a.f.desktop->performed_actions(),
            (std::vector<std::string>{"below:AXScrollToVisible", "below:AXPress"}));
  EXPECT_EQ(report->action, "click");
  EXPECT_EQ(events_of(a.trace()),
            (std::vector<std::string>{"trace.meta", "ref.resolve.ok", "actionability.check.start",
                                      "actionability.check.error", "ref.resolve.ok",
                                      "actionability.check.start", "actionability.check.ok",
                                      "action.dispatch.start", "action.dispatch.ok"}));

  // Without a way to scroll: the refusal, naming the scroll that was tried.
  auto refused = a.run("Stuck", ActionKind::Click);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(actionability_check_failed(refused.error(), "visible"));
  const json& attempted = refused.error().details->at("scroll_into_view_attempted");
  EXPECT_EQ(attempted.at("code"), "ACTION_NOT_SUPPORTED");
  const json last = a.trace().back();
  EXPECT_EQ(last.at("event"), "ref.scroll_into_view.error");
  EXPECT_EQ(last.at("ref"), "@s1:e1");
  EXPECT_EQ(last.at("code"), "ACTION_NOT_SUPPORTED");
  EXPECT_EQ(last.at("message"), attempted.at("message"));
  EXPECT_EQ(a.f.desktop->performed_actions().size(), 2u);
}

TEST(RefAttempt, ToggleAndClickVerification) {
  struct Case {
    const char* name;
    ActionKind kind;
    DispatchDisposition delivery;
    std::optional<std::string> scope;
    const char* key;
    std::string value_after;
  } cases[] = {
      // A checked box toggled is verified as an uncheck.
      {"Agree", ActionKind::Toggle, DispatchDisposition::DeliveredVerified, "element_state",
       "agree", "0"},
      // A mixed one cannot tell what a toggle leaves.
      {"Mixed", ActionKind::Toggle, DispatchDisposition::DeliveredUnverified, "unavailable",
       "mixed", "0"},
      {"Wi-Fi", ActionKind::Click, DispatchDisposition::DeliveredVerified, "element_state", "wifi",
       "1"},
      // A plain button's click is not verified: the adapter's disposition stays.
      {"OK", ActionKind::Click, DispatchDisposition::DeliveredUnverified, std::nullopt, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a(macos::scene_of(form_scene()));
    auto report = a.run(c.name, c.kind);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->action, action_name(c.kind));
    EXPECT_EQ(report->disposition, c.delivery);
    EXPECT_EQ(a.f.desktop->performed_actions(),
              std::vector<std::string>{std::string(c.key) + ":AXPress"});
    ASSERT_TRUE(report->details);
    if (!c.scope) {
      EXPECT_FALSE(report->details->contains("verification_scope"));
      EXPECT_FALSE(report->post_state);
      continue;
    }
    EXPECT_EQ(report->details->at("verification_scope"), *c.scope);
    EXPECT_EQ(a.value(c.key), c.value_after);
    ASSERT_TRUE(report->post_state);
    EXPECT_EQ(has_name(report->post_state->states, "checked"), c.value_after == "1");
    if (*c.scope == "unavailable") {
      EXPECT_EQ(report->details->at("verification_reason"), "insufficient_evidence");
    }
  }
}

TEST(RefAttempt, ABooleanWriteOfEveryWordThatNamesABooleanIsVerified) {
  // The switch holds a boolean, which reads back as "true" or "false".
  json toggle = element("dark", "AXCheckBox", "Dark mode",
                        {{"value", false}, {"settable", {"AXValue"}}, {"frame", {20, 20, 80, 24}}});
  toggle.erase("actions");
  const json scene = {{"applications",
                       {{{"name", "Settings"},
                         {"frontmost", true},
                         {"windows",
                          {{{"number", 4},
                            {"title", "Display"},
                            {"bounds", {0, 0, 300, 200}},
                            {"tree", {{"key", "window"}, {"children", {toggle}}}}}}}}}}};
  struct Case {
    const char* text;
    bool written;
  } cases[] = {{"TRUE", true}, {"checked", true}, {" On ", true},      {"yes", true},
               {"1", true},    {"true", true},    {"off", false},      {"FALSE", false},
               {"0", false},   {"No", false},     {"unchecked", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Attempt a(macos::scene_of(scene));
    a.f.desktop->set_attribute("dark", "AXValue", dt::AxValue{!c.written});
    auto report = a.run("Dark mode", ActionKind::SetValue, c.text);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->disposition, DispatchDisposition::DeliveredVerified);
    EXPECT_EQ(a.f.desktop->attribute("dark", "AXValue"), (dt::AxValue{c.written}));
  }
}

TEST(RefAttempt, ValueActionsThatCannotBeShownApplied) {
  Attempt a(macos::scene_of(form_scene()));
  // The field takes the text and puts its own value back.
  auto typed = a.run("Name", ActionKind::Type, "Bob");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(typed.error().message, "Post-action state does not match the requested change");
  EXPECT_EQ(typed.error().suggestion,
            "Some fields, often in Chromium and Electron apps, accept typed text without applying "
            "it. Read the field with 'get', then write the full intended value with 'set-value'.");
  EXPECT_EQ(typed.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(typed.error().details->at("kind"), "post_action_verification");
  EXPECT_EQ(typed.error().details->at("post_state").at("value"), "Ada");
  EXPECT_EQ(a.f.desktop->performed_actions(), std::vector<std::string>{"name:set AXSelectedText"});
  EXPECT_EQ(a.trace().back().at("event"), "action.dispatch.start");

  auto secret = a.run("PIN", ActionKind::SetValue, "1234");
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(secret->disposition, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(secret->details->at("verification_scope"), "unavailable");
  EXPECT_EQ(secret->details->at("verification_reason"), "secure_field");
  EXPECT_EQ(secret->details->at("application_commit"), "not_verified");
  EXPECT_EQ(a.value("pin"), "1234");
}

TEST(RefAttempt, AClickThatOpensAMenuListsIt) {
  Attempt a(macos::scene_of(form_scene()));
  auto report = a.run("More", ActionKind::Click);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->surfaces.size(), 1u);
  EXPECT_EQ(report->surfaces[0].id, "app/menus/0");
  EXPECT_EQ(report->surfaces[0].type, "context_menu");
  EXPECT_EQ(report->surfaces[0].title, "Options");
  EXPECT_EQ(report->surfaces[0].item_count, 2u);
  const json ok = a.trace().back();
  EXPECT_EQ(ok.at("event"), "action.dispatch.ok");
  EXPECT_EQ(ok.at("result"), redact_trace_value(serialize_operation_report(*report)));
}

// A session directory whose budget allows `left` more events.
void leave_events(const std::filesystem::path& dir, std::uint64_t left) {
  const auto usage = dir / ".trace-usage.json";
  std::ifstream in(usage);
  json counts = json::parse(in);
  counts[1] = kSessionTraceEvents - left;
  ASSERT_TRUE(write_private_file(usage, counts.dump()));
}

TEST(RefAttempt, AFailedRecordAfterTheDispatchIsDeliveredUnverified) {
  Attempt a(macos::scene_of(form_scene()));
  const auto dir = a.home.path() / "session";
  a.context.trace = SessionTrace::to_session_directory(dir);
  const RefEntry ok = a.saved("OK");
  Action click;
  ASSERT_TRUE(a.run(ok, click));
  std::uint64_t per_attempt = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".jsonl") per_attempt += trace_lines(e.path()).size() - 1;
  }
  // Everything up to "action.dispatch.ok" is recorded.
  leave_events(dir, per_attempt - 1);
  a.context.trace = a.context.trace.strict();
  auto failed = a.run(ok, click);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Session trace reached its reader-compatible recording limit");
  EXPECT_EQ(failed.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(a.f.desktop->performed_actions(),
            (std::vector<std::string>{"ok:AXPress", "ok:AXPress"}));
}

TEST(RefAttempt, QuitShortcutsAreRefusedBeforeAnythingIsSent) {
  Attempt a(macos::scene_of(form_scene()));
  const RefEntry ok = a.saved("OK");
  struct Case {
    ActionKind kind;
    std::vector<std::uint8_t> modifiers;
    const char* key;
    const char* text;
  } cases[] = {
      {ActionKind::Press, {0}, "q", "cmd+q"},
      {ActionKind::KeyDown, {0, 2}, "escape", "cmd+alt+escape"},
  };
  for (const auto& c : cases) {
    Action press;
    press.kind = c.kind;
    press.modifiers = c.modifiers;
    press.text = c.key;
    auto refused = a.run(ok, press);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().code, ErrorCode::PolicyDenied);
    EXPECT_EQ(
        refused.error().message,
        fmt::format("Key combo '{}' is blocked for safety; pass --force to override", c.text));
    EXPECT_EQ(refused.error().suggestion,
              "Use an explicit mouse/focus command if physical interaction is intended");
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  }
  EXPECT_TRUE(a.f.desktop->events().empty());
  EXPECT_TRUE(a.f.desktop->performed_actions().empty());
  EXPECT_TRUE(a.trace().empty());
}

TEST(RefAttempt, AnEntryWithoutItsProcessInstanceIsStale) {
  Attempt a(macos::scene_of(form_scene()));
  RefEntry ok = a.saved("OK");
  ok.process_instance = "";
  auto refused = a.run(ok, Action{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(refused.error().message, "target process instance is unavailable");
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(a.f.desktop->performed_actions().empty());
}

// The phases and points of the overlay controls sent from the `from`th on.
std::vector<std::pair<std::string, Point>> presented_since(const macos::OverlayListener& overlay,
                                                           std::size_t from) {
  std::vector<std::pair<std::string, Point>> out;
  const auto sent = overlay.controls();
  for (std::size_t i = from; i < sent.size(); ++i) {
    const json instruction = json::parse(sent[i]).at("instruction");
    const json& at = instruction.at("destination");
    out.emplace_back(instruction.at("phase"), Point{at.at("x"), at.at("y")});
  }
  return out;
}

TEST(RefAttempt, TheCursorIsNotShownAgainWhereTheLoopShowedIt) {
  Attempt a(macos::scene_of(form_scene()));
  macos::CommandHome home;
  macos::OverlayListener overlay("s1");
  a.context.cursor.enabled = true;
  a.context.cursor.session_id = "s1";
  const RefEntry ok = a.saved("OK");
  const Point centre{60, 192};
  using Sent = std::vector<std::pair<std::string, Point>>;
  struct Case {
    std::optional<Point> presented;
    Sent sent;
  } cases[] = {
      {std::nullopt, Sent{{"travel", centre}, {"effect", centre}}},
      // Within 1.5 of the target: the effect where the loop left the cursor.
      {Point{61, 193}, Sent{{"effect", Point{61, 193}}}},
      {Point{62, 193}, Sent{{"travel", centre}, {"effect", centre}}},
  };
  for (const auto& c : cases) {
    const std::size_t before = overlay.controls().size();
    presented_cursor_point() = c.presented;
    ASSERT_TRUE(a.run(ok, Action{}));
    const auto sent = presented_since(overlay, before);
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].first, c.sent[i].first);
      EXPECT_EQ(sent[i].second.x, c.sent[i].second.x);
      EXPECT_EQ(sent[i].second.y, c.sent[i].second.y);
    }
    EXPECT_FALSE(presented_cursor_point());
  }
}

// renderer.json with the button where a click can land.
std::shared_ptr<dt::SimulatedDesktop> renderer_scene() {
  std::string text = macos::read_fixture("renderer.json");
  const std::string send = R"("title": "Send",)";
  text.insert(text.find(send) + send.size(), R"( "frame": [20, 20, 80, 24],)");
  return macos::scene_of(json::parse(text));
}

TEST(RefAttempt, ARendererSwitchedOnUnderTheHeldLease) {
  // Saved from one run of the application, whose renderer was switched on to read it...
  RefEntry entry;
  {
    Attempt first(renderer_scene());
    const ObservationRequest window{kWindowScope, SurfaceKind::Window, first.f.window()};
    auto raw =
        observe_with_renderer_activation(first.adapter, window, macos::limits_for(10'000), nullptr);
    ASSERT_TRUE(raw) << raw.error().message;
    auto tree = build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
    ASSERT_TRUE(tree);
    const ObservedNode* send = macos::find_named(*tree, "Send");
    ASSERT_NE(send, nullptr);
    entry = materialize_live_element(*send, tree->source, std::nullopt);
    entry.retained_object.reset();
    entry.unique_at_capture = true;
  }
  // ...acted on in another, whose renderer is off: resolution switches it on through the lease
  // the attempt holds, never asking for one (this thread's process flag is taken).
  Attempt a(renderer_scene());
  const WindowRecord w = a.f.window();
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  auto lease = acquire_interaction_lease(deadline_after_ms(10'000).value());
  ASSERT_TRUE(lease) << lease.error().message;
  auto report = a.run(entry, Action{}, &*lease);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(a.adapter.leases_asked, 0);
  const auto performed = a.f.desktop->performed_actions();
  EXPECT_EQ(performed,
            (std::vector<std::string>{"Chat:set AXManualAccessibility", "send:AXPress"}));
}

}  // namespace
}  // namespace tendril
