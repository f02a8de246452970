// Descriptions and points of actions, the environment's policy and a request's narrowing of
// it, the allowed-applications lists of a launch and the input guard over the live desktop's
// input face.

#include "node_runtime/domains/computer_use/cu_policy.hpp"

#include <gtest/gtest.h>

#include "node_runtime/domains/computer_use/computer_use_domain.hpp"
#include "platform/desktop/simulated_desktop.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using pelto::test::ScopedEnv;

TEST(CuDescriptions, DescribeEachActionAndItsPoint) {
  const std::string sixty(60, 'a');
  const struct {
    const char* action;
    json params;
    std::string expected;
  } cases[] = {
      {"act", {{"act", "click"}, {"x", 10.4}, {"y", 20.6}}, "click at (10, 21) [left]"},
      {"act", {{"act", "click"}}, "click grounded element"},
      {"act",
       {{"act", "right_click"}, {"coordinates", {{"screen", {{"x", 1}, {"y", 2}}}}}},
       "right_click at (1, 2) [right]"},
      {"act", {{"act", "type"}, {"text", sixty}}, "type \"" + std::string(50, 'a') + "\""},
      {"act", {{"act", "set_value"}}, "set_value \"\""},
      {"act", json::object(), "cu_?"},
      {"act", {{"act", 3}}, "cu_?"},
      {"act", {{"act", "focus"}}, "cu_focus"},
      {"act", {{"act", "key"}, {"text", "Enter"}}, "press key \"Enter\""},
      {"act", {{"act", "key"}, {"key", 5}, {"text", "x"}}, "press key \"?\""},
      {"act", {{"act", "hotkey"}, {"keys", {"cmd", 1, "c"}}}, "hotkey [cmd+c]"},
      {"act", {{"act", "scroll"}, {"scrollDirection", "up"}, {"amount", -1}}, "scroll up x3"},
      {"act", {{"act", "scroll"}, {"direction", "left"}, {"scrollAmount", 7}}, "scroll left x7"},
      {"act",
       {{"act", "drag"},
        {"coordinates", {{"screen", {{"x", 1}, {"y", 2}, {"endX", -3}, {"endY", 4}}}}}},
       "drag coordinates unavailable"},
      {"act",
       {{"act", "drag"},
        {"coordinates", {{"screen", {{"x", 1}, {"y", 2.5}, {"endX", 30}, {"endY", 4}}}}}},
       "drag screen (1,2) \xe2\x86\x92 (30,4)"},
      {"launch_app", {{"app", "Notes"}, {"bundleId", "com.apple.Notes"}}, "launch app \"Notes\""},
      {"launch_app", {{"executablePath", "/x/y"}}, "launch app \"/x/y\""},
      {"launch_app", {{"bundleId", 4}, {"executablePath", "/x/y"}}, "launch app \"?\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_cu_action(c.action, c.params), c.expected) << c.params.dump();
  }
  // A cut inside a three-byte character ends before it.
  const std::string typed = std::string(49, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(describe_cu_action("act", {{"act", "type"}, {"text", typed}}),
            "type \"" + std::string(49, 'a') + "\"");

  EXPECT_EQ(action_point({{"coordinates", {{"observation", 5}, {"screen", {{"x", 1}, {"y", 2}}}}}}),
            std::nullopt);
  EXPECT_EQ(action_point({{"coordinates", {{"observation", {{"x", -1}, {"y", 2}}}}}}),
            (std::pair<double, double>{-1, 2}));
  const json keys = {"cmd", 1, "c"};
  EXPECT_EQ(join_key_names(&keys), "cmd+c");
  const json none = json::array();
  EXPECT_EQ(join_key_names(&none), "");
  EXPECT_EQ(join_key_names(nullptr), std::nullopt);
  EXPECT_EQ(cu_methods(),
            (std::vector<std::string>{"cu_observe", "cu_find", "cu_act", "cu_verify", "cu_wait",
                                      "cu_wait_for_app", "cu_wait_for_window", "cu_launch_app",
                                      "cu_frontmost"}));
}

TEST(CuPolicyTest, TheEnvironmentIsReadAndARequestOnlyNarrowsIt) {
  {
    ScopedEnv u("PELTO_CU_UNATTENDED", " YES ");
    ScopedEnv t("PELTO_CU_TRUSTED_APPS", "Alpha, ,Beta,");
    ScopedEnv r("PELTO_CU_MAX_AUTOAPPROVE_RISK", "critical");
    EXPECT_EQ(cu_env_policy(), (CuPolicy{true, {"alpha", "beta"}, RiskLevel::Medium}));
  }
  for (const char* off : {"enabled", "2", "\xff"}) {
    ScopedEnv u("PELTO_CU_UNATTENDED", off);
    EXPECT_FALSE(cu_env_policy().unattended) << off;
  }
  ScopedEnv u("PELTO_CU_UNATTENDED", "1");
  ScopedEnv t("PELTO_CU_TRUSTED_APPS", "safari");
  ScopedEnv r("PELTO_CU_MAX_AUTOAPPROVE_RISK", "medium");
  auto request = [](json p) { return cu_policy_parse({{"_cuPolicy", std::move(p)}}); };
  // "yes" is no boolean: the local policy alone.
  EXPECT_EQ(request({{"unattended", "yes"}, {"trustedApps", {"terminal"}}}),
            (CuPolicy{true, {"safari"}, RiskLevel::Medium}));
  // The request's list meets the local one; its higher ceiling stays the local one.
  EXPECT_EQ(request({{"unattended", true},
                     {"trustedApps", {"Safari", "terminal"}},
                     {"maxAutoApproveRisk", "high"}}),
            (CuPolicy{true, {"safari"}, RiskLevel::Medium}));
  EXPECT_EQ(request({{"unattended", true}, {"maxAutoApproveRisk", " LOW "}}),
            (CuPolicy{true, {"safari"}, RiskLevel::Low}));
  EXPECT_FALSE(request({{"unattended", false}}).unattended);
  {
    ScopedEnv attended("PELTO_CU_UNATTENDED", "0");
    EXPECT_FALSE(request({{"unattended", true}, {"trustedApps", {"safari"}}}).unattended);
  }
  EXPECT_EQ(action_risk("scroll", "Safari"), RiskLevel::Low);
  EXPECT_EQ(action_risk("hotkey", std::nullopt), RiskLevel::High);
  EXPECT_EQ(action_risk("click", "My WALLET"), RiskLevel::Critical);
  EXPECT_EQ(launch_risk("\xe6\x94\xaf\xe4\xbb\x98\xe5\xae\x9d Pro"), RiskLevel::Critical);
  EXPECT_EQ(launch_risk(std::nullopt), RiskLevel::Low);
}

TEST(CuPolicyTest, ALaunchIsAllowedOnEveryIdentifierByEveryList) {
  ScopedEnv local("PELTO_CU_ALLOWED_APPS", "notes");
  EXPECT_TRUE(
      check_cu_allowed_apps({{"executablePath", "/Applications/Notes.app/Contents/MacOS/Notes"}}));
  EXPECT_TRUE(check_cu_allowed_apps({{"app", " Notes "}}));
  auto refused = check_cu_allowed_apps({{"app", "Notes"}, {"executablePath", "/tmp/evil"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().message(),
            "launch_app blocked: '/tmp/evil' is not in the allowedApps whitelist");
  // [""] restricts nothing more: the local list still holds.
  EXPECT_TRUE(check_cu_allowed_apps({{"app", "Notes"}, {"_cuPolicy", {{"allowedApps", {""}}}}}));
  EXPECT_FALSE(check_cu_allowed_apps({{"app", "Mail"}, {"_cuPolicy", {{"allowedApps", {""}}}}}));
  // Two lists meet: only what both allow.
  EXPECT_FALSE(
      check_cu_allowed_apps({{"app", "Notes"}, {"_cuPolicy", {{"allowedApps", {"mail"}}}}}));
  EXPECT_EQ(check_cu_allowed_apps(json::object()).error().message(),
            "launch_app blocked: '<unknown>' is not in the allowedApps whitelist");
  ScopedEnv none("PELTO_CU_ALLOWED_APPS", " , ");
  EXPECT_TRUE(check_cu_allowed_apps({{"app", "Anything"}}));
}

TEST(CuInputGuard, PausesForALockedScreenOrAPersonsInputOnly) {
  for (const char* on : {"+500", " 500 "}) EXPECT_EQ(input_guard_ms(on), 500u) << on;
  for (const char* off : {"0", "-5", "500ms", "", "+", "99999999999999999999999"}) {
    EXPECT_EQ(input_guard_ms(off), std::nullopt) << off;
  }
  EXPECT_EQ(input_guard_ms(std::nullopt), std::nullopt);

  auto desktop = *desktop::SimulatedDesktop::parse("{}");
  ScopedEnv guard("PELTO_CU_INPUT_GUARD_MS", "500");
  desktop->physical_input(std::chrono::seconds(5));
  EXPECT_EQ(cu_input_guard(*desktop), std::nullopt);
  // The node's own click resets the HID idle time and is no person's.
  auto source = desktop->create_event_source(desktop::EventSourceState::HidSystem);
  auto click = desktop->create_mouse_event(source, desktop::InputEvent::Type::LeftMouseDown, {5, 5},
                                           desktop::kMouseButtonLeft);
  ASSERT_TRUE(click);
  desktop->post(*click);
  EXPECT_EQ(cu_input_guard(*desktop), std::nullopt);
  // A person's input 100 ms ago, on a desktop the node has not typed on.
  auto person = *desktop::SimulatedDesktop::parse("{}");
  person->physical_input(std::chrono::milliseconds(100));
  EXPECT_EQ(cu_input_guard(*person),
            "recent physical keyboard/mouse input detected; a human appears to have taken over");
  {
    ScopedEnv off("PELTO_CU_INPUT_GUARD_MS", "500ms");
    EXPECT_EQ(cu_input_guard(*person), std::nullopt);
    desktop->set_screen_locked(true);
    EXPECT_EQ(cu_input_guard(*desktop),
              "screen is locked; unattended input is paused until it is unlocked");
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
