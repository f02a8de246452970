// The agent-cursor overlay's control messages, as the overlay process reads them from its
// socket.

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "tendril/core/cursor/overlay_control.hpp"

namespace {

bool finite_target(const tendril::CursorOverlayControl& control) {
  const auto* present = std::get_if<tendril::CursorOverlayPresent>(&control);
  if (present == nullptr || !present->instruction.target) return true;
  const auto& r = *present->instruction.target;
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto control = tendril::deserialize_cursor_overlay_control(pelto::fuzz::as_text(data, size));
  if (!control) return 0;
  (void)tendril::control_agent_id(*control);
  if (!tendril::validate_cursor_overlay_control(*control)) return 0;
  // The target is not checked, and JSON can write no number beyond a double's range.
  if (!finite_target(*control)) return 0;

  // A control that validates is written, and what is written reads back the same.
  const std::string written = tendril::encode_cursor_overlay_control(*control);
  auto reread = tendril::deserialize_cursor_overlay_control(written);
  if (!reread) pelto::fuzz::fail("a written control does not read: " + reread.error().message);
  if (!(*reread == *control)) pelto::fuzz::fail("the control round trip changed it");
  if (!tendril::validate_cursor_overlay_control(*reread)) {
    pelto::fuzz::fail("a written control does not validate");
  }
  if (tendril::encode_cursor_overlay_control(*reread) != written) {
    pelto::fuzz::fail("the control is written two ways");
  }
  return 0;
}
