#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// The desktop of ax_calls.json with scripts, read under a test clock that moves only by the
// scripted delays and the layer's own pauses.
struct CallFixture {
  explicit CallFixture(const json& scripts = json::array())
      : desktop(scene_with("ax_calls.json", json{{"scripts", scripts}})), clock_guard(clock) {}
  dt::AxRef element(std::string_view key) { return desktop->element(key); }
  // The calls the application saw, past the first `from`.
  std::vector<dt::AxCallRecord> calls(std::size_t from = 0) const {
    auto all = desktop->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  Deadline after_ms(std::uint64_t ms) const { return deadline_after_ms(ms).value(); }

  std::shared_ptr<dt::SimulatedDesktop> desktop;
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock clock_guard;
};

json script(std::string_view element, std::string_view call, std::string_view name,
            const json& steps) {
  json s{{"element", element}, {"call", call}, {"steps", steps}};
  if (!name.empty()) s["name"] = name;
  return s;
}

TEST(AxCalls, EveryCallIsArmedFromWhatIsLeftUnderItsPolicy) {
  CallFixture f;
  const dt::AxRef box = f.element("box");
  const struct {
    std::uint64_t left_ms;
    float read_s, write_s;
  } cases[] = {{10'000, 0.25f, 5.0f}, {300, 0.25f, 0.25f}, {200, 0.2f, 0.2f}};
  for (const auto& c : cases) {
    const std::size_t before = f.desktop->calls().size();
    const Deadline d = f.after_ms(c.left_ms);
    (void)read_ax_bool_by_name(*f.desktop, box, "AXFocused", d);
    ASSERT_TRUE(set_ax_bool_attribute(*f.desktop, box, "AXFocused", true, d));
    const auto log = f.calls(before);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].call, "copy");
    EXPECT_FLOAT_EQ(log[0].armed_timeout_s, c.read_s) << c.left_ms;
    EXPECT_EQ(log[1].call, "set");
    EXPECT_FLOAT_EQ(log[1].armed_timeout_s, c.write_s) << c.left_ms;
  }
  EXPECT_EQ(write_call_timeout(Duration{2, 0}), (Duration{1, 0}));
  EXPECT_EQ(write_call_timeout(Duration{0, 400'000'000}), (Duration{0, 250'000'000}));
  EXPECT_EQ(write_call_timeout(Duration{0, 100'000'000}), (Duration{0, 100'000'000}));

  // Nothing left: no call is made.
  const std::size_t before = f.desktop->calls().size();
  auto spent = arm_ax_messaging_timeout(*f.desktop, box, monotonic_now());
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().message, "Accessibility deadline exhausted before IPC");
  auto passed = set_ax_messaging_deadline(*f.desktop, box, f.after_ms(0), CallPolicy::Write);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message, "Operation exceeded its deadline");
  EXPECT_EQ(read_ax_bool_by_name(*f.desktop, box, "AXFocused", f.after_ms(0)).error(),
            dt::kAXErrorCannotComplete);
  auto null = set_ax_messaging_deadline(*f.desktop, dt::AxRef(), f.after_ms(0), CallPolicy::Read);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().code, ErrorCode::ElementNotFound);
  EXPECT_EQ(f.desktop->calls().size(), before);
}

