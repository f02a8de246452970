// The environment's policy and a request's narrowing of it, the allowed-applications lists of a
// launch and the input guard over the live desktop's input face.

#include "node_runtime/domains/computer_use/gate/policy.hpp"

#include <gtest/gtest.h>

#include "node_runtime/domains/computer_use/gate/action.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using pelto::test::ScopedEnv;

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
  auto request = [](json p) {
    return cu_policy_parse(read_request_policy(MethodParams(json{{"_cuPolicy", std::move(p)}})));
  };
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

TEST(CuPolicyTest, ALaunchIsAllowedOnWhatItOpensByEveryList) {
  // What open is given: the executable path, else the bundle id, else the name.
  auto allowed = [](json params) {
    auto launch = read_cu_action("launch_app", MethodParams(params));
    EXPECT_TRUE(launch) << params;
    return check_cu_allowed_apps(launch ? launch->policy : RequestPolicy{},
                                 launch ? launch->launch_identifier : std::nullopt);
  };
  ScopedEnv local("PELTO_CU_ALLOWED_APPS", "notes");
  EXPECT_TRUE(allowed({{"executablePath", "/Applications/Notes.app/Contents/MacOS/Notes"}}));
  EXPECT_TRUE(allowed({{"app", " Notes "}}));
  EXPECT_TRUE(allowed({{"app", "Mail"}, {"bundleId", "Notes"}}));
  auto refused = allowed({{"app", "Notes"}, {"executablePath", "/tmp/evil"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().message(),
            "launch_app blocked: '/tmp/evil' is not in the allowedApps whitelist");
  // [""] restricts nothing more: the local list still holds.
  EXPECT_TRUE(allowed({{"app", "Notes"}, {"_cuPolicy", {{"allowedApps", {""}}}}}));
  EXPECT_FALSE(allowed({{"app", "Mail"}, {"_cuPolicy", {{"allowedApps", {""}}}}}));
  // Two lists meet: only what both allow.
  EXPECT_FALSE(allowed({{"app", "Notes"}, {"_cuPolicy", {{"allowedApps", {"mail"}}}}}));
  EXPECT_EQ(allowed(json::object()).error().message(),
            "launch_app blocked: '<unknown>' is not in the allowedApps whitelist");
  ScopedEnv none("PELTO_CU_ALLOWED_APPS", " , ");
  EXPECT_TRUE(allowed({{"app", "Anything"}}));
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
  EXPECT_EQ(cu_input_guard(*testing::adapter_over(desktop)), std::nullopt);
  // The node's own click resets the HID idle time and is no person's.
  auto source = desktop->create_event_source(desktop::EventSourceState::HidSystem);
  auto click = desktop->create_mouse_event(source, desktop::InputEvent::Type::LeftMouseDown, {5, 5},
                                           desktop::kMouseButtonLeft);
  ASSERT_TRUE(click);
  desktop->post(*click);
  EXPECT_EQ(cu_input_guard(*testing::adapter_over(desktop)), std::nullopt);
  // A person's input 100 ms ago, on a desktop the node has not typed on.
  auto person = *desktop::SimulatedDesktop::parse("{}");
  person->physical_input(std::chrono::milliseconds(100));
  EXPECT_EQ(cu_input_guard(*testing::adapter_over(person)),
            "recent physical keyboard/mouse input detected; a human appears to have taken over");
  {
    ScopedEnv off("PELTO_CU_INPUT_GUARD_MS", "500ms");
    EXPECT_EQ(cu_input_guard(*testing::adapter_over(person)), std::nullopt);
    desktop->set_screen_locked(true);
    EXPECT_EQ(cu_input_guard(*testing::adapter_over(desktop)),
              "screen is locked; unattended input is paused until it is unlocked");
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
