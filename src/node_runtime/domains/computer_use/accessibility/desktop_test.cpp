// The accessibility permission as the domain asks it.

#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/simulated/simulated_services.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

TEST(Permission, RefusesWithoutPromptingAndPromptsOnlyWhenAsked) {
  desktop::SimulatedPermissions face;
  auto refused = require_accessibility_permission(face);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().message(),
            "Accessibility permission required. Open System Settings → Privacy & Security → "
            "Accessibility and enable PeLto AI Studio.");
  EXPECT_EQ(face.asked().accessibility_prompts, 0);
  EXPECT_EQ(face.asked().accessibility_checks, 1);

  EXPECT_FALSE(accessibility_trusted(true, face));
  EXPECT_EQ(face.asked().accessibility_prompts, 1);

  auto script = face.script();
  script.accessibility = true;
  face.set_script(script);
  EXPECT_TRUE(require_accessibility_permission(face).has_value());
  EXPECT_EQ(face.asked().accessibility_prompts, 1);
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
