#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/live_desktop.hpp"

namespace pelto::node_runtime::computer_use {

desktop::Permissions& permissions() { return *desktop::desktop_services().permissions; }

bool accessibility_trusted(bool prompt, desktop::Permissions& face) {
  return face.accessibility_trusted(prompt);
}

bool accessibility_available(desktop::Permissions& face) {
  return accessibility_engine().has_value() && accessibility_trusted(false, face);
}

NodeResult<void> require_accessibility_permission(desktop::Permissions& face) {
  if (accessibility_trusted(false, face)) return {};
  return std::unexpected(NodeError::permission_denied(std::string(kAccessibilityRequired)));
}

NodeResult<desktop::InputEngine> new_gui_engine(std::shared_ptr<desktop::DisplayServices> displays,
                                                std::shared_ptr<desktop::InputDevice> input) {
  const auto start = pelto::clock::now();
  auto engine = desktop::InputEngine::create(std::move(displays), std::move(input));
  if (!engine) {
    return std::unexpected(
        NodeError::execution_failed("Failed to init automation engine: " + engine.error().message));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - start).count();
  pelto::log::get("computer_use/gui_shared")
      ->info("[cu] {} built in {}ms", desktop::InputEngine::kConstructorName, ms);
  return std::move(*engine);
}

NodeResult<desktop::InputEngine> new_gui_engine() {
  auto faces = desktop::live_desktop_faces();
  if (!faces) {
    return std::unexpected(
        NodeError::execution_failed("Failed to init automation engine: " + faces.error().message));
  }
  return new_gui_engine(faces->displays, faces->desktop);
}

}  // namespace pelto::node_runtime::computer_use
