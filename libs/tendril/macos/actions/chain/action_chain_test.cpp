#include "tendril/macos/actions/chain/action_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tendril/macos/actions/ax_helpers.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json chain_scene() {
  return json::parse(R"({
    "applications": [{"name": "Controls", "frontmost": true,
      "windows": [{"number": 3, "title": "Controls", "bounds": [0, 0, 600, 400],
        "tree": {"key": "window", "children": [
          {"key": "slider", "role": "AXSlider", "value": 10, "frame": [10, 10, 200, 20],
           "settable": ["AXValue"]},
          {"key": "switch", "role": "AXCheckBox", "value": false, "frame": [10, 40, 20, 20],
           "settable": ["AXValue"]},
          {"key": "stepper", "role": "AXIncrementor", "value": 3, "frame": [10, 70, 20, 20],
           "actions": ["AXIncrement", "AXDecrement"]},
          {"key": "jumper", "role": "AXIncrementor", "value": 4, "frame": [40, 70, 20, 20],
           "actions": ["AXIncrement", "AXDecrement"]},
          {"key": "ok", "role": "AXButton", "title": "OK", "frame": [10, 100, 80, 24],
           "actions": ["AXPress"]},
          {"key": "group", "role": "AXGroup", "frame": [10, 130, 200, 40],
           "settable": ["AXFocused"], "children": [
             {"key": "inner", "role": "AXTextField", "value": "", "frame": [12, 132, 100, 20]}]}
        ]}}],
      "behaviours": [
        {"element": "stepper", "action": "AXIncrement",
         "set": {"element": "stepper", "attribute": "AXValue", "add": 1}},
        {"element": "stepper", "action": "AXDecrement",
         "set": {"element": "stepper", "attribute": "AXValue", "add": -1}},
        {"element": "jumper", "action": "AXIncrement",
         "set": {"element": "jumper", "attribute": "AXValue", "add": 2}},
        {"element": "group", "action": "set:AXFocused",
         "set": {"element": "group", "attribute": "AXFocused", "value": false}},
        {"element": "group", "action": "set:AXFocused",
         "set": {"element": "inner", "attribute": "AXFocused", "value": true}}
      ]}]})");
}

struct ChainFixture : Fixture {
  explicit ChainFixture(const json& doc = chain_scene()) : Fixture(scene_of(doc)) {}
  Platform platform{*desktop, *dt::system_process_table()};

  AdapterResult<std::vector<OperationStep>> run(std::string_view key, const ActionChain& chain,
                                                std::optional<std::string> value = {},
                                                bool headed = false, bool cursor = false) {
    ChainContext context{deadline_after_ms(5000).value(), std::move(value), std::nullopt};
    return run_value_write_chain(platform, desktop->element(key), chain, context, headed, cursor);
  }
  std::size_t performed(std::string_view what) const {
    const auto all = desktop->performed_actions();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(what)));
  }
};

CustomStep custom(std::string label, AdapterResult<ChainStepOutcome> result) {
  return CustomStep{std::move(label),
                    [result](const dt::AxRef&, const Deadline&) { return result; }};
}

