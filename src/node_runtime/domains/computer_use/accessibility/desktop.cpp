#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

NodeResult<void> trusted_or_refused(bool trusted) {
  if (trusted) return {};
  return std::unexpected(NodeError::permission_denied(std::string(kAccessibilityRequired)));
}

}  // namespace

bool accessibility_trusted(bool prompt, const tendril::SystemAdapter& adapter) {
  return adapter.accessibility_trusted(prompt);
}

bool accessibility_trusted(bool prompt) {
  return tendril::macos::MacosAdapter::process_accessibility_trusted(prompt);
}

bool accessibility_available() {
  auto engine = accessibility_engine();
  return engine.has_value() && accessibility_trusted(false, **engine);
}

NodeResult<void> require_accessibility_permission(const tendril::SystemAdapter& adapter) {
  return trusted_or_refused(accessibility_trusted(false, adapter));
}

NodeResult<void> require_accessibility_permission() {
  return trusted_or_refused(accessibility_trusted(false));
}

NodeResult<std::unique_ptr<tendril::DisplayInput>> new_gui_engine(
    const tendril::InputAdapter& adapter) {
  const auto start = pelto::clock::now();
  auto engine = adapter.open_display_input();
  if (!engine) {
    return std::unexpected(
        NodeError::execution_failed("Failed to init automation engine: " + engine.error().message));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - start).count();
  pelto::log::get("computer_use/gui_shared")->info("[cu] InputEngine::create built in {}ms", ms);
  return std::move(*engine);
}

NodeResult<std::pair<std::size_t, std::size_t>> main_display_points() {
  auto adapter = tendril::macos::live_adapter();
  if (!adapter) {
    return std::unexpected(NodeError::execution_failed("Failed to init automation engine: " +
                                                       adapter.error().message));
  }
  auto engine = new_gui_engine(**adapter);
  if (!engine) return std::unexpected(engine.error());
  return std::pair{(*engine)->width_points(), (*engine)->height_points()};
}

}  // namespace pelto::node_runtime::computer_use
