// The accessibility permission as the domain asks it.

#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/simulated/simulated_services.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

// The permission is the process's, asked through an adapter over any desktop.
TEST(Permission, RefusesWithoutPromptingAndPromptsOnlyWhenAsked) {
  const auto face = desktop::simulated_permissions();
  const auto saved = face->script();
  auto script = saved;
  script.accessibility = false;
  face->set_script(script);
  const auto adapter = testing::adapter_over(desktop::SimulatedDesktop::parse("{}").value());
  const auto asked = face->asked();

  auto refused = require_accessibility_permission(*adapter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().message(),
            "Accessibility permission required. Open System Settings → Privacy & Security → "
            "Accessibility and enable PeLto AI Studio.");
  EXPECT_EQ(face->asked().accessibility_prompts - asked.accessibility_prompts, 0);
  EXPECT_EQ(face->asked().accessibility_checks - asked.accessibility_checks, 1);

  EXPECT_FALSE(accessibility_trusted(true, *adapter));
  EXPECT_EQ(face->asked().accessibility_prompts - asked.accessibility_prompts, 1);

  script.accessibility = true;
  face->set_script(script);
  EXPECT_TRUE(require_accessibility_permission(*adapter).has_value());
  EXPECT_EQ(face->asked().accessibility_prompts - asked.accessibility_prompts, 1);
  face->set_script(saved);
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
