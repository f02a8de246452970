#include "tendril/core/actions/verification.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

using nlohmann::json;
using P = Postcondition;

TEST(ValueMatchesExpected, LineEndingsThenNumbersOnNumericRoles) {
  struct Case {
    const char* role;
    const char* expected;
    std::optional<std::string_view> actual;
    bool matches;
  } cases[] = {
      {"textfield", "a", std::nullopt, false},
      {"textfield", "a b", "a b", true},
      {"textfield", "one\r\ntwo\rthree", "one\ntwo\nthree", true},
      {"button", "one\ntwo", "one\r\ntwo", true},
      {"textfield", "one\n\ntwo", "one\r\ntwo", false},
      {"slider", "1.0", "1", true},
      {"textfield", "1.0", "1", false},
      {"incrementor", "+5", "5", true},
      {"handle", "-0", "0", true},
      {"scrollbar", "0.1", "0.1000004", true},
      {"scrollbar", "0.1", "0.100002", false},
      // Past a double's exact integers: compared as integers, and never as doubles.
      {"slider", "9007199254740993", "9007199254740992", false},
      {"slider", "9007199254740992.0", "9007199254740992.00", false},
      {"slider", "170141183460469231731687303715884105727",
       "+170141183460469231731687303715884105727", true},
      {"slider", "-170141183460469231731687303715884105728",
       "-0170141183460469231731687303715884105728", true},
      {"slider", "170141183460469231731687303715884105728",
       "+170141183460469231731687303715884105728", false},
      {"slider", "+", "+", true},
      {"slider", "+", "0", false},
      {"slider", "inf", "inf", true},
      {"slider", "inf", "1e999", false},
      {"slider", "+-1", "-1", false},
      {"slider", "1e2", "100", true},
      // A boolean's read-back against the word the write took for it.
      {"checkbox", " Checked ", "true", true},
      {"switch", "OFF", "false", true},
      {"switch", "on", "false", false},
      {"switch", "maybe", "true", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_matches_expected(c.role, c.expected, c.actual), c.matches)
        << c.role << " " << c.expected << " " << c.actual.value_or("(none)");
  }
}

ElementState state(std::string role, std::vector<std::string> states,
                   std::optional<std::string> value = std::nullopt) {
  ElementState s;
  s.role = std::move(role);
  s.states = std::move(states);
  s.value = std::move(value);
  return s;
}

Action action(ActionKind kind, std::string text = {}) {
  Action a;
  a.kind = kind;
  a.text = std::move(text);
  return a;
}

TEST(Postcondition, ByAction) {
  const ElementState off = state("checkbox", {});
  const ElementState on = state("checkbox", {"checked"});
  const ElementState mixed = state("checkbox", {"indeterminate", "checked"});
  struct Case {
    const char* what;
    Action action;
    std::optional<ElementState> before;
    std::optional<std::string_view> expected;
    ElementState after;
    P result;
  } cases[] = {
      {"checkbox click", action(ActionKind::Click), off, {}, on, P::Met},
      {"checkbox click, unchanged", action(ActionKind::Click), on, {}, on, P::NotMet},
      {"switch click",
       action(ActionKind::Click),
       state("switch", {"checked"}),
       {},
       state("switch", {}),
       P::Met},
      {"radio click",
       action(ActionKind::Click),
       state("radiobutton", {}),
       {},
       state("radiobutton", {"checked"}),
       P::Met},
      {"radio click, still off",
       action(ActionKind::Click),
       state("radiobutton", {}),
       {},
       state("radiobutton", {}),
       P::NotMet},
      {"indeterminate click", action(ActionKind::Click), mixed, {}, on, P::CannotTell},
      {"click without baseline", action(ActionKind::Click), std::nullopt, {}, on, P::CannotTell},
      {"click changed role", action(ActionKind::Click), state("button", {}), {}, on, P::CannotTell},
      {"button click",
       action(ActionKind::Click),
       state("button", {}),
       {},
       state("button", {}),
       P::CannotTell},
      {"toggle", action(ActionKind::Toggle), on, {}, off, P::Met},
      {"toggle, no baseline", action(ActionKind::Toggle), std::nullopt, {}, off, P::CannotTell},
      {"check", action(ActionKind::Check), std::nullopt, {}, on, P::Met},
      {"uncheck", action(ActionKind::Uncheck), std::nullopt, {}, on, P::NotMet},
      {"uncheck indeterminate",
       action(ActionKind::Uncheck),
       std::nullopt,
       {},
       mixed,
       P::CannotTell},
      {"expand",
       action(ActionKind::Expand),
       std::nullopt,
       {},
       state("treeitem", {"expanded"}),
       P::Met},
      {"collapse",
       action(ActionKind::Collapse),
       std::nullopt,
       {},
       state("treeitem", {"expanded"}),
       P::NotMet},
      {"set-value",
       action(ActionKind::SetValue, "1.0"),
       std::nullopt,
       {},
       state("slider", {}, "1"),
       P::Met},
      {"set-value, no value",
       action(ActionKind::SetValue, "1"),
       std::nullopt,
       {},
       state("slider", {}),
       P::CannotTell},
      {"type", action(ActionKind::Type, "b"), std::nullopt, "ab", state("textfield", {}, "ab"),
       P::Met},
      {"type, other text", action(ActionKind::Type, "b"), std::nullopt, "ab",
       state("textfield", {}, "ab\n"), P::NotMet},
      {"type, no expectation", action(ActionKind::Type, "b"), std::nullopt, std::nullopt,
       state("textfield", {}, "ab"), P::CannotTell},
      {"clear", action(ActionKind::Clear), std::nullopt, {}, state("textfield", {}, ""), P::Met},
      {"clear, left text",
       action(ActionKind::Clear),
       std::nullopt,
       {},
       state("textfield", {}, "x"),
       P::NotMet},
      {"hover", action(ActionKind::Hover), std::nullopt, {}, state("button", {}), P::CannotTell},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postcondition_met(c.action, c.before, c.expected, c.after), c.result) << c.what;
  }
}