TEST(AxCalls, TypedReadsTellValuesFromAbsenceAndFailures) {
  CallFixture f(json::array({script("box", "copy", "AXRole", {{{"error", -25204}}})}));
  const std::int64_t retained = f.desktop->retained();
  {
    const dt::AxRef box = f.element("box");
    const dt::AxRef window = f.element("window");
    const Deadline d = f.after_ms(5000);
    // AXFocused holds a number.
    EXPECT_EQ(read_ax_bool_by_name(*f.desktop, box, "AXFocused", d).error(), AX_READ_WRONG_TYPE);
    auto focus = read_ax_bool_attribute(*f.desktop, box, "AXFocused", d);
    ASSERT_FALSE(focus);
    EXPECT_EQ(focus.error().code, ErrorCode::ActionFailed);
    EXPECT_EQ(focus.error().message, "Could not verify focus through accessibility");
    EXPECT_EQ(focus.error().details->at("ax_error"), -2147483648ll);
    EXPECT_EQ(focus.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_EQ(read_ax_bool_attribute(*f.desktop, box, "AXSelected", d), false);  // absent
    auto stalled = read_ax_string_attribute(*f.desktop, box, "AXRole", d);
    EXPECT_EQ(stalled.error(), dt::kAXErrorCannotComplete);

    EXPECT_EQ(read_ax_string_attribute(*f.desktop, box, "AXTitle", d).value(), "Remember");
    EXPECT_EQ(read_ax_string_attribute(*f.desktop, box, "AXValue", d).error(), AX_READ_WRONG_TYPE);
    EXPECT_EQ(read_ax_string_attribute(*f.desktop, box, "AXHelp", d).value(), std::nullopt);
    EXPECT_EQ(read_element_attribute(*f.desktop, box, "AXParent", d).value(), window);
    EXPECT_EQ(read_element_attribute(*f.desktop, box, "AXTitle", d).error(), AX_READ_WRONG_TYPE);
    EXPECT_EQ(read_ax_element_array(*f.desktop, window, "AXChildren", 2, d).value()->size(), 2u);
    EXPECT_EQ(read_ax_element_array(*f.desktop, box, "AXTitle", 2, d).error(),
              dt::kAXErrorIllegalArgument);

    // A text cut by its budget is over the limit for a single read, kept cut with a budget.
    f.desktop->set_attribute("box", "AXHelp", dt::AxValue{std::u16string(70'000, u'h')});
    const Instant until = ax_deadline_from_budget(d).value();
    EXPECT_EQ(read_string_attribute(*f.desktop, box, "AXHelp", until).error(), AX_READ_OVER_LIMIT);
    NodeReadBudget budget{10, 100, 0};
    auto cut = read_string_attribute_with_budget(*f.desktop, box, "AXHelp", until, budget);
    EXPECT_EQ(cut.value(), (BoundedText{"hhhhhhhhhh", false}));
    EXPECT_EQ(budget.text_bytes_used, 10u);
    EXPECT_EQ(read_element_pid(*f.desktop, box, until).value(), f.desktop->pid_of("Form"));
  }
  EXPECT_EQ(f.desktop->retained(), retained);
}

TEST(AxCalls, AnAnswerAfterTheDeadlineIsThrownAway) {
  CallFixture f(json::array({script("box", "copy", "AXSelected", {{{"delay_ms", 200}}}),
                             script("box", "set", "AXFocused", {{{"delay_ms", 200}}})}));
  const dt::AxRef box = f.element("box");
  auto read = read_ax_bool_attribute(*f.desktop, box, "AXSelected", f.after_ms(200));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Operation exceeded its deadline");

  // The write was made: it may have taken effect.
  auto written = set_ax_bool_attribute(*f.desktop, box, "AXFocused", true, f.after_ms(200));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::Timeout);
  EXPECT_EQ(written.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(f.desktop->attribute("box", "AXFocused"), (dt::AxValue{true}));
}

TEST(AxCalls, WritesAndActionsReportWhatMayHaveHappened) {
  CallFixture f(json::array({script("box", "set", "AXFocused", {{{"error", -25212}}}),
                             script("box", "perform", "AXPress", {{{"error", -25212}}}),
                             script("box", "actions", "", {{{"error", -25204}, {"times", 3}}})}));
  const dt::AxRef box = f.element("box");
  const Deadline d = f.after_ms(5000);
  EXPECT_EQ(set_ax_bool_attribute(*f.desktop, box, "AXFocused", true, d), false);
  EXPECT_EQ(set_ax_bool_attribute(*f.desktop, box, "AXExpanded", true, d), false);
  EXPECT_EQ(set_ax_value_bool(*f.desktop, box, true, d), true);
  EXPECT_EQ(f.desktop->attribute("box", "AXValue"), (dt::AxValue{true}));

  // Three action-name reads that cannot complete leave it undetermined: the press still goes.
  std::size_t before = f.desktop->calls().size();
  auto unverified = perform_advertised_ax_action(*f.desktop, box, "AXPress", d);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(unverified.error().message,
            "AXPress did not establish a verifiable effect; mutation outcome is uncertain");
  EXPECT_EQ(unverified.error().delivery, DispatchDisposition::DeliveryUncertain);
  std::vector<std::string> calls;
  for (const auto& c : f.calls(before)) calls.push_back(c.call);
  EXPECT_EQ(calls, (std::vector<std::string>{"actions", "actions", "actions", "perform"}));

  EXPECT_EQ(perform_advertised_ax_action(*f.desktop, box, "AXPress", d), true);
  EXPECT_EQ(f.desktop->performed_actions().back(), "box:AXPress");
  before = f.desktop->calls().size();
  EXPECT_EQ(perform_advertised_ax_action(*f.desktop, box, "AXShowMenu", d), false);
  for (const auto& c : f.calls(before)) EXPECT_NE(c.call, "perform");
  EXPECT_EQ(element_advertises_action(*f.desktop, box, "AXPress", d), Advertised::Yes);
  EXPECT_EQ(element_advertises_action(*f.desktop, box, "axpress", d), Advertised::No);
}

TEST(AxCalls, MutationCodesBecomeOutcomesOrErrorsWithThePlatformText) {
  using D = DispatchDisposition;
  const struct {
    dt::AxError err;
    ErrorCode code;
    const char* message;
    std::optional<std::string> cause;
    D delivery;
  } cases[] = {
      {-25202, ErrorCode::StaleRef, "AXFocused targeted an invalid accessibility element",
       std::nullopt, D::NotDelivered},
      {-25201, ErrorCode::InvalidArgs, "AXFocused rejected an invalid accessibility argument",
       "AXUIElementSetAttributeValue(AXFocused) returned -25201", D::NotDelivered},
      {-25211, ErrorCode::PermDenied, "Accessibility permission not granted",
       "AXUIElementSetAttributeValue(AXFocused) failed with kAXErrorAPIDisabled", D::NotDelivered},
      {-25200, ErrorCode::ActionFailed,
       "AXFocused returned kAXErrorFailure; mutation outcome is uncertain",
       "AXUIElementSetAttributeValue(AXFocused) returned -25200", D::DeliveryUncertain},
      {-25204, ErrorCode::AppUnresponsive,
       "AXFocused returned kAXErrorCannotComplete; mutation outcome is uncertain",
       "AXUIElementSetAttributeValue(AXFocused) returned -25204", D::DeliveryUncertain},
      {-25299, ErrorCode::ActionFailed,
       "AXFocused returned unclassified AXError; mutation outcome is uncertain",
       "AXUIElementSetAttributeValue(AXFocused) returned -25299", D::DeliveryUncertain},
  };
  for (const auto& c : cases) {
    auto e = map_ax_mutation_error("AXFocused", "AXUIElementSetAttributeValue", c.err);
    ASSERT_FALSE(e) << c.err;
    EXPECT_EQ(e.error().code, c.code) << c.err;
    EXPECT_EQ(e.error().message, c.message);
    EXPECT_EQ(e.error().cause, c.cause);
    EXPECT_EQ(e.error().delivery, c.delivery) << c.err;
  }
  EXPECT_EQ(map_ax_mutation_error("AXRaise", "AXUIElementPerformAction", -25208),
            Mutation::ActionUnsupported);
  EXPECT_EQ(map_ax_mutation_error("AXValue", "AXUIElementSetAttributeValue", -25205),
            Mutation::AttributeUnsupported);
  EXPECT_EQ(map_ax_action_error("AXPress", -25206), false);
  EXPECT_EQ(map_ax_action_error("AXPress", 0), true);
  EXPECT_TRUE(uncertain_mutation_error("AXPress", -25212, true));
}

}  // namespace
}  // namespace tendril::macos
