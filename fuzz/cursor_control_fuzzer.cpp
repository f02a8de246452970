// The agent-cursor overlay's control messages, as the overlay process reads them from its
// socket.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tendril/core/cursor/overlay_control.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto control = tendril::deserialize_cursor_overlay_control(pelto::fuzz::as_text(data, size));
  if (!control) return 0;
  (void)tendril::control_agent_id(*control);
  const bool valid = tendril::validate_cursor_overlay_control(*control).has_value();

  // Whatever reads is written, valid or not, and what is written reads back the same: every
  // number read is finite, since the reader refuses one beyond a double's range.
  const std::string written = tendril::encode_cursor_overlay_control(*control);
  auto reread = tendril::deserialize_cursor_overlay_control(written);
  if (!reread) pelto::fuzz::fail("a written control does not read: " + reread.error().message);
  if (!(*reread == *control)) pelto::fuzz::fail("the control round trip changed it");
  if (tendril::validate_cursor_overlay_control(*reread).has_value() != valid) {
    pelto::fuzz::fail("the round trip changed whether the control validates");
  }
  if (tendril::encode_cursor_overlay_control(*reread) != written) {
    pelto::fuzz::fail("the control is written two ways");
  }
  return 0;
}