TEST(PostActionVerificationError, CarriesWhatWasDone) {
  OperationReport report = operation_report_new("set-value");
  const ElementState after = state("slider", {}, "3");
  AdapterError failure =
      with_details(adapter_error(ErrorCode::ActionFailed,
                                 "Post-action state does not match the requested change"),
                   json{{"expected", "4"}});
  AdapterError e = post_action_verification_error(report, after, failure);
  EXPECT_EQ(e.code, ErrorCode::ActionFailed);
  EXPECT_EQ(e.message, "Post-action state does not match the requested change");
  EXPECT_EQ(e.suggestion,
            "Inspect the returned state before deciding whether another action is needed.");
  EXPECT_EQ(e.delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(*e.details, (json{{"expected", "4"},
                              {"kind", "post_action_verification"},
                              {"after_action", serialize_operation_report(report)},
                              {"post_state", {{"role", "slider"}, {"value", "3"}}}}));

  // Details of another kind move under "cause"; an own suggestion stays.
  AdapterError text = with_suggestion(
      with_details(adapter_error(ErrorCode::ActionFailed, "typed"), json("note")), "Read it.");
  AdapterError nothing_sent =
      post_action_verification_error(operation_report_not_delivered("type"), std::nullopt, text);
  EXPECT_EQ(nothing_sent.details->at("cause"), "note");
  EXPECT_FALSE(nothing_sent.details->contains("post_state"));
  EXPECT_EQ(nothing_sent.suggestion, "Read it.");
  EXPECT_EQ(nothing_sent.delivery, DispatchDisposition::NotDelivered);
}

TEST(MarkPreparatoryScroll, MarksObjectDetailsAndUnknownDelivery) {
  AdapterError plain = mark_preparatory_scroll(adapter_error(ErrorCode::Timeout, "t"));
  EXPECT_EQ(plain.delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(*plain.details, (json{{"preparatory_scroll", "may_have_changed_view"}}));

  AdapterError retryable =
      with_details(adapter_error(ErrorCode::StaleRef, "s"), json{{"retryable", true}});
  retryable.delivery = DispatchDisposition::DeliveryUncertain;
  retryable = mark_preparatory_scroll(std::move(retryable));
  EXPECT_EQ(retryable.delivery, DispatchDisposition::DeliveryUncertain);
  EXPECT_EQ(retryable.retry, RetryDisposition::Safe);
  EXPECT_EQ(retryable.details->at("preparatory_scroll"), "may_have_changed_view");

  AdapterError listed = mark_preparatory_scroll(
      with_details(adapter_error(ErrorCode::StaleRef, "s"), json::array({1})));
  EXPECT_EQ(*listed.details, json::array({1}));
}

TEST(RefResolveEvents, RecordedAndNeverFailing) {
  pelto::test::TempDir dir;
  CommandContext context{"s1", SessionTrace::to_file(dir / "trace.jsonl"), false};
  trace_ref_resolve_ok(context, "@s8f3k2p9:e1");
  trace_ref_resolve_error(context, "@s8f3k2p9:e2", element_not_found_error("@s8f3k2p9:e2"));
  trace_ref_resolve_error(
      context, "@s8f3k2p9:e3",
      with_details(adapter_error(ErrorCode::Timeout, "slow"), json{{"kind", "deadline"}}));
  std::ifstream in(dir / "trace.jsonl");
  std::vector<json> events;
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].at("event"), "ref.resolve.ok");
  EXPECT_EQ(events[1].at("ref"), "@s8f3k2p9:e1");
  EXPECT_EQ(events[2].at("event"), "ref.resolve.error");
  EXPECT_EQ(events[2].at("code"), "ELEMENT_NOT_FOUND");
  EXPECT_EQ(events[2].at("message"), "Element @s8f3k2p9:e2 could not be resolved");
  EXPECT_TRUE(events[2].at("details").is_null());
  EXPECT_EQ(events[3].at("details"), (json{{"kind", "deadline"}}));

  // A trace path that cannot be a private file: the events are dropped, nothing fails.
  CommandContext unwritable{"s1", SessionTrace::to_file(dir.path()).strict(), false};
  trace_ref_resolve_ok(unwritable, "@s8f3k2p9:e1");
}

}  // namespace
}  // namespace tendril