TEST(MacosActionChain, TheRunnerRecordsStepsAndMarksWhatWasDelivered) {
  ChainFixture f;
  // A physical step without cursor movement leaves no record.
  auto physical = f.run("ok", ActionChain{{PhysicalClickStep{}}, "Try another way.", false});
  ASSERT_FALSE(physical);
  EXPECT_EQ(physical.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(physical.error().message, "All chain steps exhausted");
  EXPECT_EQ(physical.error().suggestion, "Try another way.");
  EXPECT_EQ(physical.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.desktop->events().empty());

  const ActionChain two{
      {custom("first", ChainStepOutcome::Performed), custom("second", ChainStepOutcome::Verified)},
      "",
      false};
  auto ends = f.run("ok", two);
  ASSERT_TRUE(ends);
  ASSERT_EQ(ends->size(), 1u);
  EXPECT_EQ((*ends)[0].label, "first");
  EXPECT_EQ((*ends)[0].outcome, StepOutcome::Succeeded);
  EXPECT_EQ((*ends)[0].mechanism, StepMechanism::SemanticApi);
  EXPECT_FALSE((*ends)[0].verified);

  ActionChain onward = two;
  onward.continue_after_unverified = true;
  auto both = f.run("ok", onward);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].verified, true);

  // Not applicable is recorded as skipped and the chain goes on.
  auto skipped = f.run("ok", ActionChain{{custom("none", ChainStepOutcome::NotApplicable),
                                          custom("sat", ChainStepOutcome::AlreadySatisfied)},
                                         "",
                                         false});
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 2u);
  EXPECT_EQ((*skipped)[0].outcome, StepOutcome::Skipped);
  EXPECT_FALSE((*skipped)[0].verified);
  EXPECT_EQ((*skipped)[1].verified, true);

  // An error after a step succeeded was delivered, unverified; before any, not delivered.
  const AdapterResult<ChainStepOutcome> refused =
      std::unexpected(not_delivered(adapter_error(ErrorCode::ActionFailed, "refused")));
  auto after = f.run("ok", ActionChain{{custom("first", ChainStepOutcome::PerformedUnobserved),
                                        custom("second", refused)},
                                       "",
                                       false});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "refused");
  EXPECT_EQ(after.error().delivery, DispatchDisposition::DeliveredUnverified);
  auto first = f.run("ok", ActionChain{{custom("only", refused)}, "", false});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().delivery, DispatchDisposition::NotDelivered);

  // Everything unobserved: exhausted, but delivered.
  auto unobserved =
      f.run("ok", ActionChain{{custom("first", ChainStepOutcome::PerformedUnobserved)}, "", false});
  ASSERT_FALSE(unobserved);
  EXPECT_EQ(unobserved.error().message, "All chain steps exhausted");
  EXPECT_EQ(unobserved.error().delivery, DispatchDisposition::DeliveredUnverified);
}

TEST(MacosActionChain, AValueWriteIsTypedByTheControlAndReadBack) {
  ChainFixture f;
  const ActionChain set_value{{ValueWriteStep{"AXValue"}}, "", false};
  auto fifty = f.run("slider", set_value, "50");
  ASSERT_TRUE(fifty) << fifty.error().message;
  ASSERT_EQ(fifty->size(), 1u);
  EXPECT_EQ((*fifty)[0].label, "AXValue");
  EXPECT_EQ((*fifty)[0].verified, true);
  EXPECT_EQ(f.desktop->attribute("slider", "AXValue"), (dt::AxValue{std::int64_t{50}}));

  auto abc = f.run("slider", set_value, "abc");
  ASSERT_FALSE(abc);
  EXPECT_EQ(abc.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(abc.error().message,
            "The requested value (3 chars) is not a number; this control holds a numeric value");
  EXPECT_EQ(abc.error().delivery, DispatchDisposition::NotDelivered);

  // No value to write: the step does not apply.
  EXPECT_FALSE(f.run("slider", set_value));

  struct Case {
    const char* text;
    std::optional<bool> written;
  };
  for (const Case& c : {Case{"TRUE", true}, Case{"checked", true}, Case{"off", false},
                        Case{"Yes", true}, Case{"maybe", std::nullopt}}) {
    f.desktop->set_attribute("switch", "AXValue", dt::AxValue{!c.written.value_or(false)});
    const std::size_t writes = f.performed("switch:set AXValue");
    auto r = f.run("switch", set_value, c.text);
    if (c.written) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(f.desktop->attribute("switch", "AXValue"), (dt::AxValue{*c.written})) << c.text;
      EXPECT_EQ((*r)[0].verified, true) << c.text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
      EXPECT_EQ(r.error().message,
                "The requested value (5 chars) is not a boolean; this control holds a boolean "
                "value");
      EXPECT_EQ(r.error().delivery, DispatchDisposition::NotDelivered);
      EXPECT_EQ(f.performed("switch:set AXValue"), writes);
    }
  }
}

TEST(MacosActionChain, AFocusWriteReadBackFalseIsVerifiedByWhereFocusWent) {
  ChainFixture f;
  auto r = f.run("group", ActionChain{{BoolWriteStep{"AXFocused", true}}, "", false});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].label, "AXFocused");
  EXPECT_EQ((*r)[0].verified, true);
  EXPECT_EQ(f.desktop->attribute("group", "AXFocused"), (dt::AxValue{false}));

  // An attribute the element cannot set does not apply.
  auto other = f.run("ok", ActionChain{{BoolWriteStep{"AXFocused", true}}, "", false});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "All chain steps exhausted");
}

TEST(MacosActionChain, IncrementsStepTowardTheTargetAndStopWhenTheyCannotReachIt) {
  ChainFixture f;
  const ActionChain step{{IncrementToTargetStep{}}, "", false};
  auto five = f.run("stepper", step, "5");
  ASSERT_TRUE(five) << five.error().message;
  ASSERT_EQ(five->size(), 1u);
  EXPECT_EQ((*five)[0].label, "IncrementToDynamic");
  EXPECT_EQ((*five)[0].verified, true);
  EXPECT_EQ((*five)[0].outcome, StepOutcome::Succeeded);
  EXPECT_EQ(f.performed("stepper:AXIncrement"), 2u);

  auto back = f.run("stepper", step, "2");
  ASSERT_TRUE(back);
  EXPECT_EQ(f.performed("stepper:AXDecrement"), 3u);

  auto same = f.run("stepper", step, "2");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)[0].outcome, StepOutcome::Skipped);
  EXPECT_EQ((*same)[0].verified, true);
  EXPECT_EQ(f.performed("stepper:AXDecrement"), 3u);

  auto jump = f.run("jumper", step, "5");
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(jump.error().message,
            "Native steps cannot reach 5: the last step moved the value from 4 to 6");
  EXPECT_EQ(jump.error().details, (json{{"before_step", "4"}, {"after_step", "6"}}));
  EXPECT_EQ(jump.error().delivery, DispatchDisposition::DeliveredUnverified);

  // Beyond 2^53 no direction is told: nothing stepped, so the step does not apply.
  auto huge = f.run("stepper", step, "1e300");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "All chain steps exhausted");
  EXPECT_EQ(huge.error().delivery, DispatchDisposition::NotDelivered);
}

TEST(MacosActionChain, APressThatCannotCompleteAndShowsNoEffectIsUncertain) {
  json doc = chain_scene();
  doc["scripts"] = json::array({{{"element", "ok"},
                                 {"call", "perform"},
                                 {"name", "AXPress"},
                                 {"steps", {{{"error", -25204}}}}}});
  ChainFixture f(doc);
  const auto before = monotonic_now();
  auto r = f.run("ok", ActionChain{{NamedActionStep{"AXPress"}}, "", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "AXPress returned kAXErrorCannotComplete; mutation outcome is uncertain");
  EXPECT_EQ(r.error().delivery, DispatchDisposition::DeliveryUncertain);
  // It looked for an effect for the whole 400 ms first.
  EXPECT_GE(saturating_sub(monotonic_now(), before), Duration::from_ms(400));
}

TEST(MacosActionChain, APressThatCannotCompleteButOpensItsMenuIsVerified) {
  json doc = chain_scene();
  doc["applications"][0]["windows"][0]["tree"]["children"].push_back(json::parse(R"(
    {"key": "menubutton", "role": "AXMenuButton", "title": "More", "frame": [300, 10, 60, 20],
     "actions": ["AXPress"], "children": [
       {"key": "menu", "role": "AXMenu", "frame": [300, 30, 120, 200], "visible": false}]})"));
  doc["applications"][0]["behaviours"].push_back(
      {{"element", "menubutton"},
       {"action", "AXPress"},
       {"set", {{"element", "menu"}, {"attribute", "AXVisible"}, {"value", true}}}});
  doc["scripts"] = json::array({{{"element", "menubutton"},
                                 {"call", "perform"},
                                 {"name", "AXPress"},
                                 {"steps", {{{"error", -25204}, {"applied", true}}}}}});
  ChainFixture f(doc);
  f.desktop->set_attribute("menu", "AXVisible", dt::AxValue{false});
  auto r = f.run("menubutton", ActionChain{{NamedActionStep{"AXPress"}}, "", false});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].verified, true);
}

TEST(MacosActionChain, StepDirectionComparesIntegersExactlyAndFloatsBelowTwoTo53) {
  struct Case {
    const char* current;
    const char* target;
    std::optional<std::string_view> direction;
  };
  for (const Case& c :
       {Case{"3", "5", "AXIncrement"}, Case{"5", "3", "AXDecrement"}, Case{"+4", "4", std::nullopt},
        Case{"170141183460469231731687303715884105726", "170141183460469231731687303715884105727",
             "AXIncrement"},
        Case{"1.5", "1.25", "AXDecrement"}, Case{"3", "1e300", std::nullopt},
        Case{"x", "3", std::nullopt}}) {
    EXPECT_EQ(step_direction(c.current, c.target), c.direction) << c.current << " " << c.target;
  }
}

}  // namespace
}  // namespace tendril::macos
